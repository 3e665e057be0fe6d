// internal.h — what the logger, its entries and its sinks share inside loglib.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "loglib/async_writer.h"
#include "loglib/log_entry.h"

namespace vorn::loglib {

class FileSink;
class Logger;

// The line writer of one destination: threshold, time zone and the asynchronous line writer.
struct LineWriter {
  Severity threshold = SeverityInfo;
  bool localTime = false;
  std::shared_ptr<AsyncWriter> aw;
};

// The logger's daily-rotation state, shared with the entries it hands out.
struct DailyRotation {
  std::atomic<int64_t> currentDay{0};                    // year*10000 + month*100 + day of the last rotation
  std::atomic<std::shared_ptr<FileSink>> fileWriterRef;  // the file sink while daily rotation is on
};

// dailyRotateKey gives year*10000 + month*100 + day of now, in UTC or local time.
[[nodiscard]] int64_t dailyRotateKey(bool local);

namespace detail {
struct EntryState {
  std::string buf;
  Severity level = SeverityInfo;
  std::shared_ptr<LineWriter> writer;
  std::shared_ptr<DailyRotation> daily;  // only with daily rotation
  std::shared_ptr<FileSink> fileWriter;  // fileWriterRef at creation, with daily rotation
  bool rotateDaily = false;
  bool useLocalTime = false;
};

EntryState* acquireEntryState();
void releaseEntryState(EntryState* st) noexcept;
}  // namespace detail

struct LoggerSettings;
// optSinkForTest makes the logger write into sinks made by `factory` instead of its destination.
std::function<void(LoggerSettings&)> optSinkForTest(std::function<std::unique_ptr<LineSink>()> factory);

// dailyRotationOf gives a logger's daily-rotation state (tests).
std::shared_ptr<DailyRotation> dailyRotationOf(const std::shared_ptr<Logger>& l);

// LoggerAccess builds entries for the logger.
class LoggerAccess {
 public:
  static LogEntry make(detail::EntryState* st) noexcept { return LogEntry(st); }
};

}  // namespace vorn::loglib
