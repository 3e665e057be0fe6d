// lifecycle_test.cpp — the node's life as a process: settings it would refuse are refused before
// they are stored, a start that fails ends with its message and exit code 1, one node per
// address, and what a node acknowledged survives a kill -9 at any moment.
//
// Every node is `vornd serve` over its own scratch configuration folder on its own loopback port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/file_io.h"
#include "tests/support/wait.h"
#include "tests/webserver/node_process.h"
#include "utilz/base64.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/srv_config.h"

namespace vorn::lifecycle {
namespace {

using json = nlohmann::json;
using webtest::NodeProcess;

constexpr const char* kAdmin = "admin";
constexpr const char* kPassword = "lifecycle-pass-1";
constexpr const char* kPass = "correct horse battery";

// The kill -9 loop's cycles. Each cycle starts a node, signs in, checks and writes until the kill:
// about 0.4 s in a plain build on a loaded machine (200 cycles in under 90 s); a sanitizer build
// starts a node several times slower, so it runs fewer cycles.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKillCycles = 8;
#else
constexpr int kKillCycles = 200;
#endif

// session: one signed-in administrator speaking JSON with every method.
struct session {
  explicit session(const NodeProcess& n) : cli(n.Client()), port(n.port()), code(n.SetupCode()) {}
  // setUp creates the first administrator, which stores fresh settings, and puts the node's own
  // listen address back into them so that a restart listens where the test looks.
  bool setUp() {
    json body = {{"_id", kAdmin}, {"password", {{"version", "Plain"}, {"payload", kPassword}}}, {"setupCode", code}};
    auto r = cli->Post("/api/setup/firstadmin", body.dump(), "application/json");
    return r && r->status == 200 && signIn() &&
           call("PATCH", "/api/v1/config", {{"bindTo", "127.0.0.1:" + std::to_string(port)}}).first == 200;
  }
  bool signIn() {
    auto r = cli->Get("/api/v1/login",
                      {{"Authorization", "Basic " + utilz::Base64Encode(std::string(kAdmin) + ":" + kPassword)}});
    if (!r || r->status != 200) return false;
    token = json::parse(r->body, nullptr, false).value("token", "");
    return !token.empty();
  }
  // call answers the status (0 without an answer) and the body as JSON.
  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result r = method == "GET"     ? cli->Get(path, h)
                        : method == "PUT"   ? cli->Put(path, h, text, "application/json")
                        : method == "PATCH" ? cli->Patch(path, h, text, "application/json")
                                            : cli->Post(path, h, text, "application/json");
    if (!r) return {0, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::unique_ptr<httplib::Client> cli;
  int port = 0;
  std::string code;  // the node's set-up code when the session was made
  std::string token;
};

std::string readAll(const std::string& path) { return platform::ReadFile(path).value_or(std::string()); }

bool exitedWith(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string describe(int status) {
  if (status < 0) return "still running";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

// storeUnchecked writes a settings document as it is, past the checks of a save: the form in
// which a node of an earlier version may have stored a setting that is refused now.
Error storeUnchecked(const std::function<void(cfg::SrvConfig&)>& change) {
  auto s = cfg::LoadStoredConfig();
  if (!s) return s.error();
  change(*s);
  auto coll = cfg::detail::mainCollection(cfg::ConfigCollection);
  if (!coll) return coll.error();
  auto id = (*coll)->Upsert(Context(), *s);
  return id ? Error{} : id.error();
}

// A setting the running node would refuse, as a change of the settings document, the text the
// refusal names, and whether an import refuses it too (an archive's log folder that cannot be
// made is replaced by the default log folder instead, with a warning).
struct refusable {
  const char* name;
  std::function<json(const std::string& root)> patch;
  std::function<std::string(const std::string& root)> says;
  bool importRefused = true;
};

std::vector<refusable> refusables() {
  return {
      {"syslog without address",
       [](const std::string&) {
         return json{{"logCfg", {{"to", "syslog"}, {"cfgToSyslog", {{"network", "udp"}, {"address", ""}}}}}};
       },
       [](const std::string&) { return "logCfg.cfgToSyslog.address: address must be set when logging to syslog"; }},
      {"log folder below a file",
       [](const std::string& root) {
         return json{{"logCfg", {{"to", "file"}, {"cfgToFile", {{"directory", root + "/a-file/logs"}}}}}};
       },
       [](const std::string& root) {
         return "logCfg.cfgToFile.directory: loglib: create log directory " + root + "/a-file/logs/vornd: mkdir " +
                root + "/a-file: not a directory";
       },
       false},
      {"log folder where even root cannot make one",
       [](const std::string&) {
         return json{{"logCfg", {{"to", "file"}, {"cfgToFile", {{"directory", "/proc/vorn-nope"}}}}}};
       },
       [](const std::string&) {
         const int made = ::mkdir("/proc/vorn-nope", 0755);
         const int why = errno;
         if (made == 0) ::rmdir("/proc/vorn-nope");
         return "logCfg.cfgToFile.directory: loglib: create log directory /proc/vorn-nope/vornd: mkdir "
                "/proc/vorn-nope: " +
                std::string(std::strerror(why));
       },
       false},
      {"port that is no port",
       [](const std::string&) {
         return json{{"bindTo", "127.0.0.1:99999"}};
       },
       [](const std::string&) { return "bindTo: listen tcp 127.0.0.1:99999: address 99999: invalid port"; }},
  };
}

// merged applies a patch to a document the way the settings patch does (objects key by key).
json merged(json doc, const json& patch) {
  doc.merge_patch(patch);
  return doc;
}

// ---------------------------------------------------------------------------------------------

TEST(Lifecycle, RefusedSettingsAreNeverStoredAndTheNodeRestarts) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage());
  std::ofstream(node.root() + "/a-file") << "x";
  // An export that carries each refused setting, sealed in this process over the node's folder.
  std::vector<std::string> archives;
  {
    NodeProcess maker;
    ASSERT_FALSE(maker.Stage({}, [&] {
      for (const auto& r : refusables()) {
        cfg::ArchivePayload p;
        cfg::SrvConfig s = cfg::NewSrvConfig();
        json doc = json::parse(*utilz::EncodeJSON(s));
        ASSERT_FALSE(utilz::DecodeJSON(merged(doc, r.patch(node.root())).dump(), s)) << r.name;
        p.schemaVersion = 1;
        p.settings = s;
        p.environment = cfg::ArchiveEnvironment{s.bindTo, {}, {}, std::nullopt};
        p.addComponent("settings", 1);
        p.addComponent("environment", 1);
        cfg::ArchiveHeader h = cfg::detail::newArchiveHeader(cfg::ArchiveKindExport, "");
        h.kdf = std::string(cfg::ArchiveKDFArgon2id);
        h.components = *p.components;
        auto sealed = cfg::SealArchive(h, p, kPass);
        ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
        archives.push_back(utilz::Base64Encode(*sealed));
      }
    }));
  }
  if (Error e = node.Start()) FAIL() << e.Message() << "\n" << node.logText();
  session a(node);
  ASSERT_TRUE(a.setUp());
  auto [st, before] = a.call("GET", "/api/v1/config");
  ASSERT_EQ(st, 200);
  const size_t logBefore = node.logText().size();

  const auto cases = refusables();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& r = cases[i];
    const json patch = r.patch(node.root());
    const std::string want = "could not save new configuration: " + r.says(node.root());
    auto [ps, pb] = a.call("PATCH", "/api/v1/config", patch);
    EXPECT_EQ(ps, 400) << r.name << ": " << pb.dump();
    EXPECT_EQ(pb.value("message", ""), want) << r.name;
    auto [us, ub] = a.call("PUT", "/api/v1/config", merged(before, patch));
    EXPECT_EQ(us, 400) << r.name << ": " << ub.dump();
    EXPECT_EQ(ub.value("message", ""), want) << r.name;
    // The import is refused at its preview, before anything is written.
    if (!r.importRefused) continue;
    auto [vs, preview] =
        a.call("POST", "/api/v1/backup/preview",
               {{"contentBase64", archives[i]}, {"passphrase", kPass}, {"components", {"settings", "environment"}}});
    ASSERT_EQ(vs, 200) << r.name << ": " << preview.dump();
    ASSERT_TRUE(preview.contains("errors")) << r.name << ": " << preview.dump();
    const std::string says = r.says(node.root());
    const std::string reason = says.substr(says.find(": ") + 2);
    EXPECT_NE(preview["errors"][0].value("message", "").find(reason), std::string::npos)
        << r.name << ": " << preview.dump();
    auto [is, ib] =
        a.call("POST", "/api/v1/backup/import",
               {{"contentBase64", archives[i]}, {"passphrase", kPass}, {"components", {"settings", "environment"}}});
    EXPECT_EQ(is, 409) << r.name << ": " << ib.dump();
  }
  EXPECT_EQ(a.call("GET", "/api/v1/config").second, before) << "a refused setting was stored";
  // The running logger kept its destination: the requests above are in its file.
  EXPECT_GT(node.logText().size(), logBefore);
  EXPECT_TRUE(node.waitLog("/api/v1/backup/import"));
  EXPECT_EQ(node.Stop(), 0);
  ASSERT_FALSE(node.Start()) << node.output();
  session again(node);
  EXPECT_TRUE(again.signIn());
  EXPECT_EQ(again.call("GET", "/api/v1/config").second, before);
  EXPECT_EQ(node.Stop(), 0);
}

TEST(Lifecycle, FailedStartsEndWithTheirMessageAndExitCodeOne) {
  struct row {
    const char* name;
    std::function<void(cfg::SrvConfig&)> stored;  // written past the checks
    bool portTaken;
    std::string says;  // a line of the node's output
  };
  const std::vector<row> rows = {
      {"address in use", {}, true, "Error starting the node: listen tcp 127.0.0.1:%d: bind: address already in use"},
      {"stored syslog without address",
       [](cfg::SrvConfig& s) {
         s.logCfg.to = "syslog";
         s.logCfg.cfgToSyslog = cfg::LogToSyslogCfg{"udp", "", "", ""};
       },
       false, "Error opening configuration: address must be set when logging to syslog"},
      {"stored port that is no port", [](cfg::SrvConfig& s) { s.bindTo = "127.0.0.1:99999"; }, false,
       "Error starting the node: listen tcp 127.0.0.1:99999: address 99999: invalid port"},
  };
  for (const auto& r : rows) {
    NodeProcess node;
    ASSERT_FALSE(node.Stage({}, [&] {
      if (r.stored) {
        ASSERT_FALSE(storeUnchecked(r.stored));
      }
    })) << r.name;
    int holder = -1;
    if (r.portTaken) {
      holder = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(node.port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << r.name;
      ASSERT_EQ(::listen(holder, 1), 0);
    }
    const int status = node.RunToExit();
    if (holder >= 0) ::close(holder);
    EXPECT_TRUE(exitedWith(status, 1)) << r.name << ": " << describe(status) << "\n" << node.output();
    char line[256];
    std::snprintf(line, sizeof line, r.says.c_str(), node.port());
    EXPECT_NE(node.output().find(std::string(line) + "\n"), std::string::npos) << r.name << ":\n" << node.output();
    // The node starts again once the cause is gone.
    if (r.portTaken) {
      ASSERT_FALSE(node.Start()) << node.output();
      EXPECT_EQ(node.Stop(), 0);
    }
  }
}

// The entropy file keys every secret the configuration holds sealed. A start over one that is
// damaged or missing ends with exit code 1 and a message naming the file, and leaves it exactly as
// it was (or still absent); a folder with nothing sealed in it gets a new file and serves.
TEST(Lifecycle, DamagedEntropyEndsTheStartAndIsKept) {
  struct row {
    const char* name;
    bool sealed;                               // the identity key is stored sealed
    std::function<void(std::string&)> damage;  // changes the file's bytes
    bool remove;                               // deletes the file
    const char* says;                          // the refusal's reason; empty: the node starts
  };
  const std::vector<row> rows = {
      {"one byte flipped", true, [](std::string& b) { b[7] = b[7] == 'q' ? 'r' : 'q'; }, false,
       "does not open the secrets stored in"},
      {"truncated to 0 bytes", true, [](std::string& b) { b.clear(); }, false, "is empty"},
      {"deleted", true, {}, true, "is missing, but the configuration in"},
      {"deleted, nothing sealed yet", false, {}, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    NodeProcess node;
    ASSERT_FALSE(node.Stage({}, [&] {
      if (r.sealed) {
        ASSERT_TRUE(cfg::EnsureIdentityKey().value_or(false));
      }
    }));
    const std::string path = node.config() + "/entropy";
    std::string bytes = readAll(path);
    ASSERT_EQ(bytes.size(), 512u);
    if (r.damage) {
      r.damage(bytes);
      ASSERT_FALSE(platform::WriteFileAtomic(path, bytes, 0600));
    }
    if (r.remove) std::filesystem::remove(path);
    if (!*r.says) {
      ASSERT_FALSE(node.Start()) << node.output();
      EXPECT_EQ(readAll(path).size(), 512u);
      EXPECT_EQ(node.Stop(), 0);
      continue;
    }
    const int status = node.RunToExit();
    EXPECT_TRUE(exitedWith(status, 1)) << describe(status) << "\n" << node.output();
    const std::string out = node.output();
    EXPECT_NE(out.find("Error opening configuration: the entropy file " + path + " " + r.says), std::string::npos)
        << out;
    EXPECT_NE(out.find("restore"), std::string::npos) << out;
    if (r.remove) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(readAll(path), bytes);
    }
    // A second attempt finds the same and still changes nothing.
    EXPECT_TRUE(exitedWith(node.RunToExit(), 1));
    if (!r.remove) {
      EXPECT_EQ(readAll(path), bytes);
    }
  }
}

// A table file of either store with a damaged data block ends the start with exit code 1 and a
// message naming the file, and the file is left as it was; with its bytes put back the node starts.
TEST(Lifecycle, DamagedTableFileEndsTheStartNamingIt) {
  for (const char* store : {"766f726e64", "766f726e4f704c6f67"}) {  // the hex names of "vornd", "vornOpLog"
    SCOPED_TRACE(store);
    NodeProcess node;
    ASSERT_FALSE(node.Stage());
    {
      Error started = node.Start();
      ASSERT_FALSE(started) << ErrorText(started);
    }
    session a(node);
    ASSERT_TRUE(a.setUp());
    EXPECT_EQ(node.Stop(), 0);  // the close flushes both stores into table files
    std::string table;
    uintmax_t largest = 0;
    for (const auto& e : std::filesystem::directory_iterator(node.config() + "/db/" + store))
      if (e.path().extension() == ".sst" && e.file_size() > largest) {
        largest = e.file_size();
        table = e.path().string();
      }
    ASSERT_FALSE(table.empty()) << "no table file in " << store;
    const std::string good = readAll(table);
    std::string bad = good;
    for (size_t i : {10, 11, 12}) bad[i] = static_cast<char>(bad[i] ^ 0x5a);  // inside the first data block
    {
      std::ofstream out(table, std::ios::binary | std::ios::trunc);
      out << bad;
    }
    const int status = node.RunToExit();
    EXPECT_TRUE(exitedWith(status, 1)) << describe(status) << "\n" << node.output();
    const std::string out = node.output();
    EXPECT_NE(out.find("Error opening configuration: "), std::string::npos) << out;
    EXPECT_NE(out.find("the table file " + table +
                       " of the store is damaged (restore the store from a backup): Corruption: "),
              std::string::npos)
        << out;
    EXPECT_EQ(readAll(table), bad) << "the damaged file was changed";
    {
      std::ofstream back(table, std::ios::binary | std::ios::trunc);
      back << good;
    }
    {
      Error started = node.Start();
      ASSERT_FALSE(started) << ErrorText(started);
    }
    session again(node);
    EXPECT_TRUE(again.signIn());
    EXPECT_EQ(node.Stop(), 0);
  }
}

TEST(Lifecycle, SecondNodeOnTheSameAddressExitsOneAndTheFirstServes) {
  NodeProcess first, second;
  ASSERT_FALSE(first.Stage());
  ASSERT_FALSE(first.Start());
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  ASSERT_FALSE(second.Stage([&](cfg::SrvConfig& s) { s.bindTo = address; }));
  const int status = second.RunToExit();
  EXPECT_TRUE(exitedWith(status, 1)) << describe(status) << "\n" << second.output();
  EXPECT_NE(second.output().find("Error starting the node: listen tcp " + address + ": bind: address already in use\n"),
            std::string::npos)
      << second.output();
  EXPECT_TRUE(second.waitLog(R"("tag":"e.Start","error":"listen tcp )" + address + ": bind: address already in use\""))
      << second.logText();
  // Every request reaches the first node (a shared port would hand some to the second).
  for (int i = 0; i < 20; ++i) {
    auto r = first.Client()->Get("/api/setup/status");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(first.Stop(), 0);
}

// A snapshot restore through the REST API, taken before the first certificate existed, puts the
// settings back and leaves the web application served, then and after a restart.
TEST(Lifecycle, SnapshotRestoreKeepsTheAppServedAcrossARestart) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage());
  ASSERT_FALSE(node.Start()) << node.output();
  session a(node);
  ASSERT_TRUE(a.setUp());
  auto app = a.cli->Get("/");
  ASSERT_TRUE(app);
  ASSERT_EQ(app->status, 200);
  ASSERT_NE(app->body.find("<html"), std::string::npos) << app->body.substr(0, 200);
  ASSERT_EQ(a.call("PATCH", "/api/v1/config", {{"reconnectDelayMsec", 1111}}).first, 200);
  EXPECT_TRUE(a.call("GET", "/api/v1/certificates").second.empty());
  auto [ss, snap] = a.call("POST", "/api/v1/snapshots", {{"note", "before the change"}});
  ASSERT_EQ(ss, 201) << snap.dump();
  const std::string id = snap.value("id", "");
  ASSERT_EQ(a.call("PATCH", "/api/v1/config", {{"reconnectDelayMsec", 2222}}).first, 200);

  auto [rs, report] = a.call("POST", "/api/v1/snapshots/" + id + "/restore");
  ASSERT_EQ(rs, 200) << report.dump();
  // The app and its own routes are served as before the restore; the settings are the snapshot's.
  auto servesTheApp = [&](const char* when) {
    for (const char* path : {"/", "/vfs"}) {
      auto r = a.cli->Get(path);
      ASSERT_TRUE(r) << when << " " << path;
      EXPECT_EQ(r->status, 200) << when << " " << path;
      EXPECT_EQ(r->body, app->body) << when << " " << path;
    }
  };
  servesTheApp("after the restore");
  if (a.call("GET", "/api/v1/config").first == 401) {
    ASSERT_TRUE(a.signIn());  // a restore may end the sessions
  }
  EXPECT_EQ(a.call("GET", "/api/v1/config").second.value("reconnectDelayMsec", int64_t{0}), 1111);

  EXPECT_EQ(node.Stop(), 0) << node.output();
  ASSERT_FALSE(node.Start()) << node.output();
  servesTheApp("after the restart");
  ASSERT_TRUE(a.signIn());
  EXPECT_EQ(a.call("GET", "/api/v1/config").second.value("reconnectDelayMsec", int64_t{0}), 1111);
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_EQ(node.output().find("Error"), std::string::npos) << node.output();
}

// What a node acknowledged survives a kill -9 at any moment: settings, event handlers, VFS
// definitions and scripts written through the REST API while the kill lands, over many cycles on
// one folder.
TEST(Lifecycle, AcknowledgedWritesSurviveKillNine) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage());
  std::filesystem::create_directories(node.root() + "/files");
  int64_t delayAcked = 0;  // the last acknowledged reconnectDelayMsec; the values only grow
  int64_t delaySent = 0;
  std::set<std::string> vfsAcked, scriptsAcked, handlersAcked;
  int64_t counter = 1000;
  for (int cycle = 0; cycle < kKillCycles; ++cycle) {
    if (Error e = node.Start())
      FAIL() << "cycle " << cycle << ": " << e.Message() << "\n" << node.logText().substr(0, 20000);
    session a(node);
    ASSERT_TRUE(cycle == 0 ? a.setUp() : a.signIn()) << "cycle " << cycle;
    // What the earlier cycles acknowledged is there.
    auto [cs, cfgNow] = a.call("GET", "/api/v1/config");
    ASSERT_EQ(cs, 200) << cycle;
    const int64_t delay = cfgNow.value("reconnectDelayMsec", int64_t{0});
    EXPECT_GE(delay, delayAcked) << "cycle " << cycle << ": an acknowledged settings write was lost";
    EXPECT_LE(delay, std::max(delaySent, int64_t{1000})) << cycle;
    std::set<std::string> vfsNow, scriptsNow, handlersNow;
    for (const auto& v : a.call("GET", "/api/v1/vfsconfigs").second) vfsNow.insert(v.value("_id", ""));
    for (const auto& s : a.call("GET", "/api/v1/scripts").second) scriptsNow.insert(s.value("_id", ""));
    for (const auto& h : a.call("GET", "/api/v1/eventhandlers").second) handlersNow.insert(h.value("_id", ""));
    for (const auto& id : vfsAcked) EXPECT_TRUE(vfsNow.count(id)) << "cycle " << cycle << ": VFS " << id << " was lost";
    for (const auto& id : scriptsAcked)
      EXPECT_TRUE(scriptsNow.count(id)) << "cycle " << cycle << ": script " << id << " was lost";
    for (const auto& id : handlersAcked)
      EXPECT_TRUE(handlersNow.count(id)) << "cycle " << cycle << ": event handler " << id << " was lost";
    if (::testing::Test::HasFailure()) break;

    // Writes go on until the kill; the kill comes after a number of acknowledged writes that
    // differs from cycle to cycle, so it lands at different steps of a save.
    const int killAfter = 1 + cycle % 7;
    std::atomic<int> acked{0};
    std::atomic<bool> stop{false};
    std::mutex mu;  // guards the acknowledged sets and values while the writer runs
    std::atomic<bool> ended{false};
    std::thread writer([&] {
      struct mark {
        std::atomic<bool>& ended;
        ~mark() { ended = true; }
      } m{ended};
      session w(node);
      w.token = a.token;
      for (int step = 0; !stop.load(); ++step) {
        const std::string id = "c" + std::to_string(cycle) + "s" + std::to_string(step);
        std::pair<int, json> r;
        switch (step % 4) {
          case 0: {
            const int64_t value = ++counter;
            {
              std::scoped_lock lk(mu);
              delaySent = value;
            }
            r = w.call("PATCH", "/api/v1/config", {{"reconnectDelayMsec", value}});
            if (r.first == 200) {
              std::scoped_lock lk(mu);
              delayAcked = std::max(delayAcked, value);
            }
            break;
          }
          case 1:
            r = w.call("POST", "/api/v1/vfsconfigs",
                       {{"_id", id},
                        {"name", id},
                        {"type", "Disk"},
                        {"target", node.root() + "/files"},
                        {"permissions", {"DirList"}}});
            if (r.first / 100 == 2) {
              std::scoped_lock lk(mu);
              vfsAcked.insert(id);
            }
            break;
          case 2:
            r = w.call("POST", "/api/v1/scripts", {{"name", id}, {"code", "1"}});
            if (r.first / 100 == 2) {
              std::scoped_lock lk(mu);
              scriptsAcked.insert(r.second.value("_id", ""));
            }
            break;
          default:
            // A handler is stored in the settings document, beside the settings writes.
            r = w.call("POST", "/api/v1/eventhandlers", {{"_id", id}, {"event", "AfterUpload"}, {"script", "s-" + id}});
            if (r.first / 100 == 2) {
              std::scoped_lock lk(mu);
              handlersAcked.insert(id);
            }
            break;
        }
        if (r.first == 0) return;  // the node is gone
        EXPECT_EQ(r.first / 100, 2) << id << ": " << r.second.dump();
        ++acked;
      }
    });
    (void)testsupport::WaitFor([&] { return acked.load() >= killAfter || ended.load(); });
    node.Kill();
    stop = true;
    writer.join();
    if (::testing::Test::HasFailure()) break;
    // The state files are whole: the entropy file keeps its 512 characters, and every JSON state
    // file of the folder (the health snapshot, update state) reads as JSON.
    EXPECT_EQ(readAll(node.config() + "/entropy").size(), 512u) << cycle;
    for (const auto& f : std::filesystem::directory_iterator(node.config())) {
      if (!f.is_regular_file() || f.path().extension() != ".json") continue;
      EXPECT_FALSE(json::parse(readAll(f.path().string()), nullptr, false).is_discarded())
          << "cycle " << cycle << ": " << f.path() << " is not whole";
    }
  }
  // A last orderly start and stop over what the kills left.
  ASSERT_FALSE(node.Start()) << node.output();
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_EQ(node.output().find("Error"), std::string::npos) << node.output();
}

}  // namespace
}  // namespace vorn::lifecycle
