// run_log.h — the log lines of one script run.
//
// Every line carries the subsystem "scripting", the function name it is given (by custom the
// script global's name) and the run's "scriptId" and "scriptName". The text a script logs is the
// comment exactly as written: a percent sign in it is not a format.
//
// A RunLog is a small value: copy it into any task (a process waiter, a storage back end's log
// callback); it stays usable after the run has ended and may be used from any thread.
#pragma once

#include <string>
#include <string_view>

#include "loglib/logger.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::jsapi {

inline constexpr std::string_view kScriptingTag = "scripting";

class RunLog {
 public:
  RunLog() = default;
  RunLog(loglib::LoggerPtr logger, std::string scriptID, std::string scriptName)
      : logger_(std::move(logger)), id_(std::move(scriptID)), name_(std::move(scriptName)) {}

  void logError(std::string_view fn, std::string_view text) const { line(loglib::SeverityError, fn, text); }
  void logWarning(std::string_view fn, std::string_view text) const { line(loglib::SeverityWarn, fn, text); }
  void logInfo(std::string_view fn, std::string_view text) const { line(loglib::SeverityInfo, fn, text); }
  void logDebug(std::string_view fn, std::string_view text) const { line(loglib::SeverityDebug, fn, text); }
  void logTrace(std::string_view fn, std::string_view text) const { line(loglib::SeverityTrace, fn, text); }

  // entry starts a line at the severity with the run's fields, for callers that add more fields.
  [[nodiscard]] loglib::LogEntry entry(loglib::Severity s, std::string_view fn) const;

  // logFuncCB is the log callback handed to storage back ends that a script builds: the line has
  // the callback's severity, "originator" = service, fn = function, tag = step (when not empty),
  // the run's fields, the error, the latency since start, "bytesRecv"/"bytesSent" when above 0,
  // then each key/value pair that has a value.
  [[nodiscard]] vfsz::LogCB logFuncCB() const;

  [[nodiscard]] const loglib::LoggerPtr& logger() const noexcept { return logger_; }
  [[nodiscard]] const std::string& scriptID() const noexcept { return id_; }
  [[nodiscard]] const std::string& scriptName() const noexcept { return name_; }

 private:
  void line(loglib::Severity s, std::string_view fn, std::string_view text) const;

  loglib::LoggerPtr logger_;
  std::string id_;
  std::string name_;
};

}  // namespace vorn::jsapi
