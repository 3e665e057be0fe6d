// parse_int.h — decimal integers read from text: a whole text strictly, or the integer a peer's
// text begins with.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace vorn {

// ParseInt64 reads a whole decimal integer: an optional "+" or "-", then one or more digits and
// nothing else (no blanks, no base prefix). Errors: `strconv.ParseInt: parsing "x": invalid syntax`,
// `strconv.ParseInt: parsing "x": value out of range`.
[[nodiscard]] Result<int64_t> ParseInt64(std::string_view text);
// ParseLeadingInt64 reads the decimal integer that text begins with, for the numbers of peers'
// answers that are read leniently: blanks before it and whatever follows its digits are let be,
// and a text that begins with no integer, or one beyond 64 bits, gives fallback.
[[nodiscard]] int64_t ParseLeadingInt64(std::string_view text, int64_t fallback = 0);

}  // namespace vorn
