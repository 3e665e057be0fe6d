/*
 * Takes an exclusive flock on one file and hands it out as a FileLock. tryToLock creates what is
 * missing, then polls until it gets the lock or the time is up. The lock belongs to the open
 * descriptor, not to the file's existence, so a leftover file blocks nobody, while a second open
 * in the same process is refused like a foreign one.
 */
#include "orvel/db/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "orvel/db/database_util.h"
#include "platform/file_io.h"

namespace vorn::orvel::db {

namespace {
Error osError(int err) { return Error::New(std::strerror(err)); }

// Creates parents before children. The root is its own parent, which is where the recursion has to
// stop. EEXIST is no failure, since another process may make the folder between the check and
// mkdir.
Error mkdirAll(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (Error e = mkdirAll(dir.parent_path(), mode)) return e;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return osError(errno);
  return {};
}
}  // namespace

Error makeDirs(const std::string& dir, unsigned mode) { return mkdirAll(std::filesystem::path(dir), mode); }

FileLock::~FileLock() {
  IgnoreError(Release(),
              "a destructor has nobody to report to; a lock file left behind is taken over at the next open");
}

Error FileLock::Release() {
  if (int e = fd_.Close(); e != 0) return osError(e);
  return {};
}

Error FileLock::ReleaseAndRemove() {
  // Unlinks only while the handle is open: after a release, the file at the path may already be
  // someone else's lock.
  if (fd_) ::unlink(path_.c_str());
  return Release();
}

Error createLockFile(const std::string& path, unsigned dirMode, unsigned fileMode) {
  auto clean = std::filesystem::path(path).lexically_normal();
  if (Error e = mkdirAll(clean.parent_path(), dirMode)) return wrapErr(e, "failed to create lock file directory");
  platform::UniqueFd fd(::open(clean.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode));
  if (!fd) return wrapErr(osError(errno), "failed to create lock file");
  return {};
}

Result<std::unique_ptr<FileLock>> tryToLock(const std::string& path, std::chrono::nanoseconds timeout, unsigned dirMode,
                                            unsigned fileMode) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (Error e = createLockFile(path, dirMode, fileMode)) return Unexpected(e);
    }
    // O_CREAT is needed again because a holder may remove the file between the stat and this open.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, fileMode));
    if (!fd) return Unexpected(wrapErr(osError(errno), "failed to lock file"));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // The holder before us may have removed the file at its close: only the file that is still
      // at the path counts as the database's lock.
      struct stat held {
      }, now{};
      if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino)
        return std::make_unique<FileLock>(std::move(fd), path);
      // Leaving the pass closes fd and so drops the lock on the removed file; the next pass opens
      // whatever is at the path now.
      continue;
    }
    // Saved first, because closing the descriptor may change errno.
    int err = errno;
    fd.reset();
    if (err != EWOULDBLOCK && err != EINTR) return Unexpected(wrapErr(osError(err), "failed to lock file"));
    // Checked only after a try, so even a zero timeout makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline)
      return Unexpected(wrapErr(Error::New("lock timeout exceeded"), "failed to lock file"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vorn::orvel::db
