#include "vornd/cfg/open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/hex.h"
#include "orvel/database.h"
#include "tests/servers/peers.h"
#include "tests/support/wait.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/oplog.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::cfg {
namespace {

using namespace std::chrono_literals;
using testutil::fileMode;
using testutil::readFile;
using testutil::TestFolder;

// The node's own log, as the default settings write it.
// Every open starts a new time-stamped file (one name per second; older ones are compressed in the
// background; a file is made at its first line), and the link to the current one is moved in the
// background too: the node's log of the latest open that wrote anything is the newest stamped file.
std::string newestLogFile(const TestFolder& t) {
  if (auto l = GetLogger()) l->Flush();
  std::string newest;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(t.standin() + "/var/lib/quorvelle/vorn/log/vornd", ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("vornd.") && name.ends_with(".jsonl") && name != "vornd.jsonl" && !e.is_symlink())
      newest = std::max(newest, e.path().string());
  }
  return newest;
}

std::string nodeLog(const TestFolder& t) {
  std::string newest = newestLogFile(t);
  return newest.empty() ? std::string() : readFile(newest);
}

// Waits for the next second, so the open that follows writes a log file of its own.
void nextSecond() {
  auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::this_thread::sleep_until(secs + std::chrono::seconds(1) + std::chrono::milliseconds(10));
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Reset {
  ~Reset() {
    IgnoreError(Close(), "clean-up: the test's outcome is decided already");
    SetLogger(nullptr);
    detail::state().entropy.store(nullptr);
    detail::state().settings.store(nullptr);
    detail::state().pendingEntropyWarning.clear();
  }
};

TEST(OpenClose, FirstOpenOnAnEmptyFolder) {
  TestFolder t;
  Reset r;
  ::setenv("VORN_CONFIG_DIR", (t.config() + "/nested").c_str(), 1);
  ASSERT_FALSE(Open());
  std::string folder = t.config() + "/nested";
  EXPECT_EQ(readFile(folder + "/entropy").size(), 512u);
  EXPECT_EQ(fileMode(folder + "/entropy"), 0600u);
  // Each database lives in the sub-folder named by the hexadecimal text of its name.
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/db/" + HexEncode("vornd")));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/db/" + HexEncode("vornOpLog")));
  EXPECT_EQ(GetConfirmKey().size(), 32u);
  // The operations log's indices exist: declaring them again changes nothing.
  auto coll = *OpLogDB()->Collection("OpLog");
  auto again = coll->EnsureIndices(detail::opLogIndices());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), detail::opLogIndices().size());
  for (const auto& [name, changed] : *again) EXPECT_FALSE(changed) << name;
  // A record inserted without an identifier gets one of the operations log's sequence: it sorts
  // between the sequence's identifiers made just before and just after.
  const std::string before = detail::newOpLogID();
  auto inserted = coll->InsertJSON(Context(), R"({"op":"Stat","vfsName":"docs"})");
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  EXPECT_LT(before, *inserted);
  EXPECT_LT(*inserted, detail::newOpLogID());
  // A default settings document without identity key: no administrator exists, so none is made.
  auto stored = LoadStoredConfig();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->vornIdKey.IsBlank());
  EXPECT_FALSE(IsInitialized());
  EXPECT_EQ(GetAtomicConfig().bindTo, ":7993");
  ASSERT_NE(GetLogger(), nullptr);
  std::string key = GetConfirmKey();

  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(Close());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(MainDB(), nullptr);
  // The package opens again in the same process, with a fresh confirm key.
  ASSERT_FALSE(Open());
  EXPECT_NE(GetConfirmKey(), key);
  EXPECT_TRUE(LoadStoredConfig().has_value());
}

TEST(OpenClose, EntropyWarningOnceAndNotByMaintenance) {
  TestFolder t;
  Reset r;
  std::filesystem::create_directories(t.config());
  std::string path = t.config() + "/entropy";
  std::ofstream(path) << std::string(512, 'A');
  ::chmod(path.c_str(), 0644);
  const std::string warning =
      "the entropy file was readable by other local users, its permissions were tightened to 0600";

  // The maintenance open tightens the file but leaves the warning pending, unlogged.
  ASSERT_FALSE(OpenForMaintenance());
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(detail::state().pendingEntropyWarning, warning);
  ASSERT_FALSE(CloseMaintenance());
  EXPECT_EQ(count(nodeLog(t), warning), 0u);
  SetLogger(nullptr);

  ASSERT_FALSE(Open());
  ASSERT_FALSE(Close());
  std::string log = nodeLog(t);
  EXPECT_EQ(count(log, warning), 1u) << log;
  EXPECT_NE(log.find(R"("level":"warn","service":"vornd","subsystem":"cfg","fn":"reportEntropyPermissions")"),
            std::string::npos)
      << log;
  // Logged once: the next open, in a second of its own, writes no file with it again.
  std::string before = newestLogFile(t);
  nextSecond();
  ASSERT_FALSE(Open());
  ASSERT_FALSE(Close());
  EXPECT_EQ(count(nodeLog(t), warning), newestLogFile(t) == before ? 1u : 0u);
}

TEST(OpenClose, IdentityKeyHealedUnlessRetired) {
  TestFolder t;
  Reset r;
  ASSERT_FALSE(Open());
  Admin a;
  a.ID = "admin";
  a.Password = PasswordType{"None", "", false, 0, {}, "strong"};
  ASSERT_FALSE(a.Save(true));
  SrvConfig c = *LoadStoredConfig();
  c.identityRetiredAt = StoredTime::FromTimePoint(Clock::from_time_t(1797360595));
  ASSERT_FALSE(c.Save());
  ASSERT_FALSE(Close());

  // Retired: a warning at every open, and no key.
  for (int i = 0; i < 2; ++i) {
    nextSecond();
    ASSERT_FALSE(Open());
    EXPECT_FALSE(LoadStoredConfig()->HasIdentityKey());
    std::string log = nodeLog(t);
    EXPECT_EQ(
        count(
            log,
            R"("fn":"healIdentityKey","retiredAt":"2026-12-15T18:49:55Z","comment":"this node transferred its identity)"),
        1u)
        << log;
    ASSERT_FALSE(Close());
  }

  // Not retired: the missing key is made, the copy refreshed and the change logged.
  ASSERT_FALSE(Open());
  SrvConfig back = *LoadStoredConfig();
  back.identityRetiredAt = StoredTime{};
  ASSERT_FALSE(back.Save());
  ASSERT_FALSE(Close());
  ASSERT_FALSE(Open());
  EXPECT_TRUE(LoadStoredConfig()->vornIdKey.IsEncrypted());
  EXPECT_TRUE(GetAtomicConfig().HasIdentityKey());
  EXPECT_NE(nodeLog(t).find("this node had no identity key, a new one was generated"), std::string::npos);
}

// The entropy file keys what the configuration holds sealed: a damaged or missing one refuses
// both opens with a message that names the file, and the file is left exactly as it was. Only a
// folder with nothing sealed in it gets a new one.
TEST(OpenClose, DamagedEntropyRefusesEveryOpenAndIsNeverReplaced) {
  enum class sealedBy { identityKey, vfsPayload, nothing };
  enum class damage { flipped, emptied, deleted };
  struct row {
    const char* name;
    sealedBy sealed;
    damage done;
    const char* says;  // part of the refusal; empty: the open succeeds
  };
  const row rows[] = {
      {"flipped byte, sealed key", sealedBy::identityKey, damage::flipped, "does not open the secrets stored in"},
      {"emptied, sealed key", sealedBy::identityKey, damage::emptied, "is empty: restore it from a backup"},
      {"deleted, sealed key", sealedBy::identityKey, damage::deleted, "is missing, but the configuration in"},
      {"flipped byte, sealed payload", sealedBy::vfsPayload, damage::flipped, "does not open the secrets stored in"},
      {"deleted, sealed payload", sealedBy::vfsPayload, damage::deleted, "is missing, but the configuration in"},
      {"deleted, nothing sealed", sealedBy::nothing, damage::deleted, ""},
  };
  for (const auto& r : rows) {
    for (bool maintenance : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (maintenance ? " (maintenance)" : ""));
      TestFolder t;
      Reset reset;
      const std::string path = t.config() + "/entropy";
      ASSERT_FALSE(OpenForMaintenance());
      if (r.sealed == sealedBy::identityKey) {
        ASSERT_TRUE(EnsureIdentityKey().value_or(false));
      }
      if (r.sealed == sealedBy::vfsPayload) {
        VFSConfig v;
        v.ID = "s3";
        v.Name = "bucket";
        v.Type = "S3";
        v.TargetPayload = R"({"secret":"s"})";
        ASSERT_FALSE(v.Save(true));
      }
      ASSERT_FALSE(CloseMaintenance());
      std::string bytes = readFile(path);
      ASSERT_EQ(bytes.size(), 512u);
      if (r.done == damage::flipped) bytes[100] = bytes[100] == 'A' ? 'B' : 'A';  // still base64
      if (r.done == damage::emptied) bytes.clear();
      if (r.done == damage::deleted) {
        std::filesystem::remove(path);
      } else {
        ASSERT_FALSE(platform::WriteFileAtomic(path, bytes, 0600));
      }
      detail::state().entropy.store(nullptr);

      Error err = maintenance ? OpenForMaintenance() : Open();
      if (maintenance) IgnoreError(CloseMaintenance(), "clean-up: the test's outcome is decided already");
      if (!*r.says) {
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(readFile(path).size(), 512u);
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("the entropy file " + path + " "), std::string::npos) << err.Message();
      EXPECT_NE(err.Message().find(r.says), std::string::npos) << err.Message();
      EXPECT_NE(err.Message().find("restore"), std::string::npos) << err.Message();
      if (r.done == damage::deleted) {
        EXPECT_FALSE(std::filesystem::exists(path));
      } else {
        EXPECT_EQ(readFile(path), bytes);
      }
      EXPECT_EQ(detail::state().entropy.load(), nullptr);  // nothing can be sealed under it
    }
  }
}

TEST(OpenClose, FailuresEndOpen) {
  TestFolder t;
  Reset r;
  // A logger the settings cannot make ends Open with the logger's error.
  ASSERT_FALSE(OpenForMaintenance());
  SrvConfig c = *LoadStoredConfig();
  c.logCfg.to = "syslog";
  // A save refuses it; one stored before saves were checked still ends Open with its error.
  EXPECT_NE(As<ValidationError>(c.Save()), nullptr);
  ASSERT_TRUE((*detail::mainCollection(ConfigCollection))->Upsert(Context(), c).has_value());
  ASSERT_FALSE(CloseMaintenance());
  SetLogger(nullptr);
  EXPECT_EQ(Open().Message(), "address must be set when logging to syslog");
  EXPECT_EQ(GetLogger(), nullptr);
  ASSERT_FALSE(Close());

  // A database held by another process refuses the open with the lock error.
  if (std::system("command -v flock >/dev/null") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "flock (util-linux) is missing";
    GTEST_SKIP() << "flock (util-linux) is not installed";
  }
  std::string lock = t.config() + "/db/" + HexEncode("vornd") + "/orvel.lock";
  std::string ready = t.root() + "/ready";
  std::string cmd = "flock " + lock + " sh -c 'touch " + ready +
                    "; exec sleep 15' </dev/null >/dev/null 2>&1 & echo $! > " + t.root() + "/pid";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(
      testsupport::Eventually([&] { return std::filesystem::exists(ready); }, "the other process holds the lock"));
  Error err = Open();
  EXPECT_EQ(err.Message(), "failed to lock file: lock timeout exceeded");
  std::system(("pkill -P $(cat " + t.root() + "/pid) sleep").c_str());
}

}  // namespace
}  // namespace vorn::cfg
