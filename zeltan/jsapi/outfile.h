// outfile.h — a file written under a temporary name in its destination's folder and renamed over
// the destination only when it is complete (platform::AtomicFile: flushed, unique temporary name,
// folder flushed after the rename), so a failed write never leaves a half-written target.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_io.h"

namespace vorn::jsapi {

class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() { Abandon(); }

  // Open creates the temporary file next to dst with mode (less the umask).
  [[nodiscard]] Error Open(const std::string& dst, mode_t mode = 0666);
  [[nodiscard]] Error Write(std::string_view data);
  // WriteAt writes at an absolute offset (headers patched once their sizes are known).
  [[nodiscard]] Error WriteAt(std::string_view data, uint64_t off);
  // Commit flushes and closes the file and renames it over the destination; with noReplace an
  // existing destination is kept and the commit fails (ErrExist).
  [[nodiscard]] Error Commit(bool noReplace = false);
  // Abandon closes and removes the temporary file (nothing when committed).
  void Abandon();

  [[nodiscard]] uint64_t Size() const noexcept { return size_; }
  [[nodiscard]] int fd() const noexcept { return file_.fd(); }

 private:
  platform::AtomicFile file_;
  uint64_t size_ = 0;
};

}  // namespace vorn::jsapi
