// executor_lock.h — one update executor at a time.
//
// The lock is an exclusive advisory lock on "update-executor.lock" in the configuration folder,
// holding the process id of its holder. Whoever stages a program to apply takes it first and hands
// it to the executor it starts (the locked descriptor becomes the executor's descriptor 3), so
// that from staging to the executor's end no second apply, rollback or staging can begin. The lock
// goes with the last process holding it, however it ends.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/file_io.h"

namespace vorn::upgrade {

inline const Error ErrExecutorBusy = Error::Sentinel("another update is being applied right now");

// kHandedLockFd is the descriptor a launched executor finds its lock on.
inline constexpr int kHandedLockFd = 3;

class ExecutorLock {
 public:
  ExecutorLock() = default;
  ExecutorLock(ExecutorLock&& o) noexcept = default;
  ExecutorLock& operator=(ExecutorLock&& o) noexcept = default;

  // Acquire takes the folder's lock without waiting: the lock handed down on descriptor 3 when
  // that is the folder's lock file, else a new one. A lock held elsewhere gives ErrExecutorBusy
  // with the holder's process id and what to do.
  [[nodiscard]] static Result<ExecutorLock> Acquire(const std::string& folder);

  // Fd is the locked descriptor (-1 when none), for handing down to a launched executor.
  [[nodiscard]] int Fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;  // closing it releases the lock
};

// ExecutorLockPath: <folder>/update-executor.lock.
[[nodiscard]] std::string ExecutorLockPath(const std::string& folder);

}  // namespace vorn::upgrade
