// cpu_quota.h — the processor count of this process, adjusted to a container's CPU quota.
#pragma once

#include <string>

#include "base/error.h"

namespace vorn::cmd {

// adjustToCPUQuota reads the cgroup v2 "cpu.max" of this process and, when it sets a quota
// below the processors the process may use, lowers the process's processor count to the quota
// rounded up (at least 1). A quota that cannot be read is an error and leaves the count as it was.
// No quota ("max"), no cgroup v2: nothing changes and nothing fails.
[[nodiscard]] Error adjustToCPUQuota(const std::string& cgroupRoot = "/sys/fs/cgroup",
                                     const std::string& selfCgroup = "/proc/self/cgroup");

// Processors is the processor count that worker pools size themselves by: the processors this
// process may run on, or the CPU quota when adjustToCPUQuota lowered it.
[[nodiscard]] int Processors();
void setProcessors(int n);

}  // namespace vorn::cmd
