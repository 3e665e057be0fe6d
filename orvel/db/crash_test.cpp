// A writer process killed at random moments: every batch it saw committed is there after the
// reopen, and no batch is ever half there. Concurrent single inserts, whose commits share
// synchronous writes, are killed the same way: every insert that returned is there, and the
// indices and the exact count agree with the stored documents.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "orvel/cursor.h"
#include "orvel/db/db_test_support.h"
#include "orvel/query.h"
#include "platform/file_io.h"
#include "platform/spawn.h"
#include "tests/servers/peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vorn::orvel::db {
namespace {

using testsupport::TempDir;
using testutil::HardLimit;

constexpr int kPerBatch = 20;

std::string readFileOrEmpty(const std::string& path) { return platform::ReadFile(path).value_or(std::string()); }

std::string crashWriter() {
  const char* bin = std::getenv("VORN_BINARY_DIR");
  return std::string(bin ? bin : "..") + "/tests/orvel_crash_writer";
}

// killWhileWriting starts the writer with args, kills it at a random moment after it opened the
// database, and waits until it is gone.
void killWhileWriting(std::vector<std::string> args, const std::string& acks, std::mt19937& rng) {
  auto pid = platform::SpawnDetached({std::move(args), "", acks, {}});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  // The random moment is counted from the open, so that every run can commit.
  ASSERT_TRUE(testsupport::Eventually([&] { return readFileOrEmpty(acks).find("open\n") != std::string::npos; },
                                      "the writer opened the database"));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 100)(rng)));
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(testsupport::Eventually([&] { return !platform::ProcessAlive(*pid); }, "the killed writer is gone"));
}

TEST(CrashSafety, KilledWriterLosesNoAcknowledgedBatch) {
  std::string writer = crashWriter();
  if (!std::filesystem::exists(writer)) {
    if (vorn::testservers::PeersRequired()) FAIL() << "the crash writer is missing: " << writer;
    GTEST_SKIP() << "the crash writer is not built: " << writer;
  }
  TempDir dir;
  std::mt19937 rng(12345);
  int64_t acknowledged = 0;
  for (int run = 0; run < 100; ++run) {
    std::string prefix = "r" + std::to_string(run);
    std::string acks = dir.path() + "/acks-" + prefix;
    ASSERT_NO_FATAL_FAILURE(killWhileWriting({writer, dir.path(), prefix, std::to_string(kPerBatch)}, acks, rng));

    auto opened = OpenOrCreate(dir.path(), "crash", {WithLogger(NewDiscardLogger())});
    ASSERT_TRUE(opened.has_value()) << "run " << run << ": " << opened.error().Message();
    auto db = *opened;
    auto eng = *db->EngineOf();
    std::map<int, int> perBatch;  // batch → documents of this run found
    std::string prefixKey = std::string(
                                "d\x1f"
                                "c\x1f") +
                            prefix + "-";
    ASSERT_FALSE(eng->Iterate(Context(), prefixKey, prefixKey + "\xff",
                              [&](std::string_view k, std::string_view) -> Result<bool> {
                                auto rest = k.substr(prefixKey.size());
                                perBatch[std::stoi(std::string(rest.substr(0, rest.find('-'))))]++;
                                return true;
                              }));
    for (const auto& [b, n] : perBatch) EXPECT_EQ(n, kPerBatch) << "run " << run << " batch " << b << " is partial";
    // The exact count agrees with the records the kill left, then and after one more write.
    int64_t stored = 0;
    std::string all =
        "d\x1f"
        "c\x1f";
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

TEST(CrashSafety, KilledConcurrentInsertersLoseNoAcknowledgedInsert) {
  std::string writer = crashWriter();
  if (!std::filesystem::exists(writer)) {
    if (vorn::testservers::PeersRequired()) FAIL() << "the crash writer is missing: " << writer;
    GTEST_SKIP() << "the crash writer is not built: " << writer;
  }
  TempDir dir;
  std::mt19937 rng(4711);
  int64_t acknowledged = 0;
  for (int run = 0; run < 20; ++run) {
    std::string prefix = "g" + std::to_string(run);
    std::string acks = dir.path() + "/acks-" + prefix;
    ASSERT_NO_FATAL_FAILURE(killWhileWriting({writer, dir.path(), prefix, "1", "16"}, acks, rng));

    auto opened = OpenOrCreate(dir.path(), "crash", {WithLogger(NewDiscardLogger()), HardLimit(1000000)});
    ASSERT_TRUE(opened.has_value()) << "run " << run << ": " << opened.error().Message();
    auto db = *opened;
    auto eng = *db->EngineOf();
    std::set<std::string> stored, ofRun;
    std::string all =
        "d\x1f"
        "g\x1f";
    ASSERT_FALSE(eng->Iterate(Context(), all, all + "\xff", [&](std::string_view k, std::string_view) -> Result<bool> {
      std::string id(k.substr(all.size()));
      if (id.rfind(prefix + "-", 0) == 0) ofRun.insert(id);
      stored.insert(std::move(id));
      return true;
    }));
    std::ifstream in(acks);
    for (std::string line; std::getline(in, line);) {
      if (line == "open" || line.empty()) continue;
      ++acknowledged;
      EXPECT_TRUE(ofRun.contains(line)) << "run " << run << " lost the acknowledged insert " << line;
    }
    // Each index holds exactly the stored documents: a forced scan of either finds the run's
    // documents, and the kept exact count is the number of stored records.
    auto coll = *db->Collection("g");
    for (const char* index : {"by_run", "by_t"}) {
      auto q = coll->Find();
      if (std::string(index) == "by_run")
        q->Where("run", OpEq, prefix);
      else
        q->Where("t", OpGte, int64_t{0}).And("run", OpEq, prefix);
      q->UsingIndex(index).Limit(1000000);
      auto r = q->Run(Context());
      ASSERT_FALSE(r.Err) << r.Err.Message();
      auto ids = r.Cursor->AllIDs();
      ASSERT_TRUE(ids.has_value());
      EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), ofRun) << "run " << run << " index " << index;
    }
    EXPECT_EQ(*coll->Count(Context(), CountMode::Exact), static_cast<int64_t>(stored.size())) << "run " << run;
    ASSERT_FALSE(db->Close(Context()));
  }
  EXPECT_GT(acknowledged, 0);
}

}  // namespace
}  // namespace vorn::orvel::db
