// js_runtime.cpp — one run on its worker: the run's realm and global object with the library's
// globals made on first use, the runtime handle the library sets them through, the body, the
// watchdog and the teardown, and compiling a source without running it. The worker pool, the event
// loop, the conversions and require are the other js_*.cpp files (js_internal.h).
#include <js/CompilationAndEvaluation.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <exception>
#include <stop_token>

#include "base/format.h"
#include "zeltan/internal/js_internal.h"

namespace vorn::zeltan::internal::detail {
namespace {

constexpr size_t kPendingGlobals = 256;  // the table of a run's globals holds this many without growing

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

}  // namespace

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

namespace {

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

}  // namespace

// ---- one run ---------------------------------------------------------------------------------------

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

namespace {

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

}  // namespace

}  // namespace vorn::zeltan::internal::detail

namespace vorn::zeltan::internal {

using namespace detail;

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
  const bool ran = runOnWorker(rctx, [&](JSContext* cx, JSObject* anchor) {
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
  const bool ran = runOnWorker(until, [&](JSContext* cx, JSObject* anchor) {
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
