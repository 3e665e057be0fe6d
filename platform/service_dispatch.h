// service_dispatch.h — the service side of this machine's service manager: the dispatcher that
// runs a service's control loop, and the hand-over of stop signals to one waiting task.
//
// RunServiceDispatcher calls the handler's Execute on a task of its own with a source of control
// requests and a sink for status reports, as the Windows dispatcher does, and returns once
// Execute has returned and the final stopped state (with its exit code) has been reported.
// - Under the stand-in (VORN_SERVICE_NAME set), requests come from the service's control pipe
//   and SIGTERM (a stop); reports go to the service's status record.
// - Under systemd, SIGTERM is the stop request; reports become notifications: running sends
//   "READY=1", stop pending "STOPPING=1", each with a "STATUS=" line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/service_manager.h"

namespace vorn::platform {

// A status report from the service to the service manager.
struct StatusReport {
  uint32_t State = ServiceStopped;
  uint32_t Accepts = 0;  // AcceptStop | AcceptShutdown
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  uint32_t Win32ExitCode = 0;
  bool operator==(const StatusReport&) const = default;
};

// A control request, with the status the service reported last.
struct ChangeRequest {
  uint32_t Cmd = 0;
  uint32_t EventType = 0;
  uint32_t EventData = 0;
  StatusReport CurrentStatus;
};

// ServiceRequests delivers control requests one at a time; Next blocks until one comes and gives
// nothing once the source is closed.
class ServiceRequests {
 public:
  virtual ~ServiceRequests() = default;
  [[nodiscard]] virtual std::optional<ChangeRequest> Next() = 0;
};

using StatusSink = std::function<void(const StatusReport&)>;

// ServiceHandler is what a service program gives the dispatcher.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Execute runs the service to its end: (service-specific exit code, exit code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, ServiceRequests& requests,
                                            const StatusSink& status) = 0;
};

// RunServiceDispatcher runs the handler as the service name. It fails when the process was not
// started by the service manager as that service; after the run it fails with "the service
// stopped with exit code %d" when Execute gave a code other than 0.
[[nodiscard]] Error RunServiceDispatcher(std::string_view name, ServiceHandler& handler);

// StopSignalPipe installs handlers for the given signals that write the signal's number into a
// pipe (async-signal-safe, the first one is what a reader sees first) and gives the pipe's read
// end. Installing again gives the same pipe. The handlers stay installed for the process.
[[nodiscard]] int StopSignalPipe(const std::vector<int>& signals);

}  // namespace vorn::platform
