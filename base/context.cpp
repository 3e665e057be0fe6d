#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/mutex.h"

namespace vorn {
namespace detail {

// Deadlines are kept on the steady clock, so that a change of the wall clock (a time server's step,
// an administrator's correction) neither ends contexts early nor holds them past their time. The
// wall-clock faces of the API are converted at the moment they are given.
using Steady = std::chrono::steady_clock;

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  bool cancellable = false;

  // cv is signalled when err is set.
  mutable Mutex mu;
  mutable std::condition_variable cv;
  Error err GUARDED_BY(mu);
  std::stop_source src{std::nostopstate};

  std::optional<Steady::time_point> deadline;  // own or inherited, the earliest
  TimePoint wallDeadline{};                    // its wall-clock face, as given or counted when made
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool hasMetadata = false;
  vorn::Metadata md;

  // Cancels this node when the parent ends; destroyed with the node, which unregisters it.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  // The node's entry in the deadline timer (0: none); the timer's lock guards it. The entry goes
  // when the node ends or is dropped, so a cancelled deadline holds nothing until it would fall.
  uint64_t timerId = 0;
  Steady::time_point timerAt{};

  ContextNode() = default;
  ContextNode(const ContextNode&) = delete;
  ContextNode& operator=(const ContextNode&) = delete;
  ~ContextNode();

  Error Err() const {
    if (!cancellable) return parent ? parent->Err() : Error{};
    MutexLock lk(mu);
    return err;
  }
};

namespace {

// One process-wide timer thread ends contexts at their deadlines. Entries are keyed by time and a
// serial number; a node that ends or goes away takes its entry out at once.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process; never joined at exit
    return *t;
  }
  void Add(Steady::time_point at, const std::shared_ptr<ContextNode>& n) {
    bool wake = false;
    {
      MutexLock lk(mu_);
      n->timerId = ++serial_;
      n->timerAt = at;
      queue_.emplace(Key{at, n->timerId}, n);
      // The thread is woken only for a deadline before the time it sleeps until: a deadline that
      // is added and cancelled again before it falls (most of them) costs it no wake-up.
      wake = at < wakeAt_;
      if (wake) wakeAt_ = at;
    }
    if (wake) cv_.notify_one();
  }
  // Remove takes the node's entry out, if it still has one.
  void Remove(ContextNode* n) {
    MutexLock lk(mu_);
    if (n->timerId == 0) return;
    queue_.erase(Key{n->timerAt, n->timerId});
    n->timerId = 0;
  }
  size_t Pending() {
    MutexLock lk(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<Steady::time_point, uint64_t>;

  DeadlineTimer() {
    std::thread([this] { run(); }).detach();  // detach: the timer lives as long as the process
  }
  void run();

  Mutex mu_;  // also guards the timer fields of every node
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextNode>> queue_ GUARDED_BY(mu_);
  uint64_t serial_ GUARDED_BY(mu_) = 0;
  // The time the thread wakes up by itself: the first deadline when it last looked (entries taken
  // out since leave it early, which only costs a wake-up that finds nothing due).
  Steady::time_point wakeAt_ GUARDED_BY(mu_) = Steady::time_point::min();
};

void cancelNode(ContextNode* n, const Error& why) {
  {
    MutexLock lk(n->mu);
    if (n->err) return;
    n->err = why;
  }
  DeadlineTimer::Get().Remove(n);
  n->cv.notify_all();
  n->src.request_stop();  // runs children's callbacks, which cancel them in turn
}

void DeadlineTimer::run() {
  MutexLock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      wakeAt_ = Steady::time_point::max();
      cv_.wait(lk.native());
      continue;
    }
    auto at = queue_.begin()->first.first;
    if (Steady::now() < at) {
      wakeAt_ = at;
      cv_.wait_until(lk.native(), at);
      continue;
    }
    std::shared_ptr<ContextNode> n = queue_.begin()->second.lock();
    queue_.erase(queue_.begin());
    if (n) n->timerId = 0;
    lk.Unlock();
    if (n) cancelNode(n.get(), ErrDeadlineExceeded);
    n.reset();
    lk.Lock();
  }
}

}  // namespace

ContextNode::~ContextNode() {
  // Only the node's own thread can still see it, and the timer clears the id only while it holds
  // the node: an id of 0 here needs no lock.
  if (timerId != 0) DeadlineTimer::Get().Remove(this);
}

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

namespace {

// addClamped gives t + d, held at the clock's ends: a timeout a peer names ("grpc-timeout" can say
// centuries) must not overflow the time point.
template <class TP>
TP addClamped(TP t, std::chrono::nanoseconds d) {
  using D = typename TP::duration;
  const D dd = std::chrono::duration_cast<D>(d), e = t.time_since_epoch();
  if (dd > D::zero() && e > D::max() - dd) return TP::max();
  if (dd < D::zero() && e < D::min() - dd) return TP::min();
  return t + dd;
}

Steady::time_point timeAfter(std::chrono::nanoseconds d) { return addClamped(Steady::now(), d); }

// distance gives to - from in nanoseconds, held at their ends: a time point near a clock's end (a
// timeout of nanoseconds::min() gives one) is further from now than nanoseconds can count.
template <class TP>
std::chrono::nanoseconds distance(TP from, TP to) {
  using std::chrono::nanoseconds;
  const nanoseconds::rep a = std::chrono::duration_cast<nanoseconds>(to.time_since_epoch()).count();
  const nanoseconds::rep b = std::chrono::duration_cast<nanoseconds>(from.time_since_epoch()).count();
  nanoseconds::rep d = 0;
  if (__builtin_sub_overflow(a, b, &d)) return a > b ? nanoseconds::max() : nanoseconds::min();
  return nanoseconds(d);
}

// toSteady places a wall-clock time on the steady clock, by its distance from now.
Steady::time_point toSteady(TimePoint t) {
  if (t == TimePoint::max()) return Steady::time_point::max();
  if (t == TimePoint::min()) return Steady::time_point::min();
  return timeAfter(distance(Clock::now(), t));
}

// toWall is the reverse, for the API's wall-clock face of a deadline.
TimePoint toWall(Steady::time_point t) {
  if (t == Steady::time_point::max()) return TimePoint::max();
  if (t == Steady::time_point::min()) return TimePoint::min();
  return addClamped(Clock::now(), distance(Steady::now(), t));
}

const ContextNode* nearestCancellable(const ContextNode* n) {
  while (n && !n->cancellable) n = n->parent.get();
  return n;
}

std::shared_ptr<ContextNode> backgroundNode() {
  static auto bg = std::make_shared<ContextNode>();
  return bg;
}

std::shared_ptr<ContextNode> deriveNode(const std::shared_ptr<ContextNode>& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent;
  n->deadline = parent->deadline;
  n->wallDeadline = parent->wallDeadline;
  return n;
}

std::shared_ptr<ContextNode> makeCancellable(const std::shared_ptr<ContextNode>& parent) {
  auto n = deriveNode(parent);
  n->cancellable = true;
  n->src = std::stop_source();
  if (const ContextNode* pc = nearestCancellable(parent.get())) {
    ContextNode* raw = n.get();
    const ContextNode* praw = pc;
    n->parentLink.emplace(pc->src.get_token(), std::function<void()>([raw, praw] { cancelNode(raw, praw->Err()); }));
  }
  return n;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace
}  // namespace detail

Context::Context() : node_(detail::backgroundNode()) {}
Context Background() { return Context(); }

Error Context::Err() const { return node_->Err(); }

std::stop_token Context::Done() const {
  const auto* c = detail::nearestCancellable(node_.get());
  return c ? c->src.get_token() : std::stop_token{};
}

std::optional<TimePoint> Context::Deadline() const {
  if (!node_->deadline) return std::nullopt;
  return node_->wallDeadline;
}

void Context::Wait() const {
  const auto* c = detail::nearestCancellable(node_.get());
  if (!c) {
    // The background never ends; block forever as a waiter on it would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  MutexLock lk(c->mu);
  c->cv.wait(lk.native(), [c]() REQUIRES(c->mu) { return static_cast<bool>(c->err); });
}

namespace detail {
namespace {
// waitUntil blocks until the context of node n ends or the steady clock reaches t.
bool waitUntil(const ContextNode* n, Steady::time_point t) {
  const auto* c = nearestCancellable(n);
  if (!c) {
    std::this_thread::sleep_until(t);
    return false;
  }
  MutexLock lk(c->mu);
  return c->cv.wait_until(lk.native(), t, [c]() REQUIRES(c->mu) { return static_cast<bool>(c->err); });
}

}  // namespace
}  // namespace detail

// A wall-clock time to wait for is placed on the steady clock when the wait starts.
bool Context::WaitUntil(TimePoint t) const { return detail::waitUntil(node_.get(), detail::toSteady(t)); }

bool Context::WaitFor(std::chrono::nanoseconds d) const { return detail::waitUntil(node_.get(), detail::timeAfter(d)); }

const void* Context::findValue(const void* key) const {
  for (const auto* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

const vorn::Metadata& Context::Metadata() const {
  static const vorn::Metadata empty;
  for (const auto* n = node_.get(); n; n = n->parent.get())
    if (n->hasMetadata) return n->md;
  return empty;
}

std::optional<std::string> Context::MetadataValue(std::string_view key) const {
  const auto& md = Metadata();
  auto it = md.find(detail::lower(std::string(key)));
  if (it == md.end()) return std::nullopt;
  return it->second;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = detail::makeCancellable(parent.node_);
  // A parent that has already ended ends the child at once.
  if (auto e = parent.Err()) detail::cancelNode(n.get(), e);
  std::weak_ptr<detail::ContextNode> weak = n;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) detail::cancelNode(s.get(), ErrCanceled);
  };
  return {Context(std::move(n)), std::move(cancel)};
}

// The wall-clock deadline is kept as the context's face and placed on the steady clock by its
// distance from now.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint wallDeadline) {
  const detail::Steady::time_point deadline = detail::toSteady(wallDeadline);
  auto [ctx, cancel] = WithCancel(parent);
  auto& n = ctx.node_;
  if (!n->deadline || deadline < *n->deadline) {
    n->deadline = deadline;
    n->wallDeadline = wallDeadline;
  }
  if (!n->Err()) {
    if (detail::Steady::now() >= *n->deadline)
      detail::cancelNode(n.get(), ErrDeadlineExceeded);
    else
      detail::DeadlineTimer::Get().Add(*n->deadline, n);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  // Counted on the steady clock; the round trip through the wall-clock face reads both clocks at
  // the same moment, so it moves the deadline by no more than the nanoseconds between the reads.
  return WithDeadline(parent, detail::toWall(detail::timeAfter(timeout)));
}

Context withValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = detail::deriveNode(parent.node_);
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

Context WithMetadata(const Context& parent, vorn::Metadata md) {
  auto n = detail::deriveNode(parent.node_);
  n->hasMetadata = true;
  for (auto& [k, v] : md) n->md.emplace(detail::lower(k), std::move(v));
  return Context(std::move(n));
}

Context AppendMetadata(const Context& parent, std::string key, std::string value) {
  vorn::Metadata md = parent.Metadata();
  md.emplace(detail::lower(std::move(key)), std::move(value));
  return WithMetadata(parent, std::move(md));
}

}  // namespace vorn
