// descriptors_test.cpp — `vornd serve` short of file descriptors, and its stores meeting I/O
// errors, with an administrator writing over REST and a head working on a VFS (each of its file
// operations is an operations-log record).
//
// Under a limit of 256 open files a head opens files until the node refuses it: the node keeps
// descriptors for its stores and its listener, so a signed-in request answers throughout, and
// configuration writes and operations-log records go on being stored. Then the stores are made
// to fail (a preloaded library fails the files of the configuration's databases with EIO, or
// every open of them with EMFILE): writes are refused while they fail, and once the files work
// again they are stored again without a restart; every write the node acknowledged is in the
// stored configuration after it stopped, and no refused one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/faults/node_fixture.h"
#include "tests/support/wait.h"
#include "vornd/cfg/script.h"

namespace vorn::faults {

PeerSet* gPeers = nullptr;  // no storage peer: the VFS is a local folder

namespace {

// A script of 64 KiB: 64 of them fill a memory table of the store, which then opens new files.
nlohmann::json script(const std::string& id) {
  return {{"_id", id}, {"name", id}, {"code", "// " + std::string(64 << 10, 'x') + " " + id}};
}

double metricValue(const std::string& page, const std::string& name) {
  size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + name.size() + 2));
}

class NodeDescriptors : public ::testing::Test, protected LinkedNode {
 protected:
  void start() {
    ASSERT_NO_FATAL_FAILURE(
        startNode(Local, [] { return webtest::NodeProcess::SaveAdmin("admin", "descriptor-pass"); }));
    admin_ = std::make_unique<webtest::AdminSession>(node_);
    ASSERT_TRUE(admin_->signIn("admin", "descriptor-pass"));
  }
  void TearDown() override { stopNode(); }

  // headOperation: one file operation of the head, which the node logs (a long path makes the
  // record big, so a few thousand fill a memory table of the operations log).
  void headOperation(int i) { (void)missing("/" + std::string(1500, 'p') + std::to_string(i)); }

  nlohmann::json dashboard() {
    auto [status, body] = admin_->call("GET", "/api/v1/dashboard");
    EXPECT_EQ(status, 200);
    return body;
  }
  double storedRecords() {
    auto page = node_.Client()->Get("/metrics");
    return page ? metricValue(page->body, "vornd_oplog_records_stored_total") : -1;
  }

  // checkStored stops the node and checks that every acknowledged script is stored and no
  // refused one.
  void checkStored(const std::set<std::string>& acknowledged, const std::set<std::string>& refused) {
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

  std::unique_ptr<webtest::AdminSession> admin_;
};

TEST_F(NodeDescriptors, AHeadOpeningFilesUntilRefusedLeavesTheAdminAndTheStoresWorking) {
  node_.openFileLimit = 256;
  ASSERT_NO_FATAL_FAILURE(start());
  std::set<std::string> acknowledged;
  ASSERT_EQ(admin_->post("/api/v1/scripts", script("before")).first, 201);
  acknowledged.insert("before");

  // The head opens one file for reading again and again (each handle its own descriptor).
  ASSERT_NO_FATAL_FAILURE(put("/kept.txt", "kept content"));
  std::vector<std::string> handles;
  Error refusal;
  for (int i = 0; i < 300; ++i) {
    auto h = open("/kept.txt");
    if (!h) {
      refusal = h.error();
      break;
    }
    handles.push_back(*h);
  }
  // One link may hold a quarter of the descriptors beyond the node's reserve of 64.
  ASSERT_TRUE(refusal) << "the node opened 300 files under a limit of 256 descriptors";
  EXPECT_EQ(proto::CodeOf(refusal), proto::Code::ResourceExhausted) << refusal.Message();
  EXPECT_EQ(proto::StatusOf(refusal).message, "too many files are open on this link (at most 48); close some first");
  EXPECT_EQ(handles.size(), 48u) << "files the head could open";

  // While the head holds them: reads, writes and records go on.
  EXPECT_EQ(admin_->call("GET", "/api/v1/scripts/before").first, 200);
  EXPECT_EQ(admin_->call("GET", "/api/v1/vfsconfigs").first, 200);
  for (int i = 0; i < 5; ++i) {
    const std::string id = "held-" + std::to_string(i);
    ASSERT_EQ(admin_->post("/api/v1/scripts", script(id)).first, 201) << id;
    acknowledged.insert(id);
  }
  const double before = storedRecords();
  for (int i = 0; i < 50; ++i) headOperation(i);
  EXPECT_TRUE(testsupport::WaitFor([&] { return storedRecords() >= before + 50; })) << storedRecords() - before;
  // The open handles still work, and another is refused.
  auto part = read(handles.back(), 100);
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(part->data(), "kept content");
  EXPECT_FALSE(open("/kept.txt"));

  for (const auto& h : handles) ASSERT_FALSE(close(h));
  auto again = openFile("/after-close");
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_FALSE(close(*again));
  for (int i = 0; i < 5; ++i) {
    const std::string id = "after-" + std::to_string(i);
    ASSERT_EQ(admin_->post("/api/v1/scripts", script(id)).first, 201) << id;
    acknowledged.insert(id);
  }
  nlohmann::json d = dashboard();
  EXPECT_EQ(d.value("opLogFailedCount", -1), 0) << d.dump();
  EXPECT_EQ(get("/kept.txt"), "kept content");
  checkStored(acknowledged, {});
}

// The stores' files fail (EIO on every write and sync, or EMFILE on every open), then work again.
class NodeStoreFaults : public NodeDescriptors, public ::testing::WithParamInterface<const char*> {};

TEST_P(NodeStoreFaults, RefusedWhileTheFilesFailStoredAgainOnceTheyWork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the fault library cannot be preloaded before the sanitizer's runtime";
#endif
  const std::string flag = node_.root() + "/fault." + GetParam();
  node_.extraEnv = {std::string("LD_PRELOAD=") + VORN_IO_FAULT_SHIM, "VORN_IO_FAULT_DIR=" + node_.config() + "/db",
                    "VORN_IO_FAULT_FLAG=" + node_.root() + "/fault"};
  ASSERT_NO_FATAL_FAILURE(start());
  std::set<std::string> acknowledged, refused;
  ASSERT_EQ(admin_->post("/api/v1/scripts", script("before")).first, 201);
  acknowledged.insert("before");

  std::ofstream(flag) << "on";
  nlohmann::json refusal;
  for (int i = 0; i < 400 && refused.empty(); ++i) {
    const std::string id = "failing-" + std::to_string(i);
    auto [status, body] = admin_->post("/api/v1/scripts", script(id));
    if (status == 201) {
      acknowledged.insert(id);
      continue;
    }
    EXPECT_EQ(status, 500) << body.dump();
    refusal = body;
    refused.insert(id);
  }
  ASSERT_FALSE(refused.empty()) << "no write failed";
  EXPECT_NE(refusal.value("message", "").find("could not save script"), std::string::npos) << refusal.dump();
  // The operations log's records fail too: at once with EIO; with EMFILE only once its store
  // needs a new file, which a few thousand records take, so there the head just works on.
  const bool eio = std::string(GetParam()) == "eio";
  nlohmann::json d;
  for (int i = 0; i < (eio ? 3000 : 200); ++i) {
    headOperation(i);
    if (!eio || i % 50 != 49) continue;
    d = dashboard();
    if (d.value("opLogFailedCount", 0) > 0) break;
  }
  if (eio) {
    ASSERT_GT(d.value("opLogFailedCount", 0), 0) << d.dump();
    EXPECT_TRUE(node_.waitLog("could not store operations-log records")) << node_.logText();
  }

  std::filesystem::remove(flag);
  int status = 0, tries = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const std::string id = "healed-" + std::to_string(tries++);
        status = admin_->post("/api/v1/scripts", script(id)).first;
        (status == 201 ? acknowledged : refused).insert(id);
        return status == 201;
      },
      std::chrono::seconds(90)))
      << "writes still refused after the files work again: " << status;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "later-" + std::to_string(i);
    ASSERT_EQ(admin_->post("/api/v1/scripts", script(id)).first, 201) << id;
    acknowledged.insert(id);
  }
  int ops = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        headOperation(ops++);
        d = dashboard();
        return d.value("opLogError", "x").empty();
      },
      std::chrono::seconds(90)))
      << d.dump();
  if (eio) {
    EXPECT_TRUE(node_.waitLog("operations-log records are stored again")) << node_.logText();
  }
  const double before = storedRecords();
  for (int i = 0; i < 20; ++i) headOperation(100000 + i);
  EXPECT_TRUE(testsupport::WaitFor([&] { return storedRecords() >= before + 20; })) << storedRecords() - before;
  checkStored(acknowledged, refused);
}

INSTANTIATE_TEST_SUITE_P(Faults, NodeStoreFaults, ::testing::Values("eio", "emfile"));

}  // namespace
}  // namespace vorn::faults
