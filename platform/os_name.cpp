#include "platform/os_name.h"

namespace vorn::platform {

// The node is a Windows program; a build for another system stands in for it and names the same
// system, so its archives carry what the node's archives carry and an archive from a Windows node
// is not taken for one from elsewhere.
std::string_view OSName() { return "windows"; }

}  // namespace vorn::platform
