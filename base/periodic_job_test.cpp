// periodic_job_test.cpp — the periodic job: runs once a period, a stop that ends a long wait at
// once, a stop that reaches a run in progress, and the join of a job let go.
#include "base/periodic_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tests/support/wait.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicJob, RunsEveryPeriodUntilStopped) {
  std::atomic<int> runs{0};
  PeriodicJob job(1ms, [&](const std::stop_token&) { ++runs; });
  EXPECT_TRUE(testsupport::Eventually([&] { return runs.load() >= 3; }, "three runs"));
  job.Stop();
  const int after = runs.load();
  job.Stop();  // a second stop is nothing
  EXPECT_EQ(runs.load(), after);
}

TEST(PeriodicJob, StopEndsTheWaitAndReachesARunInProgress) {
  // A job whose period is far away: the stop does not wait for it, and no run happens.
  std::atomic<int> runs{0};
  auto waiting = std::make_unique<PeriodicJob>(24h, [&](const std::stop_token&) { ++runs; });
  const auto t0 = std::chrono::steady_clock::now();
  waiting.reset();  // the destructor stops and joins
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Scaled(10s));
  EXPECT_EQ(runs.load(), 0);

  // A run that only ends on its token ends when the job is stopped.
  std::atomic<bool> inRun{false}, sawStop{false};
  PeriodicJob busy(1ms, [&](const std::stop_token& stop) {
    inRun = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, stop, [] { return false; });
    sawStop = true;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return inRun.load(); }, "the run has begun"));
  busy.Stop();
  EXPECT_TRUE(sawStop.load());
}

}  // namespace
}  // namespace vorn
