// node_import_kill_test.cpp — imports and snapshot restores of `vornd serve` killed with SIGKILL
// at random moments. The node holds 400 VFS definitions and a modules folder of one state ("old"
// or "new"); each round applies the other state (an import of 400 definitions replacing 400, with
// the modules folder, or the restore of a snapshot of the other state) and kills the node at a
// random moment of that apply. After the restart the node must hold the definitions and the
// modules folder of exactly one state, the two always of the same one, and no staged folder.
// Beside it, an archive valid but for one definition of an unknown type and one unsafe module
// path is refused by the preview, and nothing of it is stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "tests/webserver/node_process.h"
#include "utilz/base64.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::faults {
namespace {

namespace fs = std::filesystem;

constexpr int kDefinitions = 400;
constexpr int kRounds = 20;
constexpr const char* kUser = "admin";
constexpr const char* kPass = "admin-pass-1";

// payloadOf is one state: kDefinitions definitions named after it and its one module file.
cfg::ArchivePayload payloadOf(const std::string& state, const std::string& root) {
  cfg::ArchivePayload p;
  p.schemaVersion = 1;
  for (int i = 0; i < kDefinitions; ++i) {
    cfg::VFSConfig d;
    d.ID = Sprintf("%s-%03d", state, i);
    d.Name = d.ID;
    d.Type = "Disk";
    d.Target = root + "/unused";
    p.vfsConfigs.push_back(std::move(d));
  }
  p.modules = {cfg::ArchiveFile{state + ".js", 0640, std::vector<uint8_t>(state.begin(), state.end())}};
  p.addComponent("vfsConfigs", kDefinitions);
  p.addComponent("modules", 1);
  return p;
}

// seal seals a payload under the node's own entropy (the configuration is open in the test
// process), so that no pass-phrase derivation slows each preview and apply down.
Result<std::string> seal(const cfg::ArchivePayload& p) {
  cfg::ArchiveHeader h = cfg::detail::newArchiveHeader(cfg::ArchiveKindExport, "");
  h.kdf = std::string(cfg::ArchiveKDFEntropy);
  if (p.components) h.components = *p.components;
  return cfg::SealArchive(h, p, "");
}

class NodeImportKills : public ::testing::Test {
 protected:
  void TearDown() override { node_.Kill(); }

  // restart starts the node (again) and signs in.
  void restart() {
    node_.Kill();
    Error started = node_.Start();
    ASSERT_FALSE(started) << started.Message() << node_.output();
    api_ = std::make_unique<webtest::AdminSession>(node_);
    ASSERT_TRUE(api_->signIn(kUser, kPass));
  }

  // stateNow: "old" or "new" when the definitions and the modules folder are both wholly of that
  // state and no staged folder is left; otherwise a description of what was found.
  std::string stateNow() {
    auto [status, list] = api_->call("GET", "/api/v1/vfsconfigs");
    if (status != 200 || !list.is_array()) return "vfsconfigs answered " + std::to_string(status);
    std::map<std::string, int> byState;
    for (const auto& d : list) byState[d.value("_id", "").substr(0, 3)]++;
    std::set<std::string> modules;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(node_.config() + "/modules", ec))
      modules.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(node_.config(), ec)) {
      const std::string n = e.path().filename().string();
      if (n.find(".staging-") != std::string::npos || n.ends_with(".replaced")) return "left behind: " + n;
    }
    for (std::string s : {"old", "new"})
      if (byState.size() == 1 && byState.count(s) && byState.at(s) == kDefinitions &&
          modules == std::set<std::string>{s + ".js"})
        return s;
    std::string what;
    for (const auto& [s, n] : byState) what += s + ":" + std::to_string(n) + " ";
    for (const auto& m : modules) what += "module " + m + " ";
    return what;
  }

  // previewed gives the confirm token of a replace of the archive's definitions and modules.
  std::string previewed(const std::string& archive) {
    auto [status, report] = api_->post("/api/v1/backup/preview", body(archive, ""));
    EXPECT_EQ(status, 200) << report.dump();
    return report.value("confirmToken", "");
  }
  static nlohmann::json body(const std::string& archive, const std::string& token) {
    return {{"contentBase64", utilz::Base64Encode(archive)},
            {"passphrase", ""},
            {"components", {"vfsConfigs", "modules"}},
            {"mode", "replace"},
            {"confirmToken", token}};
  }

  // cutRound runs the request in a thread of its own, kills the node after the given time,
  // restarts it and gives the state found.
  std::string cutRound(const std::string& path, const std::string& payload, std::chrono::microseconds after) {
    auto cli = node_.Client();
    const std::string token = api_->token;
    std::thread request([&] {
      // The answer is lost with the node, or comes before the cut: either way the state decides.
      if (auto r = cli->Post(path, {{"Authorization", "Bearer " + token}}, payload, "application/json")) {
      }
    });
    // The cut's moment is what the test chooses; nothing is waited for here.
    std::this_thread::sleep_for(after);
    node_.Kill();
    request.join();
    restart();
    return stateNow();
  }

  webtest::NodeProcess node_;
  std::unique_ptr<webtest::AdminSession> api_;
  std::string archive_[2];  // old, new
  std::string broken_;
};

TEST_F(NodeImportKills, ImportsAndRestoresCutAnywhereLeaveOneWholeState) {
  Error made;
  Error staged = node_.Stage({}, [&] {
    made = webtest::NodeProcess::SaveAdmin(kUser, kPass);
    cfg::ArchivePayload now = payloadOf("old", node_.root());
    for (auto& d : now.vfsConfigs)
      if (!made) made = cfg::VFSConfig(d).Save(true);
    std::error_code ec;
    fs::create_directories(node_.config() + "/modules", ec);
    std::ofstream(node_.config() + "/modules/old.js") << "old";
    int i = 0;
    for (const char* s : {"old", "new"}) {
      auto a = seal(payloadOf(s, node_.root()));
      if (!a && !made) made = a.error();
      if (a) archive_[i++] = *a;
    }
    // Valid but for one definition of a type no back end has and one module path that climbs out.
    cfg::ArchivePayload bad = payloadOf("new", node_.root());
    bad.vfsConfigs.back().Type = "NoSuchType";
    bad.modules.push_back(cfg::ArchiveFile{"../escape.js", 0640, {'x'}});
    auto b = seal(bad);
    if (!b && !made) made = b.error();
    if (b) broken_ = *b;
  });
  ASSERT_FALSE(staged) << staged.Message();
  ASSERT_FALSE(made) << made.Message();
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_EQ(stateNow(), "old");

  // The broken archive: the preview names both problems and gives no token; nothing is stored.
  {
    auto [status, report] = api_->post("/api/v1/backup/preview", body(broken_, ""));
    ASSERT_EQ(status, 200) << report.dump();
    std::set<std::string> codes;
    for (const auto& e : report.value("errors", nlohmann::json::array()))
      codes.insert(e.value("code", "") + ":" + e.value("subject", ""));
    EXPECT_TRUE(codes.count("record_refused:new-399")) << report.dump();
    EXPECT_TRUE(codes.count("unsafe_path:../escape.js")) << report.dump();
    EXPECT_FALSE(report.contains("confirmToken"));
    auto [applied, answer] = api_->post("/api/v1/backup/import", body(broken_, "1.00"));
    EXPECT_EQ(applied, 409) << answer.dump();
    EXPECT_EQ(stateNow(), "old");
  }

  // One apply of each kind whole, timed: the cuts fall within that time.
  auto timed = [&](const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  };
  std::string state = "old";
  auto other = [&] { return state == "old" ? 1 : 0; };
  auto importTime = timed([&] {
    auto [status, report] = api_->post("/api/v1/backup/import", body(archive_[other()], previewed(archive_[other()])));
    ASSERT_EQ(status, 200) << report.dump();
  });
  state = stateNow();
  ASSERT_EQ(state, "new");

  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int changed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string want = other() == 0 ? "old" : "new";
    const std::string payload = body(archive_[other()], previewed(archive_[other()])).dump();
    auto at = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, importTime.count())(rng));
    std::string found = cutRound("/api/v1/backup/import", payload, at);
    ASSERT_TRUE(found == "old" || found == "new")
        << "import round " << round << " cut after " << at.count() << " us: " << found << node_.logText();
    if (found == want) ++changed;
    state = found;
  }
  std::cout << "imports: " << changed << " of " << kRounds << " cuts found the new state (apply " << importTime.count()
            << " us)\n";

  // Snapshots of both states, then restores of the other one, cut the same way.
  std::string snapshot[2];
  for (int i = 0; i < 2; ++i) {
    auto [status, made] = api_->post("/api/v1/snapshots", {{"note", state}});
    ASSERT_EQ(status, 201) << made.dump();
    snapshot[state == "old" ? 0 : 1] = made.value("id", "");
    if (i == 0) {
      auto [applied, report] =
          api_->post("/api/v1/backup/import", body(archive_[other()], previewed(archive_[other()])));
      ASSERT_EQ(applied, 200) << report.dump();
      state = stateNow();
    }
  }
  ASSERT_FALSE(snapshot[0].empty());
  ASSERT_FALSE(snapshot[1].empty());
  auto restoreTime = timed([&] {
    auto [status, report] = api_->post("/api/v1/snapshots/" + snapshot[other()] + "/restore", nlohmann::json::object());
    ASSERT_EQ(status, 200) << report.dump();
    ASSERT_TRUE(api_->signIn(kUser, kPass));
  });
  state = stateNow();
  changed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string want = other() == 0 ? "old" : "new";
    auto at = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, restoreTime.count())(rng));
    std::string found = cutRound("/api/v1/snapshots/" + snapshot[other()] + "/restore", "{}", at);
    ASSERT_TRUE(found == "old" || found == "new")
        << "restore round " << round << " cut after " << at.count() << " us: " << found << node_.logText();
    if (found == want) ++changed;
    state = found;
  }
  std::cout << "restores: " << changed << " of " << kRounds << " cuts found the other state (restore "
            << restoreTime.count() << " us)\n";
}

}  // namespace
}  // namespace vorn::faults
