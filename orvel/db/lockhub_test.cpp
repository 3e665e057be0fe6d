#include "orvel/db/lockhub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "orvel/errors.h"
#include "tests/support/wait.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;

TEST(LockHub, StripeIsFnv1aOfCollectionSeparatorAndID) {
  uint32_t h = 2166136261u;
  for (unsigned char c : {0x61, 0x1F, 0x62}) {
    h ^= c;
    h *= 16777619u;
  }
  EXPECT_EQ(stripeOf("a", "b", 16383), h & 16383);
  LockHub hub(16384);
  EXPECT_EQ(hub.StripeOf("a", "b"), h & 16383);
}

TEST(LockHub, SharedStripesAndRepeatedIDsAreTakenOnce) {
  LockHub hub(1);  // every document shares the one stripe
  bool ran = false;
  Error e =
      hub.WithDocumentWriteLocksByCollection(Context(), {{"c", {"x", "y", "x", ""}}, {"d", {}}}, [&](const Context&) {
        ran = true;
        // Collections are held shared, the stripe exclusively.
        EXPECT_TRUE(hub.CollMutex("d").TryLock(false));
        hub.CollMutex("d").Unlock(false);
        EXPECT_FALSE(hub.CollMutex("d").TryLock(true));
        EXPECT_FALSE(hub.Stripe(0).TryLock(false));
        return Error{};
      });
  EXPECT_FALSE(e);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(hub.Stripe(0).TryLock(true));
  hub.Stripe(0).Unlock(true);
  EXPECT_TRUE(hub.WithDocumentWriteLock(Context(), "c", "x", nullptr));
  EXPECT_EQ(hub.WithCollectionWriteLock(Context(), "c", nullptr).Message(), "collection write callback cannot be nil");
}

TEST(LockHub, CancelledWaitHoldsNothing) {
  LockHub hub(16);
  uint32_t s = hub.StripeOf("c", "1");
  ASSERT_TRUE(hub.Stripe(s).TryLock(true));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool ran = false;
  Error e = hub.WithDocumentWriteLock(ctx, "c", "1", [&](const Context&) {
    ran = true;
    return Error{};
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(e.Message(), "failed to acquire document write lock: context canceled");
  EXPECT_TRUE(Is(e, ErrCanceled));
  hub.Stripe(s).Unlock(true);
  EXPECT_TRUE(hub.CollMutex("c").TryLock(true));
  hub.CollMutex("c").Unlock(true);
}

TEST(LockHub, FailureMidwayReleasesWhatWasTaken) {
  LockHub hub(8);
  // Find five IDs on five different stripes and block the third in ascending order.
  std::map<uint32_t, std::string> byStripe;
  for (int i = 0; byStripe.size() < 5; ++i) byStripe.emplace(hub.StripeOf("c", std::to_string(i)), std::to_string(i));
  std::vector<std::string> ids;
  std::vector<uint32_t> stripes;
  for (auto& [s, id] : byStripe) {
    ids.push_back(id);
    stripes.push_back(s);
  }
  ASSERT_TRUE(hub.Stripe(stripes[2]).TryLock(true));
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  Error e =
      hub.WithDocumentWriteLocksByCollection(ctx, {{"c", ids}, {"b", {}}}, [](const Context&) { return Error{}; });
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  hub.Stripe(stripes[2]).Unlock(true);
  for (auto s : stripes) {
    EXPECT_TRUE(hub.Stripe(s).TryLock(true)) << s;
    hub.Stripe(s).Unlock(true);
  }
  for (const char* c : {"b", "c"}) {
    EXPECT_TRUE(hub.CollMutex(c).TryLock(true));
    hub.CollMutex(c).Unlock(true);
  }
}

TEST(LockHub, TryLockTakesAllOrNothing) {
  LockHub hub(8);
  uint32_t a = hub.StripeOf("c", "1"), b = a;
  for (int i = 2; b == a; ++i) b = hub.StripeOf("c", std::to_string(i));
  LockHandle h(&hub);
  h.AddCollection("c", false);
  h.AddStripe(a, true);
  h.AddStripe(b, true);
  // One stripe busy: nothing is held afterwards, not the collection nor the other stripe.
  ASSERT_TRUE(hub.Stripe(std::max(a, b)).TryLock(true));
  EXPECT_FALSE(h.TryLock());
  EXPECT_TRUE(hub.CollMutex("c").TryLock(true));
  hub.CollMutex("c").Unlock(true);
  EXPECT_TRUE(hub.Stripe(std::min(a, b)).TryLock(true));
  hub.Stripe(std::min(a, b)).Unlock(true);
  hub.Stripe(std::max(a, b)).Unlock(true);
  // All free: every entry is held until Unlock.
  ASSERT_TRUE(h.TryLock());
  EXPECT_FALSE(hub.CollMutex("c").TryLock(true));
  EXPECT_FALSE(hub.Stripe(a).TryLock(true));
  h.Unlock();
  EXPECT_TRUE(hub.CollMutex("c").TryLock(true));
  hub.CollMutex("c").Unlock(true);
}

TEST(LockHub, CollectionLockExcludesDocumentWriters) {
  LockHub hub(64);
  std::promise<void> writing, release;
  auto writer = std::async(std::launch::async, [&] {
    return hub.WithDocumentWriteLock(Context(), "c", "1", [&](const Context&) {
      writing.set_value();
      release.get_future().wait();
      return Error{};
    });
  });
  writing.get_future().wait();
  std::atomic<bool> dropped{false};
  auto drop = std::async(std::launch::async, [&] {
    return hub.WithCollectionWriteLock(Context(), "c", [&](const Context&) {
      dropped = true;
      std::this_thread::sleep_for(50ms);
      return Error{};
    });
  });
  // The drop is queued once the collection admits no new shared holder (a waiting writer holds
  // readers back); until then the new writer below could still slip in.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        if (!hub.CollMutex("c").TryLock(false)) return true;
        hub.CollMutex("c").Unlock(false);
        return false;
      },
      "the drop holds new readers back"));
  EXPECT_FALSE(dropped);  // the drop waits for the writer
  // A new writer waits behind the waiting drop and ends with its deadline.
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_TRUE(
      Is(hub.WithDocumentWriteLock(ctx, "c", "2", [](const Context&) { return Error{}; }), ErrDeadlineExceeded));
  release.set_value();
  EXPECT_FALSE(writer.get());
  EXPECT_FALSE(drop.get());
  EXPECT_TRUE(dropped);
}

// Many threads increment plain per-document counters under the stripe locks; none is lost.
TEST(LockHub, ConcurrentWritersSerialisePerDocument) {
  LockHub hub(16);
  constexpr int kDocs = 8, kThreads = 8, kRounds = 300;
  std::vector<int> counts(kDocs, 0);
  std::atomic<int> timeouts{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        int doc = (t + r) % kDocs;
        Error e = hub.WithDocumentWriteLock(Context(), "c", std::to_string(doc), [&](const Context&) {
          int v = counts[doc];
          std::this_thread::yield();
          counts[doc] = v + 1;
          return Error{};
        });
        ASSERT_FALSE(e);
        // A short deadline may run out while waiting; it must never leave a lock held.
        auto [ctx, cancel] = WithTimeout(Background(), 1us);
        if (hub.WithDocumentWriteLock(ctx, "c", std::to_string(doc), [](const Context&) { return Error{}; }))
          ++timeouts;
      }
    });
  for (auto& t : ts) t.join();
  int total = 0;
  for (int c : counts) total += c;
  EXPECT_EQ(total, kThreads * kRounds);
  for (uint32_t s = 0; s < 16; ++s) {
    EXPECT_TRUE(hub.Stripe(s).TryLock(true));
    hub.Stripe(s).Unlock(true);
  }
}

}  // namespace
}  // namespace vorn::orvel::db
