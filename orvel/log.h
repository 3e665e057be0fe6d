// log.h — the narrow logging seam of the database: what the engine and the database write to.
//
// The database logs each line as a level, the service tag, the function label, the step tag,
// text fields, an error and a comment. A LogSink receives those lines; the process logger is
// bound to it through an adapter, and tests pass a recording sink.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn::orvel {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogLine {
  LogLevel level = LogLevel::Info;
  std::string service;  // "orveldb", "orveldb-engine"
  std::string fn;
  std::string tag;
  std::vector<std::pair<std::string, std::string>> fields;
  Error err;
  std::string comment;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Enabled says whether lines of the level are wanted; nothing is built for a disabled level.
  [[nodiscard]] virtual bool Enabled(LogLevel level) const = 0;
  virtual void Write(const LogLine& line) = 0;
  // Close lets go of what the sink holds; only the sink's owner calls it.
  virtual void Close() {}
};

using Logger = std::shared_ptr<LogSink>;

// NewDiscardLogger gives a logger that drops every line.
[[nodiscard]] Logger NewDiscardLogger();

// Log writes one line when the level is enabled; a missing logger drops it.
void Log(const Logger& logger, LogLevel level, std::string_view service, std::string_view fn, std::string_view tag,
         const Error& err = {}, std::string_view comment = {},
         std::vector<std::pair<std::string, std::string>> fields = {});

}  // namespace vorn::orvel
