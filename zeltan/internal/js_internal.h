// js_internal.h — what the interpreter side of a run shares between its files (js_*.cpp, the only
// files of the engine that see the interpreter's headers): the run's state that natives reach
// through the context, the job queue, the argument and value conversions of the binding layer, and
// the hand-off to the worker pool.
#pragma once

#include <js/CallArgs.h>
#include <js/CompileOptions.h>
#include <js/Promise.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zeltan/internal/run_config.h"

namespace vorn::zeltan::internal::detail {

using SteadyClock = std::chrono::steady_clock;

inline constexpr int kExportDepth = 64;

// ---- text ------------------------------------------------------------------------------------

// validUtf8 gives the text with every invalid sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s);
JSString* newString(JSContext* cx, std::string_view s);
bool stringToUtf8(JSContext* cx, JS::HandleString str, std::string& out);

// ---- the run's state, reached from natives through the context's private pointer -----------------

struct RunState;
inline RunState* stateOf(JSContext* cx) { return static_cast<RunState*>(JS_GetContextPrivate(cx)); }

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

// unwindError maps the recorded unwind reason to the run's error (none for Exit with 0), writing
// the line that goes with it, and clears the reason.
Error unwindError(RunState& st);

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

// ---- the worker pool ---------------------------------------------------------------------------

// runOnWorker runs work on a script worker and blocks until it is over (Pool::Run): false when the
// job waited for a worker until `until` ended and left the queue unrun.
bool runOnWorker(const Context& until, std::function<void(JSContext*, JSObject*)> work);

// compiledSource gives the source compiled under its name, from the worker's cache when it ran
// lately; null with the exception pending when it does not compile.
RefPtr<JS::Stencil> compiledSource(JSContext* cx, const JS::CompileOptions& opts, const std::string& name,
                                   const std::string& source);

// warmUpRealm runs a short script in a realm of the worker's zone, so that what the interpreter
// makes on first use (the run global's class, the built-ins' classes, the interpreter's own code)
// is there before the first real run.
void warmUpRealm(JSContext* cx, JSObject* anchor);

// ---- the run's global object ----------------------------------------------------------------------

extern const JSClass kRunGlobalClass;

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

  std::string Text(size_t i) override;
  int64_t Int(size_t i) override;
  double Number(size_t i) override;
  bool Bool(size_t i) override;
  Value Export(size_t i) override;
  std::optional<ZonedTime> Time(size_t i) override;
  bool IsObject(size_t i) const override { return i < a_.length() && a_[i].isObject(); }
  std::optional<std::string> JSONText(size_t i) override;
  // runEnded: the run's context has ended; the run is then marked as timed out and halted.
  bool runEnded() const;
  Context RunContext() const override;
  std::shared_ptr<Record> RecordOf(size_t i) override;
  Value Throw(std::string message) override;
  Value Exit(int64_t code) override;
  Value Fail(std::string text) override;
  Value NewDate(int64_t ms) override;

  // finish turns the native's result and way out into the call's outcome.
  bool finish(Value result);

 private:
  std::string textOf(JS::HandleValue v);

  // The state of one export: the objects on the path from the root to the value being exported
  // (rooted, since a getter may run a collection that moves them) and what has been exported so far.
  struct ExportWalk {
    explicit ExportWalk(JSContext* cx) : path(cx) {}
    JS::RootedObjectVector path;
    size_t values = 0;
    size_t textBytes = 0;
  };

  // refuse ends the export with a script error the script can catch.
  [[noreturn]] void refuse(const std::string& text);

  // count books one value (and its text) against the export's limits, and ends the export without
  // a catchable error once the run has been halted.
  void count(ExportWalk& w, size_t textBytes);

  Value exportValue(JS::HandleValue v, int depth, ExportWalk& w);

  Value exportContainer(JS::HandleObject obj, int depth, ExportWalk& w);

  JSContext* cx_;
  const JS::CallArgs& a_;
  Outcome outcome_ = Outcome::Value;
  std::string message_;
  int64_t code_ = 0;
  bool conversionFailed_ = false;
};

bool ctorTrampoline(JSContext* cx, unsigned argc, JS::Value* vp);
JSFunction* newNative(JSContext* cx, const std::string& name, std::shared_ptr<const NativeFn> fn);
bool toJS(JSContext* cx, const Value& v, JS::MutableHandleValue out, int depth = 0);
bool makeRecordObject(JSContext* cx, const std::shared_ptr<Record>& rec, JS::MutableHandleValue out);
std::optional<ZonedTime> asTime(JSContext* cx, JS::HandleValue v);

// ---- modules -----------------------------------------------------------------------------------

JSObject* newRequire(JSContext* cx, const std::string& fromID);

// ---- timers ------------------------------------------------------------------------------------

extern const JSFunctionSpec kLoopFunctions[];

// drainLoop runs the queued callbacks one at a time, immediates before timers, with the promise
// jobs after each, until none is left or the loop is halted.
void drainLoop(JSContext* cx, RunState& st, Error& result);

}  // namespace vorn::zeltan::internal::detail
