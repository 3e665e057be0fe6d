#include "vornd/cfg/oplog_writer.h"

#include <algorithm>

#include "base/format.h"

namespace vorn::cfg::detail {

OpLogWriter::OpLogWriter(Commit commit, Outcome outcome, Limits limits)
    : commit_(std::move(commit)), outcome_(std::move(outcome)), limits_(limits) {
  thread_ = std::thread([this] { run(); });
}

OpLogWriter::~OpLogWriter() { Stop(); }

void OpLogWriter::wakeNextWaiter() {
  if (!waiting_.empty() && (stopping_ || queue_.size() < limits_.queue)) waiting_.front()->cv.notify_one();
}

bool OpLogWriter::Add(std::string record) {
  MutexLock lk(mu_);
  if (stopping_) return false;
  // Once one producer waits, later ones queue behind it, so the oldest waiter is let in first.
  // Each waiter is woken on its own (by the writer when it takes records, or by the waiter let in
  // before it), so a full queue costs one wake-up per record, not one per waiting producer.
  if (queue_.size() >= limits_.queue || !waiting_.empty()) {
    waiter me;
    waiting_.push_back(&me);
    const bool admitted = me.cv.wait_for(lk.native(), limits_.producerWait, [&]() REQUIRES(mu_) {
      return stopping_ || (waiting_.front() == &me && queue_.size() < limits_.queue);
    });
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
    if (stopping_) {
      wakeNextWaiter();
      return false;
    }
    if (!admitted) {
      wakeNextWaiter();
      lk.Unlock();
      outcome_(Errorf("the operations-log queue stayed full (%d records) for %d ms", limits_.queue,
                      limits_.producerWait.count()),
               1);
      return true;
    }
  }
  queue_.push_back(std::move(record));
  ++added_;
  if (queue_.size() == 1) openedAt_ = std::chrono::steady_clock::now();
  wakeNextWaiter();
  // A wake-up costs the producer a system call and another thread's start, so the writer is woken
  // only when it sleeps without a deadline and this record opens a batch, or when a batch fills.
  // While it lingers after a write, it looks at the queue when its window ends by itself.
  if ((asleep_ && queue_.size() == 1) || queue_.size() == limits_.batch) work_.notify_one();
  return true;
}

bool OpLogWriter::Flush(std::chrono::milliseconds bound) {
  MutexLock lk(mu_);
  const uint64_t target = added_;
  return settled_.wait_for(lk.native(), bound, [&]() REQUIRES(mu_) { return done_ >= target; });
}

void OpLogWriter::Stop() {
  std::scoped_lock once(stopMu_);
  {
    MutexLock lk(mu_);
    stopping_ = true;
    for (waiter* w : waiting_) w->cv.notify_one();
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int64_t OpLogWriter::Stored() const {
  MutexLock lk(mu_);
  return stored_;
}

void OpLogWriter::run() {
  std::vector<std::string> batch;
  batch.reserve(limits_.batch);
  MutexLock lk(mu_);
  const auto fullOrStopping = [&]() REQUIRES(mu_) { return queue_.size() >= limits_.batch || stopping_; };
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;  // everything queued is committed
      // After a write the writer lingers one window without being woken, so a steady flow of
      // records costs no wake-ups at all; only after a window without records does it sleep
      // until a producer wakes it.
      work_.wait_for(lk.native(), limits_.window, fullOrStopping);
      if (queue_.empty()) {
        if (stopping_) return;
        asleep_ = true;
        work_.wait(lk.native(), [&]() REQUIRES(mu_) { return !queue_.empty() || stopping_; });
        asleep_ = false;
        if (queue_.empty()) return;
      }
      // The batch opened with its first record: more join it until it is full or a window has
      // passed since then.
      work_.wait_until(lk.native(), openedAt_ + limits_.window, fullOrStopping);
    } else {
      // Records came while the last batch was being written: the batch they opened takes more
      // until it is full or a window has passed. A stop closes it at once, and what is queued goes
      // out in full batches.
      work_.wait_for(lk.native(), limits_.window, fullOrStopping);
    }
    const size_t n = std::min(queue_.size(), limits_.batch);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    wakeNextWaiter();
    lk.Unlock();
    Error err = commit_(batch);
    outcome_(err, static_cast<int64_t>(n));
    batch.clear();
    lk.Lock();
    done_ += n;
    if (!err) stored_ += static_cast<int64_t>(n);
    settled_.notify_all();
  }
}

}  // namespace vorn::cfg::detail
