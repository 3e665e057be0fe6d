/*
 * Renders log lines before taking the process-wide console lock, so the lock covers only the
 * writing, and passes lines on to paired sinks whose errors merge into one.
 */
#include "loglib/console_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "loglib/line_format.h"

namespace vorn::loglib {

namespace {
std::mutex& consoleMutex() {
  // Never deleted, so a thread still logging while the process exits finds a live mutex.
  static std::mutex* m = new std::mutex;  // guards writes of console lines, process-wide
  return *m;
}
}  // namespace

vorn::Error borrowedWriter::Write(std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vorn::Errorf("write console: %s", std::strerror(errno));
    }
    // After a short write the loop sends the rest: if 4 of 10 bytes went out, 6 remain.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

vorn::Error ConsoleSink::WriteLine(Severity, std::string_view line) {
  if (!out_) return {};
  std::string text = consoleForm(line, color_);
  std::scoped_lock lk(consoleMutex());
  return out_->Write(text);
}

vorn::Error ConsoleSink::WriteLines(std::string_view bytes, std::span<const LineRef> lines) {
  if (!out_) return {};
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 4);
  for (const LineRef& l : lines) {
    // The lines lie back to back in bytes: sizes 3 and 5 take offsets 0-2, then 3-7.
    text += consoleForm(bytes.substr(0, l.size), color_);
    bytes.remove_prefix(l.size);
  }
  std::scoped_lock lk(consoleMutex());
  return out_->Write(text);
}

vorn::Error TeeSink::WriteLines(std::string_view bytes, std::span<const LineRef> lines) {
  vorn::Error e1 = a_->WriteLines(bytes, lines);
  // Runs even when the first sink failed; if both fail, only the first error is returned.
  vorn::Error e2 = b_->WriteLines(bytes, lines);
  return e1 ? e1 : e2;
}

vorn::Error TeeSink::WriteLine(Severity level, std::string_view line) {
  vorn::Error e1 = a_->WriteLine(level, line);
  vorn::Error e2 = b_->WriteLine(level, line);
  return e1 ? e1 : e2;
}

vorn::Error TeeSink::Close() {
  vorn::Error e1 = a_->Close();
  // A failed first close must not leave the second sink unclosed.
  vorn::Error e2 = b_->Close();
  return e1 ? e1 : e2;
}

}  // namespace vorn::loglib
