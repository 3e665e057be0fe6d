/*
 * Decides whether colour escapes are written and prints the installer's coloured lines. Out and
 * Outln build on Paint, which asks ColourOn at each call and gives the plain text back when
 * colours are off. The printing functions flush stdout, so a text without a line end is already
 * visible while the step it announces runs.
 */
#include "vorn-setup/installer/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace vorn::installer {

bool ColourOn() {
  const char* no = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset; a non-empty one wins over CLICOLOR_FORCE because it is
  // tested first.
  if (no && *no) return false;
  // CLICOLOR_FORCE asks for colours where no terminal is (a recording of a terminal session).
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && *force && std::string_view(force) != "0") return true;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string Esc(std::string_view seq) { return ColourOn() ? std::string(seq) : std::string(); }

std::string Paint(RGB c, std::string_view text) {
  if (!ColourOn()) return std::string(text);
  std::string out = Sprintf("\x1b[38;2;%d;%d;%dm", c.r, c.g, c.b);
  out.append(text);
  out.append(kReset);
  return out;
}

void Out(RGB c, std::string_view text) {
  auto s = Paint(c, text);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void Outln(RGB c, std::string_view text) {
  auto s = Paint(c, text) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void Blank() {
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Detail(std::string_view label, std::string_view cause) {
  std::string line(label);
  line += ' ';
  line += cause;
  Outln(colorDetail, line);
}

}  // namespace vorn::installer
