#include "vorn-setup/installer/console.h"

#include <cstdio>

#include "base/format.h"

namespace vorn::installer {

std::string Paint(RGB c, std::string_view text) {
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
