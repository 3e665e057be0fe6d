// win_path.h — the Windows rules for volume names, as pure string functions.
//
// A root folder of a local VFS may be a drive path (D:\exports) or a network share (\\host\share);
// the node keys its endpoint breaker by the volume name and dials the host of a share. Both
// separators are accepted, so "//host/share/x" names the same share as "\\host\share\x".
#pragma once

#include <string>
#include <string_view>

namespace vorn::platform {

// VolumeName gives the leading volume of a Windows path: "C:" for "C:\x", "\\host\share" for
// "\\host\share\x", "\\?\UNC\host\share" for the long form of a share, "\\?\C:" and "\\.\pipe"
// for device paths; "" for a path without a volume (such as "\x", "x" or a POSIX path "/srv/x").
[[nodiscard]] std::string VolumeName(std::string_view path);

// IsPathSeparator: "\" or "/".
[[nodiscard]] constexpr bool IsPathSeparator(char c) noexcept { return c == '\\' || c == '/'; }

}  // namespace vorn::platform
