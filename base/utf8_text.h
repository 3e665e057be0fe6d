// utf8_text.h — whether a text is valid UTF-8, and its form with the invalid bytes escaped, for
// the places where only UTF-8 may go (names and messages on the wire).
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// IsValidUTF8 reports whether s is valid UTF-8 throughout (no overlong form, surrogate or cut
// sequence).
[[nodiscard]] bool IsValidUTF8(std::string_view s);

// EscapeInvalidUTF8 gives s with every byte that is not part of valid UTF-8 written as \xNN (two
// hexadecimal digits), so that the text fits where only UTF-8 may go; valid text is unchanged.
[[nodiscard]] std::string EscapeInvalidUTF8(std::string_view s);

}  // namespace vorn
