/*
 * Builds coloured strings for standard output, looking at NO_COLOR and the terminal afresh on each
 * call.
 */
#include "vornd/cmd/console.h"

#include <fmt/color.h>
#include <unistd.h>

#include <cstdlib>

namespace vorn::cmd {

bool colourEnabled() {
  const char* no = std::getenv("NO_COLOR");
  if (no && *no) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string paint(std::string_view text, uint32_t rgb) {
  if (!colourEnabled()) return std::string(text);
  return fmt::format(fmt::fg(fmt::rgb(rgb)), "{}", text);
}

std::string labelLine(std::string_view label, std::string_view value, uint32_t rgb, int width, bool gap) {
  // Padding comes before colouring, because escape sequences would otherwise count towards the
  // width.
  std::string l = fmt::format("{:<{}}", std::string(label) + ":", width);
  return "  " + paint(l, Grey) + (gap ? " " : "") + paint(value, rgb) + "\n";
}

}  // namespace vorn::cmd
