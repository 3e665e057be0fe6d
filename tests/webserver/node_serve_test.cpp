// node_serve_test.cpp — the admin web server as the node serves it: `vornd serve` on a temporary
// configuration folder answers the set-up, login and token routes on its "bindTo" (bodies of
// POST requests included), over HTTPS with a stored certificate, and stops on an interrupt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/webserver/node_process.h"
#include "utilz/base64.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"

namespace vorn::webtest {
namespace {

using json = nlohmann::json;

std::string basic(const std::string& user, const std::string& pass) {
  return "Basic " + utilz::Base64Encode(user + ":" + pass);
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(NodeServe, AnswersTheWebRoutesOnBindTo) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage());
  ASSERT_FALSE(node.Start());
  auto cli = node.Client();

  // The request bodies reach the handlers: a broken one is refused by its handler, the real one
  // creates the administrator.
  auto bad = cli->Post("/api/setup/firstadmin", {{"X-Setup-Code", node.SetupCode()}}, "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body)["message"], "could not bind request body to admin struct");
  auto made = cli->Post("/api/setup/firstadmin",
                        json{{"_id", "Admin"},
                             {"password", {{"version", "Plain"}, {"payload", "node-pass-1"}}},
                             {"status", "Enabled"},
                             {"setupCode", node.SetupCode()}}
                            .dump(),
                        "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  EXPECT_EQ(json::parse(made->body)["_id"], "admin");
  EXPECT_EQ(cli->Get("/api/setup/status")->status, 404);

  auto login = cli->Get("/api/v1/login", {{"Authorization", basic("admin", "node-pass-1")}});
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string token = json::parse(login->body).value("token", "");
  ASSERT_FALSE(token.empty());
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  auto info = cli->Get("/api/v1/system/info", bearer);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_TRUE(json::parse(info->body).contains("version"));
  // A method the login route does not take is the group's 404 once signed in, 401 without.
  EXPECT_EQ(cli->Post("/api/v1/login", bearer, "{}", "application/json")->status, 404);
  EXPECT_EQ(cli->Post("/api/v1/login", "{}", "application/json")->status, 401);
  // A profile change with a body is applied.
  auto patched = cli->Patch("/api/v1/profile", bearer, R"({"email":"admin@example.net"})", "application/json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->status, 200) << patched->body;
  EXPECT_EQ(json::parse(cli->Get("/api/v1/profile", bearer)->body)["email"], "admin@example.net");
  // The metrics page counts the requests the node served.
  auto metrics = cli->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("vornd_requests_total"), std::string::npos);
  // The application is served at the root.
  EXPECT_EQ(cli->Get("/")->status, 200);

  EXPECT_EQ(node.Stop(), 0);
  const std::string log = node.logText();
  EXPECT_EQ(count(log, "Server started."), 1u);
  EXPECT_EQ(count(log, "Server stopped."), 1u);
  EXPECT_NE(log.find("\"subsystem\":\"vornd-web-rest\",\"fn\":\"Serve\",\"tag\":\"HTTP\""), std::string::npos);
}

// With HTTPS on and a usable stored certificate the node serves HTTPS (no fall-back line); with
// HTTPS on and none, plain HTTP after the fall-back lines.
// Another program takes the port the node was given before the node binds it: the node ends at
// start, and the test's node is started again on a new port instead of taking the other's answers.
TEST(NodeServe, APortTakenBeforeTheNodeBindsItIsLeftForANewOne) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage());
  const int taken = node.port();
  platform::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(taken));
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other.get(), 8), 0);
  ASSERT_FALSE(node.Start());
  EXPECT_NE(node.port(), taken);
  auto res = node.Client()->Get("/api/setup/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(node.Stop(), 0);
}

TEST(NodeServe, HttpsWithAStoredCertificateOrTheFallBack) {
  NodeProcess tls;
  ASSERT_FALSE(tls.Stage([](cfg::SrvConfig& s) { s.useHttps = true; },
                         [] { ASSERT_FALSE(NodeProcess::SaveSelfSignedCert("web", "node.example.net")); }));
  ASSERT_FALSE(tls.Start(true));
  auto sc = tls.TLSClient();
  auto res = sc->Get("/api/setup/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto made = sc->Post("/api/setup/firstadmin", {{"X-Setup-Code", tls.SetupCode()}},
                       R"({"_id":"tls","password":{"version":"Plain","payload":"tls-pass-12"}})", "application/json");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200) << made->body;
  // Plain HTTP on that port is sent to the https address (same host and path), with a page
  // naming it; a Host that is no address is not echoed.
  auto plainAsked = tls.Client()->Get("/api/setup/status?x=1");
  ASSERT_TRUE(plainAsked);
  EXPECT_EQ(plainAsked->status, 301);
  const std::string httpsAt = "https://127.0.0.1:" + std::to_string(tls.port()) + "/api/setup/status?x=1";
  EXPECT_EQ(plainAsked->get_header_value("Location"), httpsAt);
  EXPECT_NE(plainAsked->body.find("This node serves HTTPS: open <a href=\"" + httpsAt + "\">"), std::string::npos)
      << plainAsked->body;
  auto odd = tls.Client()->Get("/", {{"Host", "evil.example\"><script>"}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->get_header_value("Location"), "https://127.0.0.1:" + std::to_string(tls.port()) + "/");
  EXPECT_EQ(tls.Stop(), 0);
  EXPECT_EQ(tls.logText().find("falling back to HTTP"), std::string::npos);
  // The console says where the admin app is, and that the node stopped.
  const std::string at = "127.0.0.1:" + std::to_string(tls.port()) + "/";
  EXPECT_EQ(tls.output().rfind("Server started. Admin app: https://" + at + "\n", 0), 0u) << tls.output();
  EXPECT_EQ(count(tls.output(), "HTTPS is on, but no certificate"), 0u);
  EXPECT_EQ(tls.output().substr(tls.output().size() - 16), "Server stopped.\n") << tls.output();

  NodeProcess plain;
  ASSERT_FALSE(plain.Stage([](cfg::SrvConfig& s) { s.useHttps = true; },
                           [] { ASSERT_FALSE(NodeProcess::SaveAdmin("admin", "admin-pass-1")); }));
  ASSERT_FALSE(plain.Start());
  // The fall-back is told on the console and on the dashboard, not only in the log.
  EXPECT_NE(plain.output().find("HTTPS is on, but no certificate can be used (no valid certificates found for "
                                "HTTPS): serving plain HTTP on 127.0.0.1:" +
                                std::to_string(plain.port()) + " instead."),
            std::string::npos)
      << plain.output();
  AdminSession admin(plain);
  ASSERT_TRUE(admin.signIn("admin", "admin-pass-1"));
  auto [status, dash] = admin.call("GET", "/api/v1/dashboard");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(dash.value("httpsFallback", ""), "no valid certificates found for HTTPS") << dash.dump();
  EXPECT_EQ(plain.Stop(), 0);
  const std::string log = plain.logText();
  EXPECT_EQ(count(log, "Failed to build TLS config, falling back to HTTP"), 1u);
  EXPECT_EQ(count(log, "Starting HTTP server (HTTPS fallback)"), 1u);
  EXPECT_NE(plain.output().find("Server started. Admin app: http://127.0.0.1:" + std::to_string(plain.port()) + "/\n"),
            std::string::npos)
      << plain.output();
  EXPECT_EQ(count(plain.output(), "Server stopped.\n"), 1u);
}

// Until the first administrator exists, a set-up needs the one-time code that the node printed
// on its console and wrote, owner-only, to its configuration folder; the code is spent by the
// set-up and no later start makes one.
TEST(NodeServe, SetUpNeedsTheOneTimeCode) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage());
  ASSERT_FALSE(node.Start());
  const std::string file = node.config() + "/setup-code";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string code = node.SetupCode();
  ASSERT_EQ(code.size(), 14u) << code;
  EXPECT_NE(node.output().find("Set-up code: " + code), std::string::npos) << node.output();
  EXPECT_EQ(node.logText().find(code), std::string::npos);  // never in the log

  auto cli = node.Client();
  const auto admin = [](const std::string& name, const json& code) {
    json j{{"_id", name}, {"password", {{"version", "Plain"}, {"payload", "node-pass-1"}}}, {"status", "Enabled"}};
    if (!code.is_null()) j["setupCode"] = code;
    return j.dump();
  };
  struct refused {
    const char* name;
    httplib::Headers headers;
    std::string body;
    std::string message;
  };
  const refused table[] = {
      {"no code", {}, admin("nocode", nullptr), "a set-up code is required"},
      {"wrong code", {}, admin("wrong", "AAAA-BBBB-CCCC"), "the set-up code is wrong"},
      {"code of another type", {}, admin("typed", 42), "a set-up code is required"},
      {"wrong header beats a right body",
       {{"X-Setup-Code", "AAAA-BBBB-CCCC"}},
       admin("header", code),
       "the set-up code is wrong"},
  };
  for (const auto& r : table) {
    auto res = cli->Post("/api/setup/firstadmin", r.headers, r.body, "application/json");
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, 401) << r.name << ": " << res->body;
    EXPECT_EQ(json::parse(res->body).value("message", "").rfind(r.message, 0), 0u) << r.name << ": " << res->body;
  }
  EXPECT_EQ(cli->Get("/api/setup/status")->status, 200);
  // A password too short is refused at its field, and the code stays good.
  json shortPass = json::parse(admin("admin", code));
  shortPass["password"]["payload"] = "x";
  auto tooShort = cli->Post("/api/setup/firstadmin", shortPass.dump(), "application/json");
  ASSERT_TRUE(tooShort);
  EXPECT_EQ(tooShort->status, 400) << tooShort->body;
  EXPECT_EQ(json::parse(tooShort->body),
            (json{{"message", "could not save new admin account: password: must be at least 8 characters long"},
                  {"type", "error"},
                  {"errors", {{"password", "must be at least 8 characters long"}}}}));
  EXPECT_EQ(cli->Get("/api/setup/status")->status, 200);
  // The code as a person may type it: lower case, without the dashes.
  std::string typed;
  for (char ch : code)
    if (ch != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto made = cli->Post("/api/setup/firstadmin", admin("admin", typed), "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  EXPECT_EQ(cli->Get("/api/setup/status")->status, 404);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(node.Stop(), 0);
  // The set-up stored default settings: Stage puts the test's listen address back.
  ASSERT_FALSE(node.Stage({}, [] {
    auto all = cfg::AdminLoadAll(false);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);  // none of the refused calls stored its administrator
    EXPECT_EQ((*all)[0].ID, "admin");
  }));

  // A node that is set up makes no code, and removes a file left behind.
  ASSERT_FALSE(platform::WriteFileAtomic(file, "STALE-CODE-0000\n"));
  ASSERT_FALSE(node.Start());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(count(node.output(), "Set-up code: "), 1u);
  EXPECT_EQ(node.Stop(), 0);
}

// Wrong codes count against the client address like failed sign-ins: once blocked, even the right
// code is refused with a time to wait, and nothing is stored.
TEST(NodeServe, WrongSetUpCodesAreThrottled) {
  NodeProcess node;
  ASSERT_FALSE(node.Stage());
  ASSERT_FALSE(node.Start());
  auto cli = node.Client();
  const std::string body = R"({"_id":"admin","password":{"version":"Plain","payload":"node-pass-1"}})";
  for (int i = 0; i < 5; ++i) {
    auto res = cli->Post("/api/setup/firstadmin", {{"X-Setup-Code", "WRNG-CODE-" + std::to_string(1000 + i)}}, body,
                         "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << i;
  }
  auto blocked = cli->Post("/api/setup/firstadmin", {{"X-Setup-Code", node.SetupCode()}}, body, "application/json");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 429) << blocked->body;
  EXPECT_EQ(json::parse(blocked->body)["message"], "Too many failed set-up attempts, please try again later");
  EXPECT_GT(std::atoi(blocked->get_header_value("Retry-After").c_str()), 0);
  EXPECT_EQ(cli->Get("/api/setup/status")->status, 200);
  EXPECT_FALSE(node.SetupCode().empty());
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_EQ(count(node.logText(), "set-up refused, the set-up code is wrong"), 5u);
}

}  // namespace
}  // namespace vorn::webtest
