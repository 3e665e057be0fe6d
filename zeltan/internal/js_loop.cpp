// js_loop.cpp — the run's event loop: the timer globals and the queued callbacks, run after the body.
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/PropertyAndElement.h>
#include <jsapi.h>

#include <cmath>

#include "zeltan/internal/js_internal.h"

namespace vorn::zeltan::internal::detail {
namespace {

// ---- timers ------------------------------------------------------------------------------------

bool setTimer(JSContext* cx, unsigned argc, JS::Value* vp, Timer::Kind kind) {
  // Shared body of setTimeout, setInterval and setImmediate: it checks the callback, works out the
  // delay, roots what the later call needs and files the timer under a new id, which is the return
  // value. Nothing is filed until every step that can fail is over, so a throw leaves no half-made
  // timer.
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
    // ToNumber may run script code (a valueOf), and when that throws, no timer is set.
    if (argc >= 2 && !JS::ToNumber(cx, args[1], &delay)) return false;
    // NaN, negative and infinite delays all become 0, so Infinity means at once, not the longest
    // delay. Finite ones are capped before the cast, which drops the fraction: 1.9 gives 1 ms.
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    if (delay > 2147483647.0) delay = 2147483647.0;
  }
  Timer t;
  t.kind = kind;
  t.every = std::chrono::milliseconds(static_cast<int64_t>(delay));
  // An interval of 0 would be due again the moment it is re-armed.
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
  // Ids start at 1 and are shared by all three kinds. The map is ordered by id, which drainLoop
  // relies on to run immediates in the order they were set.
  uint64_t id = st->nextTimer++;
  st->timers.emplace(id, std::move(t));
  args.rval().setNumber(static_cast<double>(id));
  return true;
}

// Serves all three clear functions, since the kinds share one id space. Anything that is not a
// number, or an id no longer in the map, is ignored without an error.
bool clearTimer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  RunState* st = stateOf(cx);
  if (!st || argc < 1 || !args[0].isNumber()) return true;
  double d = args[0].toNumber();
  // The bounds reject 0, negatives and NaN, and keep the cast to uint64_t in range.
  if (d >= 1 && d < 9.0e15) st->timers.erase(static_cast<uint64_t>(d));
  return true;
}

bool jsSetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) { return setTimer(cx, argc, vp, Timer::Timeout); }
bool jsSetInterval(JSContext* cx, unsigned argc, JS::Value* vp) { return setTimer(cx, argc, vp, Timer::Interval); }
bool jsSetImmediate(JSContext* cx, unsigned argc, JS::Value* vp) { return setTimer(cx, argc, vp, Timer::Immediate); }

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

}  // namespace

const JSFunctionSpec kLoopFunctions[] = {JS_FN("setTimeout", jsSetTimeout, 2, 0),
                                         JS_FN("setInterval", jsSetInterval, 2, 0),
                                         JS_FN("setImmediate", jsSetImmediate, 1, 0),
                                         JS_FN("clearTimeout", clearTimer, 1, 0),
                                         JS_FN("clearInterval", clearTimer, 1, 0),
                                         JS_FN("clearImmediate", clearTimer, 1, 0),
                                         JS_FS_END};

// Expects the body to have run already: its promise jobs are drained first, as they may set the
// first timers. result keeps the first error it gets; later ones don't replace it.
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
      // The strict comparison leaves equal due times to the lowest id, the timer set first.
      if (pick == st.timers.end() || it->second.due < pick->second.due) pick = it;
    }
    uint64_t id = pick->first;
    if (pick->second.kind != Timer::Immediate && pick->second.due > SteadyClock::now()) {
      std::unique_lock lk(st.waitMu);
      // halt() stores the flag and then takes waitMu to notify, so a halt can't slip in unnoticed
      // between this check and the sleep.
      st.waitCv.wait_until(lk, pick->second.due, [&] { return st.halted.load(); });
      continue;  // look again: the halt or the due time
    }
    // The timer is moved out of the map because the callback may clear its own id; the local keeps
    // the function and arguments alive through the call.
    Timer t = std::move(pick->second);
    bool repeat = t.kind == Timer::Interval;
    if (!repeat) st.timers.erase(pick);
    bool ok = runCallback(cx, st, t);
    if (!ok) {
      if (st.halted.load()) break;
      if (st.unwind != Unwind::None) {
        // Called even when result is already set, since it also clears the reason, which would
        // otherwise be charged to a later callback.
        Error e = unwindError(st);
        if (!result) result = e;
      }
      JS_ClearPendingException(cx);  // an uncaught exception of a callback is dropped
    }
    if (repeat) {
      // Looked up again by id: a callback that cleared its own interval has erased the entry, and
      // it must not come back. The next due time counts from the end of the call, so a 10 ms
      // interval whose callback takes 4 ms starts about every 14 ms.
      auto it = st.timers.find(id);
      if (it != st.timers.end()) {
        it->second = std::move(t);
        it->second.due = SteadyClock::now() + it->second.every;
      }
    }
    drainJobs();
  }
}

}  // namespace vorn::zeltan::internal::detail
