// state_file.h — whole-file reads and writes of the stand-ins' state, and the lock that keeps
// their read-change-write steps apart between processes.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/file_io.h"

namespace vorn::platform {

// ReadStateFile gives the file's content; a missing file is ErrNotExist (through the chain).
[[nodiscard]] Result<std::string> ReadStateFile(const std::string& path);
// WriteStateFile is WriteFileAtomic (file_io.h) that first creates the folder (0755) when it is
// missing. The file is never seen half-written, and its data is never readable beyond mode.
[[nodiscard]] Error WriteStateFile(const std::string& path, const std::string& data, unsigned mode = 0644);

// StateLock holds an exclusive lock on a lock file (created when missing) for its lifetime.
class StateLock {
 public:
  explicit StateLock(const std::string& path);
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // The error of taking the lock; the lock is held only when it is empty.
  [[nodiscard]] const Error& error() const { return err_; }

 private:
  UniqueFd fd_;  // closing it releases the lock
  Error err_;
};

}  // namespace vorn::platform
