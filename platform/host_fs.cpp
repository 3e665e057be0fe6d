/*
 * Turns the host's statvfs block counts into bytes.
 */
#include "platform/host_fs.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace vorn::platform {

Result<VolumeUsage> QueryVolumeUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Unexpected(SysError("statfs", path, errno));
  VolumeUsage u;
  // Block counts are in fragment units, with f_bsize used if that is zero: 1000 blocks of 4096
  // give 4096000 bytes.
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  u.totalBytes = static_cast<uint64_t>(st.f_blocks) * unit;
  u.freeBytes = static_cast<uint64_t>(st.f_bfree) * unit;
  u.totalFileNodes = st.f_files;
  u.freeFileNodes = st.f_ffree;
  return u;
}

}  // namespace vorn::platform
