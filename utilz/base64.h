// base64.h — the standard base64 alphabet with padding (RFC 4648 section 4), and the URL-safe
// alphabet without padding (section 5) that link headers carry.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::utilz {

[[nodiscard]] std::string Base64Encode(std::string_view bytes);
// Base64RawURLEncode uses "-" and "_" for the last two digits and writes no "=".
[[nodiscard]] std::string Base64RawURLEncode(std::string_view bytes);
// Base64Decode refuses characters outside the alphabet, bad padding and a wrong length with
// "illegal base64 data at input byte %d". Line breaks are skipped.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace vorn::utilz
