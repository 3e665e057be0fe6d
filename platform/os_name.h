// os_name.h — this node's operating-system name, as its configuration archives record it.
#pragma once

#include <string_view>

namespace vorn::platform {

// OSName is the lower-case name of the operating system this build runs on: "linux" here,
// "windows" in a Windows build. Archives write it as their source system, and an import compares
// an archive's source system with it.
[[nodiscard]] std::string_view OSName();

}  // namespace vorn::platform
