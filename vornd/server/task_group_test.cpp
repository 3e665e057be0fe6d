// task_group_test.cpp — the task group and the retry loop: threads joined when their owner goes,
// an owner let go from inside its own task, and a loop that never keeps its owner alive.
#include "vornd/server/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "vornd/server/retry_loop.h"

namespace vorn::node {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, JoinsEveryTaskAndSurvivesItsOwnTaskLettingItGo) {
  std::atomic<int> done{0};
  {
    taskGroup g;
    for (int i = 0; i < 3; ++i) {
      g.run([&] {
        std::this_thread::sleep_for(50ms);
        ++done;
      });
    }
    EXPECT_FALSE(g.waitFor(0ns));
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
    owned->run([keep = owned, &ended]() mutable {
      std::this_thread::sleep_for(20ms);
      keep.reset();
      ended = true;
    });
    owned.reset();
    for (int i = 0; i < 500 && !ended.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended.load());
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
  for (int i = 0; i < 500 && o->ticks.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(o->ticks.load(), 3);
  o.reset();  // the loop held it only during its ticks
  EXPECT_TRUE(w.expired());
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
