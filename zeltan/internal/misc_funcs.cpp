// misc_funcs.cpp — the miscellaneous family (step 10 of the install order), with the process and
// path globals it carries and the archive globals.
#include "base/format.h"
#include "zeltan/internal/run_config.h"
#include "zeltan/jsapi/archive.h"
#include "zeltan/jsapi/misc.h"

namespace vorn::zeltan::internal {

void initMiscellaneousFuncs(jsEngine& e, Runtime& rt) {
  rt.SetFunction("Exit", [](Args& a) -> Value { return a.Exit(a.IsNullish(0) ? 0 : a.Int(0)); });
  rt.SetFunction("ToDate", [](Args& a) -> Value {
    auto t = a.Time(0);
    if (!t)
      return a.Throw(
          "ToDate: cannot convert this value to a date; pass a Date, a TimeStamp from a listing or stat, or epoch "
          "milliseconds");
    return a.NewDate(t->epochMs());
  });
  rt.SetFunction("Run", [&e](Args& a) -> Value { return jsapi::run(e.log, e.runCtx, a.Text(0)); });
  rt.SetFunction("RunAsync", [&e](Args& a) -> Value { return jsapi::runAsync(e.log, a.Text(0)); });
  rt.SetFunction("RunCapture", [&e](Args& a) -> Value { return jsapi::runCapture(e.log, e.runCtx, a.Text(0)); });
  rt.SetFunction("ExtractPath", [&e](Args& a) -> Value { return jsapi::extractPath(e.log, a.Text(0)); });
  rt.SetFunction("ExtractName", [&e](Args& a) -> Value { return jsapi::extractName(e.log, a.Text(0)); });
  rt.SetFunction("ExtractExt", [&e](Args& a) -> Value { return jsapi::extractExt(e.log, a.Text(0)); });
  rt.SetFunction("NumToStrPad", [&e](Args& a) -> Value { return jsapi::numToStrPad(e.log, a.Int(0), a.Int(1)); });
  rt.SetFunction("Zip", [&e](Args& a) -> Value {
    // A nullish source or archive path comes back as it is, and nothing is touched.
    for (size_t i : {0, 1})
      if (a.IsNullish(i)) return a.IsUndefined(i) ? Value() : Value(Null{});
    std::string src = a.Text(0), archive = a.Text(1), password = a.OptText(2);
    if (!password.empty()) return jsapi::cryptoZipNew(e.log, src, archive, password);
    return jsapi::zip(e.log, src, archive, a.OptText(3));
  });
  rt.SetFunction("Unzip", [&e](Args& a) -> Value {
    std::string archive = a.Text(0), target = a.Text(1), password = a.OptText(2);
    if (!password.empty()) return jsapi::cryptoUnzip(e.log, archive, target, password);
    return jsapi::unzip(e.log, archive, target);
  });
  rt.SetFunction("Sleep", [&e](Args& a) -> Value {
    int64_t ms = a.Int(0);
    if (ms <= 0) return false;
    bool slept = jsapi::smartSleep(e.log, ms, e.deadline, e.runCtx);
    // A sleep that reached the run's deadline ends the run there: the run context ends at most the
    // fraction of a second of the time-out later, and the run then stops as timed out, before any
    // statement after the call.
    if (e.deadline < Clock::now() && e.runCtx.Deadline()) {
      e.runCtx.Wait();
    }
    // A sleep that the end of the run context woke ends the run as the watchdog would.
    e.endedByDeadline();
    return slept;
  });
  rt.SetFunction("ShortUID", [&e](Args&) -> Value {
    e.logTrace("ShortUID", "generating short UUID");
    std::string id = jsapi::shortUID();
    e.logTrace("ShortUID", "generating short UUID [done]");
    return id;
  });
  rt.SetFunction("LongUID", [&e](Args&) -> Value {
    e.logTrace("LongUID", "generating long UUID");
    std::string id = jsapi::longUID();
    e.logTrace("LongUID", "generating long UUID [done]");
    return id;
  });
  rt.SetFunction("UUIDv4", [&e](Args&) -> Value {
    e.logTrace("UUIDv4", "generating UUID v4");
    std::string id = jsapi::uuidV4();
    e.logTrace("UUIDv4", "generating UUID v4 [done]");
    return id;
  });
  rt.SetFunction("GzipFile", [&e](Args& a) -> Value { return jsapi::gzipFile(e.log, a.Text(0), a.OptText(1)); });
  rt.SetFunction("GunzipFile", [&e](Args& a) -> Value { return jsapi::gunzipFile(e.log, a.Text(0), a.OptText(1)); });
}

}  // namespace vorn::zeltan::internal
