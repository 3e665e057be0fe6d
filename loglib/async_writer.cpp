#include "loglib/async_writer.h"

#include <thread>
#include <vector>

namespace vorn::loglib {

namespace {

constexpr size_t kMaxPooledBuffer = 65536;

// A flush marker's signal.
struct Marker {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

struct Item {
  Severity level = SeverityInfo;
  std::string buf;
  std::shared_ptr<Marker> done;  // set only in flush markers
};

// Process-wide pool of items (flush markers are not pooled).
class ItemPool {
 public:
  Item* get() {
    {
      std::scoped_lock lk(mu_);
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
    std::scoped_lock lk(mu_);
    if (free_.size() >= 256) {
      delete it;
      return;
    }
    free_.push_back(it);
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<Item*> free_;
};

ItemPool& pool() {
  static ItemPool* p = new ItemPool;  // never destroyed: writer tasks may outlive static destruction
  return *p;
}

}  // namespace

struct AsyncWriter::State {
  std::unique_ptr<LineSink> sink;
  size_t channelSize = 0;

  std::once_flag once;
  std::shared_mutex lifecycle;  // read side: hand-overs and flushes; write side: the close
  bool closed = false;          // guarded by lifecycle

  // The queue between the logging tasks and the writer task.
  std::mutex qmu;  // guards q, sent, taken, qclosed, finished, finalErr
  std::condition_variable qcv;
  std::deque<Item*> q;
  uint64_t sent = 0;   // items put into q
  uint64_t taken = 0;  // items taken out of q by the writer task
  bool qclosed = false;
  bool finished = false;  // the writer task ended; finalErr is its result
  vorn::Error finalErr;

  std::once_flag closeOnce;
  std::mutex closeMu;  // guards closeDone, closeErr
  std::condition_variable closeCv;
  bool closeDone = false;
  vorn::Error closeErr;

  std::atomic<uint64_t> consumed{0};
  std::atomic<bool> discard{false};
  std::atomic<uint64_t> dropped{0};

  void start(const std::shared_ptr<State>& self) {
    std::call_once(once, [&] {
      std::thread([self] { self->run(); }).detach();
    });
  }

  void run() {
    vorn::Error last;
    for (;;) {
      Item* it;
      {
        std::unique_lock lk(qmu);
        qcv.wait(lk, [&] { return !q.empty() || qclosed; });
        if (q.empty()) break;
        it = q.front();
        q.pop_front();
        ++taken;
      }
      qcv.notify_all();
      if (it->done) {
        {
          std::scoped_lock mk(it->done->mu);
          it->done->fired = true;
        }
        it->done->cv.notify_all();
        delete it;
      } else {
        if (discard.load()) {
          dropped.fetch_add(1);
        } else {
          last = sink->WriteLine(it->level, it->buf);
        }
        pool().put(it);
      }
      consumed.fetch_add(1);
    }
    {
      std::scoped_lock lk(qmu);
      finished = true;
      finalErr = last;
    }
    qcv.notify_all();
  }

  vorn::Error close(const std::shared_ptr<State>& self) {
    start(self);
    std::call_once(closeOnce, [&] {
      {
        std::unique_lock lk(lifecycle);
        closed = true;
        {
          std::scoped_lock qlk(qmu);
          qclosed = true;
        }
        qcv.notify_all();
      }
      vorn::Error result;
      {
        std::unique_lock qlk(qmu);
        qcv.wait(qlk, [&] { return finished; });
        result = finalErr;
      }
      if (auto err = sink->Close()) result = err;
      {
        std::scoped_lock ck(closeMu);
        closeErr = result;
        closeDone = true;
      }
      closeCv.notify_all();
    });
    std::unique_lock ck(closeMu);
    closeCv.wait(ck, [&] { return closeDone; });
    return closeErr;
  }

  // push puts an item into the queue and waits until the channel accepts it: with capacity 0 until
  // the writer task has taken it, else until it fits. Returns its sequence number.
  uint64_t pushAndWait(Item* it) {
    std::unique_lock lk(qmu);
    if (channelSize > 0) qcv.wait(lk, [&] { return sent - taken < channelSize; });
    q.push_back(it);
    uint64_t seq = ++sent;
    lk.unlock();
    qcv.notify_all();
    if (channelSize == 0) {
      lk.lock();
      qcv.wait(lk, [&] { return taken >= seq; });
    }
    return seq;
  }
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

}  // namespace

AsyncWriter::AsyncWriter(std::unique_ptr<LineSink> sink, size_t channelSize) : st_(std::make_shared<State>()) {
  st_->sink = std::move(sink);
  st_->channelSize = channelSize;
}

AsyncWriter::~AsyncWriter() {
  // A writer dropped without Close lets its writer task drain what it holds and end.
  {
    std::scoped_lock lk(st_->qmu);
    st_->qclosed = true;
  }
  st_->qcv.notify_all();
}

Result<size_t> AsyncWriter::WriteEntry(Severity level, std::string_view line) {
  st_->start(st_);
  std::shared_lock lk(st_->lifecycle);
  if (st_->closed) return Unexpected(ErrAsyncWriterClosed);
  Item* it = pool().get();
  it->level = level;
  it->buf.assign(line);
  st_->pushAndWait(it);
  return line.size();
}

bool AsyncWriter::flushUnlessStalled(std::chrono::nanoseconds limit) {
  auto& s = *st_;
  s.start(st_);
  std::shared_lock lk(s.lifecycle);
  if (s.closed) return true;
  auto marker = std::make_shared<Marker>();
  Item* it = new Item;
  it->done = marker;
  ProgressWatch watch{s, s.consumed.load()};
  // Wait until the queue accepts the marker.
  {
    std::unique_lock qlk(s.qmu);
    if (s.channelSize > 0) {
      while (!(s.sent - s.taken < s.channelSize)) {
        if (s.qcv.wait_for(qlk, limit) == std::cv_status::timeout && watch.stalled()) {
          delete it;
          return false;
        }
      }
    }
    s.q.push_back(it);
    uint64_t seq = ++s.sent;
    s.qcv.notify_all();
    if (s.channelSize == 0) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (s.taken < seq) {
        if (s.qcv.wait_until(qlk, deadline) == std::cv_status::timeout) {
          deadline = std::chrono::steady_clock::now() + limit;
          if (s.taken < seq && watch.stalled()) {
            // Not accepted: take the marker back out of the queue.
            for (auto i = s.q.begin(); i != s.q.end(); ++i) {
              if (*i == it) {
                s.q.erase(i);
                delete it;
                break;
              }
            }
            return false;
          }
        }
      }
    }
  }
  // Wait for the writer task to reach the marker.
  std::unique_lock mk(marker->mu);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!marker->fired) {
    if (marker->cv.wait_until(mk, deadline) == std::cv_status::timeout) {
      deadline = std::chrono::steady_clock::now() + limit;
      if (!marker->fired && watch.stalled()) return false;
    }
  }
  return true;
}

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
  std::thread([st = st_, done] {
    (void)st->close(st);
    {
      std::scoped_lock lk(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  }).detach();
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
