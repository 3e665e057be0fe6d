/*
 * Carries database log lines into the process logger. Each line's level becomes a severity, an
 * event is opened at that severity, filled from the line and written. Enabled and Write share one
 * mapping, so both ask the process logger about the same severity.
 */
#include "orvel/loglib_sink.h"

namespace vorn::orvel {

namespace {

loglib::Severity severityOf(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return loglib::SeverityTrace;
    case LogLevel::Debug:
      return loglib::SeverityDebug;
    case LogLevel::Info:
      return loglib::SeverityInfo;
    case LogLevel::Warn:
      return loglib::SeverityWarn;
    case LogLevel::Error:
      return loglib::SeverityError;
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return loglib::SeverityInfo;
}

class LoglibSink final : public LogSink {
 public:
  explicit LoglibSink(loglib::LoggerPtr logger) : logger_(std::move(logger)) {}
  bool Enabled(LogLevel level) const override { return logger_->Sev(severityOf(level)).Enabled(); }
  void Write(const LogLine& line) override {
    auto e = logger_->Sev(severityOf(line.level));
    // Write may be called without asking Enabled first, so it checks again before filling the
    // event.
    if (!e.Enabled()) return;
    e.Svc(line.service);
    if (!line.fn.empty()) e.Fn(line.fn);
    if (!line.tag.empty()) e.Tag(line.tag);
    for (const auto& [k, v] : line.fields) e.Str(k, v);
    e.Error(line.err);
    // Comments may carry text from outside (the store's messages): written literally.
    if (!line.comment.empty()) e.Comment("%s", line.comment);
    e.Write();
  }

 private:
  loglib::LoggerPtr logger_;
};

}  // namespace

Logger FromLoglib(loglib::LoggerPtr logger) {
  // Keeps logger_ non-null in LoglibSink, whose methods dereference it unchecked.
  if (!logger) return NewDiscardLogger();
  return std::make_shared<LoglibSink>(std::move(logger));
}

}  // namespace vorn::orvel
