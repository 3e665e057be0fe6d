// misc_funcs.cpp — the miscellaneous family (step 10 of the install order), with the process and
// path globals it carries; the archive globals' places are filled by the archive family.
#include "base/format.h"
#include "zeltan/internal/run_config.h"
#include "zeltan/jsapi/misc.h"

namespace vorn::zeltan::internal {

void initMiscellaneousFuncs(jsEngine& e, Runtime& rt) {
  rt.SetFunction("Exit", [](Args& a) -> Value { return a.Exit(a.IsNullish(0) ? 0 : a.Int(0)); });
  rt.SetFunction("ToDate", [](Args& a) -> Value {
    auto t = a.Time(0);
    if (!t)
      return a.Throw("ToDate: cannot convert this value to a date; pass a Date, a TimeStamp from a listing or stat, or epoch milliseconds");
    return a.NewDate(std::chrono::duration_cast<std::chrono::milliseconds>(t->t.time_since_epoch()).count());
  });
  rt.SetFunction("Run", [&e](Args& a) -> Value { return jsapi::run(e.log, e.runCtx, a.Text(0)); });
  rt.SetFunction("RunAsync", [&e](Args& a) -> Value { return jsapi::runAsync(e.log, a.Text(0)); });
  rt.SetFunction("RunCapture", [&e](Args& a) -> Value { return jsapi::runCapture(e.log, e.runCtx, a.Text(0)); });
  rt.SetFunction("ExtractPath", [&e](Args& a) -> Value { return jsapi::extractPath(e.log, a.Text(0)); });
  rt.SetFunction("ExtractName", [&e](Args& a) -> Value { return jsapi::extractName(e.log, a.Text(0)); });
  rt.SetFunction("ExtractExt", [&e](Args& a) -> Value { return jsapi::extractExt(e.log, a.Text(0)); });
  rt.SetFunction("NumToStrPad", [&e](Args& a) -> Value { return jsapi::numToStrPad(e.log, a.Int(0), a.Int(1)); });
  // Zip and Unzip: the archive family's place (not installed yet).
  rt.SetFunction("Sleep", [&e](Args& a) -> Value {
    int64_t ms = a.Int(0);
    if (ms <= 0) return false;
    return jsapi::smartSleep(e.log, ms, e.deadline);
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
  // GzipFile and GunzipFile: the archive family's place (not installed yet).
}

}  // namespace vorn::zeltan::internal
