// build_info.h — the build identity of the programs, set when they are built.
#pragma once

#include <string_view>

namespace vorn::shared {

// Version is the product version as a semantic version without "v" ("3.1.2"); empty or "0.0.0"
// in a development build. Build is the build identifier, the build time in RFC 3339 UTC form for
// release builds. Both come from the CMake variables VORN_VERSION and VORN_BUILD.
extern const std::string_view Version;
extern const std::string_view Build;

// IsRelease: Version is neither empty nor "0.0.0".
[[nodiscard]] bool IsRelease();
[[nodiscard]] bool IsReleaseVersion(std::string_view version);

}  // namespace vorn::shared
