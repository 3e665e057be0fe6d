// request_log.h — two layers of the global chain: the request logger (one structured line per
// request through the process logger) and the browser filter (Internet Explorer refused).
//
// The logger wraps the filter: it sees the filter's answer and the flag the filter leaves on the
// request. Both are made once when the router is assembled and run concurrently on every request
// task; the logger's service name, server address and port are atomic.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vornd/server/web/internal.h"

namespace vorn::web::llecho {

// Level codes of a selector: 1 trace, 2 debug, 4 warning, 5 error; any other code means info.
using LogLevelSelectorFunc = std::function<std::pair<int, bool>(Ctx&)>;

struct config {
  loglib::LoggerPtr logger;
  LogLevelSelectorFunc levelSelector;
  std::string svcName;
  std::string srvIP;
  int32_t srvPort = 0;
};
using Option = std::function<void(config&)>;
[[nodiscard]] Option WithLogger(loglib::LoggerPtr l);
[[nodiscard]] Option WithSvcName(std::string name);
[[nodiscard]] Option WithSrvIP(std::string ip);
[[nodiscard]] Option WithSrvPort(int32_t port);
[[nodiscard]] Option WithLevelSelector(LogLevelSelectorFunc fn);

inline const Error ErrLoggerRequired = Error::Sentinel("logger is required");

class EchoMiddleware {
 public:
  explicit EchoMiddleware(config c);
  [[nodiscard]] Layer Middleware();

 private:
  void writeLine(Ctx& c, loglib::LogEntry&& e, int status, int64_t outBytes, const Error* err,
                 std::string_view comment);
  loglib::LoggerPtr logger_;
  LogLevelSelectorFunc levelSelector_;
  std::string svcName_;
  std::string srvIP_;
  int32_t srvPort_ = 0;
};

[[nodiscard]] Result<std::shared_ptr<EchoMiddleware>> New(std::vector<Option> opts);

}  // namespace vorn::web::llecho

namespace vorn::web::mwecho {

struct NoIEConfig {
  std::function<bool(Ctx&)> Skipper;  // none in this system
};
[[nodiscard]] Layer NoIEWithConfig(NoIEConfig cfg);

}  // namespace vorn::web::mwecho
