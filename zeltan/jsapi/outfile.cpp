// outfile.cpp — the temporary-then-rename output file.
#include "zeltan/jsapi/outfile.h"

#include <stdio.h>

#include <filesystem>

#include "base/format.h"
#include "platform/sys_error.h"
#include "utilz/uid.h"

namespace vorn::jsapi {

Error OutFile::Open(const std::string& dst, mode_t mode) {
  Abandon();
  dst_ = dst;
  std::filesystem::path p(dst);
  tmp_ = (p.parent_path() / ("." + p.filename().string() + "." + utilz::UID() + ".tmp")).string();
  fd_ = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd_ < 0) {
    // The error names the destination: the temporary name is ours, not the caller's.
    Error e = platform::SysError("open", dst, errno);
    tmp_.clear();
    return e;
  }
  size_ = 0;
  return {};
}

Error OutFile::WriteAt(std::string_view data, uint64_t off) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::SysError("write", dst_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  return {};
}

Error OutFile::Write(std::string_view data) {
  if (Error e = WriteAt(data, size_)) return e;
  size_ += data.size();
  return {};
}

Error OutFile::Commit(bool noReplace) {
  if (fd_ < 0) return Errorf("write %s: file is not open", dst_);
  int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    Abandon();
    return platform::SysError("sync", dst_, e);
  }
  if (::close(fd) != 0) {
    int e = errno;
    Abandon();
    return platform::SysError("close", dst_, e);
  }
  int rc = noReplace ? ::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, dst_.c_str(), RENAME_NOREPLACE)
                     : ::rename(tmp_.c_str(), dst_.c_str());
  if (rc != 0) {
    int e = errno;
    Abandon();
    return platform::SysError("rename", dst_, e);
  }
  tmp_.clear();
  return {};
}

void OutFile::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

}  // namespace vorn::jsapi
