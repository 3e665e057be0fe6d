#include "base/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/wait.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

inline const ContextKey<std::string> kUser{"user"};
inline const ContextKey<int> kNumber{"number"};

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done().stop_possible());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelInOneThreadWakesWaiterInAnother) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [child, childCancel] = WithCancel(ctx);
  Context valued = WithValue(child, kNumber, 7);
  std::atomic<int> waiting[2] = {0, 0};
  std::thread waiter([c = valued, &id = waiting[0]] {
    id = testsupport::ThreadID();
    c.Wait();
  });
  // A condition_variable_any waiter on the stop token wakes too.
  std::mutex m;
  std::condition_variable_any cv;
  bool woke = false;
  std::thread tokenWaiter([&, c = valued] {
    waiting[1] = testsupport::ThreadID();
    std::unique_lock lk(m);
    cv.wait(lk, c.Done(), [] { return false; });
    woke = true;
  });
  // The cancel comes once both wait, so it is the cancel that wakes them.
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ThreadsWait(waiting); }, "both threads wait"));
  cancel();
  waiter.join();
  tokenWaiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(Is(valued.Err(), ErrCanceled));
  EXPECT_EQ(valued.Err().Message(), "context canceled");
  // Cancelling again keeps the first reason; a child made after the end is ended at once.
  childCancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  auto [late, lateCancel] = WithCancel(ctx);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  cancelParent();
}

TEST(Context, TimeoutReportsDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(testsupport::Scaled(5s)));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // A child inherits the earlier deadline and its reason.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  auto [past, c3] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

// Timeouts past the clock's range hold the deadline at the clock's ends instead of wrapping.
TEST(Context, TimeoutsBeyondTheClockSaturate) {
  auto [far, c1] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_EQ(*far.Deadline(), TimePoint::max());
  EXPECT_FALSE(far.Err());
  EXPECT_FALSE(far.WaitFor(std::chrono::nanoseconds::min()));
  auto [past, c2] = WithTimeout(Background(), std::chrono::nanoseconds::min());
  EXPECT_LT(*past.Deadline(), Clock::now());
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  c1();
  c2();
}

// A deadline that ends early (cancelled, its parent ended) or whose context is dropped leaves the
// timer at once: a million of them, as a long-lived server makes, hold nothing afterwards.
TEST(Context, EndedAndDroppedDeadlinesLeaveTheTimerAtOnce) {
  const size_t before = detail::PendingDeadlines();
  auto [parent, cancelParent] = WithCancel(Background());
  {
    auto [held, cancelHeld] = WithTimeout(parent, 9'999'999s);
    auto [child, cancelChild] = WithTimeout(held, 1h);
    EXPECT_EQ(detail::PendingDeadlines(), before + 2);
    cancelParent();  // ends both through the parent
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
    EXPECT_EQ(detail::PendingDeadlines(), before);
  }
  for (int i = 0; i < 1'000'000; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 9'999'999s);
    if (i % 2 == 0) cancel();  // the other half is only dropped
  }
  EXPECT_EQ(detail::PendingDeadlines(), before);
  // A deadline still pending fires as before.
  auto [soon, c] = WithTimeout(Background(), 10ms);
  EXPECT_TRUE(soon.WaitFor(60s));
  EXPECT_TRUE(Is(soon.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(detail::PendingDeadlines(), before);
  c();
}

TEST(Context, ValuesAndMetadata) {
  Context a = WithValue(Background(), kUser, std::string("alice"));
  Context b = WithValue(a, kNumber, 3);
  Context c = WithValue(b, kUser, std::string("bob"));
  ASSERT_NE(b.Value(kUser), nullptr);
  EXPECT_EQ(*b.Value(kUser), "alice");
  EXPECT_EQ(*c.Value(kUser), "bob");
  EXPECT_EQ(*c.Value(kNumber), 3);
  EXPECT_EQ(a.Value(kNumber), nullptr);

  Context m = WithMetadata(c, {{"Node_ID", "n1"}, {"vfs_name", "v"}, {"vfs_name", "w"}});
  Context m2 = AppendMetadata(m, "X-Extra", "1");
  EXPECT_EQ(m.MetadataValue("node_id").value_or(""), "n1");
  EXPECT_EQ(m.MetadataValue("NODE_ID").value_or(""), "n1");
  EXPECT_EQ(m.Metadata().count("vfs_name"), 2u);
  EXPECT_EQ(m2.Metadata().size(), 4u);
  EXPECT_EQ(m2.MetadataValue("x-extra").value_or(""), "1");
  EXPECT_TRUE(Background().Metadata().empty());
  EXPECT_EQ(*m2.Value(kUser), "bob");
}

}  // namespace
}  // namespace vorn
