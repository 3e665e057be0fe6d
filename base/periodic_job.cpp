// periodic_job.cpp — the job's thread: a wait that a stop ends, then the run.
#include "base/periodic_job.h"

#include <utility>

namespace vorn {

PeriodicJob::PeriodicJob(std::chrono::nanoseconds period, std::function<void(std::stop_token)> run)
    : thread_([period, run = std::move(run)](const std::stop_token& stop) {
        std::mutex mu;  // only for the wait below
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        for (;;) {
          // The wait with the token returns as soon as a stop is requested.
          cv.wait_for(lk, stop, period, [] { return false; });
          if (stop.stop_requested()) return;
          run(stop);
        }
      }) {}

void PeriodicJob::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace vorn
