#include "vornd/cfg/folder_usage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vornd/cfg/cfg_test_util.h"

namespace vorn::cfg {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(FolderUsage, LowSpaceThresholdIsFivePercentOrOneGiBWhicheverIsMore) {
  const int64_t gib = int64_t{1} << 30;
  struct Case {
    int64_t total, below;
  } cases[] = {
      {0, gib},              // an unknown size still warns under 1 GiB
      {40LL << 20, gib},     // a small disk is always low
      {20 * gib, gib},       // 5% of 20 GiB is exactly 1 GiB
      {100 * gib, 5 * gib},  // above 20 GiB the 5% decides
      {4000 * gib, 200 * gib},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::lowSpaceBelow(c.total), c.below) << c.total;
}

TEST(FolderUsage, GrowthCoversTheLastHourWithOneSampleAMinute) {
  detail::GrowthWindow w;
  const auto t0 = Steady::now();
  EXPECT_EQ(w.growth(t0, 100), (std::pair<int64_t, int64_t>{0, 0}));
  w.add(t0, 100);
  w.add(t0 + 10s, 500);  // within the minute: not kept, the growth still counts from t0
  EXPECT_EQ(w.growth(t0 + 10s, 500), (std::pair<int64_t, int64_t>{400, 10}));
  for (int m = 1; m <= 90; ++m) w.add(t0 + std::chrono::minutes(m), 100 + m * 1000);
  // After 90 minutes the oldest kept sample is an hour back: 60 minutes of 1000 bytes each.
  auto [grown, secs] = w.growth(t0 + 90min, 100 + 90 * 1000);
  EXPECT_EQ(secs, 3600);
  EXPECT_EQ(grown, 60 * 1000);
  // A folder that shrank (the log cleaner at work) shows a negative growth.
  EXPECT_LT(w.growth(t0 + 90min, 0).first, 0);
}

TEST(FolderUsage, LowSpaceLinesAreRateLimited) {
  using Line = detail::LowSpaceReport::Line;
  detail::LowSpaceReport r;
  const auto t0 = Steady::now();
  EXPECT_EQ(r.observe(false, t0), Line::None);
  EXPECT_EQ(r.observe(true, t0), Line::Low);
  EXPECT_EQ(r.observe(true, t0 + 1min), Line::None);
  EXPECT_EQ(r.observe(true, t0 + 59min), Line::None);
  EXPECT_EQ(r.observe(true, t0 + 60min), Line::StillLow);
  EXPECT_EQ(r.observe(true, t0 + 61min), Line::None);
  EXPECT_EQ(r.observe(false, t0 + 62min), Line::Recovered);
  EXPECT_EQ(r.observe(false, t0 + 63min), Line::None);
  EXPECT_EQ(r.observe(true, t0 + 64min), Line::Low);  // low again: said at once
}

TEST(FolderUsage, MeasuresTheFolderAndItsFileSystem) {
  testutil::TestFolder folder;
  std::filesystem::create_directories(folder.config() + "/db/sub");
  const auto before = detail::measureConfigFolder();
  EXPECT_EQ(before.path, folder.config());
  {
    std::ofstream f(folder.config() + "/db/sub/data.bin", std::ios::binary);
    f << std::string(1 << 20, 'x');
  }
  const auto after = detail::measureConfigFolder();
  EXPECT_GE(after.bytes - before.bytes, 1 << 20);
  EXPECT_EQ(detail::diskBytes(folder.config() + "/missing"), 0);
  EXPECT_GT(after.totalBytes, 0);
  EXPECT_GT(after.freeBytes, 0);
  EXPECT_EQ(after.lowBelowBytes, detail::lowSpaceBelow(after.totalBytes));
  EXPECT_EQ(after.lowSpace, after.freeBytes < after.lowBelowBytes);
  // The dashboard's reading within a few seconds is the last measurement.
  EXPECT_EQ(ConfigFolderUsage().bytes, after.bytes);
}

}  // namespace
}  // namespace vorn::cfg
