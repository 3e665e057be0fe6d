// js_worker_pool.cpp — the worker pool: one interpreter context per thread, the workers' cache
// of compiled sources, and the hand-off of a run or a posted task to a worker.
#include <js/BuildId.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "zeltan/internal/js_internal.h"
#include "zeltan/internal/selfhosted.h"
#include "zeltan/jsapi/encoding.h"

namespace vorn::zeltan::internal::detail {
namespace {

constexpr size_t kHeapMaxBytes = 512u * 1024 * 1024;
constexpr size_t kNativeStackQuota = 4u * 1024 * 1024;  // worker threads have the default 8 MiB
constexpr auto kIdleWorkerLife = std::chrono::seconds(60);
constexpr auto kRetireGap = std::chrono::seconds(1);  // the least time between two idle workers retiring
// The fewest workers the pool may grow to, whatever the count of cores: runs that wait in a native
// hold their worker without using a core.
constexpr size_t kWorkerFloor = 16;
constexpr int kRunsPerCollection = 32;  // runs whose realms one collection of the zone takes
constexpr int64_t kGcSliceMs = 2;       // the longest step of that collection

bool interruptCallback(JSContext* cx) {
  RunState* st = stateOf(cx);
  return !(st && st->halted.load());
}

// ---- compiled sources ----------------------------------------------------------------------------

// The compiled form of the sources a worker ran lately, by name and text: a handler that runs for
// every event is compiled once per worker. A compiled source holds no object of any run; each run
// makes its own script from it in its own realm. The cache lives in the worker's scope, so it goes
// before the worker's context.
class StencilCache {
 public:
  RefPtr<JS::Stencil> find(const std::string& name, const std::string& text) {
    auto it = entries_.find({name, text});
    return it == entries_.end() ? nullptr : it->second;
  }
  void keep(const std::string& name, const std::string& text, RefPtr<JS::Stencil> stencil) {
    if (text.size() > kMaxBytes) return;
    if (entries_.size() >= kMaxEntries || bytes_ + text.size() > kMaxBytes) {
      entries_.clear();
      bytes_ = 0;
    }
    bytes_ += name.size() + text.size();
    entries_[{name, text}] = std::move(stencil);
  }

 private:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxBytes = 4u << 20;
  std::map<std::pair<std::string, std::string>, RefPtr<JS::Stencil>> entries_;
  size_t bytes_ = 0;
};

thread_local StencilCache* workerStencils = nullptr;

// The context of the script worker this thread is, while it serves a job: a run asked for on the
// worker itself (by a task posted to it) runs in it at once instead of on another worker. running
// is set while a run uses the context, so a run asked for from inside a run goes to another worker.
struct WorkerHere {
  JSContext* cx = nullptr;
  JSObject* anchor = nullptr;
  bool running = false;
};
thread_local WorkerHere* workerHere = nullptr;

}  // namespace

RefPtr<JS::Stencil> compiledSource(JSContext* cx, const JS::CompileOptions& opts, const std::string& name,
                                   const std::string& source) {
  if (workerStencils)
    if (RefPtr<JS::Stencil> hit = workerStencils->find(name, source)) return hit;
  std::string text = validUtf8(source);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, opts, src);
  if (stencil && workerStencils) workerStencils->keep(name, source, stencil);
  return stencil;
}

namespace {

// ---- the worker pool ---------------------------------------------------------------------------

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// How long a worker that has finished a job looks for the next one before it sleeps: a caller that
// runs one script after another hands its next run to a worker still awake, which costs neither
// side a system call.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);

// Parker: one task waits for a signal that others give. The waiting task spins for a short time
// before it sleeps, and a signal makes a system call only when the waiting task sleeps; a signal
// given while nobody waits is kept for the next wait.
class Parker {
 public:
  void unpark() {
    if (state_.exchange(kSignalled, std::memory_order_acq_rel) != kSleeping) return;
    std::scoped_lock lk(mu_);
    cv_.notify_one();
  }

  // park waits for a signal until `until`, spinning for `spin` first; true when one came (it is
  // taken), false when the time ran out.
  bool park(SteadyClock::time_point until, std::chrono::microseconds spin) {
    if (spin.count() > 0) {
      const auto spinUntil = SteadyClock::now() + spin;
      for (int i = 0;; ++i) {
        if (state_.load(std::memory_order_acquire) == kSignalled) break;
        cpuRelax();
        if ((i & 63) == 63 && SteadyClock::now() >= spinUntil) break;
      }
    }
    uint32_t was = kIdle;
    if (!state_.compare_exchange_strong(was, kIdle, std::memory_order_acq_rel)) {  // signalled
      state_.store(kIdle, std::memory_order_relaxed);
      return true;
    }
    std::unique_lock lk(mu_);
    was = kIdle;
    if (!state_.compare_exchange_strong(was, kSleeping, std::memory_order_acq_rel)) {
      state_.store(kIdle, std::memory_order_relaxed);
      return true;
    }
    cv_.wait_until(lk, until, [&] { return state_.load(std::memory_order_acquire) == kSignalled; });
    was = kSleeping;
    if (state_.compare_exchange_strong(was, kIdle, std::memory_order_acq_rel)) return false;  // timed out
    state_.store(kIdle, std::memory_order_relaxed);
    return true;
  }

 private:
  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  static constexpr uint32_t kIdle = 0, kSignalled = 1, kSleeping = 2;
  std::atomic<uint32_t> state_{kIdle};
  std::mutex mu_;  // pairs with cv_ for a task that sleeps; guards nothing else
  std::condition_variable cv_;
};

// A job is shared by its caller and the worker that runs it, so the worker can still signal the
// caller after the caller has seen the job done and returned.
struct Job {
  // work gets the worker's context and its anchor global, into whose zone the run's realm goes.
  std::function<void(JSContext*, JSObject*)> work;
  std::atomic<bool> done{false};
  Parker caller;        // signalled when the job is done, and when the caller's deadline ends
  bool posted = false;  // a task of RunOnScriptWorker, not a run: runs it asks for use this worker
};

// One worker's place among the idle ones: a caller that finds it there hands its job over directly
// and wakes that worker alone. Shared, so a caller that took it can still signal it however late.
struct WorkerSlot {
  std::shared_ptr<Job> job;  // guarded by Pool::mu_
  Parker wake;
};

class Pool {
 public:
  static Pool& Get() {
    static Pool* p = [] {
      if (!JS_Init()) {
        std::fprintf(stderr, "zeltan: the script interpreter could not start\n");
        std::abort();
      }
      // The compiled built-ins carry the interpreter's version in their build id, so a form
      // written by another version is compiled anew instead of read.
      JS::SetProcessBuildIdOp(AppendInterpreterBuildId);
      auto* pool = new Pool();  // lives for the process
      jsapi::InitCrypto();      // its exit step must run after ours
      std::atexit([] { Get().shutdown(); });
      return pool;
    }();
    return *p;
  }

  // shutdown retires every worker and shuts the interpreter down, at process exit.
  void shutdown() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (const auto& w : idle_) w->wake.unpark();
    retired_.wait_for(lk, std::chrono::seconds(5), [&] { return workers_ == 0; });
    if (workers_ != 0) return;  // a run still going: leave the interpreter up
    auto threads = std::move(threads_);
    lk.unlock();
    for (auto& t : threads) t.thread.join();  // thread-local state of the libraries is gone after this
    JS_ShutDown();
  }

  // warm starts one worker when there is none: it makes its context, runs the warm-up in it, and
  // goes idle. A run that comes meanwhile waits for that worker rather than starting a cold one.
  void warm() {
    std::scoped_lock lk(mu_);
    if (workers_ == 0 && !stopping_) startWorker(true);
  }

  // Run runs work on a worker and blocks until it is over. An idle worker gets the job directly
  // (the one that went idle last, whose caches are warmest); with none idle the job is queued, and
  // a worker is started when the queue holds more jobs than there are workers between jobs (still
  // collecting their zone), up to MaxScriptWorkers. A queued job waits for a worker until `until`
  // ends, and then leaves the queue unrun: Run gives false.
  bool Run(const Context& until, std::function<void(JSContext*, JSObject*)> work) {
    if (workerHere && !workerHere->running) {
      // On a worker between runs (a posted task): its own context serves, with no hand-off.
      workerHere->running = true;
      work(workerHere->cx, workerHere->anchor);
      workerHere->running = false;
      return true;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    enqueue(job);
    // The end of `until` wakes the wait; a job that a worker has taken is waited for to its end.
    std::stop_callback ended(until.Done(), [&job] { job->caller.unpark(); });
    const auto forever = SteadyClock::time_point::max();
    while (!job->done.load(std::memory_order_acquire)) {
      if (until.IsDone()) {
        {
          std::scoped_lock lk(mu_);
          auto it = std::find(queue_.begin(), queue_.end(), job);
          if (it != queue_.end()) {
            queue_.erase(it);
            return false;
          }
        }
        while (!job->done.load(std::memory_order_acquire)) (void)job->caller.park(forever, {});
        break;
      }
      (void)job->caller.park(forever, {});
    }
    return true;
  }

  // TryPost hands task to an idle worker (the one that went idle last) and returns at once, true;
  // nobody waits for it, and runs the task asks for use that worker's own context. With no worker
  // idle it leaves task as it is and gives false: the task neither queues nor starts a worker, so
  // a run it would make still waits for a worker only within its own deadline.
  bool TryPost(std::function<void()>& task) {
    std::shared_ptr<WorkerSlot> idle;
    {
      std::scoped_lock lk(mu_);
      if (idle_.empty() || stopping_) return false;
      idle = idle_.back();
      idle_.pop_back();
      auto job = std::make_shared<Job>();
      job->work = [t = std::move(task)](JSContext*, JSObject*) { t(); };
      job->posted = true;
      idle->job = std::move(job);
      ++busy_;
    }
    idle->wake.unpark();
    return true;
  }

 private:
  // enqueue hands a job to the idle worker that went idle last, or queues it; a worker is started
  // when the queue holds more jobs than there are workers between jobs (still collecting their
  // zone), up to MaxScriptWorkers.
  void enqueue(const std::shared_ptr<Job>& job) {
    std::shared_ptr<WorkerSlot> idle;
    {
      std::scoped_lock lk(mu_);
      if (!idle_.empty()) {
        idle = idle_.back();
        idle_.pop_back();
        idle->job = job;
        ++busy_;
      } else {
        queue_.push_back(job);
        if (queue_.size() > workers_ - busy_ && workers_ < MaxScriptWorkers()) startWorker();
      }
    }
    if (idle) idle->wake.unpark();
  }

  // startWorker starts one more worker; mu_ is held. Threads of retired workers are joined here,
  // so their handles do not pile up.
  void startWorker(bool warmUp = false) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    ++workers_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([this, done, warmUp] {
                          worker(warmUp);
                          done->store(true);
                        }),
                        done});
    // Named from here too, so the thread carries its name from the moment it is started.
    pthread_setname_np(threads_.back().thread.native_handle(), kWorkerThreadName);
  }

  // nextJob gives the worker its next job: a queued one, or one handed to it while it waited
  // among the idle workers. Null when the worker retires: the process ends, or it was idle for
  // kIdleWorkerLife while others remain (one worker stays for ever, so a run after any idle time
  // finds a warm context).
  std::shared_ptr<Job> nextJob(const std::shared_ptr<WorkerSlot>& slot) {
    WorkerSlot& self = *slot;
    {
      std::scoped_lock lk(mu_);
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        return job;
      }
      if (stopping_) return retire();
      idle_.push_back(slot);
    }
    auto spin = kWorkerSpin;
    auto until = SteadyClock::now() + kIdleWorkerLife;
    for (;;) {
      const bool last = [&] {
        std::scoped_lock lk(mu_);
        return workers_ <= 1;
      }();
      const bool signalled = self.wake.park(last ? SteadyClock::time_point::max() : until, spin);
      spin = {};
      std::scoped_lock lk(mu_);
      if (self.job) return std::move(self.job);  // busy_ was counted by the caller
      if (signalled && !stopping_) continue;     // a stale signal
      if (stopping_) {
        idle_.erase(std::remove(idle_.begin(), idle_.end(), slot), idle_.end());
        return retire();
      }
      if (workers_ <= 1) continue;
      // Workers that went idle together retire one at a time: a run that comes then meets at
      // most one context being torn down, not all of them giving their memory back at once.
      const auto now = SteadyClock::now();
      if (now < lastRetire_ + kRetireGap) {
        until = lastRetire_ + kRetireGap;
        continue;
      }
      lastRetire_ = now;
      idle_.erase(std::remove(idle_.begin(), idle_.end(), slot), idle_.end());
      return retire();
    }
  }

  // retire counts a worker out; mu_ is held.
  std::shared_ptr<Job> retire() {
    --workers_;
    retired_.notify_all();
    return nullptr;
  }

  // The built-ins' compiled form: the build's copy, or when the interpreter did not take that one
  // (another version), the form the first context wrote, read by every later one. It stays until
  // the process ends.
  static std::mutex& selfHostedMu() {
    static std::mutex mu;  // guards selfHosted()
    return mu;
  }
  static std::vector<uint8_t>& selfHosted() {
    static auto* bytes = new std::vector<uint8_t>();
    return *bytes;
  }
  static bool keepSelfHosted(JSContext*, JS::SelfHostedCache cache) {
    selfHosted().assign(cache.begin(), cache.end());
    return true;
  }
  static bool initSelfHosted(JSContext* cx) {
    std::scoped_lock lk(selfHostedMu());
    if (!selfHosted().empty())
      return JS::InitSelfHostedCode(cx, JS::SelfHostedCache(selfHosted().data(), selfHosted().size()));
    const JS::SelfHostedCache built(vorn_zeltan_selfhosted_start,
                                    static_cast<size_t>(vorn_zeltan_selfhosted_end - vorn_zeltan_selfhosted_start));
    return JS::InitSelfHostedCode(cx, built, keepSelfHosted);
  }

  bool hasWork() {
    std::scoped_lock lk(mu_);
    return !queue_.empty() || stopping_;
  }

  // collectStep runs after the caller has its result: the realms of the last runs are collected
  // in slices of a bounded time, so the heap never grows towards its limit and no run waits for a
  // long collection.
  static void collectStep(JSContext* cx, JSObject* anchor, int& runsSinceGc) {
    js::SliceBudget budget{js::TimeBudget(kGcSliceMs)};
    if (JS::IsIncrementalGCInProgress(cx)) {
      JS::IncrementalGCSlice(cx, JS::GCReason::API, budget);
      return;
    }
    if (++runsSinceGc < kRunsPerCollection) return;
    runsSinceGc = 0;
    JS::PrepareZoneForGC(cx, js::GetObjectZoneFromAnyThread(anchor));
    JS::StartIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API, budget);
  }

  // worker serves jobs until it retires; with warmUp it first runs the warm-up in its context.
  void worker(bool warmUp) {
    pthread_setname_np(pthread_self(), kWorkerThreadName);  // so the pool's threads can be told apart
    JSContext* cx = JS_NewContext(kHeapMaxBytes);
    RunJobQueue jobQueue;
    if (!cx) {
      std::fprintf(stderr, "zeltan: could not make a script context\n");
      std::abort();
    }
    JS_SetNativeStackQuota(cx, kNativeStackQuota);
    JS::SetJobQueue(cx, &jobQueue);
    if (!initSelfHosted(cx)) {
      std::fprintf(stderr, "zeltan: could not start the script interpreter's built-ins\n");
      std::abort();
    }
    JS_AddInterruptCallback(cx, interruptCallback);
    JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 1);
    JS_SetGCParameter(cx, JSGC_PER_ZONE_GC_ENABLED, 1);
    {
      // Every run's realm lives in this worker's one zone, whose garbage the collector's own
      // triggers take in small steps, instead of a zone per run that only a full collection at the
      // heap limit frees. The anchor global holds the zone and nothing else.
      JS::RealmOptions ro;
      JS::PersistentRootedObject anchor(cx,
                                        JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, ro));
      if (!anchor) {
        std::fprintf(stderr, "zeltan: could not make a script zone\n");
        std::abort();
      }
      int runsSinceGc = 0;
      StencilCache stencils;
      workerStencils = &stencils;
      if (warmUp) warmUpRealm(cx, anchor);
      auto self = std::make_shared<WorkerSlot>();
      WorkerHere here{cx, anchor, false};
      for (;;) {
        std::shared_ptr<Job> job = nextJob(self);
        if (!job) break;
        here.running = !job->posted;
        workerHere = &here;
        job->work(cx, anchor);
        workerHere = nullptr;
        {
          std::scoped_lock lk(mu_);
          --busy_;
        }
        job->done.store(true, std::memory_order_release);
        // The caller may return as soon as it sees done; the worker's own share keeps the job
        // until the caller has been signalled.
        job->caller.unpark();
        job.reset();
        // What the last run left is collected now that its caller has the result.
        JS_MaybeGC(cx);
        collectStep(cx, anchor, runsSinceGc);
        // While nothing waits, the collection goes on to its end.
        while (JS::IsIncrementalGCInProgress(cx) && !hasWork()) collectStep(cx, anchor, runsSinceGc);
      }
      workerStencils = nullptr;
    }
    JS_DestroyContext(cx);
  }

  std::mutex mu_;  // guards queue_, idle_, every WorkerSlot's job, busy_, workers_, stopping_ and threads_
  std::condition_variable retired_;                // a worker retired (shutdown waits for the last)
  std::deque<std::shared_ptr<Job>> queue_;         // jobs that found no idle worker
  std::vector<std::shared_ptr<WorkerSlot>> idle_;  // workers waiting for a job, the last to go idle at the back
  SteadyClock::time_point lastRetire_{};           // when an idle worker last retired
  size_t busy_ = 0;                                // workers running a job
  size_t workers_ = 0;
  bool stopping_ = false;
  struct WorkerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set when the worker's loop has ended
  };
  std::list<WorkerThread> threads_;
};

}  // namespace

bool runOnWorker(const Context& until, std::function<void(JSContext*, JSObject*)> work) {
  return Pool::Get().Run(until, std::move(work));
}

}  // namespace vorn::zeltan::internal::detail

namespace vorn::zeltan::internal {

void WarmUp() { detail::Pool::Get().warm(); }

bool RunOnScriptWorker(std::function<void()>& task) { return detail::Pool::Get().TryPost(task); }

size_t MaxScriptWorkers() {
  static const size_t n = std::max<size_t>(detail::kWorkerFloor, 2 * std::thread::hardware_concurrency());
  return n;
}

}  // namespace vorn::zeltan::internal
