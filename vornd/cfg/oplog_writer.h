// oplog_writer.h — the operations log's one writer: a thread that takes the records the file
// service hands it and commits everything pending as one synchronous write, so that a burst of
// small files costs a handful of syncs instead of one per few records.
//
// A batch opens with the first record the writer sees and closes when it holds the batch limit or
// when its window has passed since it opened, whichever comes first; records that arrive while a
// batch is being written wait for the next one. After a write the writer lingers one window
// before it sleeps, and producers wake it only from that sleep or when a batch fills, so records
// that keep coming cost no wake-ups. The queue is bounded: a producer that finds it
// full waits, in the order the producers came, until the writer has taken enough; a wait that
// outlasts the producer's bound gives up and the record is reported lost (never dropped without a
// count). Stop refuses new records, commits everything queued and joins the thread.
//
// Add, Flush, Stored and Stop may be called from any thread at once. The commit function runs on
// the writer's thread only; the outcome function too, except for records Add gives up on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace vorn::cfg::detail {

class OpLogWriter {
 public:
  struct Limits {
    size_t queue = 8192;                            // records waiting at most
    size_t batch = 400;                             // records of one write at most
    std::chrono::microseconds window{1000};         // how long a batch stays open for more records
    std::chrono::milliseconds producerWait{30000};  // how long a producer waits on a full queue
  };
  // Commit stores the records of one batch durably, all of them or none.
  using Commit = std::function<Error(std::vector<std::string>& records)>;
  // Outcome hears of every batch once committed (an empty error) or lost, with its record count.
  using Outcome = std::function<void(const Error& err, int64_t records)>;

  OpLogWriter(Commit commit, Outcome outcome, Limits limits);
  OpLogWriter(Commit commit, Outcome outcome) : OpLogWriter(std::move(commit), std::move(outcome), Limits{}) {}
  ~OpLogWriter();  // Stop
  OpLogWriter(const OpLogWriter&) = delete;
  OpLogWriter& operator=(const OpLogWriter&) = delete;

  // Add queues one record, waiting while the queue is full. False when the writer has stopped
  // (the record is the caller's again); true once queued, or once given up and reported lost.
  bool Add(std::string record);
  // Flush waits (at most the bound) until every record queued before the call is committed or
  // reported lost; false when the bound passed first.
  bool Flush(std::chrono::milliseconds bound = std::chrono::milliseconds(30000));
  // Stop refuses new records, commits what is queued and joins the thread; later calls do nothing.
  void Stop();
  // Stored counts the records committed since the writer started.
  [[nodiscard]] int64_t Stored() const;

 private:
  void run();

  const Commit commit_;
  const Outcome outcome_;
  const Limits limits_;

  // A producer waiting for room, woken on its own when it is the oldest and room is free.
  struct waiter {
    std::condition_variable cv;
  };
  void wakeNextWaiter() REQUIRES(mu_);

  mutable Mutex mu_;
  std::condition_variable work_;                   // the writer waits for records or the stop
  std::condition_variable settled_;                // Flush waits for batches to settle
  std::deque<std::string> queue_ GUARDED_BY(mu_);  // queued, not yet taken into a batch
  std::deque<waiter*> waiting_ GUARDED_BY(mu_);    // producers waiting for room, oldest first
  uint64_t added_ GUARDED_BY(mu_) = 0;             // records queued since the start
  uint64_t done_ GUARDED_BY(mu_) = 0;              // records committed or lost, in queue order
  int64_t stored_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool asleep_ GUARDED_BY(mu_) = false;  // the writer waits without a deadline: the next record must wake it
  std::chrono::steady_clock::time_point openedAt_ GUARDED_BY(mu_){};  // when the first record now queued came
  std::thread thread_;                                                // the writer; joined by Stop
  std::mutex stopMu_;                                                 // one Stop joins at a time
};

}  // namespace vorn::cfg::detail
