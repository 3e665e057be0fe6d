// install.cpp — the install order of the script globals, and the families of the run itself:
// information about the run, logging and secrets.
#include "base/format.h"
#include "zeltan/internal/run_config.h"

namespace vorn::zeltan::internal {

// Installs the script's globals family by family in a fixed order, and defines the functions for
// run information, logging and secrets. Installing also starts the clock: initSpecialInfoFuncs
// sets the engine's deadline, which ExecutionTimeLeft reads here and the HTTP client uses for its
// default time-out. The natives keep a reference to the engine, so it must outlive the runtime's
// functions.
void initScriptEngine(jsEngine& e, Runtime& rt) {
  initSpecialInfoFuncs(e, rt);    // 1
  initLogFuncs(e, rt);            // 2
  initCommunicationFuncs(e, rt);  // 3
  initImageFuncs(e, rt);          // 4
  initFileSystemFuncs(e, rt);     // 5
  InitHTTPCli(e, rt);             // 6
  InitSQLCli(e, rt);              // 7
  initVfszFuncs(e, rt);           // 8
  initOpenPGPFuncs(e, rt);        // 9
  initMiscellaneousFuncs(e, rt);  // 10
  initRemoteClientObjs(e, rt);    // 11
  initSecretFuncs(e, rt);         // 12
  initEncodingFuncs(e, rt);       // 13
}

void initSpecialInfoFuncs(jsEngine& e, Runtime& rt) {
  rt.SetFunction("ScriptID", [&e](Args&) -> Value { return e.currentScriptID; });
  rt.SetFunction("ScriptName", [&e](Args&) -> Value { return e.currentScriptName; });
  rt.SetFunction("ExecutionTimeout", [&e](Args&) -> Value { return e.timeoutSeconds; });
  // The allowed time counts from this installation, not from the script's first line.
  e.deadline = Clock::now() + std::chrono::seconds(e.timeoutSeconds);
  // The time left as a span: used as a number it is the count of nanoseconds.
  rt.SetFunction("ExecutionTimeLeft", [&e](Args&) -> Value {
    // With 1.5 seconds left this gives 1500000000; after the deadline it is negative.
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(e.deadline - Clock::now()).count());
  });
}

void initLogFuncs(jsEngine& e, Runtime& rt) {
  // Wraps one log method as a native; fn is copied because the native outlives this helper call.
  auto at = [&e](void (jsEngine::*fn)(std::string_view, std::string_view) const) -> NativeFn {
    return [&e, fn](Args& a) -> Value {
      (e.*fn)("Log", a.Text(0));
      return true;
    };
  };
  rt.SetFunction("Log", at(&jsEngine::logInfo),
                 {{"Trace", at(&jsEngine::logTrace)},
                  {"Debug", at(&jsEngine::logDebug)},
                  {"Info", at(&jsEngine::logInfo)},
                  {"Warn", at(&jsEngine::logWarning)},
                  {"Error", at(&jsEngine::logError)}});
}

void initSecretFuncs(jsEngine& e, Runtime& rt) {
  rt.SetFunction("GetSecret", [&e](Args& a) -> Value {
    std::string name = a.Text(0);
    // Without a callback the script gets empty text and nothing is logged; a failed lookup also
    // gives empty text but logs the error, so the script cannot tell the two apart.
    if (!e.cfg.OnSecretNeeded) return std::string();
    auto secret = e.cfg.OnSecretNeeded(name);
    if (!secret) {
      e.logError("GetSecret", secret.error().Message());
      return std::string();
    }
    return *secret;
  });
}

}  // namespace vorn::zeltan::internal
