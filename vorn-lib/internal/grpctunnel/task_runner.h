// task_runner.h — runs tunnelled streams' handlers on threads of their own, reusing idle ones.
//
// Every task gets a thread to itself (handlers block on reads and on window), but a thread whose
// task ended waits a while for the next one instead of exiting: starting a thread costs more than
// a small call takes through the tunnel. A task goes to the worker that became idle last.
#pragma once

#include <functional>

namespace vorn::grpctunnel {

// RunTask runs task on an idle worker thread, or on a new one when none is idle.
void RunTask(std::function<void()> task);

}  // namespace vorn::grpctunnel
