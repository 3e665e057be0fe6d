// wait.cpp — what a thread of the test is doing, as the system reports it.
#include "tests/support/wait.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>

#include "platform/file_io.h"

namespace vorn::testsupport {

int ThreadID() { return static_cast<int>(::gettid()); }

bool ThreadWaits(int tid) {
  if (tid == ThreadID()) return false;  // it runs: it is reading this
  // "<number> <arguments...>" while the thread is blocked in a system call, "-1 ..." while it is
  // stopped outside one, "running" while it runs.
  const auto text = platform::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!text) return false;
  long nr = -1;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), nr);
  return ec == std::errc() && nr >= 0;
}

bool OtherThreadsWait() {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    int tid = 0;
    const std::string name = t.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), tid);
    if (tid != 0 && tid != ThreadID() && !ThreadWaits(tid)) return false;
  }
  return !ec;
}

}  // namespace vorn::testsupport
