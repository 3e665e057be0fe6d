// prompts.cpp — the console banner, the agreement text and the single-key yes/no question.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/format.h"
#include "vorn-setup/installer/console.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

namespace {

// Prints the console's banner and agreement text piece by piece in colours, and asks a yes/no
// question that a single key answers without Enter. The text functions only print; the answer to
// the agreement has to be read by a separate yesNo call after printEULA. For its one read, yesNo
// takes the terminal out of line mode, sharing the saved settings and rawActive with a signal
// handler so that an interrupt while waiting still leaves the terminal usable.
constexpr const char* kTitleArt[5] = {
    R"(  ___                           _ _        __     __            _ )",
    R"( / _ \ _   _  ___  _ ____   ____| | | ___   \ \   / /__  _ __ _ __ | |)",
    R"(| | | | | | |/ _ \| '__\ \ / / _ \ | |/ _ \   \ \ / / _ \| '__| '_ \| |)",
    R"(| |_| | |_| | (_) | |   \ V /  __/ | |  __/    \ V / (_) | |  | | | |_|)",
    R"( \__\_\\__,_|\___/|_|    \_/ \___|_|_|\___|     \_/ \___/|_|  |_| |_(_))",
};

std::string arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// The terminal settings to put back, for the signal handler while a key is awaited.
termios savedTermios;
// Non-zero just while the terminal may differ from savedTermios; sig_atomic_t, because the handler
// reads it at an arbitrary moment.
volatile sig_atomic_t rawActive = 0;

// After restoring the terminal it raises the same signal again under the default action, so the
// process still ends as killed by it instead of returning to the prompt.
void restoreAndReraise(int sig) {
  if (rawActive) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void printSeparator(int n) {
  std::string line;
  // The dash is several bytes in UTF-8, so it is appended as a string; n counts columns, and zero
  // or less gives an empty line.
  for (int i = 0; i < n; ++i) line += "─";
  Outln(colorStep, line);
}

void printBanner(std::string_view installType) {
  for (const char* l : kTitleArt) Outln(colorBanner, l);
  Blank();
  Out(colorLabel, "» Version: ");
  Out(colorValue, PackagedVersion());
  Out(colorLabel, " • Operating System: ");
  Out(colorValue, "linux");
  Out(colorLabel, " • Architecture: ");
  Outln(colorValue, arch());
  Out(colorLabel, "» Install type: ");
  Outln(colorDone, installType);
  Blank();
}

void printEULA() {
  printSeparator(78);
  Blank();
  Outln(colorLabel, "» End User License Agreement (EULA):");
  Blank();
  Outln(colorStep, "  You must read and accept all the terms of the EULA before installing");
  Outln(colorStep, "  this software.");
  Blank();
  Out(colorStep, "  The full EULA is available at: ");
  Outln(colorNote, kEulaURL);
  Blank();
  Outln(colorStep, "  By typing 'y' at the prompt below, you acknowledge that you have read");
  Outln(colorStep, "  and accept ALL terms of the EULA.");
  Blank();
  Outln(colorStep, "  Installation will abort if you do not accept.");
  Blank();
}

bool yesNo(std::string_view question) {
  std::string q = Esc("\x1b[37;1m") + Sprintf("%s [y/N] ", question) + Esc(kReset);
  std::fwrite(q.data(), 1, q.size(), stdout);
  std::fflush(stdout);
  char key = 0;
  bool got = false;
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &savedTermios) == 0) {
    termios raw = savedTermios;
    // Without ICANON a key arrives without Enter, and without ECHO it is not shown. ISIG stays on,
    // so Ctrl-C still raises SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    struct sigaction sa {
    }, oldInt{}, oldTerm{}, oldHup{};
    sa.sa_handler = restoreAndReraise;
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    ::sigaction(SIGHUP, &sa, &oldHup);
    // Set before the terminal changes: a signal in between merely writes back unchanged settings,
    // while setting it later would leave a gap with nothing restored.
    rawActive = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
      ssize_t n;
      while ((n = ::read(STDIN_FILENO, &key, 1)) < 0 && errno == EINTR) {
      }
      // End of input reads 0 bytes and so counts as no answer.
      got = n == 1;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
    }
    rawActive = 0;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // Input that is not a terminal is never read, so a piped "y" gives false too.
  return got && (key == 'y' || key == 'Y');
}

}  // namespace vorn::installer
