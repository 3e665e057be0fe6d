// task_runner.h — the worker pool of the tunnel: handlers that may block (streams, calls on remote
// back ends, scripts, large reads) and work made ahead of a reader.
//
// A task gets a thread to itself (handlers block on reads and on window), but a thread whose task
// ended waits a while for the next one instead of exiting: starting a thread costs more than a
// small call takes through the tunnel. A task goes to the worker that became idle last.
//
// The pool has no cap of its own and no queue: a task never waits behind another tunnel's. What
// bounds the threads is each tunnel's share (TunnelLimits::maxStreams: one handler per open
// stream, and at most one read made ahead per handler).
#pragma once

#include <cstddef>
#include <functional>

namespace vorn::grpctunnel {

// RunTask runs task on an idle worker thread, or on a new one when none is idle. It never waits.
void RunTask(std::function<void()> task);

}  // namespace vorn::grpctunnel
