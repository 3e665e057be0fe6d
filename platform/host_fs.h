// host_fs.h — volume figures of the host's file systems.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vorn::platform {

// The figures of the volume that holds a path. Bytes count every free block of the volume, not
// only those open to the calling user; file nodes are 0 where the file system has none.
struct VolumeUsage {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t totalFileNodes = 0;
  uint64_t freeFileNodes = 0;
};

// QueryVolumeUsage asks the host for the volume that holds path; a failure is the host's error
// ("statfs <path>: <text>").
[[nodiscard]] Result<VolumeUsage> QueryVolumeUsage(const std::string& path);

}  // namespace vorn::platform
