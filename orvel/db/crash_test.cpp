// A writer process killed at random moments: every batch it saw committed is there after the
// reopen, and no batch is ever half there.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "orvel/db/db_test_support.h"
#include "platform/spawn.h"
#include "tests/servers/peers.h"

namespace vorn::orvel::db {
namespace {

using testing::MemDir;

constexpr int kPerBatch = 20;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CrashSafety, KilledWriterLosesNoAcknowledgedBatch) {
  const char* bin = std::getenv("VORN_BINARY_DIR");
  std::string writer = std::string(bin ? bin : "..") + "/tests/orvel_crash_writer";
  if (!std::filesystem::exists(writer)) {
    if (vorn::testservers::PeersRequired()) FAIL() << "the crash writer is missing: " << writer;
    GTEST_SKIP() << "the crash writer is not built: " << writer;
  }
  MemDir dir;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayMs(0, 100);
  int64_t acknowledged = 0;
  for (int run = 0; run < 100; ++run) {
    std::string prefix = "r" + std::to_string(run);
    std::string acks = dir.path() + "/acks-" + prefix;
    auto pid = platform::SpawnDetached({{writer, dir.path(), prefix, std::to_string(kPerBatch)}, "", acks, {}});
    ASSERT_TRUE(pid.has_value()) << pid.error().Message();
    // The random moment is counted from the open, so that every run can commit.
    for (int i = 0; i < 6000 && readFile(acks).find("open\n") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    ::kill(*pid, SIGKILL);
    for (int i = 0; i < 2000 && platform::ProcessAlive(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(platform::ProcessAlive(*pid));

    auto opened = OpenOrCreate(dir.path(), "crash", {WithLogger(NewDiscardLogger())});
    ASSERT_TRUE(opened.has_value()) << "run " << run << ": " << opened.error().Message();
    auto db = *opened;
    auto eng = *db->EngineOf();
    std::map<int, int> perBatch;  // batch → documents of this run found
    std::string prefixKey = std::string("d\x1f" "c\x1f") + prefix + "-";
    ASSERT_FALSE(eng->Iterate(Context(), prefixKey, prefixKey + "\xff", [&](std::string_view k, std::string_view) -> Result<bool> {
      auto rest = k.substr(prefixKey.size());
      perBatch[std::stoi(std::string(rest.substr(0, rest.find('-'))))]++;
      return true;
    }));
    for (const auto& [b, n] : perBatch) EXPECT_EQ(n, kPerBatch) << "run " << run << " batch " << b << " is partial";
    // The exact count agrees with the records the kill left, then and after one more write.
    int64_t stored = 0;
    std::string all = "d\x1f" "c\x1f";
    ASSERT_FALSE(eng->Iterate(Context(), all, all + "\xff", [&](std::string_view, std::string_view) -> Result<bool> {
      ++stored;
      return true;
    }));
    auto coll = *db->Collection("c");
    EXPECT_EQ(*coll->Count(Context(), CountMode::Exact), stored) << "run " << run;
    ASSERT_TRUE(coll->InsertJSON(Context(), R"({"_id":"after-)" + prefix + R"("})"));
    EXPECT_EQ(*coll->Count(Context(), CountMode::Exact), stored + 1) << "run " << run;
    std::ifstream in(acks);
    for (std::string line; std::getline(in, line);) {
      if (line == "open") continue;
      int b = std::stoi(line);
      ++acknowledged;
      EXPECT_EQ(perBatch[b], kPerBatch) << "run " << run << " lost batch " << b;
    }
    ASSERT_FALSE(db->Close(Context()));
  }
  // The runs were long enough to commit something at all.
  EXPECT_GT(acknowledged, 0);
}

}  // namespace
}  // namespace vorn::orvel::db
