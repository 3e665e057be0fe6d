/*
 * Converts bytes to base64 text and back. Encoding packs three bytes into a 24-bit word and cuts
 * it into four six-bit digits; the URL form is made by rewriting that padded output. Decoding
 * looks digits up in a reverse table built at compile time from the same alphabet, shifts them
 * into an accumulator and emits bytes once a quantum is full.
 */
#include "utilz/base64.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace vorn::utilz {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // A digit's position is its value, so 'A' maps to 0 and '/' to 63; bytes left at -1 are the ones
  // the decoder refuses.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();
}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Going through uint8_t stops a negative char from sign-extending over the neighbouring bytes.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64RawURLEncode(std::string_view in) {
  std::string out = Base64Encode(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;    // sextets in acc
  int pad = 0;  // '=' seen
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding is only legal in the last quantum, after two or three sextets.
      if (n < 2 || pad >= 2) return Unexpected(Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i)));
      ++pad;
      if (n + pad == 4) {
        // Two sextets hold 12 bits, of which the low 4 are filler: "Zg" gives 25 and 32, so acc is
        // 0x660 and the shift leaves 0x66, 'f'.
        if (n == 2)
          out += char((acc >> 4) & 0xFF);
        else {
          out += char((acc >> 10) & 0xFF);
          out += char((acc >> 2) & 0xFF);
        }
        n = 0;
        acc = 0;
        // Nothing but line breaks may follow.
        for (size_t j = i + 1; j < text.size(); ++j)
          if (text[j] != '\r' && text[j] != '\n')
            return Unexpected(Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(j)));
        return out;
      }
      continue;
    }
    if (pad > 0) return Unexpected(Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i)));
    int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return Unexpected(Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i)));
    acc = (acc << 6) | uint32_t(v);
    if (++n == 4) {
      out += char((acc >> 16) & 0xFF);
      out += char((acc >> 8) & 0xFF);
      out += char(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  // Input that stops inside a quantum lands here, as "Zg=" does; the reported offset is then the
  // input's length, 3.
  if (n != 0 || pad != 0)
    return Unexpected(Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(text.size())));
  return out;
}

}  // namespace vorn::utilz
