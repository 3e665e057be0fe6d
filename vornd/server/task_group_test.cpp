// task_group_test.cpp — the task group and the retry loop: threads joined when their owner goes,
// an owner let go from inside its own task, and a loop that never keeps its owner alive.
#include "vornd/server/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>

#include "tests/support/wait.h"
#include "vornd/server/retry_loop.h"

namespace vorn::node {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, JoinsEveryTaskAndSurvivesItsOwnTaskLettingItGo) {
  std::atomic<int> done{0};
  {
    taskGroup g;
    std::latch release(1);  // the three tasks run until the test has looked at them
    for (int i = 0; i < 3; ++i) {
      g.run([&] {
        release.wait();
        ++done;
      });
    }
    EXPECT_FALSE(g.waitFor(0ns));
    release.count_down();
  }  // the destructor joins
  EXPECT_EQ(done.load(), 3);

  // Ended tasks are joined when the next starts.
  taskGroup g;
  g.run([] {});
  ASSERT_TRUE(g.waitFor(5s));
  g.run([] {});
  ASSERT_TRUE(g.waitFor(5s));
  EXPECT_EQ(g.running(), 0);

  // The task holds the group's last owner: the group goes on that task's thread.
  std::atomic<bool> ended{false};
  {
    auto owned = std::make_shared<taskGroup>();
    std::weak_ptr<taskGroup> w = owned;
    std::latch lastOwner(1);  // the task lets the group go only once it holds its last owner
    owned->run([keep = owned, &ended, &lastOwner]() mutable {
      lastOwner.wait();
      keep.reset();
      ended = true;
    });
    owned.reset();
    lastOwner.count_down();
    EXPECT_TRUE(testsupport::Eventually([&] { return ended.load(); }, "the task let the group go"));
    EXPECT_TRUE(w.expired());
  }
}

TEST(RetryLoop, TicksUntilStoppedOrItsOwnerIsGone) {
  struct owner {
    std::atomic<int> ticks{0};
  };
  auto o = std::make_shared<owner>();
  std::weak_ptr<owner> w = o;
  std::atomic<bool> ended{false};
  retryLoop loop;
  auto tick = [w](const Context&) {
    auto self = w.lock();
    if (!self) return false;
    ++self->ticks;
    return true;
  };
  ASSERT_TRUE(loop.start(10ms, tick, [&] { ended = true; }));
  EXPECT_FALSE(loop.start(10ms, tick, [] {}));  // once only
  EXPECT_TRUE(testsupport::Eventually([&] { return o->ticks.load() >= 3; }, "three ticks"));
  o.reset();  // the loop holds it only during its ticks: it goes at the end of one in flight
  EXPECT_TRUE(testsupport::Eventually([&] { return w.expired(); }, "the owner is gone"));
  ASSERT_TRUE(loop.waitFor(5s));
  EXPECT_TRUE(ended.load());

  // Stopped before the first tick: no tick, the end still runs, and a later start does nothing.
  retryLoop idle;
  std::atomic<int> n{0};
  std::atomic<bool> idleEnded{false};
  ASSERT_TRUE(idle.start(
      1h, [&](const Context&) { return ++n > 0; }, [&] { idleEnded = true; }));
  idle.stop();
  ASSERT_TRUE(idle.waitFor(5s));
  EXPECT_TRUE(idleEnded.load());
  EXPECT_EQ(n.load(), 0);
  retryLoop never;
  never.stop();
  EXPECT_FALSE(never.start(10ms, tick, [] {}));
  EXPECT_TRUE(never.waitFor(0ns));
}

}  // namespace
}  // namespace vorn::node
