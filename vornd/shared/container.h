// container.h — whether the node runs inside a container.
#pragma once

#include <string>

namespace vorn::shared {

// InContainer: the environment variable VORN_CONTAINER (trimmed) is set to anything but "", "0"
// or "false" (any case), or one of the marker files "/.dockerenv" and "/run/.containerenv" exists.
// "0" and "false" do not force false: the marker files are still looked for. With VORN_STANDIN_ROOT
// set, the marker files are looked for under that root (platform/folders.h).
[[nodiscard]] bool InContainer();
// InContainerAt is InContainer with the marker files looked for under root instead of "/".
[[nodiscard]] bool InContainerAt(const std::string& root);

}  // namespace vorn::shared
