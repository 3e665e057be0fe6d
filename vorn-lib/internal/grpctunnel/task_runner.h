// task_runner.h — the worker pool of the tunnel: handlers that may block (streams, calls on remote
// back ends, scripts, large reads) and work made ahead of a reader.
//
// A task gets a thread to itself (handlers block on reads and on window), but a thread whose task
// ended waits a while for the next one instead of exiting: starting a thread costs more than a
// small call takes through the tunnel. A task goes to the worker that became idle last. At most
// kMaxWorkers threads run tasks; beyond that, tasks wait in order of arrival for a worker.
#pragma once

#include <cstddef>
#include <functional>

namespace vorn::grpctunnel {

// The most worker threads of the process.
inline constexpr size_t kMaxWorkers = 256;

// RunTask runs task on an idle worker thread, on a new one while fewer than kMaxWorkers exist,
// or else on the first worker that becomes free. It never waits.
void RunTask(std::function<void()> task);

}  // namespace vorn::grpctunnel
