#include "loglib/async_writer.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/task_group.h"

namespace vorn::loglib {

namespace {

constexpr size_t kMaxPooledBuffer = 65536;

// A flush marker's signal.
struct Marker {
  Mutex mu;
  std::condition_variable cv;
  bool fired GUARDED_BY(mu) = false;
};

// The hand-over signal of one waiting task; set and read under the writer's queue lock, so the
// writer task never touches it after the waiting task may have returned.
struct Waiter {
  std::condition_variable cv;
  std::atomic<bool> taken{false};
};

// How long a task spins before it sleeps: a hand-over to a writer task that is about to take the
// line, and a writer task that is about to get one, then cost no sleep and wake-up.
constexpr auto kSpin = std::chrono::microseconds(20);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Pred>
bool spinUntil(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (pred()) return true;
    cpuRelax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
  }
}

struct Item {
  Severity level = SeverityInfo;
  std::string buf;
  Waiter* waiter = nullptr;      // the task waiting for this item to be taken
  std::shared_ptr<Marker> done;  // set only in flush markers
};

// Process-wide pool of items (flush markers are not pooled).
class ItemPool {
 public:
  Item* get() {
    {
      MutexLock lk(mu_);
      if (!free_.empty()) {
        Item* it = free_.back();
        free_.pop_back();
        return it;
      }
    }
    return new Item;
  }
  void put(Item* it) {
    if (it->buf.capacity() > kMaxPooledBuffer) {
      delete it;
      return;
    }
    it->buf.clear();
    it->waiter = nullptr;
    MutexLock lk(mu_);
    if (free_.size() >= 256) {
      delete it;
      return;
    }
    free_.push_back(it);
  }

 private:
  Mutex mu_;
  std::vector<Item*> free_ GUARDED_BY(mu_);
};

ItemPool& pool() {
  static ItemPool* p = new ItemPool;  // never destroyed: writer tasks may outlive static destruction
  return *p;
}

thread_local Waiter tlWaiter;

// Lines bigger than this keep no batch buffer of the writer's after they are written, so one huge
// batch does not pin memory.
constexpr size_t kMaxKeptBatch = 256u << 10;

// The lines a buffered writer has queued and not yet handed to its sink: their bytes back to back,
// their levels and lengths, and the flush markers with the count of queued lines before each.
struct Batch {
  std::string bytes;
  std::vector<LineRef> lines;
  std::vector<std::pair<size_t, std::shared_ptr<Marker>>> markers;
  bool empty() const { return lines.empty() && markers.empty(); }
  void clear() {
    if (bytes.capacity() > kMaxKeptBatch) std::string().swap(bytes);
    bytes.clear();
    lines.clear();
    markers.clear();
  }
};

void fire(Marker& m) {
  {
    MutexLock mk(m.mu);
    m.fired = true;
  }
  m.cv.notify_all();
}

}  // namespace

vorn::Error LineSink::WriteLines(std::string_view bytes, std::span<const LineRef> lines) {
  vorn::Error last;
  for (const LineRef& l : lines) {
    last = WriteLine(l.level, bytes.substr(0, l.size));
    bytes.remove_prefix(l.size);
  }
  return last;
}

struct AsyncWriter::State {
  std::unique_ptr<LineSink> sink;
  size_t channelSize = 0;

  std::once_flag once;
  std::shared_mutex lifecycle;  // read side: hand-overs and flushes; write side: the close
  bool closed = false;          // guarded by lifecycle

  // The queue between the logging tasks and the writer task.
  Mutex qmu;                         // also guards every queued item's Waiter
  std::condition_variable writerCv;  // the writer task waits for items
  std::condition_variable spaceCv;   // senders of a buffered queue wait for room; Close for the end
  std::deque<Item*> q GUARDED_BY(qmu);
  std::atomic<size_t> qlen{0};  // q.size(), readable without the lock (spinning)
  bool qclosed GUARDED_BY(qmu) = false;
  // receiving: the writer task waits for its next line with nothing queued. A line handed over
  // then is taken at once, as by a receiver already waiting on an unbuffered channel: the logging
  // task goes on without waiting for the writer task to wake up. Set only while q is empty.
  bool receiving = false;
  bool finished GUARDED_BY(qmu) = false;  // the writer task ended; finalErr is its result
  vorn::Error finalErr GUARDED_BY(qmu);
  // The buffered queue (channelSize > 0), guarded by qmu: what the writer task takes next, whether
  // it sleeps waiting for lines (only then does a hand-over wake it), and how many tasks wait for
  // room.
  Batch pending;
  bool started = false;  // the writer task was started
  bool writerAsleep = false;
  int roomWaiters = 0;

  std::once_flag closeOnce;
  Mutex closeMu;
  std::condition_variable closeCv;
  bool closeDone GUARDED_BY(closeMu) = false;
  vorn::Error closeErr GUARDED_BY(closeMu);

  std::atomic<uint64_t> consumed{0};
  std::atomic<bool> discard{false};
  std::atomic<uint64_t> dropped{0};

  void start(const std::shared_ptr<State>& self) {
    std::call_once(once, [&] {
      {
        MutexLock lk(qmu);
        started = true;
      }
      self->tasks.Go([self] { self->run(); });
    });
  }

  // take hands one queued item to the writer task: its waiting task, if any, may go on.
  void take(Item* it) {
    if (it->waiter) {
      it->waiter->taken.store(true, std::memory_order_release);
      it->waiter->cv.notify_one();
      it->waiter = nullptr;
    }
  }

  void run() {
    if (channelSize > 0)
      runBuffered();
    else
      runUnbuffered();
  }

  // full: the buffered queue has no room for a line of n bytes.
  bool full(size_t n) const {
    return pending.lines.size() >= channelSize ||
           (!pending.bytes.empty() && pending.bytes.size() + n > kMaxQueuedBytes);
  }

  // runBuffered: the writer task of a buffered queue takes everything queued at once and writes it
  // as one batch; it sleeps only when nothing is queued.
  void runBuffered() {
    vorn::Error last;
    Batch mine;
    for (;;) {
      {
        MutexLock lk(qmu);
        if (pending.empty() && !qclosed) {
          writerAsleep = true;
          writerCv.wait(lk.native(), [&]() REQUIRES(qmu) { return !pending.empty() || qclosed; });
        }
        writerAsleep = false;
        if (pending.empty()) break;
        std::swap(mine, pending);
        if (roomWaiters > 0) spaceCv.notify_all();
      }
      writeBatch(mine, last);
      mine.clear();
    }
    {
      MutexLock lk(qmu);
      finished = true;
      finalErr = last;
    }
    spaceCv.notify_all();
  }

  // writeBatch writes one batch (or drops it while discarding) and fires its flush markers once the
  // lines before each are done.
  void writeBatch(Batch& b, vorn::Error& last) {
    size_t nextMarker = 0;
    auto fireUpTo = [&](size_t linesDone) {
      for (; nextMarker < b.markers.size() && b.markers[nextMarker].first <= linesDone; ++nextMarker) {
        // Counted before it fires, so a flush that returns sees its own marker consumed.
        consumed.fetch_add(1);
        fire(*b.markers[nextMarker].second);
      }
    };
    fireUpTo(0);
    const size_t n = b.lines.size();
    if (n > 0 && sink->BatchesLines() && !discard.load()) {
      last = sink->WriteLines(b.bytes, b.lines);
      consumed.fetch_add(n);
    } else {
      std::string_view rest = b.bytes;
      for (size_t k = 0; k < n; ++k) {
        const LineRef& l = b.lines[k];
        if (discard.load()) {
          dropped.fetch_add(1);
        } else {
          last = sink->WriteLine(l.level, rest.substr(0, l.size));
        }
        rest.remove_prefix(l.size);
        consumed.fetch_add(1);
        fireUpTo(k + 1);
      }
    }
    fireUpTo(n);
  }

  // pushBuffered copies a line into the buffered queue, waiting while it is full.
  void pushBuffered(Severity level, std::string_view line) {
    MutexLock lk(qmu);
    if (full(line.size())) {
      ++roomWaiters;
      spaceCv.wait(lk.native(), [&]() REQUIRES(qmu) { return !full(line.size()); });
      --roomWaiters;
    }
    pending.bytes.append(line);
    pending.lines.push_back(LineRef{level, line.size()});
    const bool wake = writerAsleep;
    writerAsleep = false;
    lk.Unlock();
    if (wake) writerCv.notify_one();
  }

  // pushMarker queues a flush marker behind every line queued so far; a writer task that has ended
  // has written everything, so the marker fires at once.
  void pushMarker(const std::shared_ptr<Marker>& m) {
    MutexLock lk(qmu);
    if (finished) {
      lk.Unlock();
      fire(*m);
      return;
    }
    pending.markers.emplace_back(pending.lines.size(), m);
    const bool wake = writerAsleep;
    writerAsleep = false;
    lk.Unlock();
    if (wake) writerCv.notify_one();
  }

  // runUnbuffered: the writer task of an unbuffered queue (capacity 0).
  void runUnbuffered() {
    vorn::Error last;
    std::vector<Item*> batch;
    for (;;) {
      {
        MutexLock lk(qmu);
        if (q.empty() && !qclosed) {
          receiving = true;
          lk.Unlock();
          spinUntil([&] { return qlen.load(std::memory_order_acquire) > 0; });
          lk.Lock();
          writerCv.wait(lk.native(), [&]() REQUIRES(qmu) { return !q.empty() || qclosed; });
        }
        receiving = false;
        if (q.empty()) break;
        // The writer takes every line queued when it comes back for the next one, each task that
        // logs having at most one in the queue: those tasks then go on together, however long this
        // task waited for a core, and the lines are written in queue order.
        while (!q.empty()) {
          Item* it = q.front();
          q.pop_front();
          take(it);
          batch.push_back(it);
        }
        qlen.store(0, std::memory_order_release);
      }
      for (Item* it : batch) {
        if (it->done) {
          consumed.fetch_add(1);  // before it fires, as above
          fire(*it->done);
          delete it;
          continue;
        }
        if (discard.load()) {
          dropped.fetch_add(1);
        } else {
          last = sink->WriteLine(it->level, it->buf);
        }
        pool().put(it);
        consumed.fetch_add(1);
      }
      batch.clear();
    }
    {
      MutexLock lk(qmu);
      finished = true;
      finalErr = last;
    }
    spaceCv.notify_all();
  }

  vorn::Error close(const std::shared_ptr<State>& self) {
    start(self);
    std::call_once(closeOnce, [&] {
      {
        std::unique_lock lk(lifecycle);
        closed = true;
        {
          MutexLock qlk(qmu);
          qclosed = true;
        }
        writerCv.notify_all();
      }
      vorn::Error result;
      {
        MutexLock qlk(qmu);
        spaceCv.wait(qlk.native(), [&]() REQUIRES(qmu) { return finished; });
        result = finalErr;
      }
      if (auto err = sink->Close()) result = err;
      {
        MutexLock ck(closeMu);
        closeErr = result;
        closeDone = true;
      }
      closeCv.notify_all();
    });
    MutexLock ck(closeMu);
    closeCv.wait(ck.native(), [&]() REQUIRES(closeMu) { return closeDone; });
    return closeErr;
  }

  // pushAndWait puts an item into the unbuffered queue and waits until the writer task has taken it.
  void pushAndWait(Item* it) {
    MutexLock lk(qmu);
    if (receiving) {
      // The writer task waits with nothing queued: it takes this line now, wherever it is in
      // waking up, and the next hand-over waits until the writer is back for another.
      receiving = false;
      q.push_back(it);
      qlen.store(q.size(), std::memory_order_release);
      writerCv.notify_one();
      return;
    }
    Waiter& w = tlWaiter;
    w.taken.store(false, std::memory_order_relaxed);
    it->waiter = &w;
    q.push_back(it);
    qlen.store(q.size(), std::memory_order_release);
    writerCv.notify_one();
    lk.Unlock();
    // The writer task sets `taken` under the queue lock; taking the lock once more after seeing it
    // makes sure the writer is done with this task's waiter.
    spinUntil([&] { return w.taken.load(std::memory_order_acquire); });
    lk.Lock();
    w.cv.wait(lk.native(), [&]() REQUIRES(qmu) { return w.taken.load(std::memory_order_relaxed); });
  }

  // The writer task and the watched close's task. Each holds the state, so the state goes only
  // after both have let it go (on the last one's own thread, or joined at once). Declared last:
  // joined before the rest goes.
  TaskGroup tasks;
};

namespace {

// progressWatch: one stall test per limit, comparing the writer's consumed count.
struct ProgressWatch {
  const AsyncWriter::State& st;
  uint64_t last;
  // stalled is called when a full limit has passed; true when nothing was consumed in it.
  bool stalled() {
    uint64_t now = st.consumed.load();
    bool same = now == last;
    last = now;
    return same;
  }
};

// flushState: flushUnlessStalled of a writer's state.
bool flushState(const std::shared_ptr<AsyncWriter::State>& st, std::chrono::nanoseconds limit) {
  auto& s = *st;
  s.start(st);
  std::shared_lock lk(s.lifecycle);
  if (s.closed) return true;
  auto marker = std::make_shared<Marker>();
  ProgressWatch watch{s, s.consumed.load()};
  if (s.channelSize > 0) {
    s.pushMarker(marker);
  } else {
    // Wait until the writer task takes the marker; a stalled writer leaves it out of the queue.
    Item* it = new Item;
    it->done = marker;
    MutexLock qlk(s.qmu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto stalledNow = [&] {
      if (std::chrono::steady_clock::now() < deadline) return false;
      deadline = std::chrono::steady_clock::now() + limit;
      return watch.stalled();
    };
    Waiter w;
    it->waiter = &w;
    s.receiving = false;  // a line after the marker waits for the writer to take the marker first
    s.q.push_back(it);
    s.qlen.store(s.q.size());
    s.writerCv.notify_one();
    while (!w.taken.load()) {
      w.cv.wait_until(qlk.native(), deadline);
      if (!w.taken.load() && stalledNow()) {
        s.q.erase(std::find(s.q.begin(), s.q.end(), it));
        s.qlen.store(s.q.size());
        delete it;
        return false;
      }
    }
  }
  // Wait for the writer task to reach the marker.
  MutexLock mk(marker->mu);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!marker->fired) {
    if (marker->cv.wait_until(mk.native(), deadline) == std::cv_status::timeout) {
      deadline = std::chrono::steady_clock::now() + limit;
      if (!marker->fired && watch.stalled()) return false;
    }
  }
  return true;
}

// Buffered writers still alive; each is flushed when the process exits, so that lines still queued
// are written rather than lost with the writer task.
struct liveWriters {
  Mutex mu;
  std::vector<std::weak_ptr<AsyncWriter::State>> all GUARDED_BY(mu);
};
liveWriters& live() {
  static auto* l = new liveWriters;  // never destroyed: used at exit
  return *l;
}

// The limit of the exit flush: a writer that makes no progress for that long is left behind.
constexpr auto kExitStallLimit = std::chrono::seconds(3);

void flushAllAtExit() {
  std::vector<std::shared_ptr<AsyncWriter::State>> alive;
  {
    MutexLock lk(live().mu);
    for (auto& w : live().all)
      if (auto st = w.lock()) alive.push_back(std::move(st));
  }
  for (auto& st : alive) {
    bool idle = false;
    {
      MutexLock lk(st->qmu);
      idle = st->pending.empty() && (!st->started || st->writerAsleep || st->finished);
    }
    if (!idle) (void)flushState(st, kExitStallLimit);
  }
}

void flushAtExit(const std::shared_ptr<AsyncWriter::State>& st) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(flushAllAtExit); });
  MutexLock lk(live().mu);
  std::erase_if(live().all, [](const std::weak_ptr<AsyncWriter::State>& w) { return w.expired(); });
  live().all.push_back(st);
}

}  // namespace

AsyncWriter::AsyncWriter(std::unique_ptr<LineSink> sink, size_t channelSize) : st_(std::make_shared<State>()) {
  st_->sink = std::move(sink);
  st_->channelSize = channelSize;
  if (channelSize > 0) flushAtExit(st_);
}

AsyncWriter::~AsyncWriter() {
  // A writer dropped without Close lets its writer task drain what it holds and end.
  {
    std::scoped_lock lk(st_->qmu);
    st_->qclosed = true;
  }
  st_->writerCv.notify_all();
}

Result<size_t> AsyncWriter::WriteEntry(Severity level, std::string_view line) {
  st_->start(st_);
  std::shared_lock lk(st_->lifecycle);
  if (st_->closed) return Unexpected(ErrAsyncWriterClosed);
  if (st_->channelSize > 0) {
    st_->pushBuffered(level, line);
    return line.size();
  }
  Item* it = pool().get();
  it->level = level;
  it->buf.assign(line);
  st_->pushAndWait(it);
  return line.size();
}

bool AsyncWriter::flushUnlessStalled(std::chrono::nanoseconds limit) { return flushState(st_, limit); }

void AsyncWriter::abandon() {
  st_->discard.store(true);
  if (st_->sink->CanInterrupt()) st_->sink->Interrupt();
}

vorn::Error AsyncWriter::Close() { return st_->close(st_); }

uint64_t AsyncWriter::closeWatched(std::chrono::nanoseconds limit, bool flushed) {
  auto& s = *st_;
  s.start(st_);
  if (!flushed) abandon();
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // The close runs in its own task, which keeps the writer alive even when we stop waiting.
  s.tasks.Go([st = st_, done] {
    IgnoreError(st->close(st), "the close's outcome is read from the writer's state by whoever waits");
    {
      std::scoped_lock lk(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  });
  ProgressWatch watch{s, s.consumed.load()};
  bool abandoned = !flushed;
  std::unique_lock lk(done->mu);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done->done) {
    if (done->cv.wait_until(lk, deadline) != std::cv_status::timeout) continue;
    deadline = std::chrono::steady_clock::now() + limit;
    if (done->done || !watch.stalled()) continue;
    if (abandoned) return s.dropped.load();
    lk.unlock();
    abandon();
    abandoned = true;
    lk.lock();
  }
  return s.dropped.load();
}

uint64_t AsyncWriter::retire(std::chrono::nanoseconds limit) {
  bool flushed = flushUnlessStalled(limit);
  return closeWatched(limit, flushed);
}

uint64_t AsyncWriter::consumed() const { return st_->consumed.load(); }
uint64_t AsyncWriter::dropped() const { return st_->dropped.load(); }

}  // namespace vorn::loglib
