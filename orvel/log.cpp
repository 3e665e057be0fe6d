/*
 * Assembles a log line from its parts and hands it to the sink, but only once the sink has
 * accepted the level; the discard sink refuses every level, so its lines are never assembled.
 */
#include "orvel/log.h"

namespace vorn::orvel {

namespace {
class DiscardSink final : public LogSink {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Write(const LogLine&) override {}
};
}  // namespace

Logger NewDiscardLogger() { return std::make_shared<DiscardSink>(); }

void Log(const Logger& logger, LogLevel level, std::string_view service, std::string_view fn, std::string_view tag,
         const Error& err, std::string_view comment, std::vector<std::pair<std::string, std::string>> fields) {
  // The null test must come first, because Enabled is called through the pointer.
  if (!logger || !logger->Enabled(level)) return;
  LogLine line;
  line.level = level;
  line.service = service;
  line.fn = fn;
  line.tag = tag;
  line.fields = std::move(fields);
  line.err = err;
  line.comment = comment;
  logger->Write(line);
}

}  // namespace vorn::orvel
