// update_rest_test.cpp — the update resources of a running `vornd serve`, driven with curl and an
// administrator's token against a signed release channel on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/relchannel/release_channel.h"
#include "tests/support/command.h"
#include "tests/support/wait.h"
#include "tests/webserver/launcher.h"
#include "tests/webserver/node_process.h"
#include "utilz/base64.h"

namespace vorn::webtest {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(UpdateREST, StatusCheckApplyAndCancel) {
  std::string why;
  auto ch = relchannel::StartReleaseChannel(&why);
  if (!ch) {
    if (testservers::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  NodeProcess node;
  // The release's program stands in for the executor: it writes the arguments it was given.
  const std::string fake = node.root() + "/fake-executor";
  relchannel::WriteAll(fake, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/../executor-args\"\n");
  relchannel::Release rel;
  rel.binary = fake;
  ch->WriteIndex(relchannel::ReleaseChannel::IndexText(relchannel::RFC3339Ago(60), {ch->Publish(rel)}));
  ASSERT_FALSE(node.Stage());
  relchannel::WriteAll(node.config() + "/release.pub", "# the test channel's key\n" + ch->pubKey + "\n");
  // The first-run set-up stores fresh settings, so the channel comes from the environment.
  node.extraEnv = {"SSL_CERT_FILE=" + ch->caFile, "VORN_UPDATE_BASE_URL=" + ch->base() + "/"};
  ASSERT_FALSE(node.Start());

  auto cli = node.Client();
  auto made = cli->Post(
      "/api/setup/firstadmin", {{"X-Setup-Code", node.SetupCode()}},
      json{{"_id", "ops"}, {"password", {{"version", "Plain"}, {"payload", "update-pass-1"}}}, {"status", "Enabled"}}
          .dump(),
      "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  auto login = cli->Get("/api/v1/login", {{"Authorization", "Basic " + utilz::Base64Encode("ops:update-pass-1")}});
  ASSERT_TRUE(login);
  const std::string token = json::parse(login->body).value("token", "");
  ASSERT_FALSE(token.empty());

  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/api/v1/update/";
  auto curl = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::string cmd = "curl -s -w '\\n%{http_code}' -X " + method + " -H 'Authorization: Bearer " + token + "' ";
    if (!body.empty()) cmd += "-H 'Content-Type: application/json' --data '" + body + "' ";
    std::string out = testsupport::RunShell(cmd + url + path).line();
    const size_t nl = out.rfind('\n');
    return std::make_pair(std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl));
  };

  // A node without any check: idle, no last check, the policy in force, its health file.
  auto [code, body] = curl("GET", "status");
  ASSERT_EQ(code, 200) << body;
  json st = json::parse(body);
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "os", "arch", "release", "container", "phase", "health",
                                            "baseUrl", "activity", "policy"}))
      << body;
  EXPECT_EQ(st["phase"], "idle");
  EXPECT_EQ(st["release"], false);
  EXPECT_EQ(st["container"], false);
  EXPECT_EQ(st["baseUrl"], ch->base());
  EXPECT_EQ(st["policy"]["mode"], "notify");
  EXPECT_EQ(st["health"]["dbOpen"], true);
  EXPECT_EQ(st["activity"]["idle"], true);

  std::tie(code, body) = curl("POST", "check", "{}");
  ASSERT_EQ(code, 200) << body;
  EXPECT_EQ(json::parse(body), json({{"available", "3.2.0"}, {"goos", "windows"}, {"goarch", "amd64"}}));
  st = json::parse(curl("GET", "status").second);
  EXPECT_EQ(st["lastCheck"]["version"], "3.2.0");
  EXPECT_EQ(st["lastCheck"]["source"], "admin");
  EXPECT_FALSE(st.contains("availableVersion")) << "a development build offers nothing";

  std::tie(code, body) = curl("POST", "check", R"({"baseUrl":"https://127.0.0.1:1"})");
  EXPECT_EQ(code, 502);
  EXPECT_EQ(json::parse(body)["message"].get<std::string>().rfind(
                "the release channel could not be read: fetch channel index: ", 0),
            0u)
      << body;
  // A base address carrying a password is refused with the text an apply gives, and neither
  // stored nor shown.
  std::tie(code, body) = curl("POST", "check", R"({"baseUrl":"https://ops:s3cret@127.0.0.1:1"})");
  EXPECT_EQ(code, 502);
  EXPECT_NE(body.find("release base url must not carry a username or password in the URL itself"), std::string::npos)
      << body;
  EXPECT_EQ(body.find("s3cret"), std::string::npos) << body;
  st = json::parse(curl("GET", "status").second);
  EXPECT_EQ(st["lastCheck"]["baseUrl"], "https://127.0.0.1:1") << st.dump();
  EXPECT_EQ(st.dump().find("s3cret"), std::string::npos) << st.dump();
  std::tie(code, body) = curl("POST", "check", "{");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(json::parse(body)["message"], "could not read the check request");
  std::tie(code, body) = curl("POST", "apply", "[1]");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(json::parse(body)["message"], "could not read the apply request");

  // Apply when idle: staged and left pending; the node is idle (no file was ever open), so its
  // waiter, kicked by the apply, launches the executor at once and the pending update is gone.
  std::tie(code, body) = curl("POST", "apply", R"({"whenIdle":true,"version":"3.2.0"})");
  ASSERT_EQ(code, 202) << body;
  EXPECT_EQ(json::parse(body), json({{"toVersion", "3.2.0"}, {"pending", true}}));
  EXPECT_TRUE(fs::exists(node.config() + "/bin/vornd-3.2.0"));
  std::string args;
  auto waitArgs = [&] {
    args.clear();
    (void)testsupport::WaitFor([&] { return !(args = relchannel::ReadAll(node.config() + "/executor-args")).empty(); });
  };
  waitArgs();
  EXPECT_NE(args.find("--to-version 3.2.0"), std::string::npos) << args;
  // The waiter records the launch once the executor has started: the status may lag its arguments.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    st = json::parse(curl("GET", "status").second);
    return !st.contains("pending");
  })) << st.dump();
  EXPECT_EQ(st["lastAction"]["disposition"], "applied");
  EXPECT_EQ(st["lastAction"]["source"], "admin");
  EXPECT_EQ(json::parse(curl("POST", "cancel", "{}").second), json({{"canceled", false}}));
  // The log line names the administrator and the version.
  ASSERT_TRUE(node.waitLog("update staged by an administrator; it applies at the next idle moment"));
  std::istringstream lines(node.logText());
  json staged;
  for (std::string line; std::getline(lines, line);)
    if (line.find("update staged by an administrator") != std::string::npos) staged = json::parse(line, nullptr, false);
  EXPECT_EQ(staged.value("subsystem", ""), "vornd-update") << staged.dump();
  EXPECT_EQ(staged.value("username", ""), "ops") << staged.dump();
  EXPECT_EQ(staged.value("version", ""), "3.2.0") << staged.dump();
  fs::remove(node.config() + "/executor-args");

  // A release below the floor is refused with 502; the channel's release is applied at once.
  relchannel::WriteAll(node.config() + "/bin/vornd-release-floor.json",
                       R"({"indexPublishedOn":"0001-01-01T00:00:00Z","highestVersion":{"stable":"9.0.0"}})");
  std::tie(code, body) = curl("POST", "apply", "{}");
  EXPECT_EQ(code, 502);
  EXPECT_NE(body.find("the update could not be staged: fetch and stage: release is older than a version already "
                      "installed on this host: 3.2.0 is below the 9.0.0"),
            std::string::npos)
      << body;
  fs::remove(node.config() + "/bin/vornd-release-floor.json");
  std::tie(code, body) = curl("POST", "apply", "{}");
  ASSERT_EQ(code, 202) << body;
  json applied = json::parse(body);
  EXPECT_EQ(applied["toVersion"], "3.2.0");
  EXPECT_EQ(applied["pending"], false);
  EXPECT_GT(applied["pid"].get<int>(), 0);
  waitArgs();
  EXPECT_EQ(args.rfind("apply-update --target ", 0), 0u) << args;
  EXPECT_NE(args.find("--staged " + node.config() + "/bin/vornd-3.2.0.exe --to-version 3.2.0 --from-version "),
            std::string::npos)
      << args;
  EXPECT_NE(args.find("--datadir " + node.config() + " --channel stable --index-published-on "), std::string::npos)
      << args;
  EXPECT_EQ(json::parse(curl("GET", "status").second)["lastAction"]["disposition"], "applied");

  // Without the token the resources are refused.
  EXPECT_EQ(testsupport::RunShell("curl -s -o /dev/null -w '%{http_code}' " + url + "status").line(), "401");
  EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace vorn::webtest
