// process.h — detached child processes, and a wait group with a bounded wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace vorn::utilz {

// StartDetachedWith starts program (looked up in the search path when it names no folder) with
// args, in folder when that is not empty, and returns its process id without waiting for it. The
// child runs in a session of its own (no controlling terminal, not in the parent's process group,
// so an interrupt or the end of the parent does not reach it), reads /dev/null, and writes its
// output and errors to log_path opened for appending (created 0644), or to /dev/null when
// log_path is empty. The child is never waited for: it is handed to the system's reaper at once.
// Failures: "open detached process log %s: %w" (nothing started), or the start error itself.
[[nodiscard]] Result<int> StartDetachedWith(const std::string& folder, const std::string& log_path,
                                            const std::string& program, const std::vector<std::string>& args);
// StartDetachedHanding is StartDetachedWith in the parent's working folder, with descriptor fd
// handed to the program as its descriptor 3 (the only one kept open besides 0 to 2).
[[nodiscard]] Result<int> StartDetachedHanding(int fd, const std::string& log_path, const std::string& program,
                                               const std::vector<std::string>& args);
// StartDetached is StartDetachedWith in the parent's working folder.
[[nodiscard]] Result<int> StartDetached(const std::string& log_path, const std::string& program,
                                        const std::vector<std::string>& args);
// StartDetachedScope is StartDetachedHanding (handFd -1: nothing handed) with the program outside
// the caller's service unit, so that stopping the caller's service does not end it: in a systemd
// unit through `systemd-run --scope` in a transient scope unit named after scope, under the
// service manager stand-in in a group of its own, elsewhere as StartDetached.
[[nodiscard]] Result<int> StartDetachedScope(const std::string& scope, int handFd, const std::string& log_path,
                                             const std::string& program, const std::vector<std::string>& args);

// WaitGroup counts work in flight; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  // Add changes the count by n; a count below zero is a programming error and stops the process.
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // WaitFor waits at most limit; true when the count reached zero in time.
  bool WaitFor(std::chrono::nanoseconds limit);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

// WGWaitWithTimeout waits for the group at most limit: true when the limit passed first, false when
// the group finished in time.
[[nodiscard]] bool WGWaitWithTimeout(WaitGroup& wg, std::chrono::nanoseconds limit);

}  // namespace vorn::utilz
