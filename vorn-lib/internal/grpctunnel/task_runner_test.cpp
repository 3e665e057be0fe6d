#include "vorn-lib/internal/grpctunnel/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace vorn::grpctunnel {
namespace {

// Tasks block (handlers wait for request data), so none may wait for another to end: each round
// starts tasks that only finish once all of them run at the same time. The later rounds run on
// the workers the earlier rounds left idle.
TEST(TaskRunner, EveryTaskRunsAtOnceAlsoOnReusedWorkers) {
  constexpr int kTasks = 16;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> running{0};
    std::vector<std::promise<bool>> done(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      RunTask([&running, &p = done[i]] {
        ++running;
        p.set_value(testsupport::WaitFor([&] { return running.load() >= kTasks; }));
      });
    }
    for (int i = 0; i < kTasks; ++i) EXPECT_TRUE(done[i].get_future().get()) << "round " << round << " task " << i;
  }
}

// A task's captures are released when it ends, not when its worker next gets work.
TEST(TaskRunner, ReleasesTheTaskWhenItEnds) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  std::promise<void> ran;
  RunTask([h = std::move(held), &ran] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_TRUE(testsupport::Eventually([&] { return weak.expired(); }, "the task's captures are released"));
}

}  // namespace
}  // namespace vorn::grpctunnel
