// task_group_test.cpp — the task group: every thread joined when asked or when the group goes, stop
// requests reaching the tasks, a group let go from inside its own task, and a bounded stop that
// does not wait for a task that ignores it.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>

#include "tests/support/wait.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// untilStopped blocks until the task's stop is requested.
void untilStopped(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
}

TEST(TaskGroup, JoinsEveryTaskAndStopsTheBlockedOnes) {
  std::atomic<int> done{0};
  {
    TaskGroup g;
    std::latch release(1);  // the three tasks run until the test has looked at them
    for (int i = 0; i < 3; ++i) {
      g.Go([&] {
        release.wait();
        ++done;
      });
    }
    EXPECT_FALSE(g.WaitFor(0ns));
    g.Go([&](std::stop_token stop) {
      untilStopped(stop);
      ++done;
    });
    release.count_down();
  }  // the destructor stops and joins
  EXPECT_EQ(done.load(), 4);

  // Ended tasks are joined when the next starts; StopAndJoin leaves the group usable.
  TaskGroup g;
  g.Go([] {});
  ASSERT_TRUE(g.WaitFor(testsupport::Scaled(5s)));
  g.Go([&](std::stop_token stop) {
    untilStopped(stop);
    ++done;
  });
  EXPECT_EQ(g.Running(), 1);
  g.StopAndJoin();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(g.Running(), 0);
  g.Go([&] { ++done; });
  ASSERT_TRUE(g.WaitFor(testsupport::Scaled(5s)));
  EXPECT_EQ(done.load(), 6);
}

TEST(TaskGroup, ATaskHoldingTheLastOwnerEndsTheGroup) {
  struct signal {
    std::promise<void> gone;
    ~signal() { gone.set_value(); }
  };
  struct holder {
    signal s;         // destroyed last, once the group is gone
    TaskGroup tasks;  // destroyed first, on the task's own thread
  };
  auto h = std::make_shared<holder>();
  std::future<void> gone = h->s.gone.get_future();
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  h->tasks.Go([h, started]() mutable {
    started.wait();
    h.reset();
  });
  h.reset();
  go.set_value();
  EXPECT_EQ(gone.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
}

TEST(TaskGroup, StopForLetsGoOnlyTheTasksThatOutliveTheBound) {
  TaskGroup g;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 2; ++i) {
    g.Go([&](std::stop_token stop) {
      untilStopped(stop);
      ++stopped;
    });
  }
  // One task ignores the stop request until the test releases it.
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  g.Go([wait = release->get_future().share(), ended] {
    wait.wait();
    ended->set_value();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(g.StopFor(100ms), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(stopped.load(), 2);
  release->set_value();
  EXPECT_EQ(ended->get_future().wait_for(testsupport::Scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(g.WaitFor(testsupport::Scaled(10s)));
  // Every task in time: none let go.
  g.Go([&](std::stop_token stop) { untilStopped(stop); });
  EXPECT_EQ(g.StopFor(testsupport::Scaled(5s)), 0);
}

}  // namespace
}  // namespace vorn
