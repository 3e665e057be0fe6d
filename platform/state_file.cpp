/*
 * Reads, writes and locks state files: reading passes straight through, while writing and locking
 * first create the parent folder, and a failed lock is kept in the object for the caller to check.
 */
#include "platform/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/sys_error.h"

namespace vorn::platform {

namespace {

Error makeParents(const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, so there is nothing to create.
  if (dir.empty()) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return SysError("mkdir", dir.string(), ec.value());
  return {};
}

}  // namespace

Result<std::string> ReadStateFile(const std::string& path) { return ReadFile(path); }

Error WriteStateFile(const std::string& path, const std::string& data, unsigned mode) {
  if (auto err = makeParents(path)) return err;
  return WriteFileAtomic(path, data, mode);
}

StateLock::StateLock(const std::string& path) {
  if (auto err = makeParents(path)) {
    err_ = err;
    return;
  }
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_) {
    err_ = SysError("open", path, errno);
    return;
  }
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    // A signal interrupted the wait, which is no failure.
    if (errno == EINTR) continue;
    err_ = SysError("flock", path, errno);
    // An object that holds an error keeps no open descriptor.
    fd_.reset();
    return;
  }
}

}  // namespace vorn::platform
