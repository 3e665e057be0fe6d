// rest_resources_test.cpp — the record resources, the settings and dashboard, certificates,
// endpoints, VFS definitions with their probe views, scripts and event handlers, over real HTTP on
// loopback against the node itself (its connection controller dials fake heads; SFTP storage is
// sshd's).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/scope_exit.h"
#include "tests/servers/servers.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/webserver/launcher.h"
#include "tests/webserver/scratch_store.h"
#include "utilz/base64.h"
#include "utilz/crypto.h"
#include "utilz/text.h"
#include "utilz/url.h"
#include "vfsz/backends/backends.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/folder_usage.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/scratch_component_test_util.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/server/conn_controller.h"
#include "vornd/server/node_test_util.h"
#include "vornd/server/server.h"
#include "vornd/server/vfs_builder.h"
#include "zeltan/jsapi/vfs.h"

namespace vorn::webtest {
namespace {

using json = nlohmann::json;
using node::testing::Head;
using testsupport::WaitFor;

std::string basic(const std::string& user, const std::string& pass) {
  return "Basic " + utilz::Base64Encode(user + ":" + pass);
}

struct answer {
  int status = 0;
  std::string body;
  json j;
  std::string next;  // the continuation header of a list page that is not the last
  [[nodiscard]] std::string message() const { return j.is_object() ? j.value("message", "") : ""; }
};

// Rest: the node itself (node core, connection controller and the mounted admin web server) in
// this process, over a configuration folder of its own with "bindTo" on a free loopback port, set
// up with its first administrator and signed in.
class Rest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cfg::Open());
    auto s = cfg::LoadStoredConfig();
    ASSERT_TRUE(s.has_value());
    s->bindTo = "127.0.0.1:0";
    ASSERT_FALSE(s->write());
    node::testing::closeConfig();
    srv = node::NewServer();
    ASSERT_FALSE(srv->Serve());
    ASSERT_GT(srv->boundPort(), 0);
    cli = std::make_unique<httplib::Client>("127.0.0.1", srv->boundPort());
    cli->set_read_timeout(std::chrono::seconds(60));
    auto r = cli->Post("/api/setup/firstadmin", {{"X-Setup-Code", ReadSetupCode(cfg::ConfigFolderPath())}},
                       json{{"_id", "admin"}, {"password", {{"version", "Plain"}, {"payload", "s3cret-pass"}}}}.dump(),
                       "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    token = login("admin");
  }
  void TearDown() override {
    if (srv) {
      EXPECT_FALSE(srv->HandleStop());
    }
    node::testing::closeConfig();
  }
  [[nodiscard]] int port() const { return srv->boundPort(); }
  // change stores a change of the settings as a writer of the node does.
  Error change(const std::function<void(cfg::SrvConfig&)>& fn) {
    auto s = cfg::LoadStoredConfig();
    if (!s) return s.error();
    fn(*s);
    if (Error e = s->Save()) return e;
    srv->refreshAndGetAtomicCfgAndLists();
    return {};
  }
  // nodeLine waits (WaitFor's deadline) for a line of the node's log that fits.
  json nodeLine(const std::function<bool(const json&)>& fits) {
    const std::string file = folder.standin() + "/var/lib/quorvelle/vorn/log/vornd/vornd.jsonl";
    json found;
    (void)testsupport::WaitFor([&] {
      if (auto l = cfg::GetLogger()) l->Flush();
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && fits(j)) {
          found = std::move(j);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string login(const std::string& name, const std::string& pass = "s3cret-pass") {
    auto r = cli->Get("/api/v1/login", {{"Authorization", basic(name, pass)}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r && r->status == 200 ? json::parse(r->body).value("token", "") : "";
  }
  answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& tok = "") {
    httplib::Request rq;
    rq.method = method;
    rq.path = path;
    rq.body = body;
    if (!body.empty()) rq.set_header("Content-Type", "application/json");
    rq.set_header("Authorization", "Bearer " + (tok.empty() ? token : tok));
    auto res = cli->send(rq);
    answer a;
    if (!res) return a;
    a.status = res->status;
    a.body = res->body;
    a.j = json::parse(res->body, nullptr, false);
    a.next = res->get_header_value("X-Continuation");
    return a;
  }
  answer call(const std::string& method, const std::string& path, const json& body) {
    return call(method, path, body.dump());
  }

  cfg::testutil::TestFolder folder;
  std::shared_ptr<node::nodeDaemon> srv;
  std::unique_ptr<httplib::Client> cli;
  std::string token;
};

// Bodies that must never leave the API.
void expectNoSecrets(const std::string& body, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) EXPECT_EQ(body.find(s), std::string::npos) << "leaked " << s << " in " << body;
}

// ---------------------------------------------------------------------------------------------
// Every resource's answers to unknown identifiers and bad bodies.

TEST_F(Rest, MessagesAndStatuses) {
  struct row {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* answer;  // exact body (without the final newline)
  };
  const row table[] = {
      // Administrators: bare strings for not found.
      {"GET", "/api/v1/admins/nobody", "", 404, R"("Admin not found")"},
      {"PUT", "/api/v1/admins/nobody", "{}", 404, R"("Admin not found")"},
      {"PATCH", "/api/v1/admins/nobody", "{}", 404, R"("Admin not found")"},
      {"DELETE", "/api/v1/admins/nobody", "", 404, R"("Admin not found")"},
      {"POST", "/api/v1/admins", "{bad", 400,
       R"({"message":"could not bind request body to admin struct","type":"error"})"},
      // A new record under an identifier in use is a conflict, with the reason at the identifier.
      {"POST", "/api/v1/admins", R"({"_id":"admin","password":{"version":"Plain","payload":"another-pass"}})", 409,
       R"({"message":"could not save admin: _id: already in use: choose another identifier","type":"error","errors":{"_id":"already in use: choose another identifier"}})"},
      // A record the model's checks refuse is the request's fault: 400 with each field's reason.
      {"POST", "/api/v1/admins", R"({"_id":"nopass","password":{"version":"Plain","payload":""}})", 400,
       R"({"message":"could not save admin: password: Plain password cannot be an empty string","type":"error","errors":{"password":"Plain password cannot be an empty string"}})"},
      {"PATCH", "/api/v1/admins/admin", "[1]", 400,
       R"({"message":"could not bind request body to merge-map","type":"error"})"},
      // Settings.
      {"PUT", "/api/v1/config", "{bad", 400,
       R"({"message":"could not bind request body to config struct","type":"error"})"},
      {"PATCH", "/api/v1/config", "\"text\"", 400,
       R"({"message":"could not bind request body to merge-map","type":"error"})"},
      // Certificates.
      {"GET", "/api/v1/certificates/none", "", 404, R"("Certificate not found")"},
      {"PATCH", "/api/v1/certificates/none", "{}", 404, R"("Certificate not found")"},
      {"DELETE", "/api/v1/certificates/none", "", 404, R"("Certificate not found")"},
      {"POST", "/api/v1/certificates", "{bad", 400,
       R"({"message":"could not bind request body to certificate struct","type":"error"})"},
      // A record the model refuses without naming a field is the request's fault as well: 400, the
      // message alone.
      {"POST", "/api/v1/certificates", R"({"_id":"c","cert":"not a pem"})", 400,
       R"({"message":"could not save certificate","type":"error"})"},
      {"POST", "/api/v1/certificates/selfsigned", "{bad", 400,
       R"({"message":"could not bind request body to certificate request struct","type":"error"})"},
      {"POST", "/api/v1/certificates/selfsigned", R"({"commonName":"  "})", 400,
       R"({"message":"invalid certificate request","type":"error"})"},
      {"POST", "/api/v1/certificates/selfsigned", R"({"commonName":"big.test","algo":"RSA","bits":16384})", 400,
       R"({"message":"invalid certificate request","type":"error"})"},
      // Remote endpoints.
      {"GET", "/api/v1/remendpoints/none", "", 404, R"("RemoteEndpoint not found")"},
      {"PUT", "/api/v1/remendpoints/none", "{}", 404, R"("RemoteEndpoint not found")"},
      {"PATCH", "/api/v1/remendpoints/none", "{}", 404, R"("RemoteEndpoint not found")"},
      {"DELETE", "/api/v1/remendpoints/none", "", 404, R"("RemoteEndpoint not found")"},
      {"POST", "/api/v1/remendpoints", "{bad", 400,
       R"({"message":"could not bind request body to RemoteEndpoint struct","type":"error"})"},
      // VFS definitions.
      {"GET", "/api/v1/vfsconfigs/none", "", 404, R"("VFSConfig not found")"},
      {"PUT", "/api/v1/vfsconfigs/none", "{}", 404, R"("VFSConfig not found")"},
      {"PATCH", "/api/v1/vfsconfigs/none", "{}", 404, R"("VFSConfig not found")"},
      {"DELETE", "/api/v1/vfsconfigs/none", "", 404, R"("VFSConfig not found")"},
      {"POST", "/api/v1/vfsconfigs/none/test", "", 404, R"("VFSConfig not found")"},
      {"POST", "/api/v1/vfsconfigs", "{bad", 400,
       R"({"message":"could not bind request body to VFSConfig struct","type":"error"})"},
      {"POST", "/api/v1/vfsconfigs", R"({"_id":"bad id!","name":"x","type":"Disk","target":"/tmp"})", 400,
       R"({"message":"could not save VFSConfig: id: ID can only contain letters, numbers, dashes, and underscores","type":"error","errors":{"id":"ID can only contain letters, numbers, dashes, and underscores"}})"},
      {"POST", "/api/v1/vfsconfigs",
       R"({"name":"r","type":"Disk","target":"/tmp","passPhrase":{"status":"Redacted","payload":""}})", 400,
       R"({"message":"could not save VFSConfig: passPhrase: cannot save a VFS configuration with a redacted passphrase","type":"error","errors":{"passPhrase":"cannot save a VFS configuration with a redacted passphrase"}})"},
      // Scripts: message answers, no patch (the group's catch-all answers).
      {"GET", "/api/v1/scripts/none", "", 404, R"({"message":"script not found","type":"error"})"},
      {"PUT", "/api/v1/scripts/none", "{}", 404, R"({"message":"script not found","type":"error"})"},
      {"DELETE", "/api/v1/scripts/none", "", 404, R"({"message":"script not found","type":"error"})"},
      {"PATCH", "/api/v1/scripts/none", "{}", 404, R"({"message":"Not Found","type":"error"})"},
      {"POST", "/api/v1/scripts", "{bad", 400,
       R"({"message":"could not bind request body to Script struct","type":"error"})"},
      {"POST", "/api/v1/scripts", R"({"name":"n","code":"  "})", 400,
       R"({"message":"could not save script","type":"error"})"},
      {"POST", "/api/v1/scripts", R"({"name":" ","code":"x"})", 400,
       R"({"message":"could not save script","type":"error"})"},
      // Event handlers.
      {"PUT", "/api/v1/eventhandlers/none", R"({"event":"AfterUpload","script":"s"})", 404,
       R"({"message":"event handler not found","type":"error"})"},
      {"DELETE", "/api/v1/eventhandlers/none", "", 404, R"({"message":"event handler not found","type":"error"})"},
      {"POST", "/api/v1/eventhandlers", "{bad", 400,
       R"({"message":"could not bind request body to EventHandler struct","type":"error"})"},
      {"POST", "/api/v1/eventhandlers", R"({"event":"afterupload","script":"s"})", 400,
       R"({"message":"invalid event handler","type":"error"})"},
      {"POST", "/api/v1/eventhandlers", R"({"event":"AfterUpload","script":"  "})", 400,
       R"({"message":"invalid event handler","type":"error"})"},
  };
  const std::string settingsBefore = call("GET", "/api/v1/config").body;
  for (const auto& r : table) {
    auto a = call(r.method, r.path, std::string(r.body));
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.path << " " << r.body << ": " << a.body;
    EXPECT_EQ(a.body, std::string(r.answer) + "\n") << r.method << " " << r.path << " " << r.body;
  }
  // Nothing of the refused requests was stored.
  EXPECT_EQ(call("GET", "/api/v1/config").body, settingsBefore);
  EXPECT_EQ(call("GET", "/api/v1/admins").j.size(), 1u);
  EXPECT_TRUE(call("GET", "/api/v1/certificates").j.empty());
  EXPECT_TRUE(call("GET", "/api/v1/vfsconfigs").j.empty());
  EXPECT_TRUE(call("GET", "/api/v1/scripts").j.empty());
  EXPECT_TRUE(call("GET", "/api/v1/eventhandlers").j.empty());
}

// ---------------------------------------------------------------------------------------------
// Administrators

TEST_F(Rest, AdministratorsRedactedAndSelfDeleteRefused) {
  auto made = call("POST", "/api/v1/admins",
                   json{{"_id", "Bob"},
                        {"password", {{"version", "Plain"}, {"payload", "bob-pass-123"}}},
                        {"status", "odd"},
                        {"authenticatorType", "GoogleAuthenticator"},
                        {"authenticatorSecret", {{"status", "Plain"}, {"payload", "JBSWY3DPEHPK3PXP"}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.j["_id"], "bob");
  EXPECT_EQ(made.j["status"], "Enabled");
  EXPECT_EQ(made.j["password"]["version"], "Redacted");
  EXPECT_EQ(made.j["authenticatorSecret"], (json{{"status", "Redacted"}, {"payload", ""}}));

  // Every answer that carries an administrator withholds hash, salt, count and secret.
  auto stored = cfg::AdminLoad("bob");
  ASSERT_TRUE(stored.has_value());
  const std::vector<std::string> secrets = {
      stored->Password.payload,
      utilz::Base64Encode(std::string(stored->Password.binarySalt.begin(), stored->Password.binarySalt.end())),
      stored->AuthenticatorSecret.payload,
      "JBSWY3DPEHPK3PXP",
      "\"iter\"",
      "binarySalt"};
  for (const auto& a : {made, call("GET", "/api/v1/admins"), call("GET", "/api/v1/admins/bob"),
                        call("PATCH", "/api/v1/admins/bob", json{{"email", "bob@example.test"}})}) {
    EXPECT_LT(a.status, 300) << a.body;
    expectNoSecrets(a.body, secrets);
  }
  // A replace without a password keeps the hash; sending back the redacted one (the second
  // factor's secret with it) is refused as the request's fault.
  auto put = call("PUT", "/api/v1/admins/bob", json{{"email", "b@example.test"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.j["email"], "b@example.test");
  EXPECT_EQ(cfg::AdminLoad("bob")->Password, stored->Password);
  auto back = call("PUT", "/api/v1/admins/bob", call("GET", "/api/v1/admins/bob").j);
  EXPECT_EQ(back.status, 400);
  EXPECT_EQ(back.message(), "could not save admin");
  EXPECT_EQ(cfg::AdminLoad("bob")->Password, stored->Password);
  EXPECT_TRUE(cfg::AdminLoad("bob")->Password.Check("bob-pass-123"));

  // Signed in as "Admin", the account "admin" is one's own: refused and kept.
  const std::string upper = login("Admin");
  ASSERT_FALSE(upper.empty());
  for (const auto& tok : {token, upper}) {
    auto self = call("DELETE", "/api/v1/admins/admin", "", tok);
    EXPECT_EQ(self.status, 403);
    EXPECT_EQ(self.body, R"({"message":"Cannot delete self","type":"error"})"
                         "\n");
  }
  EXPECT_TRUE(cfg::AdminLoad("admin").has_value());
  auto del = call("DELETE", "/api/v1/admins/bob");
  EXPECT_EQ(del.body, R"({"message":"Admin deleted","type":"info"})"
                      "\n");
  EXPECT_FALSE(cfg::AdminLoad("bob").has_value());
}

// Every list resource pages: past the database's default result limit of 1,000 nothing is lost,
// a smaller "limit" gives pages that follow one another by the continuation header (none on the
// last), and a token or limit that is no such thing is refused.
TEST_F(Rest, EveryListPagesAndLosesNoRecord) {
  for (int i = 0; i < 1005; ++i) {
    cfg::Script sc;
    sc.ID = Sprintf("s%04d", i);
    sc.Name = "on-upload";
    sc.Code = "log(1);";
    ASSERT_FALSE(sc.Save());
  }
  auto all = call("GET", "/api/v1/scripts");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.j.size(), 1005u);
  EXPECT_EQ(all.next, "");

  testsupport::TempDir dir;
  for (const char* id : {"e1", "e2", "e3"}) {
    ASSERT_EQ(call("POST", "/api/v1/remendpoints", json{{"_id", id}, {"dialAddr", "127.0.0.1:1"}}).status, 201);
    ASSERT_EQ(call("POST", "/api/v1/vfsconfigs",
                   json{{"_id", std::string("v") + id},
                        {"name", std::string("v") + id},
                        {"type", "Disk"},
                        {"target", dir.path()},
                        {"permissions", {"DirList"}}})
                  .status,
              201);
    ASSERT_EQ(
        call("POST", "/api/v1/admins",
             json{{"_id", std::string("a") + id}, {"password", {{"version", "Plain"}, {"payload", "long-pass-1"}}}})
            .status,
        201);
    ASSERT_EQ(
        call("POST", "/api/v1/certificates/selfsigned", json{{"commonName", std::string(id) + ".example.test"}}).status,
        201);
    ASSERT_EQ(call("POST", "/api/v1/eventhandlers", json{{"event", "AfterUpload"}, {"script", "s0000"}}).status, 201);
    ASSERT_EQ(call("POST", "/api/v1/snapshots", json{{"note", id}}).status, 201);
  }
  for (const char* list : {"/api/v1/scripts", "/api/v1/remendpoints", "/api/v1/vfsconfigs", "/api/v1/admins",
                           "/api/v1/certificates", "/api/v1/eventhandlers", "/api/v1/snapshots"}) {
    const json whole = call("GET", list).j;
    ASSERT_TRUE(whole.is_array()) << list;
    const size_t limit = whole.size() > 100 ? 400 : 1;
    json paged = json::array();
    std::string token;
    int pages = 0;
    do {
      auto p = call("GET", std::string(list) + "?limit=" + std::to_string(limit) +
                               (token.empty() ? "" : "&continuation=" + token));
      ASSERT_EQ(p.status, 200) << list << ": " << p.body;
      ASSERT_LE(p.j.size(), limit) << list;
      for (const auto& r : p.j) paged.push_back(r);
      token = p.next;
      ASSERT_LT(++pages, 2000) << list;
    } while (!token.empty());
    EXPECT_EQ(paged, whole) << list;
    EXPECT_GT(pages, 1) << list;
    EXPECT_EQ(call("GET", std::string(list) + "?limit=0").status, 400) << list;
    EXPECT_EQ(call("GET", std::string(list) + "?limit=10001").status, 400) << list;
    EXPECT_EQ(call("GET", std::string(list) + "?continuation=not-a-token").status, 400) << list;
  }
}

// ---------------------------------------------------------------------------------------------
// Settings and dashboard

TEST_F(Rest, SettingsReplaceAndPatch) {
  auto before = cfg::LoadConfig();
  ASSERT_TRUE(before.has_value());
  const std::string key = before->vornIdKey.payload;
  ASSERT_EQ(key.size(), 64u);

  auto got = call("GET", "/api/v1/config");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.j["vornIdKey"], (json{{"status", "Plain"}, {"payload", key}}));

  // Numbers out of their range are refused, not clamped.
  auto clamped =
      call("PUT", "/api/v1/config",
           json{{"snapshotEveryHours", 500}, {"snapshotKeep", 0}, {"reconnectDelayMsec", 10}, {"useCSRF", false}});
  EXPECT_EQ(clamped.status, 400) << clamped.body;
  EXPECT_EQ(clamped.j["errors"], (json{{"reconnectDelayMsec", "must be at least 50 (milliseconds)"},
                                       {"snapshotEveryHours", "must be from 0 (no scheduled snapshots) to 336 (hours)"},
                                       {"snapshotKeep", "must be from 1 to 100"}}));
  // Replace: keys left out take empty values, which saving turns into defaults; the identity key
  // is kept when the body has none.
  auto put = call("PUT", "/api/v1/config", json{{"snapshotEveryHours", 336}, {"useCSRF", false}});
  ASSERT_EQ(put.status, 200) << put.body;
  auto s = cfg::LoadConfig();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->bindTo, ":7993");
  EXPECT_EQ(s->snapshotEveryHours, 336);
  EXPECT_EQ(s->snapshotKeep, 1);
  EXPECT_EQ(s->reconnectDelayMsec, 1000);
  EXPECT_EQ(s->jwtLifeSpan, "15m");
  EXPECT_EQ(s->vornIdKey.payload, key);
  EXPECT_EQ(put.j["vornIdKey"]["status"], "Encrypted");
  EXPECT_EQ(put.j["snapshotKeep"], 1);

  // A plain key in the body is taken and stored sealed.
  const std::string newKey(64, 'a');
  ASSERT_EQ(call("PUT", "/api/v1/config", json{{"vornIdKey", {{"status", "Plain"}, {"payload", newKey}}}}).status, 200);
  EXPECT_EQ(cfg::LoadStoredConfig()->vornIdKey.status, "Encrypted");
  EXPECT_EQ(cfg::LoadConfig()->vornIdKey.payload, newKey);

  // Patch: a nested object merges key by key; lists are replaced whole.
  auto logBefore = cfg::LoadStoredConfig()->logCfg;
  auto patched =
      call("PATCH", "/api/v1/config", json{{"logCfg", {{"detail", "Debug"}}}, {"trustedProxies", {"10.1.0.0/16"}}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto after = cfg::LoadStoredConfig();
  EXPECT_EQ(after->logCfg.detail, "Debug");
  EXPECT_EQ(after->logCfg.to, logBefore.to);
  EXPECT_EQ(after->logCfg.cfgToFile.directory, logBefore.cfgToFile.directory);
  EXPECT_EQ(after->trustedProxies, (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_EQ(cfg::GetAtomicConfig().logCfg.detail, "Debug");  // the copy was refreshed

  // An allow list that leaves this client out holds from the next request on.
  auto shut =
      call("PATCH", "/api/v1/config", json{{"generalAllowList", {{{"ipOrNetwork", "10.9.9.0/24"}, {"notes", "lab"}}}}});
  EXPECT_EQ(shut.status, 200) << shut.body;
  EXPECT_EQ(call("GET", "/api/v1/config").status, 403);
  ASSERT_FALSE(change([](cfg::SrvConfig& c) { c.generalAllowList = {}; }));
}

// Typed values that storing would quietly replace with a default are refused at their field:
// 400, the message naming each field and its reason, and the reasons by field under "errors".
// A value equal to the stored one passes, so a document stored before the checks still saves.
TEST_F(Rest, SettingsRefuseWhatStoringWouldRewrite) {
  struct row {
    const char* field;
    const char* value;
    const char* reason;  // empty: accepted
  };
  const row table[] = {
      {"jwtLifeSpan", "15", "a plain number is not a duration: give a unit, such as 30m, 1h or 12h"},
      {"jwtLifeSpan", "0", "a plain number is not a duration: give a unit, such as 30m, 1h or 12h"},
      {"jwtLifeSpan", "1.5", "a plain number is not a duration: give a unit, such as 30m, 1h or 12h"},
      {"jwtLifeSpan", "15 m", "not a duration: use a number and a unit, such as 30m, 1h or 12h"},
      {"jwtLifeSpan", "fifteen", "not a duration: use a number and a unit, such as 30m, 1h or 12h"},
      {"jwtLifeSpan", "-5m", "must be longer than zero, such as 30m, 1h or 12h"},
      {"jwtLifeSpan", "0s", "must be longer than zero, such as 30m, 1h or 12h"},
      {"jwtLifeSpan", "1h30m", ""},
      {"jwtLifeSpan", "45s", ""},
      {"bindTo", "not a bind", "listen tcp not a bind: missing port in address"},
      {"bindTo", "7993", "listen tcp 7993: missing port in address"},
      {"bindTo", "127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"bindTo", "127.0.0.1:http", "listen tcp 127.0.0.1:http: address http: invalid port"},
      {"bindTo", "0.0.0.0:", "a port from 1 to 65535 is needed: without one the node listens on a random port"},
      {"bindTo", ":0", "a port from 1 to 65535 is needed: without one the node listens on a random port"},
      {"bindTo", "[::1]:8443", ""},
      {"bindTo", ":7993", ""},
  };
  for (const auto& r : table) {
    const std::string stored = call("GET", "/api/v1/config").body;
    for (const char* method : {"PATCH", "PUT"}) {
      json body = json{{r.field, r.value}};
      if (std::string(method) == "PUT") {
        body = json::parse(stored);
        body[r.field] = r.value;
      }
      auto a = call(method, "/api/v1/config", body);
      const std::string what = std::string(method) + " " + r.field + "=" + r.value;
      if (*r.reason == '\0') {
        EXPECT_EQ(a.status, 200) << what << ": " << a.body;
        EXPECT_EQ(a.j.value(r.field, ""), r.value) << what;
        continue;
      }
      EXPECT_EQ(a.status, 400) << what << ": " << a.body;
      EXPECT_EQ(a.j, (json{{"message", std::string("could not save new configuration: ") + r.field + ": " + r.reason},
                           {"type", "error"},
                           {"errors", {{r.field, r.reason}}}}))
          << what;
      EXPECT_EQ(call("GET", "/api/v1/config").body, stored) << what << " changed the stored settings";
    }
  }

  // Two refusals at once are named together, with any other refusal of the document.
  auto both = call("PATCH", "/api/v1/config",
                   json{{"bindTo", "word"},
                        {"jwtLifeSpan", "15"},
                        {"updatePolicy", {{"windowStart", "25:00"}, {"windowEnd", "02:00"}}}});
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.j["errors"], (json{{"bindTo", "listen tcp word: missing port in address"},
                                    {"jwtLifeSpan",
                                     "a plain number is not a duration: give a unit, such as 30m, 1h "
                                     "or 12h"},
                                    {"updatePolicy.windowStart", "must be a time of day as HH:MM on a 24 hour clock"}}))
      << both.body;

  // Values stored before the checks (port 0 here, a lifespan of "0") still save unchanged, and
  // an empty value still stands for the default.
  ASSERT_FALSE(change([](cfg::SrvConfig& c) {
    c.bindTo = "127.0.0.1:0";
    c.jwtLifeSpan = "0";
  }));
  const json kept = call("GET", "/api/v1/config").j;
  ASSERT_EQ(kept["bindTo"], "127.0.0.1:0");
  auto again = call("PATCH", "/api/v1/config", json{{"bindTo", "127.0.0.1:0"}, {"jwtLifeSpan", "0"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(call("PUT", "/api/v1/config", kept).status, 200);
  auto defaults = call("PATCH", "/api/v1/config", json{{"jwtLifeSpan", ""}});
  EXPECT_EQ(defaults.status, 200) << defaults.body;
  EXPECT_EQ(defaults.j["jwtLifeSpan"], "15m");
}

// Names outside their list, sizes that are none and numbers outside their range are refused at
// their field too, nested ones under their dotted path; a number the body leaves out is the
// default, and one equal to the stored value passes.
TEST_F(Rest, SettingsRefuseNamesSizesAndNumbersStoringWouldRewrite) {
  struct row {
    const char* field;  // dotted path
    json value;
    const char* reason;  // empty: accepted
  };
  const row table[] = {
      {"logCfg.cfgToFile.maxFileSize", "huge", "not a size: use a number and a unit, such as 10 MB or 512 KB"},
      {"logCfg.cfgToFile.maxFileSize", "20 MB", ""},
      {"logCfg.cfgToFile.maxFiles", -5, "must be at least 1"},
      {"logCfg.cfgToFile.maxFiles", 0, "must be at least 1"},
      {"logCfg.cfgToFile.maxFiles", 30, ""},
      {"logCfg.cfgToFile.encoding", "XML", "must be W3C or JSON"},
      {"logCfg.detail", "Loud", "must be one of Trace, Debug, Info, Warn or Error"},
      {"logCfg.detail", "Warn", ""},
      {"logCfg.to", "mail", "must be one of stdout, stderr, file or syslog"},
      {"opLogKeepForDays", -3, "must be at least 1 (days)"},
      {"opLogKeepForDays", 30, ""},
      {"opLogCleanEveryMin", 0, "must be at least 1 (minutes)"},
      {"reconnectDelayMsec", 1, "must be at least 50 (milliseconds)"},
      {"reconnectDelayMsec", 2500, ""},
      {"jwtSeqUpperBound", 0, "must be at least 1"},
      {"jwtSeqUpperBound", 5, ""},
      {"snapshotEveryHours", 337, "must be from 0 (no scheduled snapshots) to 336 (hours)"},
      {"snapshotEveryHours", 0, ""},
      {"snapshotKeep", 101, "must be from 1 to 100"},
      {"secCfg.hstsMaxAge", -1, "must be 0 or more (seconds)"},
      {"updatePolicy.mode", "sometimes", "must be notify or auto"},
  };
  auto pointer = [](const char* dotted) {
    std::string p = "/" + std::string(dotted);
    std::replace(p.begin(), p.end(), '.', '/');
    return json::json_pointer(p);
  };
  for (const auto& r : table) {
    const std::string stored = call("GET", "/api/v1/config").body;
    for (const char* method : {"PATCH", "PUT"}) {
      json body = json::object();
      if (std::string(method) == "PUT") body = json::parse(stored);
      body[pointer(r.field)] = r.value;
      auto a = call(method, "/api/v1/config", body);
      const std::string what = std::string(method) + " " + r.field + "=" + r.value.dump();
      if (*r.reason == '\0') {
        EXPECT_EQ(a.status, 200) << what << ": " << a.body;
        EXPECT_EQ(a.j[pointer(r.field)], r.value) << what;
        continue;
      }
      EXPECT_EQ(a.status, 400) << what << ": " << a.body;
      EXPECT_EQ(a.j, (json{{"message", std::string("could not save new configuration: ") + r.field + ": " + r.reason},
                           {"type", "error"},
                           {"errors", {{r.field, r.reason}}}}))
          << what;
      EXPECT_EQ(call("GET", "/api/v1/config").body, stored) << what << " changed the stored settings";
    }
  }
  // The stored document sent back saves; numbers left out of a replacement take their defaults.
  EXPECT_EQ(call("PUT", "/api/v1/config", call("GET", "/api/v1/config").j).status, 200);
  auto bare = call("PUT", "/api/v1/config", json{{"logCfg", {{"to", "file"}}}});
  EXPECT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.j["reconnectDelayMsec"], 1000);
  EXPECT_EQ(bare.j["jwtSeqUpperBound"], 3);
}

// A new password needs 8 characters and a new encryption pass phrase 12 (characters, not bytes),
// on every road that sets one; stored records keep theirs and still save.
TEST_F(Rest, NewPasswordsAndPassPhrasesHaveAMinimumLength) {
  testsupport::TempDir dir;
  const std::string eight = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 8 characters
  const json shortPw = {{"version", "Plain"},
                        {"payload",
                         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                         "abc"}};  // 7 of 11 bytes
  const std::string pwReason = "must be at least 8 characters long";
  const std::string ppReason = "must be at least 12 characters long: the encrypted data cannot be read without it";
  auto encrypted = [&](const std::string& id, const json& pass) {
    json d{{"_id", id}, {"name", id}, {"type", "Disk"}, {"target", dir.path() + "/" + id}, {"encrypt", true}};
    if (!pass.is_null()) d["passPhrase"] = pass;
    return d;
  };
  ASSERT_EQ(
      call("POST", "/api/v1/admins", json{{"_id", "bob"}, {"password", {{"version", "Plain"}, {"payload", eight}}}})
          .status,
      201);
  const cfg::PasswordType bobPw = cfg::AdminLoad("bob")->Password;
  struct row {
    const char* name;
    const char* method;
    std::string path;
    json body;
    std::string message;  // the envelope's message; the field and reason follow it
    std::string field;
    std::string reason;
  };
  const std::vector<row> refused = {
      {"new administrator", "POST", "/api/v1/admins", json{{"_id", "carol"}, {"password", shortPw}},
       "could not save admin", "password", pwReason},
      {"one character", "POST", "/api/v1/admins",
       json{{"_id", "dave"}, {"password", {{"version", "Plain"}, {"payload", "x"}}}}, "could not save admin",
       "password", pwReason},
      {"changed password", "PATCH", "/api/v1/admins/bob", json{{"password", shortPw}}, "could not save admin",
       "password", pwReason},
      {"replaced password", "PUT", "/api/v1/admins/bob", json{{"password", shortPw}}, "could not save admin",
       "password", pwReason},
      {"own password", "POST", "/api/v1/profile/password",
       json{{"currentPassword", "s3cret-pass"}, {"newPassword", shortPw}}, "could not save new password", "newPassword",
       pwReason},
      {"own record", "PATCH", "/api/v1/profile", json{{"password", shortPw}}, "could not save profile", "password",
       pwReason},
      {"short pass phrase", "POST", "/api/v1/vfsconfigs", encrypted("abc", {{"status", "Plain"}, {"payload", "abc"}}),
       "could not save VFSConfig", "passPhrase", ppReason},
      {"eleven characters", "POST", "/api/v1/vfsconfigs",
       encrypted("eleven", {{"status", "Plain"}, {"payload", "\xC3\xA9" + std::string(10, 'x')}}),
       "could not save VFSConfig", "passPhrase", ppReason},
      {"no pass phrase", "POST", "/api/v1/vfsconfigs", encrypted("none", nullptr), "could not save VFSConfig",
       "passPhrase", ppReason},
      {"blank pass phrase", "POST", "/api/v1/vfsconfigs", encrypted("blank", {{"status", "Blank"}, {"payload", ""}}),
       "could not save VFSConfig", "passPhrase", ppReason},
  };
  for (const auto& r : refused) {
    auto a = call(r.method, r.path, r.body);
    EXPECT_EQ(a.status, 400) << r.name << ": " << a.body;
    EXPECT_EQ(a.j, (json{{"message", r.message + ": " + r.field + ": " + r.reason},
                         {"type", "error"},
                         {"errors", {{r.field, r.reason}}}}))
        << r.name;
  }
  EXPECT_FALSE(cfg::AdminLoad("carol").has_value());
  EXPECT_FALSE(cfg::AdminLoad("dave").has_value());
  EXPECT_EQ(cfg::AdminLoad("bob")->Password, bobPw);
  EXPECT_EQ(login("admin").empty(), false);  // the own password is unchanged
  EXPECT_TRUE(call("GET", "/api/v1/vfsconfigs").j.empty());

  // Long enough passes; a pass phrase with the node already holds is kept by edits that do not
  // send one, and one edit that sends a short one is refused and changes nothing.
  EXPECT_EQ(call("PATCH", "/api/v1/admins/bob", json{{"password", {{"version", "Plain"}, {"payload", eight}}}}).status,
            200);
  auto made = call("POST", "/api/v1/vfsconfigs",
                   encrypted("enc", {{"status", "Plain"}, {"payload", "\xC3\xA9" + std::string(11, 'x')}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const cfg::Secret sealed = cfg::VFSConfigLoad("enc")->PassPhrase;
  EXPECT_EQ(call("PATCH", "/api/v1/vfsconfigs/enc", json{{"name", "renamed"}}).status, 200);
  auto put = call("PUT", "/api/v1/vfsconfigs/enc", json{{"passPhrase", {{"status", "Plain"}, {"payload", "short"}}}});
  EXPECT_EQ(put.status, 400) << put.body;
  EXPECT_EQ(put.j["errors"], (json{{"passPhrase", ppReason}}));
  EXPECT_EQ(cfg::VFSConfigLoad("enc")->PassPhrase, sealed);
  EXPECT_EQ(call("POST", "/api/v1/vfsconfigs",
                 json{{"_id", "plain"},
                      {"name", "p"},
                      {"type", "Disk"},
                      {"target", dir.path() + "/plain"},
                      {"passPhrase", {{"status", "Plain"}, {"payload", ""}}}})
                .status,
            201);

  // A definition stored before the check with a short pass phrase still saves its other changes.
  cfg::VFSConfig old;
  old.ID = "old";
  old.Name = "old";
  old.Type = "Disk";
  old.Target = dir.path() + "/old";
  old.Encrypt = true;
  old.PassPhrase = {"Plain", "abc"};
  ASSERT_FALSE(old.Save(true));
  EXPECT_EQ(call("PATCH", "/api/v1/vfsconfigs/old", json{{"name", "still old"}}).status, 200);
  const cfg::Secret oldSealed = cfg::VFSConfigLoad("old")->PassPhrase;
  EXPECT_EQ(call("PUT", "/api/v1/vfsconfigs/old", call("GET", "/api/v1/vfsconfigs/old").j).status, 200)
      << "a withheld pass phrase sent back keeps the stored one, however short";
  EXPECT_EQ(cfg::VFSConfigLoad("old")->PassPhrase, oldSealed);
}

// The link certificate's key is withheld from answers, and a document sent back with it
// withheld keeps the stored key.
TEST_F(Rest, SettingsWithholdTheLinkKey) {
  ASSERT_FALSE(change([](cfg::SrvConfig& c) {
    c.vornId.cert = "-----BEGIN CERTIFICATE-----";
    ASSERT_FALSE(c.vornId.key.Set("-----BEGIN PRIVATE KEY-----\nlink-key\n-----END PRIVATE KEY-----"));
  }));
  const cfg::Secret stored = cfg::LoadStoredConfig()->vornId.key;
  ASSERT_TRUE(stored.IsEncrypted());
  auto got = call("GET", "/api/v1/config");
  EXPECT_EQ(got.j["vornId"]["key"], (json{{"status", "Redacted"}, {"payload", ""}}));
  for (const auto& a : {got, call("GET", "/api/v1/dashboard"), call("PATCH", "/api/v1/config", got.j),
                        call("PUT", "/api/v1/config", got.j)}) {
    EXPECT_EQ(a.status, 200) << a.body;
    expectNoSecrets(a.body, {stored.payload, "link-key"});
  }
  EXPECT_EQ(cfg::LoadStoredConfig()->vornId.key, stored);
}

TEST_F(Rest, DashboardOfANodeWithAndWithoutLinks) {
  auto empty = call("GET", "/api/v1/dashboard");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.j["connections"], json::array());
  EXPECT_EQ(empty.j["backendFailedCount"], 0);
  // The node's first reconciliation ran before set-up gave it an identity key.
  EXPECT_EQ(empty.j["identityError"], srv->connCrtl->IdentityError());
  EXPECT_EQ(empty.j["config"]["vornIdKey"]["status"], "Plain");
  // The configuration folder: what its files take, and the free space of its file system.
  const json folder = empty.j["configFolder"];
  EXPECT_EQ(folder["path"], cfg::ConfigFolderPath()) << folder;
  const int64_t onDisk = cfg::detail::diskBytes(cfg::ConfigFolderPath());
  EXPECT_GT(folder["bytes"].get<int64_t>(), 0) << folder;
  EXPECT_NEAR(static_cast<double>(folder["bytes"].get<int64_t>()), static_cast<double>(onDisk), onDisk * 0.5) << folder;
  EXPECT_GT(folder["totalBytes"].get<int64_t>(), 0) << folder;
  EXPECT_EQ(folder["lowBelowBytes"], cfg::detail::lowSpaceBelow(folder["totalBytes"].get<int64_t>())) << folder;
  EXPECT_EQ(folder["lowSpace"], folder["freeBytes"].get<int64_t>() < folder["lowBelowBytes"].get<int64_t>()) << folder;

  Head head;
  testsupport::TempDir dir;
  ASSERT_EQ(call("POST", "/api/v1/remendpoints", json{{"_id", "h1"}, {"dialAddr", head.addr()}}).status, 201);
  auto v = call(
      "POST", "/api/v1/vfsconfigs",
      json{{"_id", "docs"}, {"name", "docs"}, {"type", "Disk"}, {"target", dir.path()}, {"remoteEndpointIDs", {"h1"}}});
  ASSERT_EQ(v.status, 201) << v.body;
  ASSERT_TRUE(WaitFor([&] { return head.linkCalls("docs") > 0; }));
  auto d = call("GET", "/api/v1/dashboard");
  ASSERT_EQ(d.j["connections"].size(), 1u) << d.body;
  EXPECT_EQ(d.j["connections"][0]["vfs_name"], "docs");
  EXPECT_EQ(d.j["connections"][0]["dial_addr"], head.addr());
}

// ---------------------------------------------------------------------------------------------
// Scripts and event handlers

TEST_F(Rest, ScriptsAndEventHandlers) {
  // The code is stored byte for byte, its indentation and final line end included.
  const std::string code = "  log('x')\n";
  auto s = call("POST", "/api/v1/scripts", json{{"name", " audit "}, {"code", code}});
  ASSERT_EQ(s.status, 201) << s.body;
  const std::string sid = s.j["_id"];
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(s.j["name"], "audit");
  EXPECT_EQ(s.j["code"], code);
  EXPECT_EQ(cfg::ScriptLoad(sid)->Code, code);
  EXPECT_FALSE(s.j.contains("description"));
  // A replace whose body names another identifier stays under the path's.
  auto put = call("PUT", "/api/v1/scripts/" + sid, json{{"_id", "other"}, {"description", "d"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.j["_id"], sid);
  EXPECT_EQ(put.j["code"], code);
  EXPECT_EQ(call("GET", "/api/v1/scripts/" + sid).j["code"], code);
  EXPECT_FALSE(cfg::ScriptLoad("other").has_value());

  // Handlers keep the order they were added in; a replaced one keeps its place; duplicates of
  // an identifier are kept and the first is the one reached.
  std::vector<std::string> ids;
  for (const char* ev : {"BeforeUpload", "AfterDownload", "BeforeSendDirListToClient"}) {
    auto h = call("POST", "/api/v1/eventhandlers", json{{"event", ev}, {"script", " " + sid + " "}, {"priority", 5}});
    ASSERT_EQ(h.status, 201) << h.body;
    EXPECT_EQ(h.j["script"], sid);
    ids.push_back(h.j["_id"]);
  }
  EXPECT_NE(ids[0], ids[1]);
  ASSERT_EQ(
      call("POST", "/api/v1/eventhandlers", json{{"_id", ids[0]}, {"event", "AfterDelete"}, {"script", "dup"}}).status,
      201);
  auto list = call("GET", "/api/v1/eventhandlers").j;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["script"], "dup");

  auto rep = call("PUT", "/api/v1/eventhandlers/" + ids[0], json{{"event", "AfterRename"}, {"script", "s2"}});
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.j["priority"], 0);  // a replace, not a merge
  list = call("GET", "/api/v1/eventhandlers").j;
  std::vector<std::string> order;
  for (const auto& h : list) order.push_back(h["event"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"AfterRename", "AfterDownload", "BeforeSendDirListToClient", "AfterDelete"}));
  EXPECT_EQ(call("DELETE", "/api/v1/eventhandlers/" + ids[0]).body,
            R"({"message":"event handler deleted","type":"info"})"
            "\n");
  list = call("GET", "/api/v1/eventhandlers").j;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["_id"], ids[0]);  // the duplicate is now the first with that identifier

  // A script that handlers name is not deleted: 409 names them, and the script stays.
  auto refused = call("DELETE", "/api/v1/scripts/" + sid);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.j["handlers"], (json::array({{{"_id", ids[1]}, {"event", "AfterDownload"}},
                                                 {{"_id", ids[2]}, {"event", "BeforeSendDirListToClient"}}})));
  EXPECT_EQ(refused.message(), "the script is used by the event handlers AfterDownload (" + ids[1] +
                                   "), BeforeSendDirListToClient (" + ids[2] +
                                   "): delete them or point them at another script first");
  EXPECT_TRUE(cfg::ScriptLoad(sid).has_value());
  // The dashboard names the handler whose script is not stored ("dup").
  auto dash = call("GET", "/api/v1/dashboard");
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(dash.j["handlersMissingScript"],
            (json::array({{{"_id", ids[0]}, {"event", "AfterDelete"}, {"script", "dup"}}})));
  // Once no handler names it, it is deleted.
  for (size_t i : {1u, 2u}) ASSERT_EQ(call("DELETE", "/api/v1/eventhandlers/" + ids[i]).status, 200);
  EXPECT_EQ(call("DELETE", "/api/v1/scripts/" + sid).body, R"({"message":"script deleted","type":"info"})"
                                                           "\n");
  EXPECT_EQ(call("GET", "/api/v1/eventhandlers").j.size(), 1u);
}

// Code that does not compile is refused at the code with the engine's message and its line and
// column, on create and on replace; nothing is stored and nothing of it runs.
TEST_F(Rest, ScriptsThatDoNotCompileAreRefused) {
  testsupport::TempDir dir;
  const std::string marker = dir.path() + "/ran";
  struct row {
    const char* name;
    std::string code;
    const char* reason;  // the start of the reason; empty: saved
    const char* place;
  };
  const row table[] = {
      {"unclosed call", "log(1", "SyntaxError: ", "(line 1, column "},
      {"second line", "let a = 1;\nlet b = ;\n", "SyntaxError: ", "(line 2, column 9)"},
      {"brace left open", "function f() {\n  return 1;\n", "SyntaxError: ", "(line 3, column "},
      {"never runs", "WriteTextToFile(" + json(marker).dump() + ", 'x'); }", "SyntaxError: ", "(line 1, column "},
      {"compiles", "WriteTextToFile(" + json(marker).dump() + ", 'x');\n", "", ""},
      {"return outside a function", "return 1;", "SyntaxError: ", "(line 1, column 1)"},
  };
  for (const auto& r : table) {
    auto a = call("POST", "/api/v1/scripts", json{{"name", r.name}, {"code", r.code}});
    if (*r.reason == '\0') {
      EXPECT_EQ(a.status, 201) << r.name << ": " << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 400) << r.name << ": " << a.body;
    const std::string why = a.j["errors"].value("code", "");
    EXPECT_EQ(why.rfind(r.reason, 0), 0u) << r.name << ": " << a.body;
    EXPECT_NE(why.find(r.place), std::string::npos) << r.name << ": " << a.body;
    EXPECT_EQ(a.message(), "could not save script: code: " + why);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a checked script ran";
  auto all = call("GET", "/api/v1/scripts").j;
  ASSERT_EQ(all.size(), 1u) << all.dump();

  // A replace that breaks the code is refused and keeps the stored code.
  const std::string id = all[0]["_id"];
  const std::string code = all[0]["code"];
  auto put = call("PUT", "/api/v1/scripts/" + id, json{{"code", "if ("}});
  EXPECT_EQ(put.status, 400) << put.body;
  EXPECT_EQ(cfg::ScriptLoad(id)->Code, code);
}

// Handler changes and settings saves at the same time lose nothing.
TEST_F(Rest, ConcurrentSettingsWritesAreAllKept) {
  constexpr int kThreads = 8, kEach = 4;
  std::vector<std::thread> ts;
  std::atomic<int> created{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", port());
      httplib::Headers h{{"Authorization", "Bearer " + token}};
      for (int i = 0; i < kEach; ++i) {
        auto r = c.Post("/api/v1/eventhandlers", h,
                        json{{"event", "AfterUpload"}, {"script", Sprintf("s%d-%d", t, i)}}.dump(), "application/json");
        if (r && r->status == 201) ++created;
        // A settings patch in between must not drop a handler added meanwhile.
        c.Patch("/api/v1/config", h, json{{"opLogKeepForDays", 30 + t}}.dump(), "application/json");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(created.load(), kThreads * kEach);
  EXPECT_EQ(cfg::LoadStoredConfig()->eventHandlers.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(call("GET", "/api/v1/eventhandlers").j.size(), static_cast<size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------------------------------------
// Certificates

std::string opensslText(const std::string& pem, const std::string& dir) {
  const std::string file = dir + "/c.pem";
  std::ofstream(file) << pem;
  return testsupport::RunShell("/usr/bin/openssl x509 -noout -text -in " + file + " 2>&1").line();
}

TEST_F(Rest, SelfSignedCertificates) {
  testsupport::TempDir dir;
  auto ed = call("POST", "/api/v1/certificates/selfsigned", json{{"commonName", " web.example.test "}});
  ASSERT_EQ(ed.status, 201) << ed.body;
  EXPECT_EQ(ed.j["_id"], "web.example.test");
  EXPECT_FALSE(ed.j.contains("key"));
  std::string text = opensslText(ed.j["cert"], dir.path());
  // P256 by default, a key type HTTPS serves and browsers accept.
  EXPECT_NE(text.find("id-ecPublicKey"), std::string::npos) << text;
  EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:web.example.test"), std::string::npos) << text;
  EXPECT_EQ(text.find("DNS:", text.find("DNS:") + 1), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  auto stored = cfg::CertLoad("web.example.test");
  ASSERT_TRUE(stored.has_value());
  const auto days =
      std::chrono::duration_cast<std::chrono::hours>(stored->ValidUntil.ToTimePoint() - stored->ValidFrom.ToTimePoint())
          .count() /
      24;
  EXPECT_EQ(days, 3650);

  auto rsa = call("POST", "/api/v1/certificates/selfsigned",
                  json{{"_id", "rsa"},
                       {"commonName", "rsa.test"},
                       {"algo", "RSA"},
                       {"bits", 1024},
                       {"hosts", {"10.1.2.3", "dup.test", " dup.test ", ""}}});
  ASSERT_EQ(rsa.status, 201) << rsa.body;
  text = opensslText(rsa.j["cert"], dir.path());
  EXPECT_NE(text.find("(2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:rsa.test, IP Address:10.1.2.3, DNS:dup.test\n"), std::string::npos) << text;

  auto again = call("POST", "/api/v1/certificates/selfsigned", json{{"commonName", "web.example.test"}});
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.message(), "could not save the generated certificate");

  // No answer carries a private key or key pass phrase.
  auto list = call("GET", "/api/v1/certificates");
  ASSERT_EQ(list.j.size(), 2u);
  for (const auto& a : {ed, rsa, list, call("GET", "/api/v1/certificates/rsa")})
    expectNoSecrets(a.body, {"PRIVATE KEY", stored->Key});
}

TEST_F(Rest, CertificateRecords) {
  auto only = call("POST", "/api/v1/certificates/selfsigned", json{{"_id", "only"}, {"commonName", "only.test"}});
  ASSERT_EQ(only.status, 201) << only.body;
  // The last usable certificate is kept.
  auto del = call("DELETE", "/api/v1/certificates/only");
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.message(), "could not delete certificate");
  EXPECT_TRUE(cfg::CertLoad("only").has_value());

  // A replace stores the body alone under the path's identifier, creating an unknown one.
  auto source = cfg::CertLoad("only");
  auto put =
      call("PUT", "/api/v1/certificates/copy", json{{"_id", "ignored"}, {"cert", source->Cert}, {"key", source->Key}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.j["_id"], "copy");
  EXPECT_EQ(put.j["commonName"], "only.test");
  EXPECT_FALSE(put.j.contains("key"));
  auto patch = call("PATCH", "/api/v1/certificates/copy", json{{"caBundle", ""}});
  EXPECT_EQ(patch.status, 200) << patch.body;

  // A stored record that does not parse is left out of the list.
  auto coll = cfg::detail::mainCollection(cfg::CertificatesCollection);
  ASSERT_TRUE(coll.has_value());
  cfg::Certificate junk;
  junk.ID = "junk";
  junk.Cert = "garbage";
  ASSERT_TRUE((*coll)->Upsert(Context(), junk).has_value());
  auto list = call("GET", "/api/v1/certificates");
  ASSERT_EQ(list.j.size(), 2u) << list.body;

  auto gone = call("DELETE", "/api/v1/certificates/only");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"message":"Certificate deleted successfully"})"
                       "\n");
}

// ---------------------------------------------------------------------------------------------
// Remote endpoints

// An identifier a VFS definition cannot name and a dial address that is none are refused at
// their field (any other text names an endpoint); a record stored before the checks still saves
// with what it holds.
TEST_F(Rest, EndpointsRefuseIdentifiersAndAddressesTheNodeCannotUse) {
  const std::string hint = ": write the head's host and port, such as head.example.net:443";
  struct row {
    json body;
    const char* field;  // empty: accepted
    std::string reason;
  };
  const row table[] = {
      {{{"_id", " Head One"}, {"dialAddr", "127.0.0.1:1"}},
       "_id",
       "may not begin or end with white space: VFS definitions could not name it"},
      {{{"_id", "Head\tOne"}, {"dialAddr", "127.0.0.1:1"}}, "_id", "may not hold control characters"},
      {{{"_id", "Head One!"}, {"dialAddr", "127.0.0.1:1"}}, "", ""},
      {{{"_id", "h1"}, {"dialAddr", "not an address"}}, "dialAddr", "not an address, it holds a blank" + hint},
      {{{"_id", "h1"}, {"dialAddr", "head.example.net"}}, "dialAddr", "not a host and port" + hint},
      {{{"_id", "h1"}, {"dialAddr", ":443"}}, "dialAddr", "the host is missing" + hint},
      {{{"_id", "h1"}, {"dialAddr", "head.example.net:0"}}, "dialAddr", "a port from 1 to 65535 is needed" + hint},
      {{{"_id", "h1"}, {"dialAddr", "head.example.net:70000"}}, "dialAddr", "not a host and port" + hint},
      {{{"_id", "h_1-a"}, {"dialAddr", "head.example.net:443"}}, "", ""},
      {{{"_id", "h2"}, {"dialAddr", "[::1]:8443"}}, "", ""},
      {{{"_id", "h3"}, {"dialAddr", "dns:///head.example.net:443"}}, "", ""},
  };
  for (const auto& r : table) {
    auto a = call("POST", "/api/v1/remendpoints", r.body);
    if (*r.field == '\0') {
      EXPECT_EQ(a.status, 201) << r.body.dump() << ": " << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 400) << r.body.dump() << ": " << a.body;
    EXPECT_EQ(a.j["errors"], (json{{r.field, r.reason}})) << r.body.dump();
    EXPECT_FALSE(cfg::RemEndpointLoad(r.body["_id"].get<std::string>()).has_value()) << r.body.dump();
  }
  // A change of the address is checked; a record stored before the checks keeps saving.
  EXPECT_EQ(call("PATCH", "/api/v1/remendpoints/h2", json{{"dialAddr", "nowhere"}}).status, 400);
  cfg::RemoteEndpoint old{" Old One", "somewhere", std::nullopt, ""};
  ASSERT_FALSE(old.Save(true));
  auto kept = call("PATCH", "/api/v1/remendpoints/%20Old%20One", json{{"notes", "still here"}});
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(cfg::RemEndpointLoad(" Old One")->Notes, "still here");
}

TEST_F(Rest, EndpointsTellTheController) {
  testsupport::TempDir dir;
  // An endpoint no VFS names and whose head does not answer is still saved.
  auto quiet = call("POST", "/api/v1/remendpoints", json{{"_id", "e1"}, {"dialAddr", "127.0.0.1:1"}, {"notes", "n"}});
  ASSERT_EQ(quiet.status, 201) << quiet.body;
  EXPECT_EQ(quiet.j, (json{{"_id", "e1"}, {"dialAddr", "127.0.0.1:1"}, {"identity", nullptr}, {"notes", "n"}}));
  ASSERT_EQ(call("POST", "/api/v1/remendpoints", json{{"_id", "e2"}, {"dialAddr", "127.0.0.1:1"}}).status, 201);
  // A new record under an identifier in use is a conflict, with the reason at the identifier.
  auto taken = call("POST", "/api/v1/remendpoints", json{{"_id", "e2"}});
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(taken.j, (json{{"message", "could not save RemoteEndpoint: _id: already in use: choose another identifier"},
                           {"type", "error"},
                           {"errors", {{"_id", "already in use: choose another identifier"}}}}));
  EXPECT_EQ(cfg::RemEndpointLoad("e2")->DialAddr, "127.0.0.1:1");
  for (const char* v : {"v1", "v2"}) {
    ASSERT_EQ(call("POST", "/api/v1/vfsconfigs",
                   json{{"_id", v},
                        {"name", v},
                        {"type", "Disk"},
                        {"target", dir.path()},
                        {"permissions", {"DirList"}},
                        {"remoteEndpointIDs", {"e1", "e2"}}})
                  .status,
              201);
  }

  const json v1 = {{"_id", "v1"}, {"name", "other"}, {"type", "Disk"}, {"target", dir.path()}};
  auto vfsTaken = call("POST", "/api/v1/vfsconfigs", v1);
  EXPECT_EQ(vfsTaken.status, 409) << vfsTaken.body;
  EXPECT_EQ(vfsTaken.j["errors"], (json{{"_id", "already in use: choose another identifier"}})) << vfsTaken.body;
  EXPECT_EQ(cfg::VFSConfigLoad("v1")->Name, "v1");

  // Moving e1's record onto e2 with a new address: the links of e2 dial the new address now.
  Head head;
  auto moved = call("PUT", "/api/v1/remendpoints/e1", json{{"_id", "e2"}, {"dialAddr", head.addr()}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(cfg::RemEndpointLoad("e1")->DialAddr, "127.0.0.1:1");  // the old record stays
  EXPECT_TRUE(WaitFor([&] { return head.linkCalls("v1") > 0 && head.linkCalls("v2") > 0; }));

  auto del = call("DELETE", "/api/v1/remendpoints/e2");
  EXPECT_EQ(del.body, R"({"message":"RemoteEndpoint deleted and removed from VFS configurations","type":"info"})"
                      "\n");
  for (const char* v : {"v1", "v2"}) {
    auto d = cfg::VFSConfigLoad(v);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->RemoteEndpointIDs, (std::vector<std::string>{"e1"}));
    EXPECT_EQ(d->Permissions, (std::vector<std::string>{"DirList"}));
  }
  ASSERT_EQ(call("POST", "/api/v1/remendpoints", json{{"_id", "e3"}}).status, 201);
  EXPECT_EQ(call("DELETE", "/api/v1/remendpoints/e3").body, R"({"message":"RemoteEndpoint deleted","type":"info"})"
                                                            "\n");
  EXPECT_EQ(cfg::VFSConfigLoad("v1")->RemoteEndpointIDs, (std::vector<std::string>{"e1"}));
}

// ---------------------------------------------------------------------------------------------
// VFS definitions and probes

TEST_F(Rest, VFSSavesCarryAProbeView) {
  testsupport::TempDir dir;
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";

  struct row {
    const char* name;
    json body;
    bool ok;
  };
  const row table[] = {
      {"reachable folder", json{{"_id", "ok1"}, {"name", "a"}, {"type", "Disk"}, {"target", dir.path() + "/served"}},
       true},
      {"folder that cannot be made",
       json{{"_id", "bad"}, {"name", "c"}, {"type", "Disk"}, {"target", blocker + "/sub"}}, false},
  };
  for (const auto& r : table) {
    auto a = call("POST", "/api/v1/vfsconfigs", r.body);
    ASSERT_EQ(a.status, 201) << r.name << ": " << a.body;
    EXPECT_EQ(a.j["type"], "Disk") << r.name;
    EXPECT_EQ(a.j["probe"]["source"], "standalone") << r.name;
    EXPECT_EQ(a.j["probe"]["ok"], r.ok) << r.name << ": " << a.body;
    if (!r.ok) {
      EXPECT_FALSE(a.j["probe"].value("phase", "").empty()) << a.body;
      EXPECT_FALSE(a.j["probe"].value("reason", "").empty()) << a.body;
    }
    EXPECT_TRUE(a.j["probe"].contains("checkedAt"));
  }
  // Sending back a read definition with its pass phrase withheld keeps the stored one.
  auto enc = call("POST", "/api/v1/vfsconfigs",
                  json{{"_id", "enc"},
                       {"name", "e"},
                       {"type", "Disk"},
                       {"target", dir.path() + "/enc"},
                       {"encrypt", true},
                       {"passPhrase", {{"status", "Plain"}, {"payload", "pass-phrase-123"}}}});
  ASSERT_EQ(enc.status, 201) << enc.body;
  EXPECT_EQ(enc.j["passPhrase"], (json{{"status", "Redacted"}, {"payload", ""}}));
  auto read = call("GET", "/api/v1/vfsconfigs/enc");
  expectNoSecrets(read.body, {"pass-phrase-123"});
  auto back = call("PUT", "/api/v1/vfsconfigs/enc", read.j);
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(*cfg::VFSConfigLoad("enc")->PassPhrase.Get(), "pass-phrase-123");
  auto patch = call("PATCH", "/api/v1/vfsconfigs/enc", json{{"name", "renamed"}});
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(patch.j["name"], "renamed");
  EXPECT_EQ(patch.j["probe"]["ok"], true) << patch.body;

  EXPECT_EQ(call("DELETE", "/api/v1/vfsconfigs/bad").body, R"({"message":"VFSConfig deleted","type":"info"})"
                                                           "\n");
  EXPECT_EQ(call("GET", "/api/v1/vfsconfigs").j.size(), 2u);
}

// A type no back end is registered for, a wrongly cased one included, is refused with the field's
// reason on every kind of save, before the folder check, and nothing is stored or changed; a
// definition without a type is stored as Disk.
TEST_F(Rest, VFSUnknownTypesAreRefused) {
  testsupport::TempDir dir;
  ASSERT_EQ(
      call("POST", "/api/v1/vfsconfigs", json{{"_id", "kept"}, {"name", "k"}, {"type", "Disk"}, {"target", dir.path()}})
          .status,
      201);
  struct row {
    const char* method;
    std::string path;
    std::string type;
  };
  const row refused[] = {
      {"POST", "/api/v1/vfsconfigs", "Floppy"},      {"POST", "/api/v1/vfsconfigs?createFolder=false", "disk"},
      {"POST", "/api/v1/vfsconfigs", "GCS"},         {"PUT", "/api/v1/vfsconfigs/kept", "s3"},
      {"PATCH", "/api/v1/vfsconfigs/kept", "SFTP "},
  };
  for (const auto& r : refused) {
    auto a = call(r.method, r.path,
                  json{{"_id", r.method == std::string("POST") ? "new" : "kept"},
                       {"name", "n"},
                       {"type", r.type},
                       {"target", dir.path() + "/missing"}});
    const std::string reason = "Unknown VFS type '" + r.type + "' (known types: Disk, SFTP, S3, Azure, GCP)";
    EXPECT_EQ(a.status, 400) << r.method << " " << r.type << ": " << a.body;
    EXPECT_EQ(a.j, (json{{"message", "could not save VFSConfig: type: " + reason},
                         {"type", "error"},
                         {"errors", {{"type", reason}}}}))
        << r.method << " " << r.type;
  }
  EXPECT_FALSE(cfg::VFSConfigLoad("new").has_value());
  EXPECT_EQ(cfg::VFSConfigLoad("kept")->Type, "Disk");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
  auto untyped = call("POST", "/api/v1/vfsconfigs", json{{"_id", "untyped"}, {"name", "u"}, {"target", dir.path()}});
  ASSERT_EQ(untyped.status, 201) << untyped.body;
  EXPECT_EQ(untyped.j["type"], "Disk");
}

// A back end registered only here is taken up by every layer that handles VFS types: the REST
// resource stores it, the prober checks it and explains its errors with its own rule and blanks
// its secret, the node and the scripts build it; once it is gone, each of them refuses it again.
TEST_F(Rest, ABackEndRegisteredInATestIsUsedEverywhere) {
  testsupport::TempDir dir;
  const std::string token = "scratch-token-1234";
  auto scratch = [&](const std::string& id, const std::string& target) {
    return json{{"_id", id}, {"name", id}, {"type", "Scratch"}, {"target", target}, {"targetPayload", token}};
  };
  ASSERT_EQ(call("POST", "/api/v1/vfsconfigs", scratch("early", dir.path())).status, 400);

  ASSERT_FALSE(backends::Registry().Add(ScratchStore()));
  ScopeExit unregister([] { backends::Registry().Remove("Scratch"); });

  auto ok = call("POST", "/api/v1/vfsconfigs", scratch("s1", dir.path()));
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.j["type"], "Scratch");
  EXPECT_EQ(ok.j["probe"]["ok"], true) << ok.body;
  auto noPayload = scratch("s2", dir.path());
  noPayload.erase("targetPayload");
  // The model's payload check: the request's fault, answered with the field and its reason.
  auto refused = call("POST", "/api/v1/vfsconfigs", noPayload);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.j["errors"]["targetPayload"], "Target payload is required for VFS type 'Scratch'") << refused.body;
  EXPECT_FALSE(cfg::VFSConfigLoad("s2").has_value());

  // A folder that is not there: the store's own explanation, with its secret blanked out.
  const std::string gone = dir.path() + "/" + token;
  auto bad = call("POST", "/api/v1/vfsconfigs", scratch("s3", gone));
  ASSERT_EQ(bad.status, 201) << bad.body;
  EXPECT_EQ(bad.j["probe"]["ok"], false);
  const std::string reason = bad.j["probe"].value("reason", "");
  EXPECT_EQ(reason.rfind("the scratch folder is gone: ", 0), 0u) << reason;
  EXPECT_EQ(reason.find(token), std::string::npos) << reason;

  auto def = cfg::VFSConfigLoad("s1");
  ASSERT_TRUE(def.has_value());
  auto built = node::vfsToVfsz({}, *def);
  ASSERT_TRUE(built.has_value() && *built) << (built ? "" : built.error().Message());
  EXPECT_EQ(*node::detail::optionPlan(*def),
            (std::vector<std::string>{"WithRoot(" + dir.path() + ")", "WithPermissionChecker"}));
  auto script = jsapi::NewScriptVFS("Scratch", dir.path(), token, nullptr);
  ASSERT_TRUE(script.has_value() && *script) << (script ? "" : script.error().Message());
  EXPECT_FALSE(jsapi::NewScriptVFS("scratch", dir.path(), token, nullptr).has_value());

  unregister.Release();
  backends::Registry().Remove("Scratch");
  EXPECT_EQ(call("POST", "/api/v1/vfsconfigs", scratch("late", dir.path())).status, 400);
  EXPECT_TRUE(Is(node::vfsToVfsz({}, *def).error(), vfsz::ErrUnknownVFSType));
  EXPECT_TRUE(Is(jsapi::NewScriptVFS("Scratch", dir.path(), token, nullptr).error(), vfsz::ErrUnknownVFSType));
  auto test = call("POST", "/api/v1/vfsconfigs/s1/test");
  EXPECT_EQ(test.j["phase"], "build") << test.body;
  EXPECT_EQ(test.j["reason"], "no storage backend is known for the type \"Scratch\"") << test.body;
}

// The node lists its archive components for the web app; one registered in a test
// (vornd/cfg/scratch_component_test_util.h) is listed after the built-in ones and goes through the
// REST export, preview and confirmed import as they do.
TEST_F(Rest, AnArchiveComponentRegisteredInATestIsUsedEverywhere) {
  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.value("name", ""));
    return out;
  };
  auto listed = call("GET", "/api/v1/backup/components");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(names(listed.j),
            (std::vector<std::string>{"identity", "settings", "environment", "remoteEndpoints", "certificates",
                                      "vfsConfigs", "scripts", "admins", "modules", "ui"}));
  EXPECT_EQ(
      listed.j[0],
      (json{{"name", "identity"}, {"exportable", false}, {"exportedByDefault", false}, {"importedByDefault", true}}));
  EXPECT_EQ(listed.j[2]["importedByDefault"], false);
  EXPECT_EQ(listed.j[9]["exportedByDefault"], false);

  ASSERT_FALSE(cfg::Components().Add(cfg::testutil::ScratchNotesComponent()));
  ScopeExit unregister([] { cfg::Components().Remove("scratchNotes"); });
  ASSERT_FALSE(cfg::testutil::ScratchNoteSave({"n1", "first"}));
  listed = call("GET", "/api/v1/backup/components");
  ASSERT_EQ(listed.j.size(), 11u) << listed.body;
  EXPECT_EQ(
      listed.j[10],
      (json{{"name", "scratchNotes"}, {"exportable", true}, {"exportedByDefault", true}, {"importedByDefault", true}}));

  const std::string pass = "correct horse battery";
  auto exported = call("POST", "/api/v1/backup/export", json{{"passphrase", pass}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.j["header"]["components"].back(), (json{{"name", "scratchNotes"}, {"count", 1}}));
  const json restore = {{"contentBase64", exported.j["contentBase64"]},
                        {"passphrase", pass},
                        {"components", {"scratchNotes"}},
                        {"mode", "merge"}};
  ASSERT_FALSE(cfg::testutil::ScratchNoteSave({"n1", "changed"}));
  auto preview = call("POST", "/api/v1/backup/preview", restore);
  ASSERT_EQ(preview.status, 200) << preview.body;
  ASSERT_EQ(preview.j["components"].size(), 11u);
  EXPECT_EQ(preview.j["components"][10]["name"], "scratchNotes");
  EXPECT_EQ(preview.j["components"][10]["overwrittenNames"], json::array({"n1"})) << preview.body;
  json confirmed = restore;
  confirmed["confirmToken"] = preview.j["confirmToken"];
  auto imported = call("POST", "/api/v1/backup/import", confirmed);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.j["applied"], true);
  auto stored = cfg::testutil::ScratchNotesLoad();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].text, "first");
}

// With "createFolder=false" a save whose Disk folder is missing is refused and changes nothing;
// without it the folder tree is made, as before.
TEST_F(Rest, VFSSaveCanRefuseAMissingFolder) {
  testsupport::TempDir dir;
  const std::string missing = dir.path() + "/typo/deep";
  auto disk = [&](const std::string& id, const std::string& type, const std::string& target) {
    return json{{"_id", id}, {"name", id}, {"type", type}, {"target", target}};
  };
  ASSERT_EQ(call("POST", "/api/v1/vfsconfigs", disk("kept", "Disk", dir.path())).status, 201);
  struct row {
    const char* name;
    const char* method;
    std::string path;
    json body;
  };
  const row refused[] = {
      {"create", "POST", "/api/v1/vfsconfigs", disk("new", "Disk", " " + missing + " ")},
      {"replace", "PUT", "/api/v1/vfsconfigs/kept", disk("kept", "Disk", missing)},
      {"patch", "PATCH", "/api/v1/vfsconfigs/kept", json{{"target", missing}}},
  };
  for (const auto& r : refused) {
    auto a = call(r.method, r.path + "?createFolder=false", r.body);
    EXPECT_EQ(a.status, 409) << r.name << ": " << a.body;
    EXPECT_EQ(a.j, (json{{"message", "the folder " + missing + " does not exist on the node"}, {"type", "error"}}))
        << r.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/typo"));
  EXPECT_FALSE(cfg::VFSConfigLoad("new").has_value());
  EXPECT_EQ(cfg::VFSConfigLoad("kept")->Target, dir.path());

  // A folder that exists, and a type that is not Disk, pass the check.
  EXPECT_EQ(call("PUT", "/api/v1/vfsconfigs/kept?createFolder=false", disk("kept", "Disk", dir.path())).status, 200);
  auto sftp = call("POST", "/api/v1/vfsconfigs?createFolder=false",
                   json{{"_id", "remote"},
                        {"name", "r"},
                        {"type", "SFTP"},
                        {"target", "sftp://127.0.0.1:" + std::to_string(testservers::FreeLoopbackPort()) + "/x"},
                        {"targetPayload", json{{"password", "p"}, {"max_retries", 1}}.dump()}});
  EXPECT_EQ(sftp.status, 201) << sftp.body;

  // Without the parameter the whole tree is made.
  auto made = call("POST", "/api/v1/vfsconfigs", disk("new", "Disk", missing));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(std::filesystem::is_directory(missing));
}

// A reconciliation that fails (no usable identity) still saves and answers 201, with the
// reconciliation's error as the view.
TEST_F(Rest, VFSSaveWhoseReconciliationFails) {
  testsupport::TempDir dir;
  Head head;
  ASSERT_EQ(call("POST", "/api/v1/remendpoints", json{{"_id", "h"}, {"dialAddr", head.addr()}}).status, 201);
  auto s = cfg::LoadStoredConfig();
  s->vornIdKey.BlankOut();
  ASSERT_FALSE(s->write());
  (void)cfg::RefreshAndGetAtomicConfig();
  auto a =
      call("POST", "/api/v1/vfsconfigs",
           json{{"_id", "v"}, {"name", "v"}, {"type", "Disk"}, {"target", dir.path()}, {"remoteEndpointIDs", {"h"}}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.j["probe"]["source"], "plane");
  EXPECT_EQ(a.j["probe"]["ok"], false);
  EXPECT_EQ(a.j["probe"]["durationMs"], 0);
  EXPECT_NE(a.j["probe"].value("reason", "").find("identity"), std::string::npos) << a.body;
  EXPECT_TRUE(cfg::VFSConfigLoad("v").has_value());
  auto line =
      nodeLine([](const json& j) { return j.value("fn", "") == "postVFSConfig" && j.value("vfsID", "") == "v"; });
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["level"], "warn");
  EXPECT_EQ(line["comment"],
            "saved, but not presented to every head yet; the retry loop keeps trying and the dashboard says why");
}

// A back end the node core withholds is rebuilt once the stand-alone test finds it answering.
TEST_F(Rest, TestRebuildsAWithheldBackend) {
  testsupport::TempDir dir;
  Head head;
  const std::string blocker = dir.path() + "/later";
  std::ofstream(blocker) << "x";
  ASSERT_EQ(call("POST", "/api/v1/remendpoints", json{{"_id", "h"}, {"dialAddr", head.addr()}}).status, 201);
  auto a = call(
      "POST", "/api/v1/vfsconfigs",
      json{{"_id", "w"}, {"name", "w"}, {"type", "Disk"}, {"target", blocker + "/root"}, {"remoteEndpointIDs", {"h"}}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.j["probe"]["source"], "plane") << a.body;
  EXPECT_EQ(a.j["probe"]["state"], "withheld") << a.body;
  EXPECT_EQ(a.j["probe"]["ok"], false);
  EXPECT_TRUE(a.j["probe"].contains("nextRetryAt"));

  auto still = call("POST", "/api/v1/vfsconfigs/w/test");
  EXPECT_EQ(still.status, 200);
  EXPECT_EQ(still.j["source"], "standalone");
  EXPECT_EQ(still.j["ok"], false);

  std::filesystem::remove(blocker);
  auto t = call("POST", "/api/v1/vfsconfigs/w/test");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.j["source"], "plane") << t.body;
  EXPECT_EQ(t.j["ok"], true) << t.body;
  EXPECT_EQ(t.j["state"], "proven") << t.body;
  EXPECT_TRUE(WaitFor([&] { return head.linkCalls("w") > 0; }));
}

// An SFTP definition whose storage refuses the login: the reason names no credential.
TEST_F(Rest, SFTPProbeReasonHoldsNoSecret) {
  std::string why;
  auto sshd = testservers::StartSshd(&why);
  if (!sshd) {
    if (testservers::PeersRequired()) FAIL() << "sshd did not start: " << why;
    GTEST_SKIP() << "sshd is not available: " << why;
  }
  const std::string target = "sftp://" + sshd->user + "@127.0.0.1:" + std::to_string(sshd->port) + sshd->root +
                             "?hostKeyFingerprint=" + utilz::URIEscape(sshd->hostKeySHA256);
  struct row {
    const char* name;
    std::string password;
    bool ok;
  };
  const row table[] = {{"right password", sshd->password, true}, {"wrong password", "Wr0ng-Secret-Pass", false}};
  for (const auto& r : table) {
    auto a = call("POST", "/api/v1/vfsconfigs",
                  json{{"name", r.name},
                       {"type", "SFTP"},
                       {"target", target},
                       {"targetPayload", json{{"password", r.password}, {"max_retries", 1}}.dump()}});
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.j["probe"]["ok"], r.ok) << r.name << ": " << a.body;
    expectNoSecrets(a.body, {r.password});
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An SFTP server whose host key is not pinned is refused, and the probe view offers the key it
// presented; pinned with that key (as the app does on the administrator's confirmation) the same
// definition answers. Nothing pins it without being asked.
TEST_F(Rest, SFTPUnpinnedServerOffersItsHostKey) {
  std::string why;
  auto sshd = testservers::StartSshd(&why);
  if (!sshd) {
    if (testservers::PeersRequired()) FAIL() << "sshd did not start: " << why;
    GTEST_SKIP() << "sshd is not available: " << why;
  }
  const std::string target = "sftp://" + sshd->user + "@127.0.0.1:" + std::to_string(sshd->port) + sshd->root;
  json def = {{"_id", "tofu"},
              {"name", "t"},
              {"type", "SFTP"},
              {"target", target},
              {"targetPayload", json{{"password", sshd->password}, {"max_retries", 1}}.dump()}};
  auto a = call("POST", "/api/v1/vfsconfigs", def);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.j["probe"]["ok"], false) << a.body;
  EXPECT_EQ(a.j["probe"]["phase"], "connect") << a.body;
  EXPECT_EQ(a.j["probe"].value("hostKeyFingerprint", ""), sshd->hostKeySHA256) << a.body;
  auto t = call("POST", "/api/v1/vfsconfigs/tofu/test");
  EXPECT_EQ(t.j.value("hostKeyFingerprint", ""), sshd->hostKeySHA256) << t.body;
  EXPECT_EQ(cfg::VFSConfigLoad("tofu")->Target, target);  // not pinned by asking

  auto read = call("GET", "/api/v1/vfsconfigs/tofu");
  read.j["target"] = target + "?hostKeyFingerprint=" + utilz::URIEscape(sshd->hostKeySHA256);
  auto pinned = call("PUT", "/api/v1/vfsconfigs/tofu", read.j);
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(pinned.j["probe"]["ok"], true) << pinned.body;
  EXPECT_FALSE(pinned.j["probe"].contains("hostKeyFingerprint")) << pinned.body;
  EXPECT_EQ(json::parse(cfg::VFSConfigLoad("tofu")->TargetPayload)["password"], sshd->password);
}

// forms: a secret as an answer could carry it: as it is, JSON-escaped, URL-escaped, and each line
// of a multi-line one (but PEM armour lines).
std::vector<std::string> forms(const std::string& secret) {
  std::vector<std::string> out = {secret, utilz::URIEscape(secret)};
  const std::string quoted = json(secret).dump();
  out.push_back(quoted.substr(1, quoted.size() - 2));
  if (secret.find('\n') != std::string::npos)
    for (const auto& line : lines(secret))
      if (line.size() >= 4 && line.rfind("-----", 0) != 0) out.push_back(line);
  return out;
}

// Every back end's secrets, as its descriptor names them, stay out of every answer about its
// definitions; a definition sent back as it was answered keeps the stored record byte for byte
// (members the client does not know included), an edited one keeps the withheld secrets, and a
// withheld secret with nothing stored to keep is refused.
TEST_F(Rest, VFSAnswersWithholdEveryBackEndsSecrets) {
  const std::string dead = "127.0.0.1:" + std::to_string(testservers::FreeLoopbackPort());
  struct row {
    std::string type;
    std::string target;
    json payload;
  };
  const std::vector<row> table = {
      {"SFTP",
       "sftp://u:Url-Pass-Word-1@" + dead + "/x?privateKey=Query-Key-Text-2&hostKeyFingerprint=SHA256%3Aabc",
       {{"password", "Payload-Pass-3"},
        {"private_key", "-----BEGIN KEY-----\nKey-Body-Line-4\n-----END KEY-----\n"},
        {"private_key_pass", "Key-Pass-5"},
        {"max_retries", 1},
        {"future", {{"n", 1.5}, {"list", {1, "x"}}}}}},
      {"S3",
       "s3://bucket?region=us-east-1",
       {{"access_key", "AKID"},
        {"access_secret", "S3-Secret-6"},
        {"endpoint", "http://" + dead},
        {"encryption_pass", "S3-Key-Pass-7"},
        {"future", "kept"}}},
      {"Azure",
       "azblob://cont@blob.localhost:" + dead.substr(dead.find(':') + 1) + "/sub/dir",
       {{"account_name", "acct"},
        {"account_key", "QXp1cmUtS2V5LTg="},
        {"sas_token", "sv=Azure-Sas-9"},
        {"encryption_pass", "Azure-Key-Pass-10"}}},
      {"GCP",
       "gs://bucket/p",
       {{"project_id", "p"},
        {"credentials_json", R"({"type":"service_account","private_key":"Gcs-Cred-Key-11"})"},
        {"encryption_pass", "Gcs-Key-Pass-12"}}},
  };
  ASSERT_EQ(call("POST", "/api/v1/remendpoints", json{{"_id", "h"}, {"dialAddr", dead}}).status, 201);
  std::vector<std::string> covered;
  for (const vfsz::BackendDescriptor* d : backends::Registry().All()) {
    if (!d->secrets) continue;
    auto r = std::find_if(table.begin(), table.end(), [&](const row& x) { return x.type == d->type; });
    ASSERT_NE(r, table.end()) << "no definition of " << d->type << " to test its secrets with";
    covered.push_back(d->type);
    std::vector<std::string> secrets;
    for (const auto& v : d->secrets(r->target, r->payload.dump()))
      if (!v.empty())
        for (auto& f : forms(v)) secrets.push_back(std::move(f));
    ASSERT_FALSE(secrets.empty()) << d->type;
    const std::string id = "def-" + lower(d->type);
    SCOPED_TRACE(d->type);

    auto made = call("POST", "/api/v1/vfsconfigs",
                     json{{"_id", id},
                          {"name", id},
                          {"type", d->type},
                          {"target", r->target},
                          {"targetPayload", r->payload.dump()},
                          {"permissions", {"DirList", "FileGet"}},
                          {"remoteEndpointIDs", {"h"}}});
    ASSERT_EQ(made.status, 201) << made.body;
    const cfg::VFSConfig before = *cfg::VFSConfigLoad(id);
    EXPECT_EQ(before.TargetPayload, r->payload.dump());
    auto read = call("GET", "/api/v1/vfsconfigs/" + id);
    ASSERT_EQ(read.status, 200);
    EXPECT_NE(read.j["targetPayload"].get<std::string>().find(R"("[redacted]")"), std::string::npos) << read.body;

    // Sent back as answered: the stored record is the same, byte for byte.
    auto back = call("PUT", "/api/v1/vfsconfigs/" + id, read.j);
    ASSERT_EQ(back.status, 200) << back.body;
    cfg::VFSConfig after = *cfg::VFSConfigLoad(id);
    EXPECT_EQ(after.Target, before.Target);
    EXPECT_EQ(after.TargetPayload, before.TargetPayload);

    // Edited by a client that changes one member: the withheld secrets stay.
    json edited = json::parse(read.j["targetPayload"].get<std::string>());
    edited["added"] = "by the client";
    auto patched = call("PATCH", "/api/v1/vfsconfigs/" + id, json{{"targetPayload", edited.dump()}});
    ASSERT_EQ(patched.status, 200) << patched.body;
    after = *cfg::VFSConfigLoad(id);
    json want = r->payload;
    want["added"] = "by the client";
    EXPECT_EQ(json::parse(after.TargetPayload), want);
    EXPECT_EQ(after.Target, before.Target);

    auto tested = call("POST", "/api/v1/vfsconfigs/" + id + "/test");
    EXPECT_EQ(tested.status, 200);
    for (const auto* a : {&made, &read, &back, &patched, &tested}) expectNoSecrets(a->body, secrets);
    expectNoSecrets(call("GET", "/api/v1/vfsconfigs").body, secrets);
  }
  EXPECT_EQ(covered, (std::vector<std::string>{"SFTP", "S3", "Azure", "GCP"}));

  // A withheld secret with nothing stored to keep: refused with its field, nothing stored.
  struct refusal {
    const char* method;
    std::string path;
    json body;
    const char* field;
  };
  const refusal refused[] = {
      {"POST", "/api/v1/vfsconfigs",
       json{{"_id", "fresh"},
            {"name", "f"},
            {"type", "S3"},
            {"target", "s3://b"},
            {"targetPayload", R"({"access_secret":"[redacted]"})"}},
       "targetPayload"},
      {"PUT", "/api/v1/vfsconfigs/def-s3",
       json{{"targetPayload", R"({"access_secret":"[redacted]","sas_token":"[redacted]"})"}}, "targetPayload"},
      {"PATCH", "/api/v1/vfsconfigs/def-s3", json{{"target", "s3://u:%5Bredacted%5D@host/b"}}, "target"},
      {"PATCH", "/api/v1/vfsconfigs/def-gcp", json{{"passPhrase", {{"status", "Redacted"}, {"payload", ""}}}},
       "passPhrase"},
  };
  const cfg::VFSConfig s3Before = *cfg::VFSConfigLoad("def-s3");
  for (const auto& r : refused) {
    auto a = call(r.method, r.path, r.body);
    EXPECT_EQ(a.status, 400) << r.method << " " << r.path << ": " << a.body;
    EXPECT_TRUE(a.j.contains("errors") && a.j["errors"].contains(r.field)) << a.body;
  }
  EXPECT_FALSE(cfg::VFSConfigLoad("fresh").has_value());
  EXPECT_EQ(cfg::VFSConfigLoad("def-s3")->TargetPayload, s3Before.TargetPayload);
  EXPECT_EQ(cfg::VFSConfigLoad("def-s3")->Target, s3Before.Target);
}

// An S3 definition as the web app assembles it with "Encrypt data at rest": its key is in the
// payload's "encryption_pass", so every object the head writes and reads through the node goes to
// the store with the customer key derived from it; re-saved as answered, the key stays and the
// files stay readable.
TEST_F(Rest, EncryptedS3DefinitionSendsItsKeyThroughAnEdit) {
  std::string why;
  auto s3 = testservers::StartS3Recorder("recorder-secret", &why);
  if (!s3) {
    if (testservers::PeersRequired()) FAIL() << "the S3 recorder did not start: " << why;
    GTEST_SKIP() << "the S3 recorder is not available: " << why;
  }
  Head head;
  ASSERT_EQ(call("POST", "/api/v1/remendpoints", json{{"_id", "h"}, {"dialAddr", head.addr()}}).status, 201);
  const std::string pass = "at-rest-key-1234";
  const json payload = {{"access_key", "AKID"},    {"access_secret", "recorder-secret"},
                        {"region", "us-east-1"},   {"endpoint", s3->endpoint()},
                        {"insecure", false},       {"legacy_path_style", true},
                        {"upload_concurrency", 3}, {"download_concurrency", 3},
                        {"encryption_pass", pass}};
  auto made = call("POST", "/api/v1/vfsconfigs",
                   json{{"_id", "enc-s3"},
                        {"name", "enc"},
                        {"type", "S3"},
                        {"target", "s3://bucket?region=us-east-1"},
                        {"targetPayload", payload.dump()},
                        {"encrypt", false},
                        {"passPhrase", {{"status", "Plain"}, {"payload", ""}}},
                        {"permissions", {"DirList", "FileGet", "FilePut", "FileModify"}},
                        {"remoteEndpointIDs", {"h"}}});
  ASSERT_EQ(made.status, 201) << made.body;
  expectNoSecrets(made.body, {pass, "recorder-secret"});

  std::string key = utilz::Base64Encode(utilz::GetHash32(pass));
  auto keyed = [&](const std::string& method) {
    size_t n = 0;
    for (const auto& line : lines(s3->Requests())) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("method", "") != method) continue;
      if (j.value("path", "").find("secret.txt") == std::string::npos) continue;
      const json& h = j["headers"];
      for (auto it = h.begin(); it != h.end(); ++it)
        if (lower(it.key()) == "x-amz-server-side-encryption-customer-key" && it.value() == key) ++n;
    }
    return n;
  };
  auto t = head.tunnel("enc-s3");
  ASSERT_TRUE(t);
  ASSERT_FALSE(node::testing::upload(t, "/secret.txt", "kept from the store"));
  EXPECT_EQ(*node::testing::download(t, "/secret.txt"), "kept from the store");
  EXPECT_GT(keyed("PUT"), 0u) << s3->Requests();
  EXPECT_GT(keyed("GET"), 0u) << s3->Requests();

  auto read = call("GET", "/api/v1/vfsconfigs/enc-s3");
  read.j["name"] = "renamed";
  ASSERT_EQ(call("PUT", "/api/v1/vfsconfigs/enc-s3", read.j).status, 200);
  EXPECT_EQ(json::parse(cfg::VFSConfigLoad("enc-s3")->TargetPayload)["encryption_pass"], pass);
  const size_t gets = keyed("GET");
  ASSERT_TRUE(WaitFor([&] {
    auto again = head.tunnel("enc-s3");
    auto got = again ? node::testing::download(again, "/secret.txt") : Result<std::string>(std::string());
    return got && *got == "kept from the store" && keyed("GET") > gets;
  }));
}

}  // namespace
}  // namespace vorn::webtest
