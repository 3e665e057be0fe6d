// disk_full_test.cpp — `vornd serve` whose configuration folder is a small disk of its own that
// fills up and is freed again, with an administrator writing over REST and a head working on a
// VFS (each of its file operations is an operations-log record).
//
// From the start the dashboard, the metrics and the log warn that the small disk runs low. While
// the disk is full a REST write answers 507 with the cause and stores nothing; the
// operations-log records that cannot be stored are logged, counted in the metrics and on the
// dashboard. Once space is freed, writes succeed again without a restart, and every write the
// node acknowledged is in the stored configuration after it stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "tests/faults/node_fixture.h"
#include "tests/servers/small_disk.h"
#include "tests/support/wait.h"
#include "vornd/cfg/script.h"

namespace vorn::faults {

PeerSet* gPeers = nullptr;  // no storage peer: the VFS is a local folder

namespace {

using Clock = std::chrono::steady_clock;

// A script of 64 KiB: a few dozen of them use up what the store's log file preallocated.
nlohmann::json script(const std::string& id) {
  return {{"_id", id}, {"name", id}, {"code", "// " + std::string(64 << 10, 'x') + " " + id}};
}

// metricValue: the value of an unlabelled metric on the metrics page (-1 when it is not there).
double metricValue(const std::string& page, const std::string& name) {
  size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + name.size() + 2));
}

class DiskFull : public ::testing::Test, protected LinkedNode {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<testservers::SmallDisk>(node_.config(), 40);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->why;
    Error staged = node_.Stage({}, [&] { ASSERT_FALSE(webtest::NodeProcess::SaveAdmin("admin", "disk-full-pass")); });
    ASSERT_FALSE(staged) << staged.Message();
    ASSERT_NO_FATAL_FAILURE(startNode(Local));
    admin_ = std::make_unique<webtest::AdminSession>(node_);
    ASSERT_TRUE(admin_->signIn("admin", "disk-full-pass"));
  }
  void TearDown() override { stopNode(); }

  // headOperation: one file operation of the head, which the node logs (a long path makes the
  // record big, so a few hundred use up the log file's preallocated room).
  void headOperation(int i) { (void)missing("/" + std::string(1500, 'p') + std::to_string(i)); }

  nlohmann::json dashboard() {
    auto [status, body] = admin_->call("GET", "/api/v1/dashboard");
    EXPECT_EQ(status, 200);
    return body;
  }

  std::unique_ptr<testservers::SmallDisk> disk_;  // unmounted before the node's folder is removed
  std::unique_ptr<webtest::AdminSession> admin_;
};

TEST_F(DiskFull, RefusedWhileFullWritesAgainOnceFreedAndKeepsEveryAcknowledgedWrite) {
  // A disk of 40 MiB has less than 1 GiB free from the start: the dashboard, the metrics and the
  // log warn that it runs low, before anything is refused.
  const nlohmann::json folder = dashboard()["configFolder"];
  EXPECT_EQ(folder.value("lowSpace", false), true) << folder.dump();
  EXPECT_GT(folder.value("bytes", int64_t{0}), 0) << folder.dump();
  EXPECT_EQ(folder.value("totalBytes", int64_t{0}), int64_t{40} << 20) << folder.dump();
  auto page = node_.Client()->Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(metricValue(page->body, "vornd_config_folder_low_space"), 1) << page->body;
  EXPECT_GT(metricValue(page->body, "vornd_config_folder_bytes"), 0) << page->body;
  EXPECT_TRUE(node_.waitLog("file system is running low on space")) << node_.logText();

  std::set<std::string> acknowledged, refused;
  ASSERT_EQ(admin_->post("/api/v1/scripts", script("before")).first, 201);
  acknowledged.insert("before");

  ASSERT_TRUE(disk_->Fill());
  // Writes: the first ones fit in what the store's log file had preallocated, then 507.
  nlohmann::json refusal;
  for (int i = 0; i < 600 && refused.empty(); ++i) {
    const std::string id = "full-" + std::to_string(i);
    auto [status, body] = admin_->post("/api/v1/scripts", script(id));
    if (status == 201) {
      acknowledged.insert(id);
      continue;
    }
    EXPECT_EQ(status, 507) << body.dump();
    refusal = body;
    refused.insert(id);
  }
  ASSERT_FALSE(refused.empty()) << "the node never ran out of space";
  const std::string message = refusal.value("message", "");
  EXPECT_NE(message.find("could not save script"), std::string::npos) << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_EQ(refusal.value("type", ""), "error");
  // Reads go on while the disk is full.
  EXPECT_EQ(admin_->call("GET", "/api/v1/scripts/before").first, 200);

  // Head operations: their records cannot be stored once the log's room is used up.
  nlohmann::json d;
  for (int i = 0; i < 3000; ++i) {
    headOperation(i);
    if (i % 50 != 49) continue;
    d = dashboard();
    if (d.value("opLogFailedCount", 0) > 0) break;
  }
  ASSERT_GT(d.value("opLogFailedCount", 0), 0) << d.dump();
  EXPECT_NE(d.value("opLogError", "").find("No space left on device"), std::string::npos) << d.dump();
  auto metrics = node_.Client()->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_GT(metricValue(metrics->body, "vornd_oplog_store_failures_total"), 0) << metrics->body;
  EXPECT_TRUE(node_.waitLog("could not store operations-log records")) << node_.logText();

  disk_->Free();
  // The store looks at the free space every few seconds and resumes by itself.
  int status = 0, tries = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const std::string id = "after-" + std::to_string(tries++);
        status = admin_->post("/api/v1/scripts", script(id)).first;
        (status == 201 ? acknowledged : refused).insert(id);
        return status != 507;
      },
      std::chrono::seconds(90)))
      << "writes still refused after space was freed";
  ASSERT_EQ(status, 201);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "later-" + std::to_string(i);
    ASSERT_EQ(admin_->post("/api/v1/scripts", script(id)).first, 201) << id;
    acknowledged.insert(id);
  }
  // The operations log stores again: the dashboard's error clears, the count stays.
  int ops = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        headOperation(ops++);
        d = dashboard();
        return d.value("opLogError", "x").empty();
      },
      std::chrono::seconds(90)))
      << d.dump();
  EXPECT_GT(d.value("opLogFailedCount", 0), 0);
  EXPECT_TRUE(node_.waitLog("operations-log records are stored again")) << node_.logText();

  EXPECT_EQ(node_.Stop(), 0) << node_.output();
  Error read = node_.Read([&] {
    for (const auto& id : acknowledged) {
      auto s = cfg::ScriptLoad(id);
      EXPECT_TRUE(s && s->Code == script(id)["code"].get<std::string>()) << "acknowledged " << id << " is lost";
    }
    for (const auto& id : refused) EXPECT_FALSE(cfg::ScriptLoad(id)) << "refused " << id << " is stored";
  });
  EXPECT_FALSE(read) << read.Message();
}

}  // namespace
}  // namespace vorn::faults
