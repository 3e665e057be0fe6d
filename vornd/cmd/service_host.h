// service_host.h — what the "serve" command runs: the node in the foreground of its console,
// stopped in order by an interrupt or terminate signal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "vornd/interfaces/server.h"

namespace vorn::cmd {

// RunService runs the node to its end. In the console it ends the process itself: exit code 0
// after an orderly stop, 1 when the stop failed or took longer than 30 s. It returns only an
// error: the node did not start, or the process runs under the service manager, whose
// dispatcher this build does not offer.
[[nodiscard]] Error RunService();

// runConsole is the console run with its pieces given: the node, how to wait for the stop
// request, the stop limit, and how the process ends (tests replace the last).
[[nodiscard]] Error runConsole(const std::shared_ptr<interfaces::Server>& node, const std::function<void()>& waitForStop,
                               std::chrono::nanoseconds stopLimit, const std::function<void(int)>& exitProcess);

}  // namespace vorn::cmd
