/*
 * Compiles the build macros into Version and Build, and judges Version by a rule open to other
 * strings.
 */
#include "vornd/shared/build_info.h"

namespace vorn::shared {

const std::string_view Version = VORN_VERSION;
const std::string_view Build = VORN_BUILD;

bool IsReleaseVersion(std::string_view version) { return !version.empty() && version != "0.0.0"; }

bool IsRelease() { return IsReleaseVersion(Version); }

}  // namespace vorn::shared
