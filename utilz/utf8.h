// utf8.h — decoding and encoding one UTF-8 code point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::utilz {

// DecodeRune reads the code point at s[i] and its length; bytes that are not valid UTF-8 (an
// overlong form, a surrogate, a cut sequence) give U+FFFD with length 1 and valid = false.
uint32_t DecodeRune(std::string_view s, size_t i, size_t& len, bool& valid);

// RuneCount gives the number of characters of s, each byte that is not valid UTF-8 counted as one.
[[nodiscard]] size_t RuneCount(std::string_view s);

// AppendRune writes the code point as UTF-8.
void AppendRune(std::string& out, uint32_t cp);

// LowerText maps every character to its Unicode simple lower case (one character to one, no
// context rules); bytes that are not valid UTF-8 stay as they are.
[[nodiscard]] std::string LowerText(std::string_view s);

}  // namespace vorn::utilz
