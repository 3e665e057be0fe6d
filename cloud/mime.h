// mime.h — content types of uploaded objects by file extension.
#pragma once

#include <string>
#include <string_view>

namespace vorn::cloud {

// ContentTypeByExtension gives the media type registered for the extension of a path's last
// element (from its last "."; case is ignored), read from /etc/mime.types once, with a small
// built-in table as fallback; empty when the extension is missing or unknown.
[[nodiscard]] std::string ContentTypeByExtension(std::string_view path);

}  // namespace vorn::cloud
