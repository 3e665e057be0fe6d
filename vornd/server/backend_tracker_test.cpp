// backend_tracker_test.cpp — back-off, states and change notices of the health tracker, on an
// injected clock.
#include "vornd/server/backend_tracker.h"

#include <gtest/gtest.h>

namespace vorn::node {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  TimePoint t = TimePoint(std::chrono::seconds(1700000000));
  std::function<TimePoint()> fn() {
    return [this] { return t; };
  }
};

TEST(BackendTracker, WithheldBackOffDoublesToTheCapAndKeepsSince) {
  ManualClock clk;
  backendTracker tr(clk.fn());
  int changes = 0;
  tr.setOnChange([&] { ++changes; });
  const TimePoint first = clk.t;
  const std::vector<int> delays = {30, 60, 120, 240, 300, 300};
  for (size_t i = 0; i < delays.size(); ++i) {
    auto rec = tr.recordFailure("v", vfsprobe::Phase::OpenRoot, "gone", 0ns);
    EXPECT_EQ(rec.Attempts, static_cast<int64_t>(i + 1));
    EXPECT_EQ(rec.NextRetryAt - clk.t, std::chrono::seconds(delays[i])) << "attempt " << i + 1;
    EXPECT_EQ(rec.Since, first);
    EXPECT_EQ(rec.State, BackendWithheld);
    EXPECT_FALSE(tr.due("v"));
    clk.t = rec.NextRetryAt;
    EXPECT_TRUE(tr.due("v"));
  }
  EXPECT_EQ(changes, 6);  // every failure calls back, also when already withheld
}

TEST(BackendTracker, StateChangesAndNotices) {
  ManualClock clk;
  backendTracker tr(clk.fn());
  int changes = 0;
  tr.setOnChange([&] { ++changes; });

  EXPECT_TRUE(tr.due("new"));
  EXPECT_TRUE(tr.reprobeDue("new", 300s));
  tr.recordSuccess("v", std::chrono::microseconds(1900));
  EXPECT_EQ(changes, 0);  // proven to proven says nothing
  auto [proven, has] = tr.get("v");
  ASSERT_TRUE(has);
  EXPECT_EQ(proven.Last.DurationMs, 1);
  EXPECT_TRUE(proven.Last.OK);
  EXPECT_FALSE(tr.reprobeDue("v", 300s));
  clk.t += 300s;
  EXPECT_TRUE(tr.reprobeDue("v", 300s));

  // Two probe failures: degraded, attempts 2, again 60 s after the second.
  tr.recordProbeFailure("v", vfsprobe::Phase::OpenRoot, "x", 0ns);
  clk.t += 10s;
  auto deg = tr.recordProbeFailure("v", vfsprobe::Phase::OpenRoot, "x", 0ns);
  EXPECT_EQ(deg.State, BackendDegraded);
  EXPECT_EQ(deg.Attempts, 2);
  EXPECT_EQ(deg.NextRetryAt, clk.t + 60s);
  EXPECT_FALSE(tr.reprobeDue("v", 300s));
  clk.t += 60s;
  EXPECT_TRUE(tr.reprobeDue("v", 300s));
  // A build failure of a degraded VFS starts the withheld count over.
  auto wh = tr.recordFailure("v", vfsprobe::Phase::Build, "y", 0ns);
  EXPECT_EQ(wh.Attempts, 1);
  EXPECT_EQ(wh.NextRetryAt, clk.t + 30s);
  EXPECT_EQ(wh.Since, clk.t);
  EXPECT_FALSE(tr.reprobeDue("v", 0ns));  // a withheld VFS is never re-probed
  EXPECT_EQ(changes, 3);
  tr.recordSuccess("v", 0ns);  // failed to proven calls back
  EXPECT_EQ(changes, 4);
  auto again = tr.recordFailure("v", vfsprobe::Phase::Build, "y", 0ns);
  EXPECT_EQ(again.Attempts, 1);  // a failure after a success restarts the count
  EXPECT_EQ(changes, 5);
  tr.forget("v");
  EXPECT_EQ(changes, 6);
  tr.recordSuccess("p", 0ns);
  tr.forget("p");        // forgetting a proven VFS says nothing
  tr.forget("unknown");  // nor an unknown one
  EXPECT_EQ(changes, 6);
}

TEST(BackendTracker, AllIsOrderedByVFS) {
  backendTracker tr;
  for (const char* id : {"c", "a", "b"}) tr.recordSuccess(id, 0ns);
  auto all = tr.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].VfsID + all[1].VfsID + all[2].VfsID, "abc");
  EXPECT_EQ(all[0].JSON().rfind(R"({"vfsId":"a","failed":false,"state":"proven","last":{"ok":true,)", 0), 0u)
      << all[0].JSON();
}

}  // namespace
}  // namespace vorn::node
