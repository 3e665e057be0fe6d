// console.h — what the commands write to the console: 24-bit colours (plain when standard
// output is not a terminal or NO_COLOR is set) and the label lines of the summaries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::cmd {

// The colours of the banner, the summaries and the reports.
inline constexpr uint32_t Orange = 0xF45B06;
inline constexpr uint32_t Grey = 0x666666;
inline constexpr uint32_t Blue = 0x007AFF;
inline constexpr uint32_t Green = 0x00C159;
inline constexpr uint32_t Amber = 0xFFA20C;
inline constexpr uint32_t LightGrey = 0xA4A4A4;
inline constexpr uint32_t LightBlue = 0x009EFF;
inline constexpr uint32_t SecondGreen = 0x47CB74;
inline constexpr uint32_t Red = 0xE5484D;

// colourEnabled: escape sequences go to standard output (a terminal, and NO_COLOR unset).
[[nodiscard]] bool colourEnabled();
// paint gives text in the colour when colours are enabled, else the text as it is.
[[nodiscard]] std::string paint(std::string_view text, uint32_t rgb);
// labelLine: two blanks, the label with a colon left-aligned in width columns (grey), a blank
// when gap is true, then the value in its colour, and a line end.
[[nodiscard]] std::string labelLine(std::string_view label, std::string_view value, uint32_t rgb, int width = 13,
                                    bool gap = true);

}  // namespace vorn::cmd
