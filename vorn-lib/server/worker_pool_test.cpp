// worker_pool_test.cpp — the link's worker pool: tasks handed over at a pace, while a worker polls
// and after it has gone to sleep, all run, and tasks that need each other run at the same time.
#include "vorn-lib/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn::server {
namespace {

using namespace std::chrono_literals;

// Hands over n tasks that each wait (at most 5 s) until all n have started; gives how many saw
// the others: all n only if the group ran them side by side.
int runSideBySide(workerPool& g, int n) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, together = 0;
  for (int i = 0; i < n; ++i)
    g.Go([&] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lk, 5s, [&] { return started == n; })) ++together;
    });
  g.Wait();
  return together;
}

TEST(LinkWorkerPool, EveryTaskRunsWhetherAWorkerPollsOrSleeps) {
  auto g = std::make_shared<workerPool>();
  // One task at a time at a steady pace: the polling worker takes each without a wake-up.
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    g->Go([&] { ++ran; });
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 5)));
  }
  g->Wait();
  EXPECT_EQ(ran.load(), 50);
  // Right after a task a worker polls; a burst beside it must still get workers of its own.
  EXPECT_EQ(runSideBySide(*g, 6), 6);
  // Long after, every worker sleeps: a lone task and a burst are woken.
  std::this_thread::sleep_for(50ms);
  g->Go([&] { ++ran; });
  g->Wait();
  EXPECT_EQ(ran.load(), 51);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runSideBySide(*g, 6), 6);
}

}  // namespace
}  // namespace vorn::server
