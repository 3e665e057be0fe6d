/*
 * Builds the log lines of a script run, each carrying the run's identity next to the caller's
 * data. Plain text goes through line, which takes a started entry and writes it, while the storage
 * callback builds its own entry because it adds an originator, an error and transfer figures. Both
 * check that the severity is enabled before adding their data. The caller of entry has to write
 * the line itself.
 */
#include "zeltan/jsapi/run_log.h"

namespace vorn::jsapi {

loglib::LogEntry RunLog::entry(loglib::Severity s, std::string_view fn) const {
  if (!logger_) return {};
  loglib::LogEntry e = logger_->Sev(s);
  if (!e.Enabled()) return e;
  e.Svc(kScriptingTag).Fn(fn).Str("scriptId", id_).Str("scriptName", name_);
  return e;
}

void RunLog::line(loglib::Severity s, std::string_view fn, std::string_view text) const {
  auto e = entry(s, fn);
  if (!e.Enabled()) return;
  e.Comment("%s", text).Write();
}

vfsz::LogCB RunLog::logFuncCB() const {
  // Captures a copy instead of this, so the callback may outlive the object that made it.
  RunLog self = *this;
  return [self](vfsz::Severity severity, std::string_view service, std::string_view function, std::string_view tag,
                const Error& err, TimePoint start, int64_t bytesRecv, int64_t bytesSent, const vfsz::LogKVs& kvs) {
    if (!self.logger_) return;
    // The cast relies on both severity enums using the same numbers.
    auto e = self.logger_->Sev(static_cast<loglib::Severity>(severity));
    if (!e.Enabled()) return;
    e.Svc(kScriptingTag).Str("originator", service).Fn(function).Tag(tag);
    e.Str("scriptId", self.id_).Str("scriptName", self.name_).Error(err);
    if (start != TimePoint{}) e.Latsh(start);
    if (bytesRecv > 0) e.Num("bytesRecv", bytesRecv);
    if (bytesSent > 0) e.Num("bytesSent", bytesSent);
    for (const auto& kv : kvs) {
      if (std::holds_alternative<std::monostate>(kv.value)) continue;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // This branch stays empty but must exist, since the visitor is compiled for each
            // alternative of the variant.
            if constexpr (std::is_same_v<T, std::monostate>) {
            } else if constexpr (std::is_same_v<T, Error>) {
              if (v) e.Fields(kv.Key, v.Message());
            } else {
              e.Fields(kv.Key, v);  // keys escaped: they travel with run-time data
            }
          },
          kv.value);
    }
    e.Write();
  };
}

}  // namespace vorn::jsapi
