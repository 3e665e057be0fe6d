/*
 * Reads and writes files and descriptors over the raw system calls, and replaces files by way of a
 * temporary one. WriteFileAtomic and WriteFileAtomicWith run an AtomicFile through Open, the
 * writing and Commit, and their early returns leave cleanup to its destructor. Inside AtomicFile,
 * tmp_ names the temporary file still to be removed: Open sets it, Commit clears it after the
 * rename, and Abandon unlinks by it.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/hex.h"
#include "platform/sys_error.h"

namespace vorn::platform {

void UniqueFd::reset(int fd) noexcept {
  // Skipping the close when fd is the one already held keeps the object from owning a closed
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);  // nothing to report from a close nobody asked for
  fd_ = fd;
}

int UniqueFd::Close() noexcept {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Ownership ends even when close fails: Linux has freed the number by then, and a second close
  // could hit a descriptor another thread just got.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

IOResult FdReader::Read(std::span<char> buf) {
  // A read of zero length returns 0, which the loop below would report as the end of the data.
  if (buf.empty()) return {0, {}};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {n, {}};
    if (n == 0) return {0, ErrEOF};
    if (errno != EINTR) return {0, SysError("read", name_, errno)};
  }
}

int64_t FdReader::Remaining() const noexcept {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  return pos < 0 || st.st_size < pos ? 0 : static_cast<int64_t>(st.st_size - pos);
}

Error FdReader::Close() {
  // A borrowed descriptor leaves owned_ empty, so the Close below returns 0 and the caller's
  // descriptor stays open.
  fd_ = -1;
  if (int e = owned_.Close()) return SysError("close", name_, e);
  return {};
}

IOResult FdWriter::Write(std::string_view data) {
  int64_t done = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, SysError("write", name_, errno)};
    }
    // After a short write the rest is sent next: of 10 bytes with 4 taken, the loop goes on with
    // 6, and done is 4 if that fails.
    data.remove_prefix(static_cast<size_t>(n));
    done += n;
  }
  return {done, {}};
}

Error FdWriter::Close() {
  fd_ = -1;
  if (int e = owned_.Close()) return SysError("close", name_, e);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(SysError("open", path, errno));
  struct stat st {};
  size_t hint = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<size_t>(st.st_size);
  FdReader in(std::move(fd), path);
  return ReadAll(in, SIZE_MAX, hint);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// 16 hex digits from the system random source. A failing source ends the process: a predictable
// name would let another local user plant the temporary file.
std::string randomSuffix() {
  unsigned char b[8];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on until all 8 are filled; they
  // become 16 hex digits.
  while (got < sizeof b) {
    ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "platform: the getrandom system call failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// hiddenName puts a dot before the last name of path.
std::string hiddenName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "." + path;
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1);
}

// Finds the folder to flush after a rename: "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives
// ".".
std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return SysError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return SysError("sync", dir, errno);
  return {};
}

Error AtomicFile::Open(const std::string& path, const AtomicOptions& opts) {
  Abandon();
  for (int attempt = 0;; ++attempt) {
    // The suffix goes on the full path, so the temporary file lands in the destination's own
    // folder; rename fails across file systems.
    std::string tmp = (opts.hidden ? hiddenName(path) : path) + std::string(opts.tempTag) + "-" + randomSuffix();
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(opts.mode & 07777));
    if (fd >= 0) {
      fd_.reset(fd);
      path_ = path;
      tmp_ = std::move(tmp);
      noReplace_ = opts.noReplace;
      synced_ = false;
      return {};
    }
    // A clash with another writer's name is retried; 64 random bits make a second clash unheard of.
    if (errno != EEXIST || attempt >= 3) return SysError("open", path, errno);
  }
}

Error AtomicFile::Sync() {
  if (!fd_) return Errorf("sync %s: file is not open", path_);
  // Data written after a successful Sync is not flushed again by Commit, so finish writing before
  // the first call.
  if (synced_) return {};
  if (::fsync(fd_.get()) != 0) {
    // errno is read before Abandon, whose close and unlink may change it.
    Error e = SysError("sync", path_, errno);
    Abandon();
    return e;
  }
  synced_ = true;
  return {};
}

Error AtomicFile::Commit() {
  if (!fd_) return Errorf("write %s: file is not open", path_);
  if (Error e = Sync()) return e;
  // Closing before the rename means that an error reported by close still leaves the old file in
  // place.
  if (int e = fd_.Close(); e != 0) {
    Abandon();
    return SysError("close", path_, e);
  }
  // RENAME_NOREPLACE makes the kernel check and rename in one step, so a destination that another
  // process creates just before is kept and the call fails with EEXIST.
  int rc = noReplace_ ? ::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE)
                      : ::rename(tmp_.c_str(), path_.c_str());
  if (rc != 0) {
    Error e = SysError("rename", path_, errno);
    Abandon();
    return e;
  }
  tmp_.clear();
  // The new content is in place; a folder that cannot be flushed is still reported, since the
  // rename might not survive a power cut.
  return SyncDir(folderOf(path_));
}

void AtomicFile::Abandon() noexcept {
  // path_ is kept, since Commit still names it in the close error after this call.
  fd_.reset();
  if (!tmp_.empty()) (void)::unlink(tmp_.c_str());  // best effort: the destination is untouched either way
  tmp_.clear();
  synced_ = false;
}

Error WriteFileAtomicWith(const std::string& path, const AtomicOptions& opts,
                          const std::function<Error(int fd)>& write) {
  AtomicFile f;
  if (Error e = f.Open(path, opts)) return e;
  if (Error e = write(f.fd())) return e;  // the destructor removes the temporary file
  return f.Commit();
}

Error WriteFileAtomicWith(const std::string& path, unsigned mode, const std::function<Error(int fd)>& write) {
  AtomicOptions opts;
  opts.mode = mode;
  return WriteFileAtomicWith(path, opts, write);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& opts) {
  AtomicFile f;
  if (Error e = f.Open(path, opts)) return e;
  if (Error e = WriteAll(f.fd(), data, path)) return e;
  return f.Commit();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  AtomicOptions opts;
  opts.mode = mode;
  return WriteFileAtomic(path, data, opts);
}

}  // namespace vorn::platform
