/*
 * Decodes, counts, encodes and lower-cases UTF-8 text, with no state kept between calls. RuneCount
 * advances by the length DecodeRune reports, while LowerText walks the bytes with ICU's own macros
 * and copies malformed ones through. A malformed byte does not stop either walk, because each step
 * moves forward by at least one byte.
 */
#include "utilz/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorn::utilz {

uint32_t DecodeRune(std::string_view s, size_t i, size_t& len, bool& valid) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  valid = true;
  if (c < 0x80) return c;
  // From here each early return means failure, with len already 1; the last lines set both again
  // once every check has passed.
  valid = false;
  size_t n;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07, min = 0x10000;
  else
    return 0xFFFD;
  // A sequence cut by the end of s stops here, before any read past it: for the two bytes E2 82 at
  // i = 0, n is 3 and 3 > 2.
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (d & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below 0x80, and E0 80 AF to 0x2F, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  valid = true;
  return cp;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    bool valid = false;
    (void)DecodeRune(s, i, len, valid);
    i += len;
  }
  return n;
}

void AppendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For U+20AC the three bytes come out as E2, 82 and AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vorn::utilz

namespace vorn::utilz {

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    unsigned char b = bytes[i];
    if (b < 0x80) {  // ASCII needs no table
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    if (c < 0) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    // The result may differ in byte length, as U+023A (two bytes) becomes U+2C65 (three), so the
    // reserve above is only a first estimate.
    UChar32 lower = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, lower);  // buf holds any one character
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vorn::utilz
