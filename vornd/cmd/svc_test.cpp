// svc_test.cpp — the service commands against the service manager stand-in on a temporary root:
// the registration, starts and stops of a real `serve` (the command tree with a test node behind
// it) under the supervisor, restarts after a crash, a node that does not start, and a caller
// that may not change the registrations.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_io.h"
#include "platform/service_manager.h"
#include "platform/service_standin.h"
#include "tests/support/temp_dir.h"
#include "vornd/cmd/cmd_test_util.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testsupport::WaitFor;

std::string slurp(const std::string& p) { return platform::ReadFile(p).value_or(std::string()); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Svc : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = (root_ / "node.log").string();
    ::setenv("VORN_SERVICE_ROOT", (root_ / "scm").c_str(), 1);
    fs::create_directories(root_ / "tmp");
    env_ = {
        {"VORN_SERVICE_ROOT", (root_ / "scm").string()}, {"TESTNODE_LOG", log_}, {"TMPDIR", (root_ / "tmp").string()}};
  }
  void TearDown() override {
    // Whatever a failed test left running is stopped and unregistered.
    (void)svc({"remove"});
    ::unsetenv("VORN_SERVICE_ROOT");
  }
  testing::Ran svc(const std::vector<std::string>& words, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::string> argv = {testing::testNodePath(), "svc"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return run(argv, env);
  }
  bool statusIs(const std::string& line) {
    return WaitFor([&] { return svc({"status"}).out == line; });
  }
  std::string nodeLog() { return slurp(log_); }
  std::string serviceLog() { return slurp(platform::standin::outputFile("vornd")); }

  testsupport::TempDir scratch_{"vornd-svc"};
  fs::path root_ = scratch_.path();
  std::string log_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(Svc, RegistrationStartStopRestartAndRemove) {
  auto st = svc({"status"});
  EXPECT_EQ(st.out, "[9] non-existent\n");
  EXPECT_EQ(st.code, 1);

  // Installing twice: the second run changes nothing. Each installation writes its trace log into
  // the system temporary folder; "vornd-install.jsonl" links to the file being written. Files are
  // named by the second they were opened in and only the current one is kept, so the second run
  // either appends to the first run's file or starts a new one in place of it.
  const fs::path link = root_ / "tmp" / "vornd-install.jsonl";
  EXPECT_EQ(svc({"install"}).code, 0);
  const std::string registered = slurp(platform::standin::servicesFile());
  const std::string firstFile = fs::read_symlink(link).string();
  const std::string firstLog = slurp(link.string());
  EXPECT_EQ(count(firstLog, "system service installed"), 1u) << firstLog;
  EXPECT_EQ(count(firstLog, "installing the system service"), 1u) << "trace level is on";
  auto again = svc({"install"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(slurp(platform::standin::servicesFile()), registered);
  EXPECT_EQ(svc({"status"}).out, "[1] stopped\n");
  const size_t earlier = fs::read_symlink(link).string() == firstFile ? 1 : 0;
  const std::string secondLog = slurp(link.string());
  EXPECT_EQ(count(secondLog, "system service installed"), earlier + 1) << secondLog;
  EXPECT_EQ(count(secondLog, "installing the system service"), earlier + 1) << "trace level is on";

  auto scm = platform::ConnectServiceManager();
  ASSERT_TRUE(scm.has_value());
  auto cfg = (*scm)->OpenService("vornd");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->DisplayName, "Quorvelle Vorn Daemon");
  EXPECT_EQ(cfg->StartType, platform::ServiceAutoStart);
  ASSERT_EQ(cfg->CommandLine.size(), 2u);
  EXPECT_EQ(cfg->CommandLine[0], fs::canonical(testing::testNodePath()).string());
  EXPECT_EQ(cfg->CommandLine[1], "serve");
  ASSERT_EQ(cfg->RestartDelays.size(), 3u);
  EXPECT_EQ(cfg->RestartDelays[0].count(), 5000);
  EXPECT_EQ(cfg->RestartDelays[1].count(), 30000);
  EXPECT_EQ(cfg->RestartDelays[2].count(), 60000);
  EXPECT_EQ(cfg->ResetPeriod.count(), 120);

  // Stopping a stopped service fails at the control step.
  auto stopStopped = svc({"stop"});
  EXPECT_EQ(stopStopped.code, 1);
  EXPECT_EQ(stopStopped.out, "could not send control=1: The service has not been started.\n");

  EXPECT_EQ(svc({"start"}).code, 0);
  EXPECT_TRUE(statusIs("[4] running\n"));
  EXPECT_EQ(count(nodeLog(), "serve "), 1u);
  auto startAgain = svc({"start"});
  EXPECT_EQ(startAgain.code, 1);
  EXPECT_EQ(startAgain.out, "");

  // A control the service does not know reaches it through its pipe and is printed.
  ASSERT_TRUE((*scm)->ControlService("vornd", 200).has_value());
  EXPECT_TRUE(WaitFor(
      [&] { return serviceLog().find("unexpected control request #{200 0 0 {4 5 0 0 0}}") != std::string::npos; }));

  auto stop = svc({"stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(svc({"status"}).out, "[1] stopped\n");
  EXPECT_EQ(count(nodeLog(), "stop "), 1u);

  EXPECT_EQ(svc({"start"}).code, 0);
  EXPECT_TRUE(statusIs("[4] running\n"));
  EXPECT_EQ(svc({"restart"}).code, 0);
  EXPECT_TRUE(statusIs("[4] running\n"));
  EXPECT_EQ(count(nodeLog(), "serve "), 3u);
  EXPECT_EQ(count(nodeLog(), "stop "), 2u);

  // Removing a running service stops it first.
  auto removed = svc({"remove"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(count(nodeLog(), "stop "), 3u);
  EXPECT_EQ(svc({"status"}).out, "[9] non-existent\n");
  EXPECT_EQ(svc({"remove"}).code, 0);
  EXPECT_EQ(count(serviceLog(), "Server stopped."), 3u);
}

TEST_F(Svc, ProcessThatEndsWithoutStoppingIsRestarted) {
  const std::string marker = (root_ / "crash-once").string();
  std::ofstream(marker) << "x";
  ASSERT_EQ(svc({"install"}).code, 0);
  ASSERT_EQ(svc({"start"}, {{"TESTNODE_CRASH_ONCE", marker}}).code, 0);
  // The first run ends abruptly; the supervisor starts the node again after the first delay.
  EXPECT_TRUE(WaitFor([&] { return count(nodeLog(), "serve ") == 2; }));
  EXPECT_TRUE(statusIs("[4] running\n"));
  EXPECT_EQ(count(nodeLog(), "crash "), 1u);
  platform::standin::Record rec = platform::standin::readRecord("vornd");
  EXPECT_EQ(rec.failures, 1);
  EXPECT_NE(serviceLog().find("exit code 3, failure 1); restart in 5000 ms"), std::string::npos);
  EXPECT_EQ(svc({"stop"}).code, 0);
  // An orderly stop is no failure: the supervisor leaves and nothing starts again.
  EXPECT_TRUE(WaitFor([&] { return platform::standin::readRecord("vornd").supervisor == 0; }));
  EXPECT_EQ(svc({"status"}).out, "[1] stopped\n");
}

TEST_F(Svc, NodeThatDoesNotStartNeverReportsRunning) {
  ASSERT_EQ(svc({"install"}).code, 0);
  ASSERT_EQ(svc({"start"}, {{"TESTNODE_SERVE_FAIL", "1"}}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return platform::standin::readRecord("vornd").supervisor == 0; }));
  platform::standin::Record rec = platform::standin::readRecord("vornd");
  EXPECT_EQ(rec.state, platform::ServiceStopped);
  EXPECT_EQ(rec.exitCode, 1u);
  EXPECT_EQ(rec.failures, 0);  // it reported its stop: no recovery
  EXPECT_EQ(count(nodeLog(), "serve-failed "), 1u);
  EXPECT_EQ(svc({"status"}).out, "[1] stopped\n");
}

TEST_F(Svc, CallerThatMayNotChangeRegistrationsIsDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  fs::create_directories(root_ / "scm");
  ::chmod(root_.c_str(), 0755);
  // The other user runs a copy in a scratch folder it can reach: the build folder may lie under a
  // home folder it may not enter (mode 0700), and then the program could not even start.
  const testsupport::TempDir scratch("vornd-svc-denied");
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const std::string program = scratch / "vornd-testnode";
  fs::copy_file(testing::testNodePath(), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups",   program,         "svc"};
  for (const char* word : {"install", "status", "start"}) {
    auto a = argv;
    a.push_back(word);
    auto r = run(a, env_);
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, std::string(word == std::string("start") ? "" : "Access is denied.\n")) << word;
  }
}

// In a console, SIGINT, SIGTERM and SIGHUP ask for the stop; the first one starts it and later
// ones neither hurry nor abort it.
TEST(SvcConsole, FirstSignalStartsTheStopLaterOnesChangeNothing) {
  for (int first : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string log = "/tmp/vornd-console-" + std::to_string(::getpid()) + ".log";
    ::unlink(log.c_str());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close_range(3, ~0U, 0);
      ::unsetenv("VORN_SERVICE_NAME");
      ::unsetenv("NOTIFY_SOCKET");
      ::setenv("TESTNODE_LOG", log.c_str(), 1);
      const std::string bin = testing::testNodePath();
      ::execl(bin.c_str(), bin.c_str(), "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ASSERT_TRUE(WaitFor([&] { return slurp(log).find("serve ") != std::string::npos; }));
    ::kill(pid, first);
    ::kill(pid, SIGINT);
    ::kill(pid, SIGHUP);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string printed;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status)) << first;
    EXPECT_EQ(WEXITSTATUS(status), 0) << first;
    EXPECT_EQ(printed, "Server stopped.\n") << first;
    EXPECT_EQ(count(slurp(log), "stop "), 1u) << first;
    ::unlink(log.c_str());
  }
}

// Under systemd the host tells its states through NOTIFY_SOCKET, and SIGTERM is the stop.
TEST(SvcSystemd, NotifiesReadyAndStoppingOnARealSocket) {
  const std::string path = "/tmp/vornd-notify-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval guard{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  auto next = [&] {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(nothing)");
  };

  pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    ::unsetenv("VORN_SERVICE_NAME");
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
    const std::string bin = testing::testNodePath();
    ::execl(bin.c_str(), bin.c_str(), "serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_EQ(next(), "STATUS=Starting");
  EXPECT_EQ(next(), "READY=1\nSTATUS=Running");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(next(), "STATUS=Stopped");
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(fd);
  ::unlink(path.c_str());
}
}  // namespace
}  // namespace vorn::cmd
