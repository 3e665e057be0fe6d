// web_server_test.cpp — the admin web server over real HTTP(S) on a loopback port: guards and
// set-up, the route table's methods, the request log, layers from the stored settings, tokens
// (with PyJWT forgeries), the second factor (codes from oathtool), the profile, the served
// application and the certificate chosen by server name (openssl s_client).
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "base/format.h"
#include "platform/file_io.h"
#include "tests/servers/peers.h"
#include "tests/support/command.h"
#include "tests/webserver/launcher.h"
#include "utilz/base64.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/export.h"
#include "vornd/server/web/internal.h"

namespace vorn::webtest {
namespace {

using json = nlohmann::json;

const std::string kSrc = std::getenv("VORN_SOURCE_DIR") ? std::getenv("VORN_SOURCE_DIR") : "../..";

bool haveTool(const char* path) { return ::access(path, X_OK) == 0; }

void requireTools() {
  for (const char* t : {"/usr/bin/python3", "/usr/bin/oathtool", "/usr/bin/openssl"}) {
    if (haveTool(t)) continue;
    if (testservers::PeersRequired()) FAIL() << t << " is missing";
    GTEST_SKIP() << t << " is missing (scripts/install-deps installs it)";
  }
}

std::string basic(const std::string& user, const std::string& pass) {
  return "Basic " + utilz::Base64Encode(user + ":" + pass);
}

class Web : public ::testing::Test {
 protected:
  void SetUp() override {
    requireTools();
    ASSERT_FALSE(l.OpenError()) << l.OpenError().Message();
    ASSERT_FALSE(l.Start());
    cli = l.Client();
  }
  // setUp creates the first administrator through the set-up route.
  void setUp(const std::string& name = "admin", const std::string& pass = "s3cret-pass") {
    auto r = cli->Post("/api/setup/firstadmin",
                       json{{"_id", name},
                            {"password", {{"version", "Plain"}, {"payload", pass}}},
                            {"status", "Enabled"},
                            {"authenticatorType", "NoAuthenticator"},
                            {"setupCode", l.SetupCode()}}
                           .dump(),
                       "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  std::string login(const std::string& name = "admin", const std::string& pass = "s3cret-pass") {
    auto r = cli->Get("/api/v1/login", {{"Authorization", basic(name, pass)}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r && r->status == 200 ? json::parse(r->body).value("token", "") : "";
  }
  httplib::Result get(const std::string& path, const std::string& token, httplib::Headers h = {}) {
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return cli->Get(path, h);
  }
  static std::string message(const httplib::Result& r) {
    auto j = json::parse(r->body, nullptr, false);
    return j.is_object() ? j.value("message", "") : "";
  }

  Launcher l;
  std::unique_ptr<httplib::Client> cli;
};

// ---------------------------------------------------------------------------------------------

TEST_F(Web, GuardsBeforeAndAfterSetUp) {
  struct probe {
    const char* method;
    const char* path;
    int before, after;
  };
  const probe table[] = {
      {"GET", "/api/setup/status", 200, 404},
      {"GET", "/api/v1/login", 404, 401},
      {"GET", "/api/v1/system/info", 404, 401},
      {"GET", "/api/v1/nothing/here", 404, 401},
      {"GET", "/", 200, 200},
  };
  auto check = [&](bool after) {
    for (const auto& p : table) {
      auto r = cli->Get(p.path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, after ? p.after : p.before) << p.path << (after ? " after" : " before");
      if (r->status == 404) {
        EXPECT_EQ(r->body, R"({"message":"not found","type":"error"})"
                           "\n")
            << p.path;
      }
    }
  };
  check(false);
  auto st = cli->Get("/api/setup/status");
  EXPECT_TRUE(st->body.empty());
  // Bad input changes nothing.
  auto bad = cli->Post("/api/setup/firstadmin", {{"X-Setup-Code", l.SetupCode()}}, "{not json", "application/json");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(message(bad), "could not bind request body to admin struct");
  check(false);
  // What was stored before the set-up stays stored through it.
  auto before = cfg::LoadStoredConfig();
  ASSERT_TRUE(before.has_value());
  before->opLogKeepForDays = 9;
  ASSERT_FALSE(before->Save());

  auto r = cli->Post("/api/setup/firstadmin",
                     json{{"_id", "Admin"},
                          {"password", {{"version", "Plain"}, {"payload", "s3cret-pass"}}},
                          {"status", "Enabled"},
                          {"authenticatorType", "NoAuthenticator"},
                          {"setupCode", l.SetupCode()}}
                         .dump(),
                     "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  auto a = json::parse(r->body);
  EXPECT_EQ(a["_id"], "admin");
  EXPECT_EQ(a["password"]["version"], "Redacted");
  EXPECT_FALSE(a["password"].contains("payload") && !a["password"]["payload"].get<std::string>().empty());
  EXPECT_FALSE(a["password"].contains("binarySalt"));
  EXPECT_FALSE(a["password"].contains("iter") && a["password"]["iter"] != 0);
  // The node got a fresh identity key, and kept the settings it was started with.
  auto after = cfg::LoadStoredConfig();
  EXPECT_TRUE(after->HasIdentityKey());
  EXPECT_EQ(after->opLogKeepForDays, 9);
  EXPECT_EQ(after->bindTo, before->bindTo);
  check(true);
  auto again = cli->Post("/api/setup/firstadmin",
                         R"({"_id":"other","password":{"version":"Plain","payload":"x1234567"}})", "application/json");
  EXPECT_EQ(again->status, 404);
}

// The set-up door follows the store, not the cached state: an administrator stored while the
// cache still says "not set up" (a half-finished set-up) shuts it.
TEST_F(Web, FirstAdminRefusedOnceAnAdministratorIsStored) {
  ASSERT_EQ(cli->Get("/api/setup/status")->status, 200);  // cache: not set up
  cfg::Admin a;
  a.ID = "early";
  a.Password.version = "Plain";
  a.Password.payload = "early-pass";
  a.Status = "Enabled";
  ASSERT_FALSE(a.Save(true));
  auto r = cli->Post("/api/setup/firstadmin", {{"X-Setup-Code", l.SetupCode()}},
                     R"({"_id":"intruder","password":{"version":"Plain","payload":"intruder1"}})", "application/json");
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(cfg::AdminLoad("intruder").has_value());
}

TEST_F(Web, MethodsAndPendingRoutes) {
  setUp();
  const std::string tok = login();
  auto m = cli->Post("/metrics", "", "text/plain");
  EXPECT_EQ(m->status, 405);
  EXPECT_EQ(m->get_header_value("Allow"), "GET");
  EXPECT_EQ(m->body, R"({"message":"Method Not Allowed","type":"error"})"
                     "\n");
  EXPECT_EQ(cli->Get("/metrics")->status, 200);

  struct row {
    const char* method;
    const char* path;
    bool withToken;
    int want;
  };
  const row table[] = {
      {"POST", "/api/v1/login", false, 401},        {"POST", "/api/v1/login", true, 404},
      {"DELETE", "/api/v1/system/info", true, 404}, {"GET", "/api/v1/unknown", true, 404},
      {"GET", "/api/v1/update/status", true, 501},  {"PATCH", "/api/v1/scripts/x1", true, 404},
      {"GET", "/api/v1/system/info", true, 200},    {"GET", "/api/v1/system/info", false, 401},
  };
  for (const auto& r : table) {
    httplib::Request rq;
    rq.method = r.method;
    rq.path = r.path;
    if (r.withToken) rq.set_header("Authorization", "Bearer " + tok);
    auto res = cli->send(rq);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.want) << r.method << " " << r.path << " token=" << r.withToken << ": " << res->body;
  }
  auto miss = get("/api/v1/system/info", "");
  EXPECT_EQ(message(miss), "missing or malformed jwt");
  auto info = json::parse(get("/api/v1/system/info", tok)->body);
  EXPECT_TRUE(info.contains("version") && info.contains("build"));
  // The metrics page counts API requests by route, not scrapes.
  const std::string page = cli->Get("/metrics")->body;
  EXPECT_NE(page.find("vornd_requests_total{"), std::string::npos);
  EXPECT_NE(page.find("url=\"/api/v1/system/info\""), std::string::npos);
  EXPECT_EQ(page.find("url=\"/metrics\""), std::string::npos);
}

// A record's identifier reaches its own record whatever it holds: each one is sent percent-encoded
// as a single path segment, including an encoded "/" and text that itself looks like an escape.
// (User names are stored in lower case, so these are lower case already.)
TEST_F(Web, EncodedIdentifiersNameTheirRecord) {
  setUp();
  const httplib::Headers auth = {{"Authorization", "Bearer " + login()}};
  const std::pair<std::string, std::string> ids[] = {
      {"ops/team", "ops%2Fteam"},   {"who?me", "who%3Fme"}, {"no#1", "no%231"},         {"100%", "100%25"},
      {"two words", "two%20words"}, {"a%2fb", "a%252fb"},   {"zo\xc3\xab", "zo%C3%AB"}, {"plain", "plain"},
  };
  for (const auto& [id, enc] : ids) {
    const std::string one = "/api/v1/admins/" + enc;
    auto made = cli->Post(
        "/api/v1/admins", auth,
        json{{"_id", id}, {"password", {{"version", "Plain"}, {"payload", "pw-123456"}}}, {"status", "Enabled"}}.dump(),
        "application/json");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 201) << id << ": " << made->body;
    auto read = cli->Get(one, auth);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->status, 200) << id << ": " << read->body;
    EXPECT_EQ(json::parse(read->body).value("_id", ""), id);
    auto patched = cli->Patch(one, auth, R"({"email":"x@example.net"})", "application/json");
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->status, 200) << id << ": " << patched->body;
    EXPECT_EQ(json::parse(cli->Get(one, auth)->body).value("email", ""), "x@example.net") << id;
    auto gone = cli->Delete(one, auth);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 200) << id << ": " << gone->body;
    EXPECT_EQ(cli->Get(one, auth)->status, 404) << id;
  }
  // The other administrators were never touched by any of those calls.
  auto all = json::parse(cli->Get("/api/v1/admins", auth)->body);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].value("_id", ""), "admin");
}

TEST_F(Web, RequestLogLinesAndBrowserFilter) {
  setUp();
  const char* ie = "Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko";
  auto blocked = cli->Get("/api/v1/login", {{"User-Agent", ie}});
  EXPECT_EQ(blocked->status, 403);
  EXPECT_EQ(blocked->body, "Internet Explorer is not supported, please use a different browser.");
  EXPECT_EQ(blocked->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(cli->Get("/metrics", {{"User-Agent", "Mozilla/4.0 (compatible; MSIE 8.0)"}})->status, 403);
  cli->Get("/favicon.png?a=1&b=x%20y&flag", {{"User-Agent", "probe-agent"}});
  cli->Get("/api/v1/system/info?token=abc&debug");

  auto ieLine = l.WaitLine(
      [](const auto& j) { return j.value("path", "") == "/api/v1/login" && j.value("statusCode", 0) == 403; });
  ASSERT_FALSE(ieLine.is_null());
  EXPECT_EQ(ieLine["level"], "warn");
  EXPECT_EQ(ieLine["comment"], "Forbidden because Internet Explorer is not supported");
  auto metricsLine = l.WaitLine([](const auto& j) { return j.value("path", "") == "/metrics"; });
  EXPECT_EQ(metricsLine["level"], "trace");
  EXPECT_FALSE(metricsLine.contains("comment"));

  auto line = l.WaitLine([](const auto& j) { return j.value("path", "") == "/favicon.png"; });
  ASSERT_FALSE(line.is_null());
  std::vector<std::string> keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"time",          "level",      "service",      "subsystem",  "sessID",
                                         "clientIP",      "serverIP",   "serverPort",   "protocol",   "username",
                                         "method",        "path",       "queryString",  "statusCode", "cliToSrvBytes",
                                         "srvToCliBytes", "latencySec", "latencyHuman", "userAgent"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["subsystem"], "vornd-web-rest");
  EXPECT_EQ(line["clientIP"], "127.0.0.1");
  EXPECT_EQ(line["serverIP"], "0.0.0.0");  // from the stored "bindTo" (":7993")
  EXPECT_EQ(line["serverPort"], 7993);
  EXPECT_EQ(line["protocol"], "HTTP/1.1");
  EXPECT_EQ(line["queryString"], "a=&b=&flag");
  EXPECT_EQ(line["statusCode"], 200);
  EXPECT_EQ(line["userAgent"], "probe-agent");
  EXPECT_GT(line["srvToCliBytes"].get<int64_t>(), 0);

  // An error return is its own line: status from the error, no bytes out, the error text.
  auto err = l.WaitLine([](const auto& j) { return j.value("path", "") == "/api/v1/system/info"; });
  ASSERT_FALSE(err.is_null());
  EXPECT_EQ(err["queryString"], "token=&debug");
  EXPECT_EQ(err["level"], "warn");
  EXPECT_EQ(err["statusCode"], 401);
  EXPECT_EQ(err["srvToCliBytes"], 0);
  EXPECT_EQ(err["error"], "code=401, message=missing or malformed jwt");
  EXPECT_EQ(err["comment"], "request refused with an error return");
}

TEST_F(Web, HandlerExceptionAnswers500AndServingGoesOn) {
  // The application handler throws when the configuration folder cannot be determined.
  const std::string blocker = l.root() + "/blocker";
  std::ofstream(blocker) << "x";
  ::setenv("VORN_CONFIG_DIR", (blocker + "/sub").c_str(), 1);
  auto r = cli->Get("/");
  ::setenv("VORN_CONFIG_DIR", l.config().c_str(), 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto j = json::parse(r->body);
  EXPECT_EQ(j["type"], "error");
  EXPECT_EQ(j["message"].get<std::string>().rfind("[PANIC RECOVER] could not determine the configuration folder", 0),
            0u);
  EXPECT_EQ(cli->Get("/")->status, 200);
  auto line = l.WaitLine([](const auto& j) { return j.value("path", "") == "/" && j.value("statusCode", 0) == 500; });
  EXPECT_EQ(line["level"], "error");
}

TEST_F(Web, LayersFromStoredSettings) {
  setUp();
  ASSERT_FALSE(l.Change([](cfg::SrvConfig& s) {
    s.corsCfg.enable = true;
    s.corsCfg.origins = "*";
    s.corsCfg.methods = "GET,POST";
    s.corsCfg.maxAgeSeconds = 600;
    s.secCfg.enable = true;
    s.secCfg.xssProtection = "1; mode=block";
    s.secCfg.contentTypeOpts = "nosniff";
    s.secCfg.frameOpts = "DENY";
    s.secCfg.csp = "default-src 'none'";
    s.useCSRF = true;
  }));
  ASSERT_FALSE(l.Start());
  cli = l.Client();
  auto r = cli->Get("/api/setup/status", {{"Origin", "https://anything.example"}});
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "https://anything.example");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r->get_header_value("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "default-src 'none'");
  EXPECT_FALSE(r->has_header("Strict-Transport-Security")) << "plain HTTP";
  httplib::Request pre;
  pre.method = "OPTIONS";
  pre.path = "/api/v1/login";
  pre.set_header("Origin", "https://ui.example");
  pre.set_header("Access-Control-Request-Method", "POST");
  auto p = cli->send(pre);
  EXPECT_EQ(p->status, 204);
  EXPECT_EQ(p->get_header_value("Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(p->get_header_value("Access-Control-Max-Age"), "600");

  // CSRF: the cookie from a safe request must come back in the header, unless the request carries
  // a bearer token in its "Authorization" header, which a forging site cannot add.
  const std::string tok = login();
  std::string cookie = r->get_header_value("Set-Cookie");
  ASSERT_EQ(cookie.rfind("_csrf=", 0), 0u) << cookie;
  const std::string csrf = cookie.substr(6, 32);
  const std::string body = R"({"currentPassword":"wrong","newPassword":{"version":"Plain","payload":"n3w-pass-word"}})";
  httplib::Headers auth{{"Authorization", "Bearer " + tok}};
  auto none = cli->Post("/api/v1/profile/password", body, "application/json");
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(message(none), "missing csrf token in request header");
  httplib::Headers h{{"Cookie", "_csrf=" + csrf}};
  h.emplace("X-CSRF-Token", std::string(1, csrf[0] == 'x' ? 'y' : 'x') + csrf.substr(1));  // one character off
  auto wrong = cli->Post("/api/v1/profile/password", h, body, "application/json");
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(message(wrong), "invalid csrf token");
  httplib::Headers good{{"Cookie", "_csrf=" + csrf}, {"X-CSRF-Token", csrf}};
  auto noToken = cli->Post("/api/v1/profile/password", good, body, "application/json");
  EXPECT_EQ(noToken->status, 401) << "past CSRF, no bearer token";
  EXPECT_EQ(message(noToken), "missing or malformed jwt");
  auto bearer = cli->Post("/api/v1/profile/password", auth, body, "application/json");
  EXPECT_EQ(bearer->status, 401) << "a bearer token passes CSRF; the password is wrong";
  EXPECT_EQ(message(bearer), "Current password is incorrect");
  httplib::Headers same{{"Sec-Fetch-Site", "same-origin"}};
  EXPECT_EQ(message(cli->Post("/api/v1/profile/password", same, body, "application/json")), "missing or malformed jwt");
}

TEST_F(Web, GeneralAllowListRefusesApiButServesTheApplication) {
  setUp();
  ASSERT_FALSE(l.Change([](cfg::SrvConfig& s) { s.generalAllowList = s.generalAllowList.Add("192.0.2.0/24", ""); }));
  auto r = cli->Get("/api/v1/login", {{"Authorization", basic("admin", "s3cret-pass")}});
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"message":"forbidden","type":"error"})"
                     "\n");
  EXPECT_EQ(cli->Get("/admins")->status, 200);
}

// ---------------------------------------------------------------------------------------------
// Tokens

TEST_F(Web, RefreshLogoutAndRestart) {
  setUp();
  ASSERT_FALSE(l.Change([](cfg::SrvConfig& s) { s.jwtLifeSpan = "63s"; }));
  const std::string t1 = login();
  auto early = get("/api/v1/jwt/refresh", t1);
  EXPECT_EQ(early->status, 425);
  const int wait = std::stoi(early->get_header_value("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 3);
  EXPECT_EQ(json::parse(early->body)["type"], "warning");
  std::this_thread::sleep_for(std::chrono::seconds(wait + 1));
  auto ok = get("/api/v1/jwt/refresh", t1);
  ASSERT_EQ(ok->status, 200) << ok->body;
  const std::string t2 = json::parse(ok->body)["token"];
  EXPECT_EQ(get("/api/v1/system/info", t1)->status, 401) << "the refreshed token is revoked";
  EXPECT_EQ(get("/api/v1/system/info", t2)->status, 200);
  EXPECT_EQ(get("/api/v1/logout", t2)->status, 200);
  auto after = get("/api/v1/system/info", t2);
  EXPECT_EQ(after->status, 401);
  EXPECT_EQ(after->body, R"({"message":"invalid or expired jwt","type":"error"})"
                         "\n");

  // Bound 1: nothing to refresh.
  ASSERT_FALSE(l.Change([](cfg::SrvConfig& s) { s.jwtSeqUpperBound = 1; }));
  auto r = cli->Get("/api/v1/login", {{"Authorization", basic("admin", "s3cret-pass")}});
  auto lj = json::parse(r->body);
  EXPECT_EQ(lj["refreshNotBeforeUTC"], -62135596800LL);
  EXPECT_FALSE(lj.contains("trustToken"));
  const std::string t3 = lj["token"];
  auto refused = get("/api/v1/jwt/refresh", t3);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(message(refused), "Token refresh not allowed");

  // A new start draws a new key: every earlier token is refused.
  EXPECT_EQ(get("/api/v1/system/info", t3)->status, 200);
  ASSERT_FALSE(l.Restart());
  cli = l.Client();
  EXPECT_EQ(get("/api/v1/system/info", t3)->status, 401);
}

TEST_F(Web, ForgedTokens) {
  setUp();
  const std::string real = login();
  std::string keyHex;
  // The key of the account's tokens (the node's key bound to the account and its password hash).
  auto account = cfg::AdminLoad("admin");
  ASSERT_TRUE(account.has_value());
  for (unsigned char ch : web::accountTokenKey(*account)) keyHex += Sprintf("%02x", ch);
  auto forge = [&](const std::string& mode, const std::string& key, const std::string& aud,
                   const std::string& token = "") {
    return testsupport::RunShell("/usr/bin/python3 " + kSrc + "/tests/webserver/forge_jwt.py " + mode + " " + key +
                                 " admin " + aud + " " + token)
        .line();
  };
  struct row {
    const char* name;
    std::string token;
    int want;
  };
  const row table[] = {
      {"PyJWT HS512 with the node's key", forge("hs512", keyHex, "127.0.0.1"), 200},
      {"PyJWT HS256 with the node's key", forge("hs256", keyHex, "127.0.0.1"), 200},
      {"another key", forge("hs512", std::string(64, 'a'), "127.0.0.1"), 401},
      {"unsigned", forge("none", keyHex, "127.0.0.1"), 401},
      {"wrong audience", forge("hs512", keyHex, "192.0.2.9"), 401},
      {"tampered audience", forge("tamper", keyHex, "192.0.2.9", real), 401},
      {"garbled", "abc.def", 401},
  };
  for (const auto& r : table) {
    ASSERT_FALSE(r.token.empty()) << r.name;
    auto res = get("/api/v1/system/info", r.token);
    EXPECT_EQ(res->status, r.want) << r.name << ": " << res->body;
  }
}

// ---------------------------------------------------------------------------------------------
// Second factor and profile

// otp gives the code of the step `steps` away from now.
std::string otp(const std::string& secret, int steps) {
  return testsupport::RunShell("/usr/bin/oathtool --totp -b -N @" + std::to_string(std::time(nullptr) + 30 * steps) +
                               " " + secret)
      .line();
}

TEST_F(Web, SecondFactorTrustAndReplay) {
  setUp();
  const std::string tok = login();
  httplib::Headers auth{{"Authorization", "Bearer " + tok}};
  auto gen = cli->Get("/api/v1/profile/2fa/generate", auth);
  ASSERT_EQ(gen->status, 200);
  auto g = json::parse(gen->body);
  const std::string secret = g["secret"];
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(g["qrCode"], "otpauth://totp/Quorvelle+Vorn%21+%28admin%29?secret=" + secret + "&issuer=Quorvelle+Vorn%21");
  EXPECT_NE(json::parse(cli->Get("/api/v1/profile/2fa/generate", auth)->body)["secret"], secret);

  // Keep clear of a step boundary so the three codes below stay valid together.
  while (std::time(nullptr) % 30 > 24) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string prev = otp(secret, -1), cur = otp(secret, 0), next = otp(secret, 1);
  auto bad = cli->Post("/api/v1/profile/2fa/enable", auth, json{{"secret", secret}, {"code", "000000"}}.dump(),
                       "application/json");
  EXPECT_EQ(bad->status, 400);
  auto en = cli->Post("/api/v1/profile/2fa/enable", auth, json{{"secret", secret}, {"code", prev}}.dump(),
                      "application/json");
  ASSERT_EQ(en->status, 200) << en->body;
  EXPECT_EQ(
      cli->Post("/api/v1/profile/2fa/enable", auth, json{{"secret", secret}, {"code", cur}}.dump(), "application/json")
          ->status,
      409);

  const httplib::Headers creds{{"Authorization", basic("admin", "s3cret-pass")}};
  auto need = cli->Get("/api/v1/login", creds);
  EXPECT_EQ(need->status, 428);
  EXPECT_EQ(message(need), "Two-factor authentication code required");
  auto h = creds;
  h.emplace("X-OTP", "123456" == cur ? "654321" : "123456");
  EXPECT_EQ(message(cli->Get("/api/v1/login", h)), "Invalid two-factor authentication code");
  auto withCode = creds;
  withCode.emplace("X-OTP", cur);
  withCode.emplace("X-Trust-Device", "TRUE");
  auto in = cli->Get("/api/v1/login", withCode);
  ASSERT_EQ(in->status, 200) << in->body;
  const std::string trust = json::parse(in->body)["trustToken"];
  ASSERT_FALSE(trust.empty());
  auto replay = cli->Get("/api/v1/login", withCode);
  EXPECT_EQ(replay->status, 401) << "a code is accepted once";
  auto older = creds;
  older.emplace("X-OTP", prev);
  EXPECT_EQ(cli->Get("/api/v1/login", older)->status, 401) << "an earlier step after a later one";
  auto later = creds;
  later.emplace("X-OTP", next);
  EXPECT_EQ(cli->Get("/api/v1/login", later)->status, 200);

  auto trusted = creds;
  trusted.emplace("X-Trust-Token", trust);
  auto viaTrust = cli->Get("/api/v1/login", trusted);
  EXPECT_EQ(viaTrust->status, 200);
  EXPECT_FALSE(json::parse(viaTrust->body).contains("trustToken"));
  // The same account signed in under another spelling: the trust token is bound to "admin".
  auto other = httplib::Headers{{"Authorization", basic("Admin", "s3cret-pass")}, {"X-Trust-Token", trust}};
  EXPECT_EQ(cli->Get("/api/v1/login", other)->status, 428);

  auto dis = [&](const std::string& pass, const std::string& code) {
    return cli->Post("/api/v1/profile/2fa/disable", auth, json{{"currentPassword", pass}, {"code", code}}.dump(),
                     "application/json");
  };
  EXPECT_EQ(dis("", "")->status, 400);
  EXPECT_EQ(dis("nope", "")->status, 401);
  auto wrongCode = dis("s3cret-pass", next == "000001" ? "000002" : "000001");
  EXPECT_EQ(wrongCode->status, 400);
  EXPECT_EQ(message(wrongCode), "Invalid 2FA code");
  EXPECT_EQ(dis("s3cret-pass", "")->status, 200);
  EXPECT_EQ(cli->Get("/api/v1/login", creds)->status, 200);
}

TEST_F(Web, ProfileUnderAnyCaseOfTheName) {
  setUp();
  const std::string tok = login("ADMIN");
  httplib::Headers auth{{"Authorization", "Bearer " + tok}};
  auto p = json::parse(cli->Get("/api/v1/profile", auth)->body);
  EXPECT_EQ(p["_id"], "admin");
  EXPECT_EQ(p["password"]["version"], "Redacted");
  auto put = cli->Put("/api/v1/profile", auth, R"({"_id":"other","email":"a@example.net"})", "application/json");
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(json::parse(put->body)["_id"], "admin");
  EXPECT_EQ(json::parse(put->body)["email"], "a@example.net");
  EXPECT_FALSE(cfg::AdminLoad("other").has_value());
  auto patchBad = cli->Patch("/api/v1/profile", auth, "[1,2]", "application/json");
  EXPECT_EQ(patchBad->status, 400);
  EXPECT_EQ(message(patchBad), "could not bind request body to merge-map");
  auto patch = cli->Patch("/api/v1/profile", auth, R"({"email":"b@example.net","_id":"x"})", "application/json");
  EXPECT_EQ(json::parse(patch->body)["email"], "b@example.net");
  auto pw = cli->Post("/api/v1/profile/password", auth,
                      R"({"currentPassword":"wrong","newPassword":{"version":"Plain","payload":"n3w-pass-word"}})",
                      "application/json");
  EXPECT_EQ(pw->status, 401);
  EXPECT_EQ(message(pw), "Current password is incorrect");
  EXPECT_FALSE(login().empty()) << "the old password still works";
  auto pw2 =
      cli->Post("/api/v1/profile/password", auth,
                R"({"currentPassword":"s3cret-pass","newPassword":{"version":"Plain","payload":"n3w-pass-word"}})",
                "application/json");
  EXPECT_EQ(pw2->status, 200);
  // The token issued under the old password is spent; one under the new password works.
  EXPECT_EQ(cli->Get("/api/v1/profile", auth)->status, 401);
  const std::string fresh = login("admin", "n3w-pass-word");
  ASSERT_FALSE(fresh.empty());
  auth = {{"Authorization", "Bearer " + fresh}};
  EXPECT_EQ(cli->Get("/api/v1/profile", auth)->status, 200);
  // An account deleted after sign-in: its token is refused.
  ASSERT_FALSE(cfg::AdminLoad("admin")->Delete());
  auto gone = cli->Get("/api/v1/profile", auth);
  EXPECT_EQ(gone->status, 401);
  EXPECT_EQ(gone->body, "{\"message\":\"invalid or expired jwt\",\"type\":\"error\"}\n");
}

TEST_F(Web, FailedSignInsAreThrottled) {
  setUp();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(cli->Get("/api/v1/login", {{"Authorization", basic("admin", "wrong")}})->status, 401);
  auto r = cli->Get("/api/v1/login", {{"Authorization", basic("admin", "s3cret-pass")}});
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, R"({"message":"Too many failed sign-in attempts, please try again later","type":"error"})"
                     "\n");
  const int after = std::stoi(r->get_header_value("Retry-After"));
  EXPECT_GT(after, 800);
  EXPECT_LE(after, 900);
}

// ---------------------------------------------------------------------------------------------
// The served application

TEST_F(Web, ServesTheApplication) {
  auto root = cli->Get("/");
  ASSERT_EQ(root->status, 200);
  EXPECT_NE(root->body.find("<title>Vorn Management</title>"), std::string::npos);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(cli->Get("/admins/42")->body, root->body) << "deep links get the start page";
  auto idx = cli->Get("/index.html");
  EXPECT_EQ(idx->status, 301);
  EXPECT_EQ(idx->get_header_value("Location"), "/");
  // The main script's content-hashed name, as the start page names it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(root->body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
  const std::string script = m[1];
  auto js = cli->Get(script);
  EXPECT_EQ(js->status, 200);
  EXPECT_NE(js->get_header_value("Content-Type").find("javascript"), std::string::npos);
  auto part = cli->Get(script, {{"Range", "bytes=3-12"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, js->body.substr(3, 10));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 3-12/" + std::to_string(js->body.size()));
  EXPECT_EQ(cli->Get(script, {{"Range", "bytes=99999999-"}})->status, 416);
  EXPECT_EQ(cli->Get("/assets")->status, 301);
  EXPECT_NE(cli->Get("/assets/")->body.find(script.substr(8)), std::string::npos);
  EXPECT_EQ(cli->Get("/../../etc/passwd")->status, 400);
  EXPECT_EQ(cli->Get("/assets/%2e%2e/%2e%2e/etc/passwd")->status, 400);

  // An override folder that holds no file (only empty folders) replaces nothing.
  const std::string ui = l.config() + "/ui";
  std::filesystem::create_directories(ui + "/sub");
  EXPECT_EQ(cli->Get("/")->body, root->body);
  EXPECT_EQ(cli->Get("/vfs")->body, root->body);
  // One added while running replaces the built-in tree from the next request on.
  std::ofstream(ui + "/sub/page.txt") << "override text";
  EXPECT_EQ(cli->Get("/")->body, "Vue app not found");
  EXPECT_EQ(cli->Get("/")->status, 404);
  std::ofstream(ui + "/index.html") << "<p>custom</p>";
  EXPECT_EQ(cli->Get("/")->body, "<p>custom</p>");
  EXPECT_EQ(cli->Get(script)->body, "<p>custom</p>") << "the built-in tree is replaced whole";
  auto txt = cli->Get("/sub/page.txt");
  EXPECT_EQ(txt->body, "override text");
  const std::string lm = txt->get_header_value("Last-Modified");
  ASSERT_FALSE(lm.empty());
  EXPECT_EQ(cli->Get("/sub/page.txt", {{"If-Modified-Since", lm}})->status, 304);
  // A symbolic link that leads out of the folder is not followed.
  const std::string secret = l.root() + "/outside.txt";
  std::ofstream(secret) << "outside secret";
  std::filesystem::create_symlink(secret, ui + "/leak.txt");
  EXPECT_EQ(cli->Get("/leak.txt")->body, "<p>custom</p>");
}

// Decoders of the two encodings, to check that an encoded answer is the file it stands for.
std::string unbrotli(const std::string& in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t availIn = in.size();
  const uint8_t* next = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[65536];
    size_t availOut = sizeof buf;
    uint8_t* o = buf;
    rc = BrotliDecoderDecompressStream(st, &availIn, &next, &availOut, &o, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
  }
  BrotliDecoderDestroyInstance(st);
  return rc == BROTLI_DECODER_RESULT_SUCCESS && availIn == 0 ? out : "<not Brotli>";
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return "<no inflater>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[65536];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END && zs.avail_in == 0 ? out : "<not gzip>";
}

// Text files go out in the encoding the browser prefers among Brotli and gzip, made ahead (the
// built-in files) or once per content (an override folder's), and always decode to the file.
TEST_F(Web, TextFilesGoOutInTheAcceptedEncoding) {
  auto root = cli->Get("/");
  ASSERT_EQ(root->status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(root->body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
  const std::string script = m[1];
  ASSERT_TRUE(std::regex_search(root->body, m, std::regex(R"re(href="(/assets/[^"]+\.css)")re")));
  const std::string style = m[1];
  auto raw = l.Client();
  raw->set_decompress(false);
  struct row {
    const char* accept;  // nullptr: no header
    const char* want;    // the answer's Content-Encoding
  };
  const row table[] = {
      {"br", "br"},
      {"gzip, deflate, br", "br"},
      {"gzip", "gzip"},
      {"br;q=0, gzip", "gzip"},
      {"gzip, br;q=0.5", "gzip"},
      {"BR", "br"},
      {"*", "br"},
      {"*;q=0", ""},
      {"identity", ""},
      {"deflate", ""},
      {nullptr, ""},
  };
  auto check = [&](const std::string& path, const std::string& plain) {
    for (const auto& r : table) {
      httplib::Headers h;
      if (r.accept) h.emplace("Accept-Encoding", r.accept);
      auto res = raw->Get(path, h);
      ASSERT_TRUE(res) << path;
      const std::string how = path + " with " + (r.accept ? r.accept : "no Accept-Encoding");
      EXPECT_EQ(res->status, 200) << how;
      EXPECT_EQ(res->get_header_value("Content-Encoding"), r.want) << how;
      EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << how;
      const std::string want = r.want;
      const std::string decoded = want == "br" ? unbrotli(res->body) : want == "gzip" ? gunzip(res->body) : res->body;
      EXPECT_EQ(decoded, plain) << how;
      if (!want.empty()) {
        EXPECT_LT(res->body.size(), plain.size()) << how;
      }
    }
  };
  check("/", root->body);
  check("/admins/42", root->body);
  check(script, cli->Get(script)->body);
  check(style, cli->Get(style)->body);
  // A byte range is one of the file's own bytes; images go out as they are.
  auto part = raw->Get(script, {{"Range", "bytes=3-12"}, {"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(part->body, cli->Get(script)->body.substr(3, 10));
  auto png = raw->Get("/favicon.png", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(png->body, cli->Get("/favicon.png")->body);

  // An override folder: its files are encoded on first request and again once they change.
  const std::string ui = l.config() + "/ui";
  std::filesystem::create_directories(ui);
  std::string page = "<p>custom</p>";
  for (int i = 0; i < 200; ++i) page += "<div class=\"row\">row " + std::to_string(i % 7) + "</div>";
  std::ofstream(ui + "/index.html") << page;
  std::ofstream(ui + "/app.js") << "console.log('first');" << std::string(3000, ' ');
  check("/", page);
  check("/app.js", "console.log('first');" + std::string(3000, ' '));
  std::ofstream(ui + "/app.js") << "console.log('second');" << std::string(3000, ' ');
  check("/app.js", "console.log('second');" + std::string(3000, ' '));
  // A file that does not shrink goes out as it is, though the browser accepts an encoding.
  std::ofstream(ui + "/tiny.txt") << "x";
  auto tiny = raw->Get("/tiny.txt", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(tiny->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(tiny->body, "x");
}

// ---------------------------------------------------------------------------------------------
// HTTPS by server name

TEST_F(Web, CertificateChosenByServerName) {
  EXPECT_EQ(l.server().buildTLSConfigWithSNI().error().Message(), "no valid certificates found for HTTPS");
  const std::string dir = l.root() + "/certs";
  std::filesystem::create_directories(dir);
  struct made {
    const char* id;
    const char* cn;
  };
  const made certs[] = {{"a-default", "default.example"}, {"b-exact", "Node.Example.NET"}, {"c-wild", "*.example.com"}};
  for (const auto& m : certs) {
    testsupport::RunShell("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + m.id + ".key -out " +
                          m.id + ".crt -subj '/CN=" + m.cn + "' -days 30 2>/dev/null");
    cfg::Certificate c;
    c.ID = m.id;
    c.Cert = platform::ReadFile(dir + "/" + m.id + ".crt").value_or(std::string());
    c.Key = platform::ReadFile(dir + "/" + m.id + ".key").value_or(std::string());
    ASSERT_FALSE(c.Save(true)) << m.id;
  }
  ASSERT_FALSE(l.Start(true));
  const int port = l.port();
  auto subject = [&](const std::string& name) {
    std::string sni = name.empty() ? "-noservername" : "-servername " + name;
    return testsupport::RunShell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + sni +
                                 " 2>/dev/null | sed -n 's/^subject=//p'")
        .line();
  };
  struct row {
    const char* name;
    const char* wantCN;
  };
  const row table[] = {
      {"node.example.net", "Node.Example.NET"},
      {"NODE.example.net", "Node.Example.NET"},
      {"app.example.com", "*.example.com"},
      {"a.b.example.com", "*.example.com"},
      {"example.com", "*.example.com"},
      {"badexample.com", "default.example"},
      {"", "default.example"},
  };
  for (const auto& r : table)
    EXPECT_NE(subject(r.name).find(std::string("CN = ") + r.wantCN), std::string::npos) << r.name;
  // The router answers over TLS as well.
  httplib::SSLClient sc("127.0.0.1", port);
  sc.enable_server_certificate_verification(false);
  auto res = sc.Get("/api/setup/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A certificate with a key browsers refuse (Ed25519) is never served: not as the default, not for
// its own name. Alone it leaves no usable certificate, so the node falls back to plain HTTP.
TEST_F(Web, CertificatesBrowsersRefuseAreSkipped) {
  auto store = [](const char* id, const char* cn, const char* algo) {
    cfg::CertificateRequest req;
    req.CommonName = cn;
    req.Algo = algo;
    req.Sanitize();
    auto made = req.NewSelfSignedCert();
    ASSERT_TRUE(made) << made.error().Message();
    made->ID = id;
    ASSERT_FALSE(made->Save(true)) << id;
  };
  store("a-edwards", "node.example.net", "ED25519");
  auto alone = l.server().buildTLSConfigWithSNI();
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message(), "no usable certificates found");
  auto skipped = l.WaitLine([](const auto& j) {
    return j.value("fn", "") == "buildTLSConfigWithSNI" && j.value("certID", "") == "a-edwards" &&
           j.value("keyType", "") == "ED25519";
  });
  ASSERT_FALSE(skipped.is_null());
  EXPECT_EQ(skipped["level"], "warn");

  store("b-ecdsa", "other.example.net", "P256");
  ASSERT_FALSE(l.Start(true));
  for (const std::string sni : {"-servername node.example.net", "-servername other.example.net", "-noservername"}) {
    const std::string subject =
        testsupport::RunShell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(l.port()) + " " + sni +
                              " 2>/dev/null | sed -n 's/^subject=//p'")
            .line();
    EXPECT_NE(subject.find("CN = other.example.net"), std::string::npos) << sni << ": " << subject;
  }
}

// ---------------------------------------------------------------------------------------------
// Set-up by restoring an export of another node

TEST(SetupRestore, ExportOfAnotherNode) {
  std::string full, settingsOnly;
  {
    Launcher src;
    ASSERT_FALSE(src.OpenError());
    ASSERT_FALSE(src.Start());
    auto r = src.Client()->Post(
        "/api/setup/firstadmin", {{"X-Setup-Code", src.SetupCode()}},
        R"({"_id":"origin","password":{"version":"Plain","payload":"origin-pass-1"},"status":"Enabled"})",
        "application/json");
    ASSERT_EQ(r->status, 200) << r->body;
    auto a = cfg::BuildExport({}, "correct horse battery", "for the clone");
    ASSERT_TRUE(a) << a.error().Message();
    full = utilz::Base64Encode(a->archive);
    auto b = cfg::BuildExport({"settings"}, "correct horse battery", "");
    ASSERT_TRUE(b);
    settingsOnly = utilz::Base64Encode(b->archive);
  }
  Launcher l;
  ASSERT_FALSE(l.Start());
  auto cli = l.Client();
  // The oversized request is read and decoded whole before its refusal: slow under the sanitizers.
  cli->set_read_timeout(std::chrono::seconds(240));
  cli->set_write_timeout(std::chrono::seconds(240));
  const std::string code = l.SetupCode();
  ASSERT_FALSE(code.empty());
  const httplib::Headers withCode = {{"X-Setup-Code", code}};
  auto body = [&](const std::string& content, const std::string& pass, json components = nullptr) {
    json j{{"setupCode", code}, {"contentBase64", content}, {"passphrase", pass}};
    if (!components.is_null()) j["components"] = components;
    return j.dump();
  };
  auto inspect = cli->Post("/api/setup/inspect", body(full, ""), "application/json");
  ASSERT_EQ(inspect->status, 200) << inspect->body;
  EXPECT_EQ(json::parse(inspect->body)["kind"], "export");
  struct row {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  const std::string adminGuard =
      "this archive contains no administrator accounts, so restoring it would leave nobody able to sign in: create the "
      "first "
      "administrator here, then import the archive from the Backup page";
  const row table[] = {
      {"no set-up code", json{{"contentBase64", full}, {"passphrase", "correct horse battery"}}.dump(), 401,
       "a set-up code is required"},
      {"not JSON", "{", 400, "could not read the restore request"},
      {"white space only", body(" \n\t ", "x"), 400, "no archive was supplied"},
      {"outside the base64 alphabet", body("@@@@", "x"), 400, "the archive could not be decoded"},
      // NOLINTNEXTLINE(bugprone-string-constructor): the body must be larger than the node takes
      {"too large", body(std::string(92274689, 'A'), "x"), 413, "that archive is larger than this node will process"},
      {"not an archive", body("AAAA", "x"), 400, "this file is not an VORN archive"},
      {"wrong pass phrase", body(full, "wrong horse battery"), 401,
       "could not open the archive: wrong passphrase, or the file is damaged"},
      {"no administrators in it", body(settingsOnly, "correct horse battery"), 409, adminGuard},
      {"administrators not selected", body(full, "correct horse battery", json::array({"settings"})), 409, adminGuard},
  };
  for (const auto& r : table) {
    auto res = r.body == "{" ? cli->Post("/api/setup/restore", withCode, r.body, "application/json")
                             : cli->Post("/api/setup/restore", r.body, "application/json");
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, r.status) << r.name << ": " << res->body.substr(0, 300);
    auto j = json::parse(res->body, nullptr, false);
    EXPECT_NE(j.is_object() ? j.value("message", "") : "", "") << r.name;
    if (j.is_object()) {
      EXPECT_EQ(j.value("message", "").rfind(r.message, 0), 0u) << r.name << ": " << j.value("message", "");
    }
  }
  EXPECT_FALSE(cfg::IsInitialized());
  auto unlock = l.WaitLine(
      [](const auto& j) { return j.value("fn", "") == "postSetupRestore" && j.contains("failedAttemptsSinceStart"); });
  EXPECT_EQ(unlock["failedAttemptsSinceStart"], 1);
  EXPECT_EQ(unlock["username"], "setup");

  auto ok = cli->Post("/api/setup/restore", body(full, "correct horse battery"), "application/json");
  ASSERT_EQ(ok->status, 200) << ok->body;
  auto rep = json::parse(ok->body);
  EXPECT_EQ(rep["applied"], true);
  EXPECT_FALSE(rep.value("safetySnapshotId", "").empty());
  const std::string key = rep.value("generatedIdentityKey", "");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cli->Get("/api/setup/status")->status, 404);
  EXPECT_EQ(cli->Post("/api/setup/restore", body(full, "correct horse battery"), "application/json")->status, 404);
  EXPECT_EQ(l.SetupCode(), "");  // spent: its file is gone
  auto in = cli->Get("/api/v1/login", {{"Authorization", basic("origin", "origin-pass-1")}});
  EXPECT_EQ(in->status, 200) << in->body;
}

}  // namespace
}  // namespace vorn::webtest
