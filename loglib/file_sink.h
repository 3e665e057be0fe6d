// file_sink.h — the rotating JSON-lines file sink of DstFile.
//
// Lines go to time-stamped files <dir>/<name>.<YYYY-MM-DDTHH-MM-SS>.jsonl; the symbolic link
// <dir>/<name>.jsonl points at the current one. A file is rotated when it grows past the size
// limit, or on RotateNow (daily rotation). After every rotation a background task updates the link
// and runs the clean-up step over the candidate files (retention by count, total bytes and age, and
// gzip of rotated files).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "loglib/async_writer.h"
#include "platform/file_io.h"

namespace vorn::loglib {

// A file the clean-up considers: name, size from the listing, and whether nothing could be read.
struct retentionEntry {
  std::string name;
  int64_t size = 0;
  bool empty = false;
};

// The retention settings one clean-up run works with.
struct RetentionSettings {
  std::string logDir{};
  int maxFilesToKeep = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzip = false;
  bool localTime = false;
};

// The clean-up step: the link path and the candidate file names (oldest modification first).
using CleanupFunc = std::function<void(const std::string& linkPath, const std::vector<std::string>& candidates)>;

struct FileSinkConfig {
  std::string path;  // <dir>/<name>.jsonl: the link, and the base of the file names
  uint32_t fileMode = 0644;
  int64_t maxSize = 0;  // 0: no size rotation
  bool localTime = false;
  CleanupFunc cleanup{};  // may be empty
  // clock gives the time a new file is named after; empty: the system clock. Tests set their own
  // to step over the one-second grain of the names without waiting for it.
  std::function<std::chrono::system_clock::time_point()> clock{};
};

class FileSink {
 public:
  explicit FileSink(FileSinkConfig cfg);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Write writes the bytes to the current file, opening the first one at the first write, and
  // rotates when the file has grown past the size limit.
  vorn::Error Write(std::string_view data);
  // WriteLines writes lines held back to back in `bytes`, as few writes as the size limit allows:
  // the file rotates after the line that takes it past the limit, as with one Write per line.
  // Gives the error of the last write that failed, or none.
  vorn::Error WriteLines(std::string_view bytes, std::span<const LineRef> lines);
  // RotateNow starts a new file at once.
  vorn::Error RotateNow();
  // Close closes the current file; the link and the files stay.
  vorn::Error Close();

  // rotations counts the files started (tests).
  [[nodiscard]] uint64_t rotations() const { return rotations_.load(); }

  // The name of the file for a creation time: <name>.<stamp>.jsonl.
  [[nodiscard]] std::string fileNameFor(std::chrono::system_clock::time_point t) const;

 private:
  // The link's target, shared with the background tasks that update the link.
  struct LinkState {
    Mutex mu;  // also serialises link updates
    std::string target GUARDED_BY(mu);
  };
  vorn::Error rotateLocked() REQUIRES(mu_);
  vorn::Error writeLocked(std::string_view data) REQUIRES(mu_);
  vorn::Error openCurrentTime(platform::UniqueFd& fd, std::string& name);
  static void updateLink(const std::shared_ptr<LinkState>& ls, const std::string& dir, const std::string& link);

  FileSinkConfig cfg_;
  std::string dir_, base_;  // folder and logger name of the path
  Mutex mu_;                // held by writes, rotations and closing
  platform::UniqueFd fd_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
  std::string curName_ GUARDED_BY(mu_);
  std::shared_ptr<LinkState> link_;
  std::atomic<uint64_t> rotations_{0};
};

// runCleanup is the clean-up algorithm over one folder's candidates with the given settings.
void runCleanup(const RetentionSettings& s, const std::string& linkPath, const std::vector<std::string>& candidates,
                std::chrono::system_clock::time_point now);
// tryGzipFile compresses path into path.gz (an atomic write through platform/file_io.h, mode
// copied from path) and deletes path once path.gz is in place; leaves path untouched on failure.
void tryGzipFile(const std::string& path);
// waitBackgroundIdle waits until no link update, clean-up or compression task of loglib runs.
void waitBackgroundIdle();

// A LineSink writing every line into a FileSink.
class FileLineSink : public LineSink {
 public:
  explicit FileLineSink(std::shared_ptr<FileSink> f) : f_(std::move(f)) {}
  vorn::Error WriteLine(Severity, std::string_view line) override { return f_->Write(line); }
  vorn::Error WriteLines(std::string_view bytes, std::span<const LineRef> lines) override {
    return f_->WriteLines(bytes, lines);
  }
  bool BatchesLines() const override { return true; }
  vorn::Error Close() override { return f_->Close(); }

 private:
  std::shared_ptr<FileSink> f_;
};

}  // namespace vorn::loglib
