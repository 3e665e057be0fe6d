// console.h — the installer's console palette and the printing of coloured text: each colour is a
// 24-bit foreground escape ("\x1b[38;2;R;G;Bm") before the text and the reset ("\x1b[0m") after,
// written only when standard output is a terminal (or CLICOLOR_FORCE asks for them) and NO_COLOR
// is not set: a pipe or a file gets the plain text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::installer {

struct RGB {
  uint8_t r, g, b;
};

inline constexpr RGB colorBanner{0xF4, 0x5B, 0x06};
inline constexpr RGB colorLabel{0x66, 0x66, 0x66};
inline constexpr RGB colorValue{0x00, 0x7A, 0xFF};
inline constexpr RGB colorDone{0x00, 0xC1, 0x59};
inline constexpr RGB colorDetail{0xFF, 0x3B, 0x30};
inline constexpr RGB colorStep{0xA4, 0xA4, 0xA4};
inline constexpr RGB colorNote{0x00, 0x9E, 0xFF};
inline constexpr RGB colorSuccess{0x47, 0xCB, 0x74};
inline constexpr RGB colorError{0xFF, 0x5E, 0x3B};

inline constexpr std::string_view kReset = "\x1b[0m";

// ColourOn: whether escapes are written (standard output a terminal or CLICOLOR_FORCE set, NO_COLOR
// unset).
[[nodiscard]] bool ColourOn();
// Esc gives the escape sequence seq when colours are on, else nothing.
[[nodiscard]] std::string Esc(std::string_view seq);
[[nodiscard]] std::string Paint(RGB c, std::string_view text);
// Out prints painted text without a line end; Outln with one; Blank prints an empty line.
void Out(RGB c, std::string_view text);
void Outln(RGB c, std::string_view text);
void Blank();
// Detail prints a failure detail line: label, one space, the error's text.
void Detail(std::string_view label, std::string_view cause);

}  // namespace vorn::installer
