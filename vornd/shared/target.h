// target.h — the platform names this product is built and released for. The release channel
// picks packages by them and the installer compares them, so they are kept in this one place;
// `vornd version --json` and `vornd info` print them.
#pragma once

namespace vorn::shared {

inline constexpr const char* TargetOS = "windows";
inline constexpr const char* TargetArch = "amd64";
inline constexpr const char* PlatformName = "Microsoft Windows";

}  // namespace vorn::shared
