// local_client_test.cpp — the local REST client and the prompts: the envelope rule, the answers
// of a small loopback HTTP server of the test (409 bodies, long plain bodies, the login path,
// the one-time code), sign-in against the real admin web server with and without a second factor
// (codes from oathtool), and the prompts over standard input and a pseudo-terminal.
#include "vornd/cmd/local_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/servers/peers.h"
#include "tests/support/command.h"
#include "tests/support/wait.h"
#include "tests/webserver/launcher.h"
#include "vornd/cfg/admin.h"
#include "vornd/cmd/prompts.h"

namespace vorn::cmd {
namespace {

using json = nlohmann::json;

// withStdin runs fn with standard input reading input (then its end).
template <typename F>
auto withStdin(const std::string& input, F&& fn) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  [[maybe_unused]] ssize_t n = ::write(p[1], input.data(), input.size());
  ::close(p[1]);
  int saved = ::dup(0);
  ::dup2(p[0], 0);
  ::close(p[0]);
  ::testing::internal::CaptureStdout();
  auto result = fn();
  (void)::testing::internal::GetCapturedStdout();
  ::dup2(saved, 0);
  ::close(saved);
  return result;
}

TEST(LocalClient, EnvelopeMessageTable) {
  const std::string long600(600, 'x');
  struct Row {
    const char* name;
    std::string body, want;
  } rows[] = {
      {"an envelope", R"({"message":"that archive is larger","type":"error"})", "that archive is larger"},
      {"an envelope without a message falls back to the body", R"({"message":"","type":"error"})",
       R"({"message":"","type":"error"})"},
      {"a short plain body, trimmed", "\n  proxy said no \n", "proxy said no"},
      {"a body of 399 bytes", std::string(399, 'y'), std::string(399, 'y')},
      {"a body of 400 bytes gives the status", std::string(400, 'y'), "502 Bad Gateway"},
      {"600 bytes of plain text give the status", long600, "502 Bad Gateway"},
      {"an empty body gives the status", "", "502 Bad Gateway"},
  };
  for (const auto& r : rows) EXPECT_EQ(envelopeMessage(r.body, "502 Bad Gateway"), r.want) << r.name;
}

// A small HTTP server of the test, with the answers the client must read.
class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Get("/api/v1/login", [this](const httplib::Request& q, httplib::Response& a) {
      logins_++;
      lastAuth_ = q.get_header_value("Authorization");
      lastPath_ = q.path;
      const std::string otp = q.get_header_value("X-OTP");
      if (otp.empty()) {
        a.status = 428;
        a.set_content(R"({"message":"Two-factor authentication code required","type":"error"})", "application/json");
      } else if (otp == "123456") {
        a.set_content(R"({"token":"tok-1","refreshNotBeforeUTC":0})", "application/json");
      } else {
        a.status = 401;
        a.set_content(R"({"message":"Invalid two-factor authentication code","type":"error"})", "application/json");
      }
    });
    srv_.Post("/ok", [this](const httplib::Request& q, httplib::Response& a) {
      lastAuth_ = q.get_header_value("Authorization");
      lastType_ = q.get_header_value("Content-Type");
      lastBody_ = q.body;
      a.set_content(R"({"fileName":"x.vornx","extra":true})", "application/json");
    });
    srv_.Post("/refused-report", [](const httplib::Request&, httplib::Response& a) {
      a.status = 409;
      a.set_content(R"({"mode":"replace","applied":false,"errors":[{"code":"c","message":"m"}]})", "application/json");
    });
    srv_.Post("/refused-envelope", [](const httplib::Request&, httplib::Response& a) {
      a.status = 409;
      a.set_content(R"({"message":"this archive was created by a newer version","type":"error"})", "application/json");
    });
    srv_.Post("/refused-plain", [](const httplib::Request&, httplib::Response& a) {
      a.status = 409;
      a.set_content("conflict, not json", "text/plain");
    });
    srv_.Post("/long-plain", [](const httplib::Request&, httplib::Response& a) {
      a.status = 500;
      a.set_content(std::string(600, 'z'), "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    ASSERT_TRUE(testsupport::Eventually([&] { return srv_.is_running(); }, "the stand-in node listens"));
  }
  void TearDown() override {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> logins_{0};
  std::string lastAuth_, lastPath_, lastType_, lastBody_;
};

TEST_F(Answers, SignInAsksOneCodeAfter428) {
  // Trailing slashes: exactly one "/" before the login path.
  auto c = newLocalClient(base() + "///", false);
  Error err = withStdin("123456\n", [&] { return c->signIn("admin", "pw"); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c->token(), "tok-1");
  EXPECT_EQ(lastPath_, "/api/v1/login");
  EXPECT_EQ(lastAuth_, "Basic YWRtaW46cHc=");
  EXPECT_EQ(logins_.load(), 2);

  // A wrong code ends the run with the API's message; no third attempt.
  auto c2 = newLocalClient(base(), false);
  err = withStdin("000000\n000000\n", [&] { return c2->signIn("admin", "pw"); });
  EXPECT_EQ(err.Message(), "sign in failed: Invalid two-factor authentication code");
  EXPECT_EQ(logins_.load(), 4);
  EXPECT_TRUE(c2->token().empty());
}

TEST_F(Answers, PostRules) {
  auto c = newLocalClient(base() + "/", false);
  ASSERT_FALSE(withStdin("123456\n", [&] { return c->signIn("admin", "pw"); }));
  json reply;
  ASSERT_FALSE(c->post("/ok", json{{"passphrase", "p"}}, &reply));
  EXPECT_EQ(reply["fileName"], "x.vornx");
  EXPECT_EQ(lastAuth_, "Bearer tok-1");
  EXPECT_EQ(lastType_, "application/json");
  EXPECT_EQ(json::parse(lastBody_), json({{"passphrase", "p"}}));
  EXPECT_FALSE(c->post("/ok", json::object(), nullptr));

  json report;
  EXPECT_TRUE(Is(c->post("/refused-report", json::object(), &report), ErrServerRefused));
  EXPECT_EQ(report["errors"][0]["code"], "c");
  // An envelope in a 409 decodes too (its keys mean nothing to a report).
  json env;
  Error e = c->post("/refused-envelope", json::object(), &env);
  EXPECT_EQ(e.Message(), "the server refused this request");
  EXPECT_FALSE(env.contains("components"));
  // Only a 409 body that is no JSON object is reported with the path.
  json none;
  EXPECT_EQ(c->post("/refused-plain", json::object(), &none).Message(), "/refused-plain: conflict, not json");
  EXPECT_EQ(c->post("/refused-envelope", json::object(), nullptr).Message(),
            "/refused-envelope: this archive was created by a newer version");
  EXPECT_EQ(c->post("/long-plain", json::object(), &none).Message(), "/long-plain: 500 Internal Server Error");
  EXPECT_EQ(c->post("/nothing-here", json::object(), &none).Message(), "/nothing-here: 404 Not Found");

  auto gone = newLocalClient("http://127.0.0.1:1", false);
  const std::string msg = gone->post("/ok", json::object(), nullptr).Message();
  EXPECT_EQ(msg.rfind("could not reach http://127.0.0.1:1: ", 0), 0u) << msg;
}

TEST_F(Answers, EnvironmentProxyIsNotUsedForLoopback) {
  // A proxy that answers nothing: a client that used it could not reach the loopback server.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:1", 1);
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")})
    for (bool insecure : {false, true}) {
      auto c = newLocalClient("http://" + host + ":" + std::to_string(port_), insecure);
      Error err = c->post("/ok", json::object(), nullptr);
      EXPECT_FALSE(err) << host << " insecure=" << insecure << ": " << err.Message();
    }
  for (const char* n : names) ::unsetenv(n);
}

std::string oathCode(const std::string& secret) {
  return testsupport::RunShell("/usr/bin/oathtool --totp -b " + secret).line();
}

TEST(LocalClientWeb, SignInWithAndWithoutASecondFactor) {
  if (::access("/usr/bin/oathtool", X_OK) != 0) {
    if (testservers::PeersRequired()) FAIL() << "oathtool is missing";
    GTEST_SKIP() << "oathtool is missing (scripts/install-deps installs it)";
  }
  webtest::Launcher l;
  ASSERT_FALSE(l.OpenError());
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  for (const auto& [name, twoFactor] : {std::pair{"plain", false}, std::pair{"guarded", true}}) {
    cfg::Admin a;
    a.ID = name;
    a.Password.version = "Plain";
    a.Password.payload = "s3cret-pass";
    a.Status = "Enabled";
    a.AuthenticatorType = twoFactor ? "GoogleAuthenticator" : "NoAuthenticator";
    if (twoFactor) {
      a.AuthenticatorSecret.status = "Plain";
      a.AuthenticatorSecret.payload = secret;
    }
    ASSERT_FALSE(a.Save(true));
  }
  cfg::MarkInitialized();
  ASSERT_FALSE(l.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(l.port()) + "//";

  auto plain = newLocalClient(base, false);
  Error plainErr = plain->signIn("plain", "s3cret-pass");
  ASSERT_FALSE(plainErr) << plainErr.Message();
  EXPECT_FALSE(plain->token().empty());

  auto wrongPass = newLocalClient(base, false);
  EXPECT_EQ(wrongPass->signIn("plain", "nope").Message(), "sign in failed: Unauthorized");

  // Keep clear of a step boundary so the code stays valid for the attempt.
  while (std::time(nullptr) % 30 > 24) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto guarded = newLocalClient(base, false);
  Error err = withStdin(oathCode(secret) + "\n", [&] { return guarded->signIn("guarded", "s3cret-pass"); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(guarded->token().empty());

  auto wrongCode = newLocalClient(base, false);
  err = withStdin("000000\n", [&] { return wrongCode->signIn("guarded", "s3cret-pass"); });
  EXPECT_EQ(err.Message(), "sign in failed: Invalid two-factor authentication code");
}

TEST(Prompts, LinesAnswersAndFiles) {
  struct Line {
    std::string input;
    std::string want;  // "" : an error
  } lines[] = {{"admin\n", "admin"}, {"  admin  \n", "admin"}, {"\n", ""}, {"two words\n", ""}, {"", ""}};
  for (const auto& l : lines) {
    auto got = withStdin(l.input, [] { return promptLine("Name: "); });
    if (l.want.empty()) {
      ASSERT_FALSE(got.has_value()) << l.input;
      EXPECT_EQ(got.error().Message().rfind("could not read the input: ", 0), 0u);
    } else {
      EXPECT_EQ(got.value_or("?"), l.want);
    }
  }
  struct Answer {
    std::string input;
    bool yes;
  } answers[] = {{"y\n", true},   {"YES\n", true},   {"  Yes \n", true}, {"Y", true},
                 {"no\n", false}, {"yess\n", false}, {"\n", false},      {"", false}};
  for (const auto& a : answers) EXPECT_EQ(withStdin(a.input, [] { return confirmYes("Go?"); }), a.yes) << a.input;
  // Two prompts in a row each take their own line.
  auto both = withStdin("first\nsecond\n", [] {
    auto a = promptLine("A: ");
    auto b = promptLine("B: ");
    return a.value_or("") + "," + b.value_or("");
  });
  EXPECT_EQ(both, "first,second");

  const std::string file = "/tmp/passphrase-" + std::to_string(::getpid());
  std::ofstream(file) << "\n\n  a long pass phrase  \n\n";
  EXPECT_EQ(readPassphrase(file, "P: ", true).value_or("?"), "a long pass phrase");
  std::filesystem::remove(file);
  auto missing = readPassphrase(file, "P: ", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("could not read the passphrase file: ", 0), 0u);
  // Without a terminal a secret is the next line of standard input (a script's pipe); a pipe that
  // ended has none.
  auto noTTY = withStdin("  secret \nnext\n", [] { return promptSecret("Password: "); });
  EXPECT_EQ(noTTY.value_or("?"), "secret");
  auto ended = withStdin("", [] { return promptSecret("Password: "); });
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Message(),
            "could not read the input: standard input is not a terminal and ended before the answer");
}

// ptyRun runs fn in a child on a new pseudo-terminal, types keys into it and gives everything the
// terminal showed, the child's wait status and the terminal's settings after the child ended.
// Without a prompt each key is typed after a pause; with one, the moment the terminal has shown
// that prompt once more than the keys typed so far.
struct PtyRun {
  std::string shown;
  int status = 0;
  termios after{};
};
template <typename F>
PtyRun ptyRun(const std::vector<std::string>& keys, F&& fn, const std::string& prompt = "") {
  PtyRun r;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    fn();
    std::fflush(stdout);
    ::_exit(0);
  }
  auto readSome = [&](int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      char buf[512];
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return;
        r.shown.append(buf, static_cast<size_t>(n));
      }
    }
  };
  auto shownPrompts = [&] {
    size_t n = 0;
    for (size_t at = r.shown.find(prompt); at != std::string::npos; at = r.shown.find(prompt, at + 1)) ++n;
    return n;
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    if (prompt.empty()) readSome(300);
    for (int waited = 0; !prompt.empty() && shownPrompts() <= i && waited < 10000; waited += 20) readSome(20);
    [[maybe_unused]] ssize_t n = ::write(master, keys[i].data(), keys[i].size());
  }
  readSome(500);
  // A child still waiting for input after everything was typed has lost some of it.
  for (int waited = 0; ::waitpid(pid, &r.status, WNOHANG) != pid; waited += 20) {
    if (waited >= 5000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &r.status, 0);
      break;
    }
    readSome(20);
  }
  readSome(100);
  ::tcgetattr(master, &r.after);
  ::close(master);
  return r;
}

TEST(Prompts, SecretsTypedOnATerminalAreNotEchoed) {
  auto twice = ptyRun({"correct horse 1\n", "correct horse 1\n"}, [] {
    auto p = readPassphrase("", "Passphrase for the new archive: ", true);
    std::printf("GOT<%s>\n", p.value_or("error").c_str());
  });
  EXPECT_NE(twice.shown.find("Passphrase for the new archive: "), std::string::npos);
  EXPECT_NE(twice.shown.find("Confirm the passphrase: "), std::string::npos);
  EXPECT_NE(twice.shown.find("GOT<correct horse 1>"), std::string::npos) << twice.shown;
  EXPECT_EQ(twice.shown.find("correct horse 1"), twice.shown.find("GOT<") + 4)
      << "the secret was echoed: " << twice.shown;
  EXPECT_TRUE(twice.after.c_lflag & ECHO);

  // Typed the moment each prompt shows (a quick typist, a pasted secret): still hidden, and
  // nothing typed is lost.
  auto quick = ptyRun(
      {"correct horse 2\n", "correct horse 2\n"},
      [] {
        auto p = readPassphrase("", "Passphrase for the new archive: ", true);
        std::printf("GOT<%s>\n", p.value_or("error").c_str());
      },
      ": ");
  EXPECT_NE(quick.shown.find("GOT<correct horse 2>"), std::string::npos) << quick.shown;
  EXPECT_EQ(quick.shown.find("correct horse 2"), quick.shown.find("GOT<") + 4)
      << "the secret was echoed: " << quick.shown;

  auto mismatch = ptyRun({"one pass phrase\n", "another phrase\n"}, [] {
    auto p = readPassphrase("", "P: ", true);
    std::printf("ERR<%s>\n", p ? "" : p.error().Message().c_str());
  });
  EXPECT_NE(mismatch.shown.find("ERR<the two passphrases do not match>"), std::string::npos) << mismatch.shown;

  // Ctrl+C at the hidden prompt ends the process, and the terminal echoes again.
  auto interrupted = ptyRun({"\x03"}, [] {
    IgnoreError(promptSecret("Password: "), "the process ends at the prompt; what it answers is never reached");
    std::printf("NOT-INTERRUPTED\n");
  });
  EXPECT_TRUE(WIFSIGNALED(interrupted.status)) << interrupted.shown;
  EXPECT_EQ(interrupted.shown.find("NOT-INTERRUPTED"), std::string::npos);
  EXPECT_TRUE(interrupted.after.c_lflag & ECHO);
}

}  // namespace
}  // namespace vorn::cmd
