// retry_loop_test.cpp — the retry loop: ticks until stopped, and never keeps its owner alive.
#include "vornd/server/retry_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "tests/support/wait.h"

namespace vorn::node {
namespace {

using namespace std::chrono_literals;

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
