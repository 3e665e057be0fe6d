#include "orvel/db/text_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorn::orvel::db {

std::string lowerText(std::string_view s) {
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
    UChar32 lower = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, lower);  // buf holds any one character
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vorn::orvel::db
