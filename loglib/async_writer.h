// async_writer.h — the asynchronous line writer in front of every destination of a logger.
//
// Logging tasks hand finished lines to WriteEntry; one writer task of the AsyncWriter's own writes
// them to its sink in hand-over order. With capacity 0 (what the logger uses) a hand-over completes
// when the writer task takes the line, not when the line is written; a writer task that is waiting
// with nothing queued takes it at once, so the logging task does not wait for that task to wake
// up, while a line handed over behind another waits until that one is written. Besides the hand-over the
// writer offers what the logger needs to retire a destination safely: a flush that gives up when
// the sink makes no progress for a whole limit, a close watched the same way, and abandon, which
// makes the writer task throw the remaining lines away (counting them) and interrupts the sink.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "loglib/log_entry.h"

namespace vorn::loglib {

inline const vorn::Error ErrAsyncWriterClosed = vorn::Error::Sentinel("loglib: async writer is closed");

// A sink behind an AsyncWriter. Only the writer task calls WriteLine; Close comes from the close
// task once the writer task has ended; Interrupt may come from any task at any time.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // WriteLine writes one finished line (ending with its line feed) with its level.
  virtual vorn::Error WriteLine(Severity level, std::string_view line) = 0;
  virtual vorn::Error Close() { return {}; }
  // CanInterrupt tells whether Interrupt makes a blocked WriteLine return.
  virtual bool CanInterrupt() const { return false; }
  virtual void Interrupt() {}
};

class AsyncWriter {
 public:
  explicit AsyncWriter(std::unique_ptr<LineSink> sink, size_t channelSize = 0);
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // WriteEntry copies the line and hands it to the writer task, waiting until it is accepted.
  // Refused with ErrAsyncWriterClosed after Close.
  Result<size_t> WriteEntry(Severity level, std::string_view line);
  // flushUnlessStalled: true when everything handed over before the call has been written (or the
  // writer is closed), false when the writer made no progress for one whole limit.
  bool flushUnlessStalled(std::chrono::nanoseconds limit);
  // abandon switches the writer task to discarding and interrupts the sink when it can be.
  void abandon();
  // Close closes the queue, waits for the writer task to finish what was handed over, and closes
  // the sink. Runs once; later calls return the first result.
  vorn::Error Close();
  // closeWatched closes while watching progress and returns the number of dropped lines.
  uint64_t closeWatched(std::chrono::nanoseconds limit, bool flushed);
  // retire is closeWatched after flushUnlessStalled with the same limit.
  uint64_t retire(std::chrono::nanoseconds limit);

  uint64_t consumed() const;
  uint64_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vorn::loglib
