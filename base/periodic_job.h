// periodic_job.h — one function run every period on a thread of its own, until stopped.
//
// The first run comes one period after the start, each next one a period after the last ended.
// Stop wakes the wait at once, signals the token handed to a run in progress (a long run may
// look at it to end early), and joins the thread; the destructor stops. Stop may be called more
// than once and from any thread but the job's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vorn {

class PeriodicJob {
 public:
  PeriodicJob(std::chrono::nanoseconds period, std::function<void(std::stop_token)> run);
  ~PeriodicJob() { Stop(); }
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  // Stop ends the job: a waiting job at once, a running one once its run returns.
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace vorn
