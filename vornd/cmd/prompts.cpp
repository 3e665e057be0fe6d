#include "vornd/cmd/prompts.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"

namespace vorn::cmd {

namespace {

inline const Error ErrNotTerminal = Error::Sentinel("standard input is not a terminal and ended before the answer");
inline const Error ErrEmptyLine = Error::Sentinel("unexpected newline");
inline const Error ErrManyWords = Error::Sentinel("expected newline");
inline const Error ErrEndOfInput = Error::Sentinel("EOF");

std::string trim(std::string_view s) {
  const auto* b = s.begin();
  const auto* e = s.end();
  while (b != e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  while (e != b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  return std::string(b, e);
}

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// readLine reads up to a line end straight from descriptor 0 (no read-ahead).
Result<std::string> readLine() {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(platform::SysError("read", "standard input", errno));
    if (n == 0) {
      if (line.empty()) return Unexpected(ErrEndOfInput);
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

// The terminal settings that an interrupt during a hidden prompt must put back.
termios gSaved;
volatile sig_atomic_t gHidden = 0;

void restoreAndDie(int sig) {
  if (gHidden) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, "\n", 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kDeadlySignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

Result<std::string> promptLine(std::string_view prompt) {
  writeOut(prompt);
  auto line = readLine();
  if (!line) return Unexpected(Errorf("could not read the input: %w", line.error()));
  std::string word = trim(*line);
  if (word.empty()) return Unexpected(Errorf("could not read the input: %w", ErrEmptyLine));
  if (std::any_of(word.begin(), word.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
    return Unexpected(Errorf("could not read the input: %w", ErrManyWords));
  return word;
}

Result<std::string> promptSecret(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) != 1) {
    // A script hands the secret over on standard input, one line per prompt (nothing to hide:
    // no terminal echoes it). A line end keeps what follows on a line of its own.
    writeOut(prompt);
    auto line = readLine();
    writeOut("\n");
    if (!line && Is(line.error(), ErrEndOfInput))
      return Unexpected(Errorf("could not read the input: %w", ErrNotTerminal));
    if (!line) return Unexpected(Errorf("could not read the input: %w", line.error()));
    return trim(*line);
  }
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    writeOut(prompt);
    return Unexpected(Errorf("could not read the input: %w", platform::SysError("tcgetattr", "", errno)));
  }
  // An interrupt while echo is off puts the terminal back before the process ends.
  struct sigaction old[std::size(kDeadlySignals)];
  gSaved = saved;
  gHidden = 1;
  for (size_t i = 0; i < std::size(kDeadlySignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = restoreAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kDeadlySignals[i], &sa, &old[i]);
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo goes off before the prompt is shown, so a secret typed the moment the prompt appears is
  // never echoed; nothing typed is discarded (a flushing change would drop a secret typed that
  // early, and on the way back a line typed ahead for the next prompt).
  Result<std::string> line = Unexpected(Error::New("not read"));
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    line = Unexpected(platform::SysError("tcsetattr", "", errno));
    writeOut(prompt);
  } else {
    writeOut(prompt);
    line = readLine();
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  gHidden = 0;
  for (size_t i = 0; i < std::size(kDeadlySignals); ++i) ::sigaction(kDeadlySignals[i], &old[i], nullptr);
  // ECHONL already moved the cursor to the next line when the line end was typed.
  if (!line) {
    writeOut("\n");
    return Unexpected(Errorf("could not read the input: %w", line.error()));
  }
  return trim(*line);
}

Result<std::string> readPassphrase(const std::string& file, std::string_view prompt, bool confirm) {
  if (!file.empty()) {
    auto content = platform::ReadStateFile(file);
    if (!content) return Unexpected(Errorf("could not read the passphrase file: %w", content.error()));
    return trim(*content);
  }
  auto first = promptSecret(prompt);
  if (!first || !confirm) return first;
  auto second = promptSecret("Confirm the passphrase: ");
  if (!second) return second;
  if (*first != *second) return Unexpected(Error::New("the two passphrases do not match"));
  return first;
}

bool confirmYes(std::string_view question) {
  writeOut(std::string(question) + " [y/N]: ");
  auto line = readLine();
  std::string a = line ? trim(*line) : "";
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return a == "y" || a == "yes";
}

}  // namespace vorn::cmd
