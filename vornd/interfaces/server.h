// server.h — what the service host needs of the node: start it, stop it, reach its logger.
//
// The host calls Serve once; when it succeeds, HandleStop once, on a task of its own, after a stop
// request. Log may be called at any time after Serve has opened the configuration.
#pragma once

#include "base/error.h"
#include "loglib/logger.h"

namespace vorn::interfaces {

class Server {
 public:
  virtual ~Server() = default;
  // HandleStop takes the node down within its own budget; an error means the stop failed.
  [[nodiscard]] virtual Error HandleStop() = 0;
  // Log gives the process-wide logger (none before the configuration was opened).
  [[nodiscard]] virtual loglib::LoggerPtr Log() = 0;
  // Serve brings the node up and returns once it serves; an error means it did not start.
  [[nodiscard]] virtual Error Serve() = 0;
};

}  // namespace vorn::interfaces
