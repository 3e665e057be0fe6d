// run_config.h — what one run is given, and the run itself.
//
// RunConfig is built by ZeltanEngine::Run for one run from the host's configuration (zeltan/host.h);
// jsEngine holds it for the run's duration and offers the families of globals their shared
// services: the logging functions, the back-end log callback, the run deadline, the run context
// and the time-out in whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "loglib/logger.h"
#include "zeltan/binding.h"
#include "zeltan/host.h"
#include "zeltan/jsapi/run_log.h"
#include "zeltan/modules.h"

namespace vorn::zeltan::internal {

// RunConfig is the host's configuration as the run keeps it, with the script and the host's
// extensions (empty ones left out).
struct RunConfig : HostConfig {
  zeltan::Script Script;
  std::vector<ExtensionFn> Extensions;
};

// The exit signal that Exit raises, carried as the reason of an unwound run.
struct scriptExitSignal {
  int64_t code = 0;
};

// The time-out used when a script's time-out is zero or negative.
inline constexpr std::chrono::seconds kNoTimeout{9'999'999};
inline constexpr std::string_view kTimeoutText = "script execution timed out: run loop halted";
// The error of a run that found no free script worker before its deadline.
inline constexpr std::string_view kNoWorkerText =
    "script execution refused: no script worker became free before the run's deadline";

// MaxScriptWorkers is the most worker threads that runs share; a run beyond them waits for one
// within its own deadline.
[[nodiscard]] size_t MaxScriptWorkers();
// WarmUp starts the interpreter and one script worker, which makes its context in the background
// and then waits for runs: the first run of the process finds it ready. Returns once the worker's
// thread is started; does nothing when the pool already has a worker.
void WarmUp();
// RunOnScriptWorker hands task to an idle script worker and returns at once, true. A run that the
// task asks for (Run of an engine, CheckSyntax) uses that worker's own context, so it costs no
// hand-off to another thread and back; a run asked for from inside such a run goes to another
// worker as usual. With no worker idle it gives false and leaves task untouched.
[[nodiscard]] bool RunOnScriptWorker(std::function<void()>& task);
// The name that every script worker thread carries.
inline constexpr const char* kWorkerThreadName = "script-worker";

class jsEngine {
 public:
  explicit jsEngine(RunConfig cfg) : cfg(std::move(cfg)) {}

  // execOne runs the script to its end: body, queued callbacks, teardown and the exit line.
  [[nodiscard]] Error execOne(const Context& ctx);

  // ---- services of the families ----
  void logError(std::string_view fn, std::string_view text) const { log.logError(fn, text); }
  void logWarning(std::string_view fn, std::string_view text) const { log.logWarning(fn, text); }
  void logInfo(std::string_view fn, std::string_view text) const { log.logInfo(fn, text); }
  void logDebug(std::string_view fn, std::string_view text) const { log.logDebug(fn, text); }
  void logTrace(std::string_view fn, std::string_view text) const { log.logTrace(fn, text); }
  [[nodiscard]] vfsz::LogCB logFuncCB() const { return log.logFuncCB(); }

  RunConfig cfg;
  std::string currentScriptID;
  std::string currentScriptName;
  std::string currentUsername;
  int64_t timeoutSeconds = 0;
  TimePoint deadline{};  // set while step 1 of the install order runs
  jsapi::RunLog log;
  Context runCtx;  // the run context: ends at the time-out or when the caller cancels
  // deadlinePassed does at once what the watchdog does when the run's time is up, for a native
  // whose call the end of the run cut short (so the run ends as timed out, not with the call's
  // error); endedByDeadline calls it when the run context has ended. The context's deadline counts
  // once the clock has passed it, also before the process's deadline timer has come to it (on a
  // loaded machine it can be late): a call cut short at the deadline is then never taken for a
  // call that failed on its own, which would let the run go on and finish as if it had not timed out.
  std::function<void()> deadlinePassed;
  bool endedByDeadline() const {
    const std::optional<TimePoint> at = runCtx.Deadline();
    if (!runCtx.IsDone() && !(at && std::chrono::system_clock::now() >= *at)) return false;
    if (deadlinePassed) deadlinePassed();
    return true;
  }
  // atRunEnd: closers that run, last first, when the run's body and callbacks are over.
  std::vector<std::function<void()>> atRunEnd;
};

// newVfsObject makes a script VFS object over a back end; calls carry the deadline (none for the
// zero time point) and end with parent. The object holds the back end without detaching it.
[[nodiscard]] std::shared_ptr<Record> newVfsObject(vfsz::VirtualFSPtr fs, TimePoint deadline,
                                                   Context parent = Background());

// initScriptEngine installs the library of globals in its fixed order (the body's step 4).
void initScriptEngine(jsEngine& e, Runtime& rt);

// The families, one installer each, in install order; empty steps are filled by later families.
void initSpecialInfoFuncs(jsEngine& e, Runtime& rt);    // 1
void initLogFuncs(jsEngine& e, Runtime& rt);            // 2
void initCommunicationFuncs(jsEngine& e, Runtime& rt);  // 3
void initImageFuncs(jsEngine& e, Runtime& rt);          // 4
void initFileSystemFuncs(jsEngine& e, Runtime& rt);     // 5
void InitHTTPCli(jsEngine& e, Runtime& rt);             // 6
void InitSQLCli(jsEngine& e, Runtime& rt);              // 7
void initVfszFuncs(jsEngine& e, Runtime& rt);           // 8
void initOpenPGPFuncs(jsEngine& e, Runtime& rt);        // 9
void initMiscellaneousFuncs(jsEngine& e, Runtime& rt);  // 10
void initRemoteClientObjs(jsEngine& e, Runtime& rt);    // 11
void initSecretFuncs(jsEngine& e, Runtime& rt);         // 12
void initEncodingFuncs(jsEngine& e, Runtime& rt);       // 13

// SyntaxProblem: why a script's source does not compile: the engine's message and where, line and
// column counted from 1.
struct SyntaxProblem {
  std::string Message;
  int64_t Line = 0;
  int64_t Column = 0;
};

// checkSyntax compiles a source under its name on a script worker as a run does, and runs
// nothing: no value when it compiles, else its first syntax problem. It waits for a worker until
// `until` ends, and fails then as a run that finds none.
[[nodiscard]] Result<std::optional<SyntaxProblem>> checkSyntax(const Context& until, const std::string& name,
                                                               const std::string& source);

}  // namespace vorn::zeltan::internal
