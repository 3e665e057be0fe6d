// hex.h — hexadecimal digits of bytes, in one place for every layer: two digits a byte, high
// nibble first, lower- or upper-case letters as the caller's format asks. Reading accepts either
// case. All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

enum HexCase { HexLower, HexUpper };

// HexDigit: the digit of the low four bits of v.
[[nodiscard]] constexpr char HexDigit(unsigned v, HexCase letters = HexLower) {
  return (letters == HexUpper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 15];
}

// HexValue: 0 to 15 for a digit of either case, -1 for any other character.
[[nodiscard]] constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// AppendHex appends two digits for every byte of bytes.
inline void AppendHex(std::string& out, std::string_view bytes, HexCase letters = HexLower) {
  for (unsigned char c : bytes) {
    out += HexDigit(c >> 4, letters);
    out += HexDigit(c, letters);
  }
}

// HexEncode: two digits for every byte of bytes.
[[nodiscard]] inline std::string HexEncode(std::string_view bytes, HexCase letters = HexLower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, bytes, letters);
  return out;
}

// HexDecode: the bytes of an even number of digits of either case; nullopt for any other text.
[[nodiscard]] inline std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace vorn
