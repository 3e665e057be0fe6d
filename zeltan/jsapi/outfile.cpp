// outfile.cpp — the temporary-then-rename output file, over the platform's atomic file.
#include "zeltan/jsapi/outfile.h"

#include "base/format.h"
#include "platform/sys_error.h"

namespace vorn::jsapi {

// Drops an unfinished earlier file first, so one object can be opened again for another
// destination.
Error OutFile::Open(const std::string& dst, mode_t mode) {
  Abandon();
  platform::AtomicOptions opts;
  opts.mode = mode;
  if (Error e = file_.Open(dst, opts)) return e;
  size_ = 0;
  return {};
}

// Loops because pwrite may take only part of the data or be interrupted. It leaves size_ alone, so
// patching a header does not move the place where Write appends.
Error OutFile::WriteAt(std::string_view data, uint64_t off) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(file_.fd(), data.data(), data.size(), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::SysError("write", file_.path(), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  return {};
}

// size_ grows only after the whole piece is written, so a retry after an error starts at the same
// offset.
Error OutFile::Write(std::string_view data) {
  if (Error e = WriteAt(data, size_)) return e;
  size_ += data.size();
  return {};
}

Error OutFile::Commit(bool noReplace) {
  if (file_.fd() < 0) return Errorf("write %s: file is not open", file_.path());
  file_.SetNoReplace(noReplace);
  return file_.Commit();
}

void OutFile::Abandon() { file_.Abandon(); }

}  // namespace vorn::jsapi
