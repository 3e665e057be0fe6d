// update_manager.h — the node's update manager: what the REST resources ask of it, and the seams
// through which tests shorten its timing.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/timefmt.h"
#include "vornd/interfaces/update_control.h"
#include "vornd/server/pending_waiter.h"

namespace vorn::node {

// applyRequest: what the REST resources pass to ApplyUpdate and ApplyUpdateWhenIdle.
using applyRequest = interfaces::UpdateApply;

// updateSeams: the update machinery's clock and timing; empty members take the production values.
struct updateSeams {
  std::function<TimePoint()> now;                             // Clock::now
  std::function<std::chrono::nanoseconds()> firstCheckDelay;  // 180 s plus 0 to 119 s
  std::chrono::nanoseconds healthEvery = std::chrono::seconds(30);
  std::chrono::nanoseconds waiterIdleWait = std::chrono::seconds(20);
  std::chrono::nanoseconds waiterBusyWait = std::chrono::seconds(5);
  pendingWaiter::LaunchFn launch;  // LaunchApplyUpdate with a scoped start
  std::string runningVersion;      // shared::Version
  bool noContainerCheck = false;   // tests on a machine that looks like a container
};

}  // namespace vorn::node
