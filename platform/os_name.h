// os_name.h — this node's operating-system name, as its configuration archives record it.
#pragma once

#include <string_view>

namespace vorn::platform {

// OSName is the lower-case name of the node's operating system, "windows" (builds for other
// systems stand in for the Windows node). Archives write it as their source system, and an import
// compares an archive's source system with it.
[[nodiscard]] std::string_view OSName();

}  // namespace vorn::platform
