/*
 * Takes the folder's update lock with a non-blocking flock, on the inherited descriptor 3 when
 * that is open on the lock file, else on a newly opened one. Once locked, the file receives the
 * holder's pid, which a refused caller reads back for its message. The caller must keep the
 * returned object alive for as long as it needs the exclusion.
 */
#include "vornd/update/upgrade/executor_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "platform/sys_error.h"

namespace vorn::upgrade {

std::string ExecutorLockPath(const std::string& folder) {
  return (std::filesystem::path(folder) / "update-executor.lock").string();
}

namespace {

// handedDown: descriptor 3 when it is open on the lock file itself.
bool handedDown(const std::string& path) {
  struct stat fdSt {
  }, pathSt{};
  // fstat fails when descriptor 3 is closed. Device and inode are compared because an unrelated
  // file may be open there.
  if (::fstat(kHandedLockFd, &fdSt) != 0 || ::stat(path.c_str(), &pathSt) != 0) return false;
  return S_ISREG(fdSt.st_mode) && fdSt.st_dev == pathSt.st_dev && fdSt.st_ino == pathSt.st_ino;
}

// Gives "unknown" for an empty file, as found between another process taking the lock and writing
// its pid.
std::string holder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "unknown" : s;
}

}  // namespace

Result<ExecutorLock> ExecutorLock::Acquire(const std::string& folder) {
  const std::string path = ExecutorLockPath(folder);
  ExecutorLock lock;
  if (handedDown(path)) {
    lock.fd_.reset(kHandedLockFd);
    // The programs this process starts (the service among them) must not carry the lock away.
    ::fcntl(lock.Fd(), F_SETFD, FD_CLOEXEC);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    lock.fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.fd_) return Unexpected(Errorf("open the update lock: %w", platform::SysError("open", path, errno)));
  }
  // On a handed down descriptor this succeeds at once, since its open file already holds the lock.
  while (::flock(lock.Fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return Unexpected(Errorf("%w (update executor pid %s); wait for it to end and follow with: vornd update status",
                               ErrExecutorBusy, holder(lock.Fd())));
    return Unexpected(Errorf("lock the update lock: %w", platform::SysError("flock", path, errno)));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter pid from leaving old digits: "99" written over "12345" would
  // otherwise leave "99", a newline and "45".
  if (::ftruncate(lock.Fd(), 0) == 0) (void)!::pwrite(lock.Fd(), pid.data(), pid.size(), 0);
  return lock;
}

}  // namespace vorn::upgrade
