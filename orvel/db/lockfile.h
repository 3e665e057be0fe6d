// lockfile.h — the inter-process lock of a database folder: an exclusive lock on "orvel.lock".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/file_io.h"

namespace vorn::orvel::db {

inline constexpr const char* kLockFileName = "orvel.lock";

// A held lock file; the lock lasts while the handle stays open.
class FileLock {
 public:
  FileLock(platform::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Release lets go of the lock (closing the handle).
  Error Release();
  // ReleaseAndRemove deletes the file while still holding it, then lets go: a waiter that locks
  // the unlinked file sees that it is no longer the one at the path and tries again.
  Error ReleaseAndRemove();
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  platform::UniqueFd fd_;
  std::string path_;
};

// makeDirs creates the folder and its missing parents with the folder bits.
Error makeDirs(const std::string& dir, unsigned mode);

// createLockFile makes the folder (folder bits) and an empty file (file bits) at path.
Error createLockFile(const std::string& path, unsigned dirMode, unsigned fileMode);

// tryToLock takes the exclusive lock of the file at path, waiting at most timeout.
[[nodiscard]] Result<std::unique_ptr<FileLock>> tryToLock(const std::string& path, std::chrono::nanoseconds timeout,
                                                          unsigned dirMode, unsigned fileMode);

}  // namespace vorn::orvel::db
