// async_writer.h — the asynchronous line writer in front of every destination of a logger.
//
// Logging tasks hand finished lines to WriteEntry; one writer task of the AsyncWriter's own writes
// them to its sink in hand-over order, so each task's lines reach the sink whole and in its order.
//
// With capacity 0 a hand-over completes when the writer task takes the line, not when the line is
// written; a writer task that is waiting with nothing queued takes it at once, while a line handed
// over behind another waits until that one is written.
//
// With a capacity above 0 (what the logger uses) the lines queue back to back in one buffer of at
// most that many lines and kMaxQueuedBytes bytes: a hand-over copies the line and returns, waiting
// only while the queue is full, and wakes the writer task only when it sleeps. The writer task takes
// everything queued at once and hands it to a sink that can write several lines in one call
// (LineSink::BatchesLines) as one batch, so many logging tasks cost it one wake-up and one write
// for all their lines. Lines still queued when the process exits are written first (each writer is
// flushed at exit, watched like a flush).
//
// Besides the hand-over the writer offers what the logger needs to retire a destination safely: a
// flush that gives up when the sink makes no progress for a whole limit, a close watched the same
// way, and abandon, which makes the writer task throw the remaining lines away (counting them) and
// interrupts the sink.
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
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "loglib/log_entry.h"

namespace vorn::loglib {

inline const vorn::Error ErrAsyncWriterClosed = vorn::Error::Sentinel("loglib: async writer is closed");

// One line of a batch: its level and its length in the batch's bytes.
struct LineRef {
  Severity level = SeverityInfo;
  size_t size = 0;
};

// A sink behind an AsyncWriter. Only the writer task calls WriteLine and WriteLines; Close comes
// from the close task once the writer task has ended; Interrupt may come from any task at any time.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // WriteLine writes one finished line (ending with its line feed) with its level.
  virtual vorn::Error WriteLine(Severity level, std::string_view line) = 0;
  // WriteLines writes finished lines in order: `bytes` holds them back to back, `lines` their
  // levels and lengths. Gives the error of the last write that failed, or none. The writer calls it
  // only when BatchesLines says so; otherwise it writes line by line (and can stop between lines).
  virtual vorn::Error WriteLines(std::string_view bytes, std::span<const LineRef> lines);
  virtual bool BatchesLines() const { return false; }
  virtual vorn::Error Close() { return {}; }
  // CanInterrupt tells whether Interrupt makes a blocked WriteLine return.
  virtual bool CanInterrupt() const { return false; }
  virtual void Interrupt() {}
};

// The most bytes a buffered writer queues; a single longer line is still taken into an empty queue.
inline constexpr size_t kMaxQueuedBytes = 1u << 20;

class AsyncWriter {
 public:
  explicit AsyncWriter(std::unique_ptr<LineSink> sink, size_t channelSize = 0);
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // WriteEntry copies the line and hands it to the writer task, waiting until it is accepted
  // (capacity 0: taken by the writer task; above 0: queued). Refused with ErrAsyncWriterClosed
  // after Close.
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
