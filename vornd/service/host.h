// host.h — the service host: what the "serve" command runs. It starts the node under the service
// manager, when the service manager started the process, or in the foreground of a console, and
// stops it in order within 30 s. It is the one place where the node's server object is made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/service_dispatch.h"
#include "vornd/interfaces/server.h"

namespace vorn::service {

// RunService runs the node to its end. In the console it ends the process itself: exit code 0
// after an orderly stop, 1 when the stop failed or took longer than 30 s (SIGINT, SIGTERM and
// SIGHUP ask for the stop; the first one starts it, later ones change nothing). Under the service
// manager it runs the dispatcher and returns its error. It returns an error also when the node
// did not start.
[[nodiscard]] Error RunService();

// runConsole is the console run with its pieces given: the node, how to wait for the stop
// request, the stop limit, and how the process ends (tests replace the last).
[[nodiscard]] Error runConsole(const std::shared_ptr<interfaces::Server>& node,
                               const std::function<void()>& waitForStop, std::chrono::nanoseconds stopLimit,
                               const std::function<void(int)>& exitProcess);

inline const Error ErrStopTimeout = Error::Sentinel(ErrorCode::Deadline, "the node did not stop in time");

// stopWithin runs HandleStop on a task of its own and waits at most limit: its error, or
// ErrStopTimeout when the limit passed first (the task is then abandoned).
[[nodiscard]] Error stopWithin(const std::shared_ptr<interfaces::Server>& node, std::chrono::nanoseconds limit);

// NodeFactory makes the node's server object for one run; the default is the real node with two
// empty allow lists. Programs that host a test node replace it before running the command tree.
using NodeFactory = std::function<std::shared_ptr<interfaces::Server>()>;
void setNodeFactory(NodeFactory f);

// svcHandler is the service's control loop as the dispatcher runs it.
class svcHandler final : public platform::ServiceHandler {
 public:
  // Execute: start pending, Serve (a failure returns exit code 1 without running being
  // reported), running with stop and shutdown accepted, requests until stop, shutdown or the end
  // of the source (interrogate reports the current status twice, 100 ms apart; anything else
  // prints "unexpected control request #..."), stop pending, HandleStop within the stop limit,
  // stopped; exit code 1 when the stop failed or timed out.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, platform::ServiceRequests& requests,
                                    const platform::StatusSink& status) override;

  std::chrono::nanoseconds stopLimit = std::chrono::seconds(30);
  std::chrono::nanoseconds interrogatePause = std::chrono::milliseconds(100);
};

}  // namespace vorn::service
