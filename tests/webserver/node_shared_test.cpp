// node_shared_test.cpp — `vornd serve` shared by many clients, where no single one may take the
// node from the others: a token loses its rights with its account, wrong passwords from many
// addresses never keep the right one out, the metrics stay bounded whatever "Host" clients send,
// a certificate made through the API serves HTTPS, and archives that are the client's fault are
// answered 400 without costing the node what their header asks for.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/wait.h"
#include "tests/webserver/node_process.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/certificate.h"

namespace vorn::webtest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// peakResidentKiB: the peak resident memory of a process (KiB).
uint64_t peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

std::string basicAuth(const std::string& name, const std::string& pass) {
  return "Basic " + utilz::Base64Encode(name + ":" + pass);
}

// Tokens issued before their account was disabled, deleted or given a new password are refused
// on every route, reading and writing; a change that leaves the password alone keeps the token.
// Nothing the refused tokens asked for is stored.
TEST(NodeTokens, RefusedOnceTheirAccountIsDisabledDeletedOrItsPasswordChanged) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage({}, [] {
    for (const char* who : {"admin", "bob", "carol", "dave"})
      ASSERT_FALSE(NodeProcess::SaveAdmin(who, std::string(who) + "-pass-1"));
  }));
  ASSERT_FALSE(node.Start());
  std::map<std::string, AdminSession> s;
  for (const char* who : {"admin", "bob", "carol", "dave"}) {
    s.emplace(who, AdminSession(node));
    ASSERT_TRUE(s.at(who).signIn(who, std::string(who) + "-pass-1")) << who;
  }
  auto patch = [&](AdminSession& a, const std::string& path, const json& body) {
    auto r = a.cli->Patch(path, {{"Authorization", "Bearer " + a.token}}, body.dump(), "application/json");
    return r ? r->status : 0;
  };
  // An edit that keeps the password keeps the account's tokens.
  ASSERT_EQ(patch(s.at("admin"), "/api/v1/admins/bob", {{"email", "bob@example.net"}}), 200);
  EXPECT_EQ(s.at("bob").call("GET", "/api/v1/vfsconfigs").first, 200);

  ASSERT_EQ(patch(s.at("admin"), "/api/v1/admins/bob", {{"status", "Disabled"}}), 200);
  ASSERT_EQ(s.at("admin").call("DELETE", "/api/v1/admins/carol").first, 200);
  ASSERT_EQ(s.at("dave")
                .post("/api/v1/profile/password", {{"currentPassword", "dave-pass-1"},
                                                   {"newPassword", {{"version", "Plain"}, {"payload", "dave-pass-2"}}}})
                .first,
            200);

  for (const char* who : {"bob", "carol", "dave"}) {
    auto& a = s.at(who);
    EXPECT_EQ(a.call("GET", "/api/v1/vfsconfigs").first, 401) << who;
    EXPECT_EQ(patch(a, "/api/v1/config", {{"jwtLifeSpan", "20m"}}), 401) << who;
    auto made = a.post("/api/v1/admins", {{"_id", std::string("eve-") + who},
                                          {"password", {{"version", "Plain"}, {"payload", "eve-pass-12"}}},
                                          {"status", "Enabled"}});
    EXPECT_EQ(made.first, 401) << who;
    EXPECT_EQ(made.second, json({{"message", "invalid or expired jwt"}, {"type", "error"}})) << who;
    EXPECT_EQ(a.call("GET", "/api/v1/jwt/refresh").first, 401) << who;
  }
  EXPECT_EQ(s.at("admin").call("GET", "/api/v1/vfsconfigs").first, 200);

  // Stored: the accounts as the administrator left them, no account of the refused tokens, the
  // settings unchanged; the new password signs in, the old one and the disabled account do not.
  auto [status, admins] = s.at("admin").call("GET", "/api/v1/admins");
  ASSERT_EQ(status, 200);
  std::set<std::string> ids;
  for (const auto& a : admins) ids.insert(a.value("_id", ""));
  EXPECT_EQ(ids, (std::set<std::string>{"admin", "bob", "dave"}));
  EXPECT_EQ(s.at("admin").call("GET", "/api/v1/config").second.value("jwtLifeSpan", ""), "15m");
  AdminSession again(node);
  EXPECT_TRUE(again.signIn("dave", "dave-pass-2"));
  EXPECT_FALSE(again.signIn("dave", "dave-pass-1"));
  EXPECT_FALSE(again.signIn("bob", "bob-pass-1"));
  EXPECT_EQ(node.Stop(), 0);
}

// Behind a trusted proxy, an attacker guesses the administrator's password from 40 addresses:
// each address is stopped after its fifth wrong guess, the account's own bound is reached, yet the
// administrator signs in at once from an address he signed in from before, and from a new one
// within the account's slow pace; the attacker's address stays stopped even with the right
// password. Failures for names that do not exist, from thousands of addresses, keep the node
// answering.
TEST(NodeLogins, AnAttackerFromManyAddressesCannotKeepTheAdministratorOut) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage([](cfg::SrvConfig& c) { c.trustedProxies = std::vector<std::string>{"127.0.0.1"}; },
                          [] { ASSERT_FALSE(NodeProcess::SaveAdmin("admin", "right-pass-1")); }));
  ASSERT_FALSE(node.Start());
  auto cli = node.Client();
  auto login = [&](const std::string& from, const std::string& pass, const std::string& name = "admin") {
    auto r = cli->Get("/api/v1/login", {{"Authorization", basicAuth(name, pass)}, {"X-Real-IP", from}});
    return r ? r->status : 0;
  };
  ASSERT_EQ(login("198.51.100.1", "right-pass-1"), 200);  // the administrator's usual address

  // Past the account's bound its guesses from other addresses are admitted only at a slow pace
  // (the others answered 429 unchecked), so later addresses get fewer than five checked.
  int checked = 0;
  for (int a = 1; a <= 40; ++a) {
    const std::string from = "203.0.113." + std::to_string(a);
    int wrong = 0;
    for (int i = 0; i < 5; ++i) {
      const int st = login(from, "guess-" + std::to_string(i));
      EXPECT_TRUE(st == 401 || st == 429) << from << " " << st;
      wrong += st == 401;
    }
    if (a <= 4) {
      EXPECT_EQ(wrong, 5) << from;
    }
    checked += wrong;
    EXPECT_EQ(login(from, "guess-6"), 429) << from;
  }
  EXPECT_LT(checked, 40) << "the account's bound did not slow the guesses";
  EXPECT_EQ(login("203.0.113.7", "right-pass-1"), 429);  // that address stays stopped

  EXPECT_EQ(login("198.51.100.1", "right-pass-1"), 200);
  int fresh = 0;
  EXPECT_TRUE(testsupport::Eventually([&] { return (fresh = login("198.51.100.2", "right-pass-1")) == 200; },
                                      "a sign-in from a new address"));
  EXPECT_EQ(fresh, 200);

  // Guessed names from 3,000 addresses: each answered, and the administrator still comes in.
  for (int a = 0; a < 3000; ++a) {
    const std::string from = "10." + std::to_string(a / 250) + "." + std::to_string(a % 250) + ".9";
    ASSERT_EQ(login(from, "x", "nobody-" + std::to_string(a)), 401) << from;
  }
  EXPECT_EQ(login("198.51.100.1", "right-pass-1"), 200);
  EXPECT_EQ(node.Stop(), 0);
}

// 10,000 requests with different "Host" headers, some to paths no route has: the metrics page
// holds a bounded number of series, with the node's own names or "other" as host and
// "unmatched" as url.
TEST(NodeMetrics, ManyHostHeadersLeaveThePageBounded) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage());
  ASSERT_FALSE(node.Start());
  auto cli = node.Client();
  const auto before = cli->Get("/metrics");
  ASSERT_TRUE(before);
  for (int i = 0; i < 10000; ++i) {
    const httplib::Headers h = {{"Host", "h" + std::to_string(i) + ".example.test"}};
    auto r = i % 4 == 0 ? cli->Delete("/nowhere-" + std::to_string(i), h) : cli->Get("/api/setup/status", h);
    ASSERT_TRUE(r) << i;
  }
  auto page = cli->Get("/metrics");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  size_t series = 0;
  std::set<std::string> hosts, urls;
  std::istringstream in(page->body);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("vornd_requests_total{")) continue;
    ++series;
    auto label = [&](const std::string& name) {
      const size_t at = line.find(name + "=\"");
      return at == std::string::npos
                 ? std::string()
                 : line.substr(at + name.size() + 2, line.find('"', at + name.size() + 2) - at - name.size() - 2);
    };
    hosts.insert(label("host"));
    urls.insert(label("url"));
  }
  EXPECT_LE(series, 10u) << page->body.substr(0, 4000);
  EXPECT_EQ(hosts, (std::set<std::string>{"other", "127.0.0.1"}));
  EXPECT_TRUE(urls.count("unmatched")) << page->body.substr(0, 4000);
  for (const auto& u : urls) EXPECT_EQ(u.find("nowhere"), std::string::npos) << u;
  EXPECT_LT(page->body.size(), before->body.size() + 64 * 1024);
  EXPECT_EQ(node.Stop(), 0);
}

// A certificate generated through the API with nothing but a common name is one that HTTPS
// serves: after "Use HTTPS" and a restart the node answers over TLS, with no fall-back.
TEST(NodeHTTPS, ASelfSignedCertificateMadeThroughTheAPIServesHTTPS) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage({}, [] { ASSERT_FALSE(NodeProcess::SaveAdmin("admin", "admin-pass-1")); }));
  ASSERT_FALSE(node.Start());
  {
    AdminSession a(node);
    ASSERT_TRUE(a.signIn("admin", "admin-pass-1"));
    auto made = a.post("/api/v1/certificates/selfsigned", {{"commonName", "localhost"}});
    ASSERT_EQ(made.first, 201) << made.second.dump();
    auto r = a.cli->Patch("/api/v1/config", {{"Authorization", "Bearer " + a.token}}, R"({"useHttps":true})",
                          "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  ASSERT_EQ(node.Stop(), 0);
  ASSERT_FALSE(node.StartEither());
  EXPECT_TRUE(node.ServesHttps()) << node.output();
  EXPECT_EQ(node.output().find("serving plain HTTP"), std::string::npos) << node.output();
  auto tls = node.TLSClient();
  auto login = tls->Get("/api/v1/login", {{"Authorization", basicAuth("admin", "admin-pass-1")}});
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string token = json::parse(login->body).value("token", "");
  auto dash = tls->Get("/api/v1/dashboard", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(dash);
  EXPECT_FALSE(json::parse(dash->body).contains("httpsFallback")) << dash->body;
  EXPECT_EQ(node.Stop(), 0);
  // Stored: the generated certificate, with its key.
  ASSERT_FALSE(node.Read([] {
    auto c = cfg::CertLoad("localhost");
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_FALSE(c->Key.empty());
  }));
}

// seal makes an export archive of the given compressed payload under kArchivePass.
constexpr std::string_view kArchivePass = "a long archive pass";
std::string seal(const std::string& gzipped) {
  auto h = cfg::detail::newArchiveHeader(cfg::ArchiveKindExport, "");
  h.kdf = std::string(cfg::ArchiveKDFArgon2id);
  auto a = cfg::detail::sealCompressed(h, gzipped, kArchivePass);
  EXPECT_TRUE(a.has_value());
  return a.value_or(std::string());
}

// withHeaderText replaces the header of an archive with text (the length field follows).
std::string withHeaderText(const std::string& a, const std::string& text) {
  const uint32_t hl = (uint32_t(uint8_t(a[10])) << 24) | (uint32_t(uint8_t(a[11])) << 16) |
                      (uint32_t(uint8_t(a[12])) << 8) | uint32_t(uint8_t(a[13]));
  std::string out = a.substr(0, 10);
  for (int s = 24; s >= 0; s -= 8) out.push_back(char((text.size() >> s) & 0xff));
  return out + text + a.substr(14 + hl);
}

// Archives that open with the right pass phrase but hold no readable contents are the client's
// fault (400 with the reason); so is a header that asks for a key derivation far beyond what the
// node writes, which is refused before it is run: the node's peak memory does not grow by the
// gibibyte it asked for. Nothing is imported.
TEST(NodeArchives, UnreadableContentsAndCostlyKeyDerivationsAreTheClientsFault) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage({}, [] { ASSERT_FALSE(NodeProcess::SaveAdmin("admin", "admin-pass-1")); }));
  ASSERT_FALSE(node.Start());
  AdminSession a(node);
  ASSERT_TRUE(a.signIn("admin", "admin-pass-1"));
  const std::string notJSON = seal(cfg::detail::gzipBytes("this is no JSON document").value_or(""));
  const std::string notGzip = seal("these bytes are not compressed");
  const std::string good = seal(cfg::detail::gzipBytes("{}").value_or(""));
  auto preview = [&](const std::string& archive) {
    return a.post("/api/v1/backup/preview",
                  {{"contentBase64", utilz::Base64Encode(archive)}, {"passphrase", std::string(kArchivePass)}});
  };
  for (const auto* archive : {&notJSON, &notGzip}) {
    auto [status, body] = preview(*archive);
    EXPECT_EQ(status, 400) << body.dump();
    EXPECT_EQ(body.value("message", "").rfind("this archive opened but its contents could not be read: ", 0), 0u)
        << body.dump();
  }

  const uint32_t hl = (uint32_t(uint8_t(good[10])) << 24) | (uint32_t(uint8_t(good[11])) << 16) |
                      (uint32_t(uint8_t(good[12])) << 8) | uint32_t(uint8_t(good[13]));
  std::string header = good.substr(14, hl);
  ASSERT_NE(header.find(R"("kdfTime":3,"kdfMemoryKiB":65536,"kdfThreads":4)"), std::string::npos) << header;
  const uint64_t peak = peakResidentKiB(node.pid());
  for (const auto& asked : {R"("kdfTime":16,"kdfMemoryKiB":1048576,"kdfThreads":16)",
                            R"("kdfTime":8,"kdfMemoryKiB":262144,"kdfThreads":8)"}) {
    std::string h = header;
    h.replace(h.find(R"("kdfTime":3)"), std::string_view(R"("kdfTime":3,"kdfMemoryKiB":65536,"kdfThreads":4)").size(),
              asked);
    auto [status, body] = preview(withHeaderText(good, h));
    EXPECT_EQ(status, 400) << asked << body.dump();
    EXPECT_EQ(body.value("message", ""), "this file is not an VORN archive") << body.dump();
  }
  EXPECT_LT(peakResidentKiB(node.pid()), peak + 200 * 1024) << "the node derived a key of the size asked for";
  // The node's own parameters are accepted: its archive of no components previews.
  EXPECT_EQ(preview(good).first, 200);
  auto [status, admins] = a.call("GET", "/api/v1/admins");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(admins.size(), 1u);
  EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace vorn::webtest
