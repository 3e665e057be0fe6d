// js_runtime.cpp — the interpreter side of a run: the worker pool with one context per thread, the
// run's realm, event loop, job queue, watchdog and module loader, and the binding layer's
// conversions. The only file of the engine that sees the interpreter's headers.
#include <js/Array.h>
#include <js/BuildId.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "utilz/utf8.h"
#include "zeltan/internal/run_config.h"
#include "zeltan/internal/selfhosted.h"
#include "zeltan/jsapi/encoding.h"

namespace vorn::zeltan::internal {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kHeapMaxBytes = 512u * 1024 * 1024;
constexpr size_t kNativeStackQuota = 4u * 1024 * 1024;  // worker threads have the default 8 MiB
constexpr auto kIdleWorkerLife = std::chrono::seconds(60);
constexpr auto kRetireGap = std::chrono::seconds(1);  // the least time between two idle workers retiring
// The fewest workers the pool may grow to, whatever the count of cores: runs that wait in a native
// hold their worker without using a core.
constexpr size_t kWorkerFloor = 16;
constexpr size_t kPendingGlobals = 256;  // the table of a run's globals holds this many without growing
constexpr int kRunsPerCollection = 32;   // runs whose realms one collection of the zone takes
constexpr int64_t kGcSliceMs = 2;        // the longest step of that collection
constexpr int kExportDepth = 64;
// The most that one export of a script value to its native form may hold: values (every element,
// property and leaf counted) and bytes of text. Shared objects are exported once per reference,
// so a value built by doubling a reference grows past these long before memory runs out.
constexpr size_t kExportMaxValues = size_t{1} << 20;
constexpr size_t kExportMaxTextBytes = size_t{256} << 20;
// An export looks at the run's halt after this many values.
constexpr size_t kExportHaltEvery = 4096;
// The milliseconds on either side of the epoch that a TimePoint holds (about 1678 to 2262); an
// exported Date beyond them has no native point in time.
constexpr double kTimePointMaxMs = 9.2e12;

// ---- text ------------------------------------------------------------------------------------

// validUtf8 gives the text with every invalid sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s) {
  size_t i = 0;
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) break;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    size_t len = 1;
    bool valid = true;
    uint32_t cp = utilz::DecodeRune(s, i, len, valid);
    if (valid)
      out.append(s.substr(i, len));
    else
      utilz::AppendRune(out, cp);
    i += len;
  }
  return out;
}

JSString* newString(JSContext* cx, std::string_view s) {
  std::string v = validUtf8(s);
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(v.data(), v.size()));
}

bool stringToUtf8(JSContext* cx, JS::HandleString str, std::string& out) {
  JSLinearString* lin = JS_EnsureLinearString(cx, str);
  if (!lin) return false;
  size_t n = JS::GetDeflatedUTF8StringLength(lin);
  out.assign(n, '\0');
  size_t w = JS::DeflateStringToUTF8Buffer(lin, mozilla::Span<char>(out.data(), n));
  out.resize(w);
  return true;
}

// ---- the run's state, reached from natives through the context's private pointer -----------------

struct RunState;
RunState* stateOf(JSContext* cx) { return static_cast<RunState*>(JS_GetContextPrivate(cx)); }

struct Timer {
  enum Kind { Timeout, Interval, Immediate } kind = Timeout;
  SteadyClock::time_point due{};
  std::chrono::milliseconds every{0};
  std::unique_ptr<JS::PersistentRootedObject> fn;
  std::unique_ptr<JS::PersistentRootedObject> args;  // an array of the extra arguments, or null
};

enum class Unwind { None, Exit, Fail };

struct RunState {
  jsEngine* eng = nullptr;
  JSContext* cx = nullptr;
  JSObject* global = nullptr;  // rooted by globalRoot while the run lasts
  std::unique_ptr<JS::PersistentRootedObject> globalRoot;

  // The watchdog's marks: timedOut is set once by an atomic exchange; halted stops the loop and
  // the job queue and makes the interrupt callback end the running code.
  std::atomic<uint32_t> timedOut{0};
  std::atomic<bool> halted{false};
  std::mutex waitMu;  // pairs with waitCv for the loop's sleeps; guards nothing else
  std::condition_variable waitCv;

  // The reason of an unwinding end, set by the native that asked for it and taken (cleared) by
  // whoever ends the unwound code: the body, a queued callback or a promise job.
  Unwind unwind = Unwind::None;
  int64_t exitCode = 0;
  std::string failText;
  // The first error of an unwinding end inside a promise job, for the run to take.
  Error jobResult;

  // Timers and immediates by id; ids grow, so immediates run in the order they were set.
  std::map<uint64_t, Timer> timers;
  uint64_t nextTimer = 1;

  // Promise jobs of this run.
  std::deque<std::unique_ptr<JS::PersistentRootedObject>> jobs;

  // Modules by identity; a module that is still loading gives its partial exports.
  ModuleRegistryPtr registry;
  std::map<std::string, std::unique_ptr<JS::PersistentRootedObject>> modules;

  // The native functions of this run; the function objects point at them.
  std::vector<std::shared_ptr<const NativeFn>> natives;
  std::vector<std::shared_ptr<const ConstructorFn>> ctors;

  // The globals that the library and the extensions set, kept as natives until the script first
  // looks one up (the global's resolve hook) or lists the global's properties (all of them are
  // made then, in the order they were set): a run uses a few of the ~170, and making a function
  // object for each is most of the cost of a short run.
  struct PendingGlobal {
    std::string name;
    Value value;                         // set as a value
    std::shared_ptr<const NativeFn> fn;  // set as a native function, with its members
    std::vector<std::pair<std::string, std::shared_ptr<const NativeFn>>> members;
    std::shared_ptr<const ConstructorFn> ctor;  // set as a constructor
    bool made = false;                          // on the global object (or deleted since)
  };
  std::unordered_map<std::string, PendingGlobal> pending;
  std::vector<PendingGlobal*> pendingOrder;  // the order in which they were first set
  size_t pendingLeft = 0;                    // entries not made yet

  void halt() {
    halted.store(true);
    JS_RequestInterruptCallback(cx);
    std::scoped_lock lk(waitMu);
    waitCv.notify_all();
  }

  // clearRoots drops everything of the run that the interpreter keeps alive, before the global goes.
  void clearRoots() {
    timers.clear();
    jobs.clear();
    modules.clear();
    pendingOrder.clear();
    pending.clear();
    pendingLeft = 0;
    globalRoot.reset();
  }
};

Error unwindError(RunState& st);

bool interruptCallback(JSContext* cx) {
  RunState* st = stateOf(cx);
  return !(st && st->halted.load());
}

// ---- the job queue: promise jobs of the current run, dropped when the run is halted ------------

class RunJobQueue final : public JS::JobQueue {
 public:
  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    RunState* st = stateOf(cx);
    if (!st || st->halted.load()) return true;  // no run to take it: dropped
    st->jobs.push_back(std::make_unique<JS::PersistentRootedObject>(cx, job));
    return true;
  }
  void runJobs(JSContext* cx) override { drain(cx); }
  bool empty() const override { return true; }

  static void drain(JSContext* cx) {
    RunState* st = stateOf(cx);
    if (!st) return;
    while (!st->jobs.empty() && !st->halted.load()) {
      JS::RootedObject job(cx, *st->jobs.front());
      st->jobs.pop_front();
      JSAutoRealm ar(cx, job);
      JS::RootedValue rv(cx);
      if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &rv)) {
        // An Exit or a failure that unwinds inside a job (an async function, a then callback)
        // ends the job and gives the run its result, as from a timer callback.
        if (st->unwind != Unwind::None && !st->halted.load()) {
          Error e = unwindError(*st);
          if (e && !st->jobResult) st->jobResult = e;
        }
        st->unwind = Unwind::None;
        JS_ClearPendingException(cx);
      }
    }
    if (st->halted.load()) st->jobs.clear();
  }

 private:
  class Saved final : public SavedJobQueue {};
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return js::MakeUnique<Saved>(); }
};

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

// compiledSource gives the source compiled under its name, from the worker's cache when it ran
// lately; null with the exception pending when it does not compile.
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

// warmUpRealm runs a short script in a realm of the worker's zone, so that what the interpreter
// makes on first use (the run global's class, the built-ins' classes, the interpreter's own code)
// is there before the first real run.
void warmUpRealm(JSContext* cx, JSObject* anchor);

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

// ---- native records ------------------------------------------------------------------------------

struct RecordData {
  std::shared_ptr<Record> rec;
  RecordSpec spec;
};

void recordFinalize(JS::GCContext*, JSObject* obj) {
  const JS::Value& v = JS::GetReservedSlot(obj, 0);
  if (v.isUndefined()) return;
  delete static_cast<RecordData*>(v.toPrivate());
}

RecordData* recordDataOf(JSObject* obj);

// recordDelProperty tells a field that wants to know that the script deleted it.
bool recordDelProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id, JS::ObjectOpResult& result) {
  RecordData* d = recordDataOf(obj);
  if (d && id.isString()) {
    JS::RootedString name(cx, id.toString());
    std::string text;
    if (stringToUtf8(cx, name, text)) {
      for (const FieldDesc& f : d->spec.fields)
        if (f.name == text && f.removed) f.removed();
    } else {
      JS_ClearPendingException(cx);
    }
  }
  return result.succeed();
}

const JSClassOps kRecordOps = {nullptr, recordDelProperty, nullptr, nullptr, nullptr,
                               nullptr, recordFinalize,    nullptr, nullptr, nullptr};
const JSClass kRecordClass = {"NativeRecord", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                              &kRecordOps,    nullptr,
                              nullptr,        nullptr};

RecordData* recordDataOf(JSObject* obj) {
  if (!obj || JS::GetClass(obj) != &kRecordClass) return nullptr;
  const JS::Value& v = JS::GetReservedSlot(obj, 0);
  return v.isUndefined() ? nullptr : static_cast<RecordData*>(v.toPrivate());
}

bool toJS(JSContext* cx, const Value& v, JS::MutableHandleValue out, int depth = 0);
bool makeRecordObject(JSContext* cx, const std::shared_ptr<Record>& rec, JS::MutableHandleValue out);
std::optional<ZonedTime> asTime(JSContext* cx, JS::HandleValue v);

// ---- arguments -----------------------------------------------------------------------------------

enum class Outcome { Value, Throw, Exit, Fail };

// Thrown by an argument conversion that failed (a Symbol as text, a BigInt as a number, a toString
// that throws): it leaves the native before it acts, with the script's exception still pending.
struct ConversionFailed {};

class ArgsImpl final : public Args {
 public:
  ArgsImpl(JSContext* cx, const JS::CallArgs& a) : cx_(cx), a_(a) {}

  size_t Count() const override { return a_.length(); }
  bool IsNullish(size_t i) const override { return i >= a_.length() || a_[i].isNullOrUndefined(); }
  bool IsUndefined(size_t i) const override { return i >= a_.length() || a_[i].isUndefined(); }

  std::string Text(size_t i) override {
    JS::RootedValue v(cx_, i < a_.length() ? a_[i] : JS::UndefinedValue());
    return textOf(v);
  }
  int64_t Int(size_t i) override {
    double d = Number(i);
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  double Number(size_t i) override {
    if (i >= a_.length()) return std::nan("");
    JS::RootedValue v(cx_, a_[i]);
    double d = 0;
    if (!JS::ToNumber(cx_, v, &d)) throw ConversionFailed{};
    return d;
  }
  bool Bool(size_t i) override {
    if (i >= a_.length()) return false;
    JS::RootedValue v(cx_, a_[i]);
    return JS::ToBoolean(v);
  }
  Value Export(size_t i) override {
    if (i >= a_.length()) return Undefined{};
    JS::RootedValue v(cx_, a_[i]);
    ExportWalk walk(cx_);
    return exportValue(v, 0, walk);
  }
  std::optional<ZonedTime> Time(size_t i) override {
    if (i >= a_.length()) return std::nullopt;
    JS::RootedValue v(cx_, a_[i]);
    return asTime(cx_, v);
  }
  bool IsObject(size_t i) const override { return i < a_.length() && a_[i].isObject(); }
  std::optional<std::string> JSONText(size_t i) override {
    if (i >= a_.length()) return std::nullopt;
    JS::RootedValue v(cx_, a_[i]);
    std::u16string buf;
    auto sink = [](const char16_t* p, uint32_t n, void* data) -> bool {
      static_cast<std::u16string*>(data)->append(p, n);
      return true;
    };
    if (!JS_Stringify(cx_, &v, nullptr, JS::NullHandleValue, sink, &buf)) {
      // Stringify looks at the interrupt: a halted run ends here instead of going on with the text.
      RunState* st = stateOf(cx_);
      if (st && st->halted.load()) throw ConversionFailed{};
      JS_ClearPendingException(cx_);
      return std::nullopt;
    }
    if (buf.empty()) return std::nullopt;
    JS::RootedString s(cx_, JS_NewUCStringCopyN(cx_, buf.data(), buf.size()));
    std::string out;
    if (!s || !stringToUtf8(cx_, s, out)) {
      JS_ClearPendingException(cx_);
      return std::nullopt;
    }
    return out;
  }
  // runEnded: the run's context has ended; the run is then marked as timed out and halted.
  bool runEnded() const {
    RunState* st = stateOf(cx_);
    return st && st->eng && st->eng->runCtx.Done().stop_requested() && st->eng->endedByDeadline();
  }
  Context RunContext() const override {
    RunState* st = stateOf(cx_);
    return st && st->eng ? st->eng->runCtx : Context();
  }
  std::shared_ptr<Record> RecordOf(size_t i) override {
    if (i >= a_.length() || !a_[i].isObject()) return nullptr;
    RecordData* d = recordDataOf(&a_[i].toObject());
    return d ? d->rec : nullptr;
  }
  Value Throw(std::string message) override {
    outcome_ = Outcome::Throw;
    message_ = std::move(message);
    return Undefined{};
  }
  Value Exit(int64_t code) override {
    outcome_ = Outcome::Exit;
    code_ = code;
    return Undefined{};
  }
  Value Fail(std::string text) override {
    outcome_ = Outcome::Fail;
    message_ = std::move(text);
    return Undefined{};
  }
  Value NewDate(int64_t ms) override {
    JSObject* d = JS::NewDateObject(cx_, JS::TimeClip(static_cast<double>(ms)));
    if (!d) {
      conversionFailed_ = true;
      return Undefined{};
    }
    return ScriptRef{std::make_shared<JS::PersistentRootedValue>(cx_, JS::ObjectValue(*d))};
  }

  // finish turns the native's result and way out into the call's outcome.
  bool finish(Value result) {
    RunState* st = stateOf(cx_);
    switch (outcome_) {
      case Outcome::Throw:
        JS_ReportErrorUTF8(cx_, "%s", validUtf8(message_).c_str());
        return false;
      case Outcome::Exit:
        if (st) {
          st->unwind = Unwind::Exit;
          st->exitCode = code_;
        }
        JS_ClearPendingException(cx_);
        return false;
      case Outcome::Fail:
        if (st) {
          st->unwind = Unwind::Fail;
          st->failText = message_;
        }
        JS_ClearPendingException(cx_);
        return false;
      case Outcome::Value:
        break;
    }
    // An Exit or a failure raised by script code that the native called (a toJSON, a callback)
    // unwinds through the native too.
    if (st && st->unwind != Unwind::None) {
      JS_ClearPendingException(cx_);
      return false;
    }
    if (conversionFailed_ || JS_IsExceptionPending(cx_)) return false;
    return toJS(cx_, result, a_.rval());
  }

 private:
  std::string textOf(JS::HandleValue v) {
    JS::RootedString s(cx_, JS::ToString(cx_, v));
    std::string out;
    if (!s || !stringToUtf8(cx_, s, out)) throw ConversionFailed{};
    return out;
  }

  // The state of one export: the objects on the path from the root to the value being exported
  // (rooted, since a getter may run a collection that moves them) and what has been exported so far.
  struct ExportWalk {
    explicit ExportWalk(JSContext* cx) : path(cx) {}
    JS::RootedObjectVector path;
    size_t values = 0;
    size_t textBytes = 0;
  };

  // refuse ends the export with a script error the script can catch.
  [[noreturn]] void refuse(const std::string& text) {
    JS_ReportErrorUTF8(cx_, "%s", text.c_str());
    throw ConversionFailed{};
  }

  // count books one value (and its text) against the export's limits, and ends the export without
  // a catchable error once the run has been halted.
  void count(ExportWalk& w, size_t textBytes) {
    ++w.values;
    w.textBytes += textBytes;
    if (w.values > kExportMaxValues)
      refuse(Sprintf("value too large to pass to a native function: more than %d values", kExportMaxValues));
    if (w.textBytes > kExportMaxTextBytes)
      refuse(Sprintf("value too large to pass to a native function: more than %d bytes of text", kExportMaxTextBytes));
    if (w.values % kExportHaltEvery == 0) {
      RunState* st = stateOf(cx_);
      if (st && st->halted.load()) throw ConversionFailed{};
    }
  }

  Value exportValue(JS::HandleValue v, int depth, ExportWalk& w) {
    if (depth > kExportDepth) return Undefined{};
    count(w, 0);
    if (v.isUndefined()) return Undefined{};
    if (v.isNull()) return Null{};
    if (v.isBoolean()) return v.toBoolean();
    if (v.isNumber()) return v.toNumber();
    if (v.isString()) {
      JS::RootedString s(cx_, v.toString());
      count(w, JS_GetStringLength(s));
      std::string out;
      if (!stringToUtf8(cx_, s, out)) throw ConversionFailed{};
      return out;
    }
    // A Symbol or a BigInt has no native form: it stays the run's own value, which a native can
    // only hand back, so that it is not taken for undefined (an SQL parameter would become NULL).
    if (v.isSymbol() || v.isBigInt()) return ScriptRef{std::make_shared<JS::PersistentRootedValue>(cx_, v)};
    if (!v.isObject()) return Undefined{};
    JS::RootedObject obj(cx_, &v.toObject());
    if (RecordData* d = recordDataOf(obj)) return d->rec;
    bool isDate = false;
    if (JS::ObjectIsDate(cx_, obj, &isDate) && isDate) {
      double ms = 0;
      if (js::DateGetMsecSinceEpoch(cx_, obj, &ms) && std::isfinite(ms) && std::fabs(ms) <= kTimePointMaxMs)
        return TimePoint(
            std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double, std::milli>(ms)));
      return Undefined{};
    }
    if (JS_ObjectIsFunction(obj)) return Undefined{};
    // A value that holds itself has no native form: refused at once, before any of it is copied.
    for (JSObject* on : w.path)
      if (on == obj) refuse("cannot pass a cyclic value to a native function: an object or array holds itself");
    if (!w.path.append(obj)) throw ConversionFailed{};
    Value out = exportContainer(obj, depth, w);
    w.path.popBack();
    return out;
  }

  Value exportContainer(JS::HandleObject obj, int depth, ExportWalk& w) {
    bool isArray = false;
    if (!JS::IsArrayObject(cx_, obj, &isArray)) throw ConversionFailed{};
    if (isArray) {
      uint32_t n = 0;
      if (!JS::GetArrayLength(cx_, obj, &n)) throw ConversionFailed{};
      List out;
      out.reserve(std::min<size_t>(n, kExportHaltEvery));
      JS::RootedValue el(cx_);
      for (uint32_t k = 0; k < n; ++k) {
        if (!JS_GetElement(cx_, obj, k, &el)) throw ConversionFailed{};
        out.push_back(exportValue(el, depth + 1, w));
      }
      return out;
    }
    JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
    if (!JS_Enumerate(cx_, obj, &ids)) throw ConversionFailed{};
    Map out;
    JS::RootedValue key(cx_), el(cx_);
    for (size_t k = 0; k < ids.length(); ++k) {
      JS::RootedId id(cx_, ids[k]);
      if (!JS_IdToValue(cx_, id, &key) || !JS_GetPropertyById(cx_, obj, id, &el)) throw ConversionFailed{};
      std::string name = textOf(key);
      count(w, name.size());
      out.emplace_back(std::move(name), exportValue(el, depth + 1, w));
    }
    return out;
  }

  JSContext* cx_;
  const JS::CallArgs& a_;
  Outcome outcome_ = Outcome::Value;
  std::string message_;
  int64_t code_ = 0;
  bool conversionFailed_ = false;
};

// callThrough runs a native and maps a C++ exception to an unwinding failure.
template <class F>
bool callThrough(ArgsImpl& a, F&& f) {
  Value result;
  try {
    result = f();
  } catch (const ConversionFailed&) {
    return false;
  } catch (const std::exception& ex) {
    a.Fail(ex.what());
  } catch (...) {
    a.Fail("unknown fault");
  }
  // A native that the end of the run's context cut short (a peer's answer that never came) ends
  // the run as timed out, also when it returned before the watchdog had halted the run.
  if (a.runEnded()) return false;
  return a.finish(std::move(result));
}

// halted: the run was halted; no native of it runs any more (the interrupt takes effect only at the
// script's own checks, which a call of a native does not pass).
bool halted(JSContext* cx) {
  RunState* st = stateOf(cx);
  return st && st->halted.load();
}

bool nativeTrampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  if (halted(cx)) return false;
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const auto* fn = static_cast<const NativeFn*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  ArgsImpl a(cx, args);
  bool ok = callThrough(a, [&] { return (*fn)(a); });
  // A native that the end of the run cut short ends the running code with it.
  return ok && !halted(cx);
}

bool ctorTrampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  if (halted(cx)) return false;
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const auto* fn = static_cast<const ConstructorFn*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  ArgsImpl a(cx, args);
  return callThrough(a, [&]() -> Value {
    std::shared_ptr<Record> rec = (*fn)(a);
    if (!rec) return Null{};
    return rec;
  });
}

JSFunction* newNative(JSContext* cx, const std::string& name, std::shared_ptr<const NativeFn> fn) {
  RunState* st = stateOf(cx);
  JSFunction* f = js::NewFunctionWithReserved(cx, nativeTrampoline, 0, 0, name.c_str());
  if (!f) return nullptr;
  js::SetFunctionNativeReserved(JS_GetFunctionObject(f), 0, JS::PrivateValue(const_cast<NativeFn*>(fn.get())));
  if (st) st->natives.push_back(std::move(fn));
  return f;
}

// Field accessors and methods of a record object: reserved slot 0 is the record object, slot 1
// the field's or method's index, so none of them depends on `this`.
RecordData* accessorTarget(JS::CallArgs& args, size_t& idx) {
  JSObject* callee = &args.callee();
  const JS::Value& o = js::GetFunctionNativeReserved(callee, 0);
  idx = static_cast<size_t>(js::GetFunctionNativeReserved(callee, 1).toInt32());
  return o.isObject() ? recordDataOf(&o.toObject()) : nullptr;
}

bool recordGetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  size_t idx = 0;
  RecordData* d = accessorTarget(args, idx);
  if (!d || idx >= d->spec.fields.size()) return true;
  const FieldDesc& f = d->spec.fields[idx];
  switch (f.kind) {
    case FieldKind::Text:
      return toJS(cx, Value(*static_cast<std::string*>(f.ptr)), args.rval());
    case FieldKind::Int:
      args.rval().setNumber(static_cast<double>(*static_cast<int64_t*>(f.ptr)));
      return true;
    case FieldKind::Bool:
      args.rval().setBoolean(*static_cast<bool*>(f.ptr));
      return true;
    case FieldKind::Number:
      args.rval().setNumber(*static_cast<double*>(f.ptr));
      return true;
    case FieldKind::Time:
      return toJS(cx, Value(*static_cast<TimePoint*>(f.ptr)), args.rval());
    case FieldKind::Record: {
      auto rec = f.rec ? f.rec() : nullptr;
      if (!rec) {
        args.rval().setNull();
        return true;
      }
      return makeRecordObject(cx, rec, args.rval());
    }
    case FieldKind::Custom:
      return toJS(cx, f.get ? f.get() : Value(), args.rval());
  }
  return true;
}

bool recordSetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  size_t idx = 0;
  RecordData* d = accessorTarget(args, idx);
  args.rval().setUndefined();
  if (!d || idx >= d->spec.fields.size()) return true;
  const FieldDesc& f = d->spec.fields[idx];
  ArgsImpl a(cx, args);
  return callThrough(a, [&]() -> Value {
    switch (f.kind) {
      case FieldKind::Text:
        *static_cast<std::string*>(f.ptr) = a.Text(0);
        break;
      case FieldKind::Int:
        *static_cast<int64_t*>(f.ptr) = a.Int(0);
        break;
      case FieldKind::Bool:
        *static_cast<bool*>(f.ptr) = a.Bool(0);
        break;
      case FieldKind::Number:
        *static_cast<double*>(f.ptr) = a.Number(0);
        break;
      case FieldKind::Time: {
        auto t = a.Time(0);
        if (!t) return a.Throw(Sprintf("%s: the value is not a date", f.name));
        *static_cast<TimePoint*>(f.ptr) = t->timePoint();
        break;
      }
      case FieldKind::Record:
        break;
      case FieldKind::Custom:
        if (f.set) f.set(a);
        break;
    }
    return Undefined{};
  });
}

bool recordMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  if (halted(cx)) return false;
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  size_t idx = 0;
  RecordData* d = accessorTarget(args, idx);
  if (!d || idx >= d->spec.methods.size()) return true;
  std::shared_ptr<Record> keep = d->rec;  // the method may outlive a replaced object
  const NativeFn fn = d->spec.methods[idx].fn;
  ArgsImpl a(cx, args);
  bool ok = callThrough(a, [&] { return fn(a); });
  return ok && !halted(cx);
}

JSObject* boundFunction(JSContext* cx, JSNative native, JS::HandleObject self, size_t idx, const std::string& name) {
  JSFunction* f = js::NewFunctionWithReserved(cx, native, native == recordSetter ? 1 : 0, 0, name.c_str());
  if (!f) return nullptr;
  JSObject* fo = JS_GetFunctionObject(f);
  js::SetFunctionNativeReserved(fo, 0, JS::ObjectValue(*self));
  js::SetFunctionNativeReserved(fo, 1, JS::Int32Value(static_cast<int32_t>(idx)));
  return fo;
}

bool makeRecordObject(JSContext* cx, const std::shared_ptr<Record>& rec, JS::MutableHandleValue out) {
  JS::RootedObject obj(cx, JS_NewObject(cx, &kRecordClass));
  if (!obj) return false;
  auto* data = new RecordData{rec, {}};
  JS_SetReservedSlot(obj, 0, JS::PrivateValue(data));
  rec->Describe(data->spec);
  for (size_t k = 0; k < data->spec.fields.size(); ++k) {
    const FieldDesc& f = data->spec.fields[k];
    JS::RootedObject getter(cx, boundFunction(cx, recordGetter, obj, k, f.name));
    JS::RootedObject setter(cx);
    if (!f.readOnly) setter = boundFunction(cx, recordSetter, obj, k, f.name);
    if (!getter || (!f.readOnly && !setter)) return false;
    if (!JS_DefineProperty(cx, obj, f.name.c_str(), getter, setter, JSPROP_ENUMERATE)) return false;
  }
  for (size_t k = 0; k < data->spec.methods.size(); ++k) {
    const MethodDesc& m = data->spec.methods[k];
    JS::RootedValue fv(cx, JS::ObjectOrNullValue(boundFunction(cx, recordMethod, obj, k, m.name)));
    if (fv.isNull()) return false;
    if (!JS_DefineProperty(cx, obj, m.name.c_str(), fv, 0)) return false;
  }
  out.setObject(*obj);
  return true;
}

// ---- native to script ------------------------------------------------------------------------

bool toJS(JSContext* cx, const Value& v, JS::MutableHandleValue out, int depth) {
  if (depth > kExportDepth) {
    out.setUndefined();
    return true;
  }
  struct Visitor {
    JSContext* cx;
    mutable JS::MutableHandleValue out;
    int depth;
    bool operator()(Undefined) const {
      out.setUndefined();
      return true;
    }
    bool operator()(Null) const {
      out.setNull();
      return true;
    }
    bool operator()(bool b) const {
      out.setBoolean(b);
      return true;
    }
    bool operator()(double d) const {
      out.setNumber(d);
      return true;
    }
    bool operator()(int64_t i) const {
      out.setNumber(static_cast<double>(i));
      return true;
    }
    bool operator()(const std::string& s) const {
      JSString* str = newString(cx, s);
      if (!str) return false;
      out.setString(str);
      return true;
    }
    bool operator()(const Bytes& b) const {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, b.data.size()));
      if (!arr) return false;
      for (size_t k = 0; k < b.data.size(); ++k) {
        if (!JS_SetElement(cx, arr, static_cast<uint32_t>(k),
                           static_cast<uint32_t>(static_cast<unsigned char>(b.data[k]))))
          return false;
      }
      out.setObject(*arr);
      return true;
    }
    bool operator()(const TimePoint& t) const {
      double ms = std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
      JSObject* d = JS::NewDateObject(cx, JS::TimeClip(std::trunc(ms)));
      if (!d) return false;
      out.setObject(*d);
      return true;
    }
    bool operator()(const std::shared_ptr<const List>& l) const {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, l ? l->size() : 0));
      if (!arr) return false;
      JS::RootedValue el(cx);
      for (size_t k = 0; l && k < l->size(); ++k) {
        if (!toJS(cx, (*l)[k], &el, depth + 1) || !JS_SetElement(cx, arr, static_cast<uint32_t>(k), el)) return false;
      }
      out.setObject(*arr);
      return true;
    }
    bool operator()(const std::shared_ptr<const Map>& m) const {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue el(cx);
      // A native that the map holds under two names becomes one function object under both.
      std::vector<std::pair<const NativeFn*, std::string>> natives;
      for (size_t k = 0; m && k < m->size(); ++k) {
        const auto& [key, val] = (*m)[k];
        std::string name = validUtf8(key);
        const auto* fn = val.get<std::shared_ptr<const NativeFn>>();
        auto same = std::find_if(natives.begin(), natives.end(),
                                 [&](const auto& n) { return fn && *fn && n.first == fn->get(); });
        if (same != natives.end()) {
          if (!JS_GetProperty(cx, obj, same->second.c_str(), &el)) return false;
        } else {
          if (!toJS(cx, val, &el, depth + 1)) return false;
          if (fn && *fn) natives.emplace_back(fn->get(), name);
        }
        if (!JS_DefineProperty(cx, obj, name.c_str(), el, JSPROP_ENUMERATE)) return false;
      }
      out.setObject(*obj);
      return true;
    }
    bool operator()(const std::shared_ptr<Record>& r) const {
      if (!r) {
        out.setNull();
        return true;
      }
      return makeRecordObject(cx, r, out);
    }
    bool operator()(const ScriptRef& r) const {
      if (!r.handle) {
        out.setNull();
        return true;
      }
      out.set(*static_cast<JS::PersistentRootedValue*>(r.handle.get()));
      return true;
    }
    bool operator()(const std::shared_ptr<const NativeFn>& f) const {
      if (!f) {
        out.setNull();
        return true;
      }
      JSFunction* fn = newNative(cx, "", f);
      if (!fn) return false;
      out.setObject(*JS_GetFunctionObject(fn));
      return true;
    }
  };
  return std::visit(Visitor{cx, out, depth}, v.storage());
}

std::optional<ZonedTime> asTime(JSContext* cx, JS::HandleValue v) {
  if (v.isNullOrUndefined()) return std::nullopt;
  if (v.isNumber()) {
    double d = v.toNumber();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (std::fabs(d) > kMaxTimeMs) return std::nullopt;
    return ZonedTime{WideTime(std::chrono::milliseconds(static_cast<int64_t>(d))), true, 0};
  }
  if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    std::string text;
    if (!stringToUtf8(cx, s, text)) {
      JS_ClearPendingException(cx);
      return std::nullopt;
    }
    return ParseDateText(text);
  }
  if (!v.isObject()) return std::nullopt;
  JS::RootedObject obj(cx, &v.toObject());
  bool isDate = false;
  if (!JS::ObjectIsDate(cx, obj, &isDate) || !isDate) return std::nullopt;
  double ms = 0;
  if (!js::DateGetMsecSinceEpoch(cx, obj, &ms) || !std::isfinite(ms) || std::fabs(ms) > kMaxTimeMs) return std::nullopt;
  return ZonedTime{WideTime(std::chrono::milliseconds(static_cast<int64_t>(std::trunc(ms)))), true, 0};
}

// ---- error text of an uncaught exception --------------------------------------------------------

std::string exceptionText(JSContext* cx) {
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return "uncaught exception";
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, stack, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  std::string msg = report.toStringResult() ? report.toStringResult().c_str() : "uncaught exception";
  if (const JSErrorReport* r = report.report(); r && r->filename) {
    msg += Sprintf(" at %s:%d:%d", r->filename, static_cast<int64_t>(r->lineno), static_cast<int64_t>(r->column + 1));
  }
  JS_ClearPendingException(cx);
  return msg;
}

// ---- modules -----------------------------------------------------------------------------------

std::string dirOf(const std::string& id) {
  size_t p = id.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return id.substr(0, p);
}

bool requireNative(JSContext* cx, unsigned argc, JS::Value* vp);

JSObject* newRequire(JSContext* cx, const std::string& fromID) {
  JSFunction* f = js::NewFunctionWithReserved(cx, requireNative, 1, 0, "require");
  if (!f) return nullptr;
  JSObject* fo = JS_GetFunctionObject(f);
  JSString* from = newString(cx, fromID);
  if (!from) return nullptr;
  js::SetFunctionNativeReserved(fo, 0, JS::StringValue(from));
  return fo;
}

bool requireNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState* st = stateOf(cx);
  if (!st || !st->registry) {
    JS_ReportErrorASCII(cx, "require is not available");
    return false;
  }
  std::string fromID, name;
  JS::RootedString fromStr(cx, js::GetFunctionNativeReserved(&args.callee(), 0).toString());
  if (!stringToUtf8(cx, fromStr, fromID)) return false;
  JS::RootedValue nameV(cx, args.get(0));
  JS::RootedString nameStr(cx, JS::ToString(cx, nameV));
  if (!nameStr || !stringToUtf8(cx, nameStr, name)) return false;

  Result<std::optional<ModuleSource>> found = st->registry->Find(name, fromID);
  if (!found) {
    JS_ReportErrorUTF8(cx, "%s",
                       validUtf8(Sprintf("cannot load module %q: %s", name, found.error().Message())).c_str());
    return false;
  }
  if (!found->has_value()) {
    JS_ReportErrorUTF8(cx, "%s", validUtf8(Sprintf("Cannot find module '%s'", name)).c_str());
    return false;
  }
  const ModuleSource& mod = **found;
  if (auto it = st->modules.find(mod.id); it != st->modules.end()) {
    JS::RootedObject m(cx, *it->second);
    return JS_GetProperty(cx, m, "exports", args.rval());
  }

  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  JS::RootedObject exports(cx, JS_NewPlainObject(cx));
  if (!module || !exports) return false;
  JS::RootedValue tmp(cx, JS::ObjectValue(*exports));
  if (!JS_SetProperty(cx, module, "exports", tmp)) return false;
  JS::RootedValue idV(cx);
  if (!toJS(cx, Value(mod.id), &idV) || !JS_SetProperty(cx, module, "id", idV) ||
      !JS_SetProperty(cx, module, "filename", idV))
    return false;
  st->modules[mod.id] = std::make_unique<JS::PersistentRootedObject>(cx, module);
  auto forget = [&] { st->modules.erase(mod.id); };

  bool isJSON = mod.id.size() >= 5 && mod.id.compare(mod.id.size() - 5, 5, ".json") == 0;
  if (isJSON) {
    JS::RootedString text(cx, newString(cx, mod.source));
    JS::RootedValue parsed(cx);
    if (!text || !JS_ParseJSON(cx, text, &parsed) || !JS_SetProperty(cx, module, "exports", parsed)) {
      forget();
      return false;
    }
  } else {
    static const char* const kArgNames[] = {"exports", "require", "module", "__filename", "__dirname"};
    JS::CompileOptions opts(cx);
    opts.setFileAndLine(mod.id.c_str(), 1);
    JS::SourceText<mozilla::Utf8Unit> src;
    std::string text = validUtf8(mod.source);
    if (!src.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
      forget();
      return false;
    }
    JS::RootedObjectVector env(cx);
    JS::RootedFunction fn(cx, JS::CompileFunction(cx, env, opts, "module", 5, kArgNames, src));
    if (!fn) {
      forget();
      return false;
    }
    JS::RootedValueArray<5> argv(cx);
    argv[0].setObject(*exports);
    JSObject* req = newRequire(cx, mod.id);
    if (!req) {
      forget();
      return false;
    }
    argv[1].setObject(*req);
    argv[2].setObject(*module);
    if (!toJS(cx, Value(mod.id), argv[3]) || !toJS(cx, Value(dirOf(mod.id)), argv[4])) {
      forget();
      return false;
    }
    JS::RootedValue thisv(cx, JS::ObjectValue(*exports)), fnv(cx, JS::ObjectValue(*JS_GetFunctionObject(fn))), rv(cx);
    if (!JS::Call(cx, thisv, fnv, JS::HandleValueArray(argv), &rv)) {
      forget();
      return false;
    }
  }
  JS::RootedValue loaded(cx, JS::TrueValue());
  if (!JS_SetProperty(cx, module, "loaded", loaded)) return false;
  return JS_GetProperty(cx, module, "exports", args.rval());
}

// ---- timers ------------------------------------------------------------------------------------

bool setTimer(JSContext* cx, unsigned argc, JS::Value* vp, Timer::Kind kind) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState* st = stateOf(cx);
  if (!st) return true;
  if (argc < 1 || !args[0].isObject() || !JS_ObjectIsFunction(&args[0].toObject())) {
    JS_ReportErrorASCII(cx, "the callback must be a function");
    return false;
  }
  double delay = 0;
  unsigned firstExtra = 1;
  if (kind != Timer::Immediate) {
    firstExtra = 2;
    if (argc >= 2 && !JS::ToNumber(cx, args[1], &delay)) return false;
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    if (delay > 2147483647.0) delay = 2147483647.0;
  }
  Timer t;
  t.kind = kind;
  t.every = std::chrono::milliseconds(static_cast<int64_t>(delay));
  if (kind == Timer::Interval && t.every.count() < 1) t.every = std::chrono::milliseconds(1);
  t.due = SteadyClock::now() + t.every;
  t.fn = std::make_unique<JS::PersistentRootedObject>(cx, &args[0].toObject());
  if (argc > firstExtra) {
    JS::RootedValueVector extra(cx);
    for (unsigned k = firstExtra; k < argc; ++k)
      if (!extra.append(args[k])) return false;
    JSObject* arr = JS::NewArrayObject(cx, extra);
    if (!arr) return false;
    t.args = std::make_unique<JS::PersistentRootedObject>(cx, arr);
  }
  uint64_t id = st->nextTimer++;
  st->timers.emplace(id, std::move(t));
  args.rval().setNumber(static_cast<double>(id));
  return true;
}

bool clearTimer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  RunState* st = stateOf(cx);
  if (!st || argc < 1 || !args[0].isNumber()) return true;
  double d = args[0].toNumber();
  if (d >= 1 && d < 9.0e15) st->timers.erase(static_cast<uint64_t>(d));
  return true;
}

bool jsSetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) { return setTimer(cx, argc, vp, Timer::Timeout); }
bool jsSetInterval(JSContext* cx, unsigned argc, JS::Value* vp) { return setTimer(cx, argc, vp, Timer::Interval); }
bool jsSetImmediate(JSContext* cx, unsigned argc, JS::Value* vp) { return setTimer(cx, argc, vp, Timer::Immediate); }

const JSFunctionSpec kLoopFunctions[] = {JS_FN("setTimeout", jsSetTimeout, 2, 0),
                                         JS_FN("setInterval", jsSetInterval, 2, 0),
                                         JS_FN("setImmediate", jsSetImmediate, 1, 0),
                                         JS_FN("clearTimeout", clearTimer, 1, 0),
                                         JS_FN("clearInterval", clearTimer, 1, 0),
                                         JS_FN("clearImmediate", clearTimer, 1, 0),
                                         JS_FS_END};

// ---- the run's global object: library globals made on first use ---------------------------------

// makeGlobal puts one pending global on the global object; false with the exception pending.
bool makeGlobal(JSContext* cx, JS::HandleObject global, RunState::PendingGlobal& p) {
  RunState* st = stateOf(cx);
  p.made = true;
  if (st && st->pendingLeft > 0) --st->pendingLeft;
  JS::RootedValue v(cx);
  if (p.ctor) {
    JSFunction* f = js::NewFunctionWithReserved(cx, ctorTrampoline, 0, JSFUN_CONSTRUCTOR, p.name.c_str());
    if (!f) return false;
    js::SetFunctionNativeReserved(JS_GetFunctionObject(f), 0,
                                  JS::PrivateValue(const_cast<ConstructorFn*>(p.ctor.get())));
    if (st) st->ctors.push_back(p.ctor);
    v.setObject(*JS_GetFunctionObject(f));
  } else if (p.fn) {
    JSFunction* f = newNative(cx, p.name, p.fn);
    if (!f) return false;
    JS::RootedObject fo(cx, JS_GetFunctionObject(f));
    for (auto& [mname, mfn] : p.members) {
      JSFunction* m = newNative(cx, mname, mfn);
      if (!m) return false;
      JS::RootedValue mv(cx, JS::ObjectValue(*JS_GetFunctionObject(m)));
      if (!JS_DefineProperty(cx, fo, mname.c_str(), mv, JSPROP_ENUMERATE)) return false;
    }
    v.setObject(*fo);
  } else if (!toJS(cx, p.value, &v)) {
    return false;
  }
  return JS_DefineProperty(cx, global, p.name.c_str(), v, JSPROP_ENUMERATE);
}

// pendingOf gives the run's pending global of that name not made yet, or null.
RunState::PendingGlobal* pendingOf(JSContext* cx, JS::HandleObject obj, JS::HandleId id) {
  RunState* st = stateOf(cx);
  if (!st || st->pendingLeft == 0 || st->global != obj.get() || !id.isString()) return nullptr;
  JS::RootedString s(cx, id.toString());
  std::string name;
  if (!stringToUtf8(cx, s, name)) {
    JS_ClearPendingException(cx);
    return nullptr;
  }
  auto it = st->pending.find(name);
  return it == st->pending.end() || it->second.made ? nullptr : &it->second;
}

// The resolve hook: a name the script looks up that is not on the global yet is a pending global
// of the run or a built-in class, each made at that moment.
bool runGlobalResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  if (RunState::PendingGlobal* p = pendingOf(cx, obj, id)) {
    if (!makeGlobal(cx, obj, *p)) return false;
    *resolved = true;
    return true;
  }
  return JS_ResolveStandardClass(cx, obj, id, resolved);
}

// The enumerate hook: listing the global's properties makes every pending global first, in the
// order they were set, so a listing sees what an eagerly filled global would hold.
bool runGlobalEnumerate(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector properties,
                        bool enumerableOnly) {
  RunState* st = stateOf(cx);
  if (st && st->global == obj.get() && st->pendingLeft > 0) {
    for (RunState::PendingGlobal* p : st->pendingOrder)
      if (!p->made && !makeGlobal(cx, obj, *p)) return false;
  }
  return JS_NewEnumerateStandardClasses(cx, obj, properties, enumerableOnly);
}

const JSClassOps kRunGlobalOps = {nullptr, nullptr, nullptr, runGlobalEnumerate,      runGlobalResolve, nullptr,
                                  nullptr, nullptr, nullptr, JS_GlobalObjectTraceHook};
const JSClass kRunGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kRunGlobalOps, nullptr, nullptr, nullptr};

void warmUpRealm(JSContext* cx, JSObject* anchor) {
  static const char kWarmUp[] =
      "var o = JSON.parse(JSON.stringify({a: [3, 1, 2], s: 'text'})); o.a.sort(); o.s.toUpperCase();"
      "o.s.split('').join('-').replace('-', ''); new Date(0).getTime(); /x+/.test('xx'); String(1.5);";
  JS::RealmOptions ro;
  ro.creationOptions().setNewCompartmentInExistingZone(anchor);
  JS::RootedObject g(cx, JS_NewGlobalObject(cx, &kRunGlobalClass, nullptr, JS::FireOnNewGlobalHook, ro));
  if (!g) {
    JS_ClearPendingException(cx);
    return;
  }
  JSAutoRealm ar(cx, g);
  JS::CompileOptions opts(cx);
  opts.setFileAndLine("warm-up.js", 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  JS::RootedValue rv(cx);
  if (!src.init(cx, kWarmUp, sizeof kWarmUp - 1, JS::SourceOwnership::Borrowed) || !JS::Evaluate(cx, opts, src, &rv))
    JS_ClearPendingException(cx);
}

// ---- the runtime handle ---------------------------------------------------------------------------

class RuntimeImpl final : public Runtime {
 public:
  RuntimeImpl(JSContext* cx, RunState* st) : cx_(cx), st_(st) {}

  void Set(std::string_view name, const Value& v) override {
    RunState::PendingGlobal g;
    g.value = v;
    put(name, std::move(g));
  }
  void SetFunction(std::string_view name, NativeFn fn, std::vector<std::pair<std::string, NativeFn>> members) override {
    RunState::PendingGlobal g;
    g.fn = std::make_shared<const NativeFn>(std::move(fn));
    g.members.reserve(members.size());
    for (auto& [mname, mfn] : members)
      g.members.emplace_back(std::move(mname), std::make_shared<const NativeFn>(std::move(mfn)));
    put(name, std::move(g));
  }
  void SetConstructor(std::string_view name, ConstructorFn fn) override {
    RunState::PendingGlobal g;
    g.ctor = std::make_shared<const ConstructorFn>(std::move(fn));
    put(name, std::move(g));
  }
  bool Has(std::string_view name) override {
    std::string n(name);
    auto it = st_->pending.find(n);
    if (it != st_->pending.end() && !it->second.made) return true;
    JS::RootedObject g(cx_, st_->global);
    bool found = false;
    if (!JS_HasOwnProperty(cx_, g, n.c_str(), &found)) {
      JS_ClearPendingException(cx_);
      return false;
    }
    return found;
  }
  Value Get(std::string_view name) override {
    JS::RootedObject g(cx_, st_->global);
    std::string n(name);
    JS::RootedValueArray<3> vp(cx_);
    if (!JS_GetProperty(cx_, g, n.c_str(), vp[2])) {
      JS_ClearPendingException(cx_);
      return Undefined{};
    }
    JS::CallArgs ca = JS::CallArgsFromVp(1, vp.begin());
    ArgsImpl a(cx_, ca);
    Value v;
    try {
      v = a.Export(0);
    } catch (const ConversionFailed&) {
      v = Undefined{};
    }
    JS_ClearPendingException(cx_);
    return v;
  }

 private:
  // put sets a global, replacing what was there under the name: a name the global object does not
  // hold yet waits to be made on first use, in its first place of the install order; any other is
  // set on the global object at once.
  void put(std::string_view name, RunState::PendingGlobal g) {
    g.name = std::string(name);
    JS::RootedObject global(cx_, st_->global);
    auto it = st_->pending.find(g.name);
    if (it != st_->pending.end()) {
      const bool made = it->second.made;
      it->second = std::move(g);
      if (!made) return;
      it->second.made = false;
      ++st_->pendingLeft;
      if (!makeGlobal(cx_, global, it->second)) JS_ClearPendingException(cx_);
      return;
    }
    bool has = false;
    if (!JS_AlreadyHasOwnProperty(cx_, global, g.name.c_str(), &has)) {
      JS_ClearPendingException(cx_);
      return;
    }
    std::string key = g.name;
    RunState::PendingGlobal& p = st_->pending.emplace(std::move(key), std::move(g)).first->second;
    st_->pendingOrder.push_back(&p);
    ++st_->pendingLeft;
    if (has && !makeGlobal(cx_, global, p)) JS_ClearPendingException(cx_);
  }

  JSContext* cx_;
  RunState* st_;
};

// ---- one run ---------------------------------------------------------------------------------------

// unwindError maps the recorded unwind reason to the run's error (none for Exit with 0), writing
// the line that goes with it, and clears the reason.
Error unwindError(RunState& st) {
  Unwind u = st.unwind;
  st.unwind = Unwind::None;
  if (u == Unwind::Exit) {
    if (st.exitCode == 0) return {};
    std::string text = Sprintf("script called Exit(%d)", st.exitCode);
    st.eng->logError("Exit", text);
    return Error::New(text);
  }
  std::string text = Sprintf("scripting engine recovered from: %s", st.failText);
  st.eng->logDebug("recover", text);
  return Error::New(text);
}

// outcomeOf turns a failed evaluation or callback into its error.
Error outcomeOf(JSContext* cx, RunState& st) {
  if (st.unwind != Unwind::None) {
    JS_ClearPendingException(cx);
    return unwindError(st);
  }
  if (st.timedOut.load()) {
    JS_ClearPendingException(cx);
    return Error::New(std::string(kTimeoutText));
  }
  if (JS_IsExceptionPending(cx)) return Error::New(exceptionText(cx));
  return Error::New("scripting engine recovered from: the script was terminated");
}

// runCallback calls one queued callback; gives false when it did not end normally.
bool runCallback(JSContext* cx, RunState& st, Timer& t) {
  JS::RootedObject fn(cx, *t.fn);
  JS::RootedValueVector argv(cx);
  if (t.args) {
    JS::RootedObject arr(cx, *t.args);
    uint32_t n = 0;
    if (JS::GetArrayLength(cx, arr, &n)) {
      JS::RootedValue el(cx);
      for (uint32_t k = 0; k < n; ++k)
        if (JS_GetElement(cx, arr, k, &el)) (void)argv.append(el);
    }
  }
  JS::RootedValue fv(cx, JS::ObjectValue(*fn)), rv(cx);
  (void)st;
  return JS::Call(cx, JS::UndefinedHandleValue, fv, JS::HandleValueArray(argv), &rv);
}

// drainLoop runs the queued callbacks one at a time, immediates before timers, with the promise
// jobs after each, until none is left or the loop is halted.
void drainLoop(JSContext* cx, RunState& st, Error& result) {
  auto drainJobs = [&] {
    RunJobQueue::drain(cx);
    if (st.jobResult && !result) result = st.jobResult;
    st.jobResult = {};
  };
  drainJobs();
  while (!st.halted.load() && !st.timers.empty()) {
    auto pick = st.timers.end();
    for (auto it = st.timers.begin(); it != st.timers.end(); ++it) {
      if (it->second.kind == Timer::Immediate) {
        pick = it;
        break;
      }
      if (pick == st.timers.end() || it->second.due < pick->second.due) pick = it;
    }
    uint64_t id = pick->first;
    if (pick->second.kind != Timer::Immediate && pick->second.due > SteadyClock::now()) {
      std::unique_lock lk(st.waitMu);
      st.waitCv.wait_until(lk, pick->second.due, [&] { return st.halted.load(); });
      continue;  // look again: the halt or the due time
    }
    Timer t = std::move(pick->second);
    bool repeat = t.kind == Timer::Interval;
    if (!repeat) st.timers.erase(pick);
    bool ok = runCallback(cx, st, t);
    if (!ok) {
      if (st.halted.load()) break;
      if (st.unwind != Unwind::None) {
        Error e = unwindError(st);
        if (!result) result = e;
      }
      JS_ClearPendingException(cx);  // an uncaught exception of a callback is dropped
    }
    if (repeat) {
      auto it = st.timers.find(id);
      if (it != st.timers.end()) {
        it->second = std::move(t);
        it->second.due = SteadyClock::now() + it->second.every;
      }
    }
    drainJobs();
  }
}

}  // namespace

void WarmUp() { Pool::Get().warm(); }

bool RunOnScriptWorker(std::function<void()>& task) { return Pool::Get().TryPost(task); }

size_t MaxScriptWorkers() {
  static const size_t n = std::max<size_t>(kWorkerFloor, 2 * std::thread::hardware_concurrency());
  return n;
}

// execOne on the worker: the realm, the body, the loop and the teardown.
Error jsEngine::execOne(const Context& ctx) {
  currentScriptID = cfg.Script.ID;
  currentScriptName = cfg.Script.Name;
  currentUsername = cfg.CurrentUser;
  log = jsapi::RunLog(cfg.Logger, currentScriptID, currentScriptName);
  const TimePoint start = Clock::now();

  std::chrono::nanoseconds T = cfg.Script.Timeout;
  if (T <= std::chrono::nanoseconds::zero()) T = kNoTimeout;
  timeoutSeconds = std::chrono::duration_cast<std::chrono::seconds>(T).count();

  Error result;
  // The run's deadline covers its wait for a worker.
  auto runTimeout = WithTimeout(ctx, T);
  const Context& rctx = runTimeout.first;
  const bool ran = Pool::Get().Run(rctx, [&](JSContext* cx, JSObject* anchor) {
    RunState st;
    st.eng = this;
    st.cx = cx;
    JS::RealmOptions ro;
    ro.creationOptions().setNewCompartmentInExistingZone(anchor);
    JSObject* g = JS_NewGlobalObject(cx, &kRunGlobalClass, nullptr, JS::FireOnNewGlobalHook, ro);
    if (!g) {
      JS_ClearPendingException(cx);
      result = Error::New("scripting engine recovered from: could not create the script's global object");
      return;
    }
    st.globalRoot = std::make_unique<JS::PersistentRootedObject>(cx, g);
    st.global = g;
    JS_SetContextPrivate(cx, &st);
    {
      JSAutoRealm ar(cx, g);
      JS::RootedObject global(cx, g);
      // Built-ins resolve lazily on first use; the loop's timer globals and require come first.
      bool ok = JS_DefineFunctions(cx, global, kLoopFunctions);
      st.registry = NewFileRegistry();
      JS::RootedValue req(cx, JS::ObjectOrNullValue(ok ? newRequire(cx, "") : nullptr));
      ok = ok && !req.isNull() && JS_DefineProperty(cx, global, "require", req, JSPROP_ENUMERATE);
      if (!ok) {
        JS_ClearPendingException(cx);
        result = Error::New("scripting engine recovered from: could not set up the script's event loop");
      } else {
        if (cfg.OnScriptStarted) cfg.OnScriptStarted();
        runCtx = rctx;
        {
          // The watchdog: fires once when the run context ends; the completion signal is the end of
          // this scope, after which it can no longer fire.
          auto timeUp = [&st] {
            uint32_t expected = 0;
            st.timedOut.compare_exchange_strong(expected, 1);
            st.halt();
          };
          deadlinePassed = timeUp;
          std::stop_callback watchdog(rctx.Done(), timeUp);
          if (rctx.IsDone()) {
            st.timedOut.store(1);
            st.halted.store(true);
          }

          // The body.
          if (cfg.OnModuleRegistryNeeded) {
            auto reg = cfg.OnModuleRegistryNeeded();
            if (reg && *reg) st.registry = *reg;
          }
          RuntimeImpl rt(cx, &st);
          st.pending.reserve(kPendingGlobals);  // the library's globals and room for the extensions'
          st.pendingOrder.reserve(kPendingGlobals);
          bool bodyOk = true;
          try {
            initScriptEngine(*this, rt);
            for (auto& ext : cfg.Extensions)
              if (ext) ext(rt);
          } catch (const std::exception& ex) {
            st.unwind = Unwind::Fail;
            st.failText = ex.what();
            bodyOk = false;
          } catch (...) {
            st.unwind = Unwind::Fail;
            st.failText = "unknown fault";
            bodyOk = false;
          }
          if (bodyOk && JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
          if (bodyOk && !st.halted.load()) {
            JS::CompileOptions opts(cx);
            opts.setFileAndLine(cfg.Script.Name.c_str(), 1);
            RefPtr<JS::Stencil> stencil = compiledSource(cx, opts, cfg.Script.Name, cfg.Script.Source);
            JS::RootedValue rv(cx);
            bodyOk = false;
            if (stencil) {
              JS::InstantiateOptions io(opts);
              JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, io, stencil));
              bodyOk = script && JS_ExecuteScript(cx, script, &rv);
            }
          }
          if (!bodyOk) {
            bool oom = JS_IsThrowingOutOfMemory(cx);
            result = st.timedOut.load() ? Error::New(std::string(kTimeoutText)) : outcomeOf(cx, st);
            JS_ClearPendingException(cx);
            if (oom) JS_GC(cx);
          } else if (st.halted.load() && st.timedOut.load()) {
            result = Error::New(std::string(kTimeoutText));
          }

          // The queued callbacks, whichever way the body ended.
          drainLoop(cx, st, result);
          if (st.timedOut.load() && !result) result = Error::New(std::string(kTimeoutText));
          if (JS_IsThrowingOutOfMemory(cx)) JS_GC(cx);
          JS_ClearPendingException(cx);
        }
        // What the run's globals left open (database handles, storage back ends) goes now.
        for (auto it = atRunEnd.rbegin(); it != atRunEnd.rend(); ++it)
          if (*it) (*it)();
        atRunEnd.clear();
        deadlinePassed = nullptr;
      }
      st.clearRoots();
    }
    JS_SetContextPrivate(cx, nullptr);
  });
  runTimeout.second();
  if (!ran) result = Error::New(Sprintf("%s (all %d busy)", kNoWorkerText, MaxScriptWorkers()));

  if (result) {
    log.entry(loglib::SeverityError, "execOne").Error(result).Latsh(start).Write();
  } else {
    log.entry(loglib::SeverityInfo, "execOne").Latsh(start).Write();
  }
  return result;
}

// ---- compiling without running ------------------------------------------------------------------

Result<std::optional<SyntaxProblem>> checkSyntax(const Context& until, const std::string& name,
                                                 const std::string& source) {
  std::optional<SyntaxProblem> problem;
  Error failed;
  const bool ran = Pool::Get().Run(until, [&](JSContext* cx, JSObject* anchor) {
    // The compile goes into the worker's anchor realm: it makes no object that outlives it but the
    // error of a source that does not compile, which is taken here and left to the collector.
    JSAutoRealm ar(cx, anchor);
    JS::CompileOptions opts(cx);
    opts.setFileAndLine(name.c_str(), 1);
    if (compiledSource(cx, opts, name, source)) return;
    JS::ExceptionStack stack(cx);
    if (!JS_IsExceptionPending(cx) || JS_IsThrowingOutOfMemory(cx) || !JS::StealPendingExceptionStack(cx, &stack)) {
      JS_ClearPendingException(cx);
      failed = Error::New("the script could not be compiled: the interpreter ran out of memory");
      return;
    }
    JS::ErrorReportBuilder report(cx);
    if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects) || !report.report()) {
      JS_ClearPendingException(cx);
      failed = Error::New("the script could not be compiled, and the interpreter gave no reason");
      return;
    }
    const JSErrorReport* r = report.report();
    SyntaxProblem p;
    p.Message = report.toStringResult() ? report.toStringResult().c_str() : "SyntaxError";
    p.Line = static_cast<int64_t>(r->lineno);
    p.Column = static_cast<int64_t>(r->column) + 1;
    problem = std::move(p);
    JS_ClearPendingException(cx);
  });
  if (!ran) return Unexpected(Error::New(Sprintf("%s (all %d busy)", kNoWorkerText, MaxScriptWorkers())));
  if (failed) return Unexpected(failed);
  return problem;
}

}  // namespace vorn::zeltan::internal
