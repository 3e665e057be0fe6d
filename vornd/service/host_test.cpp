// host_test.cpp — the service host: `vornd serve` in a console, stopped by SIGINT, the console
// stop outcomes, and the service control loop (Execute) with its requests and reports.
#include "vornd/service/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file_io.h"
#include "platform/service_dispatch.h"
#include "tests/fakehead/fake_head.h"
#include "tests/support/wait.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::service {
namespace {

using namespace std::chrono_literals;

std::string vornd() {
  const char* bin = std::getenv("VORN_BINARY_DIR");
  return std::string(bin ? bin : "build") + "/bin/vornd";
}

// A file that cannot be read gives an empty string, so a caller can poll a log that does not exist
// yet.
std::string readFile(const std::string& p) { return platform::ReadFile(p).value_or(std::string()); }

// A child process of the test, with its standard output in a pipe and no other descriptor of
// ours (close_range), so it holds no lock the test process holds.
struct Child {
  pid_t pid = -1;
  int out = -1;
  // The first argument is run as a path, with no PATH search. If the exec fails, the child ends
  // with 127 through _exit, which skips the exit handlers and the buffered output it inherited
  // from the test process.
  static Child start(const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(p[1], 1);
      ::close_range(3, ~0U, 0);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(p[1]);
    // The parent keeps just the read end, so a read gives 0 once the writers are gone.
    // Non-blocking mode makes output return what is there instead of waiting on a child that still
    // runs.
    c.out = p[0];
    ::fcntl(c.out, F_SETFL, O_NONBLOCK);
    return c;
  }
  // wait gives the exit code, or -1 when the process did not end within the bound.
  int wait(std::chrono::seconds bound) {
    int status = 0;
    // waitpid gives 0 while the child runs, so the poll goes on until the child is reaped. Death
    // by a signal becomes 128, which keeps it apart from exit code 0. A child that outlasts the
    // bound is killed and reaped, so it does not linger after the test.
    if (testsupport::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound))
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  std::string output() {
    std::string s;
    char buf[4096];
    // Reading stops at the end of the pipe or when it is empty for the moment, so the output is
    // complete only after wait.
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
  }
};

// The bound is wide: a sanitizer build of `vornd` on a loaded machine takes tens of seconds to
// start; a node that works ends the wait at once.
constexpr auto kNodeBound = 150s;

TEST(Serve, RunsTheNodeUntilSigintAndExitsZero) {
  cfg::testutil::TestFolder folder;
  auto head = fakehead::FakeHead::Start().value();
  ASSERT_FALSE(cfg::Open());
  {
    auto s = cfg::LoadStoredConfig().value();
    // Port 0 lets the system pick a free port, so test runs side by side do not collide.
    s.bindTo = "127.0.0.1:0";
    ASSERT_FALSE(s.GenerateIdentityKey());
    ASSERT_FALSE(s.write());
    cfg::RemoteEndpoint e;
    e.ID = "head-1";
    e.DialAddr = head->Address();
    ASSERT_FALSE(e.Save(true));
    cfg::VFSConfig d;
    d.ID = "files";
    d.Name = "files";
    d.Type = "Disk";
    d.Target = folder.root() + "/files";
    d.Permissions = {"DirList"};
    d.RemoteEndpointIDs = {"head-1"};
    ASSERT_FALSE(d.Save(true));
  }
  // The configuration is closed before the child starts, since the child opens the same one from
  // its own process.
  ASSERT_FALSE(cfg::Close());
  cfg::SetLogger(nullptr);

  Child c = Child::start({vornd(), "serve"});
  // The node serves: it links its VFS to the head.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        for (const auto& call : head->Calls())
          if (call.method == "Link") return true;
        return false;
      },
      kNodeBound));
  const std::string logPath = folder.standin() + "/var/lib/quorvelle/vorn/log/vornd/vornd.jsonl";
  // The signal is held back until this log line appears as well, so that it reaches a node that
  // has finished starting.
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return readFile(logPath).find("Server started.") != std::string::npos; }, kNodeBound));
  ASSERT_EQ(::kill(c.pid, SIGINT), 0);
  EXPECT_EQ(c.wait(150s), 0);
  EXPECT_NE(readFile(logPath).find("Server stopped."), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(folder.root() + "/files"));
}

// The configuration folder would lie below a regular file, so it cannot be created whatever rights
// the test runs with.
TEST(Serve, ConfigurationThatCannotBeOpenedEndsWithOne) {
  cfg::testutil::TestFolder folder;
  const std::string file = folder.root() + "/a-file";
  std::ofstream(file) << "x";
  ::setenv("VORN_CONFIG_DIR", (file + "/config").c_str(), 1);
  Child c = Child::start({vornd(), "serve"});
  EXPECT_EQ(c.wait(150s), 1);
  const std::string out = c.output();
  EXPECT_EQ(out.rfind("Error opening configuration: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// A node whose start and stop the test decides.
class fakeNode final : public interfaces::Server {
 public:
  // This runs on the task that stopWithin starts. The sleep plays a slow stop and outlasts the
  // caller's limit in the timeout rows.
  Error HandleStop() override {
    if (stopTakes > 0ms) std::this_thread::sleep_for(stopTakes);
    return stopErr;
  }
  loglib::LoggerPtr Log() override { return nullptr; }
  Error Serve() override { return serveErr; }
  Error serveErr, stopErr;
  std::chrono::milliseconds stopTakes{0};
};

TEST(Serve, ConsoleStopOutcomes) {
  struct Row {
    const char* name;
    Error serveErr, stopErr;
    std::chrono::milliseconds stopTakes;
    int exitCode;  // -1: the run returns before any stop
    std::string printed;
  };
  // The stop limit in the loop is 500 ms. A stop of 1500 ms outlasts it, so stopWithin gives
  // ErrStopTimeout, which means exit code 1 and nothing printed; a stop that fails in time prints
  // its message and also exits with 1.
  const std::vector<Row> rows = {
      {"orderly stop", {}, {}, 0ms, 0, ""},
      {"stop failed", {}, Error::New("the stop failed"), 0ms, 1, "the stop failed\n"},
      {"stop too slow", {}, {}, 1500ms, 1, ""},
      {"node did not start", Error::New("no start"), {}, 0ms, -1, ""},
  };
  for (const auto& r : rows) {
    // The node must be shared: in the slow row the abandoned stop task still uses it after
    // runConsole has returned, and keeps it alive through its own reference.
    auto node = std::make_shared<fakeNode>();
    node->serveErr = r.serveErr;
    node->stopErr = r.stopErr;
    node->stopTakes = r.stopTakes;
    int code = -1;
    bool waited = false;
    ::testing::internal::CaptureStdout();
    // The exit callback only records the code and returns, so runConsole goes on to return no
    // error. An error comes back only when Serve failed, which is before the wait.
    Error err = runConsole(
        node, [&] { waited = true; }, 500ms, [&](int c) { code = c; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, r.exitCode) << r.name;
    EXPECT_EQ(out, r.printed) << r.name;
    EXPECT_EQ(static_cast<bool>(err), r.exitCode == -1) << r.name;
    EXPECT_EQ(waited, r.exitCode != -1) << r.name;
  }
}

// A request source the test fills, and a sink that records the reports.
class scriptedRequests final : public platform::ServiceRequests {
 public:
  explicit scriptedRequests(std::vector<platform::ChangeRequest> r) : left_(std::move(r)) {}
  std::optional<platform::ChangeRequest> Next() override {
    if (left_.empty()) return std::nullopt;  // the source is closed
    auto r = left_.front();
    left_.erase(left_.begin());
    return r;
  }

 private:
  std::vector<platform::ChangeRequest> left_;
};

TEST(Serve, ServiceControlLoop) {
  using platform::StatusReport;
  const StatusReport running{platform::ServiceRunning, platform::AcceptStop | platform::AcceptShutdown};
  const StatusReport pending{platform::ServiceStartPending}, stopping{platform::ServiceStopPending};
  auto stopped = [](uint32_t code) {
    StatusReport r{platform::ServiceStopped};
    r.Win32ExitCode = code;
    return r;
  };
  // Each request carries the running status, and Execute answers an interrogate with that copy,
  // not with one it keeps itself.
  auto req = [&](uint32_t cmd) { return platform::ChangeRequest{cmd, 0, 0, running}; };
  struct Row {
    const char* name;
    std::vector<platform::ChangeRequest> requests;
    Error serveErr, stopErr;
    bool stopHangs;
    uint32_t code;
    std::vector<StatusReport> reports;
    std::string printed;
  };
  // The interrogate row expects running three times: once after Serve and twice for the request.
  // Unknown requests add no report and print no line break, so their two texts join. In "{200 0 0
  // {4 5 0 0 0}}" 200 is the command, 4 the running state and 5 the accepted stop and shutdown.
  const std::vector<Row> rows = {
      {"stop", {req(platform::ServiceControlStop)}, {}, {}, false, 0, {pending, running, stopping, stopped(0)}, ""},
      {"shutdown",
       {req(platform::ServiceControlShutdown)},
       {},
       {},
       false,
       0,
       {pending, running, stopping, stopped(0)},
       ""},
      {"interrogate reports the current status twice",
       {req(platform::ServiceControlInterrogate), req(platform::ServiceControlStop)},
       {},
       {},
       false,
       0,
       {pending, running, running, running, stopping, stopped(0)},
       ""},
      {"an unknown request is printed and the loop goes on",
       {req(200), req(2), req(platform::ServiceControlStop)},
       {},
       {},
       false,
       0,
       {pending, running, stopping, stopped(0)},
       "unexpected control request #{200 0 0 {4 5 0 0 0}}unexpected control request #{2 0 0 {4 5 0 0 0}}"},
      {"the source closes", {}, {}, {}, false, 0, {pending, running, stopping, stopped(0)}, ""},
      {"Serve fails: never running",
       {req(platform::ServiceControlStop)},
       Error::New("no start"),
       {},
       false,
       1,
       {pending},
       ""},
      {"HandleStop fails",
       {req(platform::ServiceControlStop)},
       {},
       Error::New("the stop failed"),
       false,
       1,
       {pending, running, stopping, stopped(1)},
       ""},
      {"HandleStop hangs past the limit",
       {req(platform::ServiceControlStop)},
       {},
       {},
       true,
       1,
       {pending, running, stopping, stopped(1)},
       ""},
  };
  for (const auto& r : rows) {
    auto node = std::make_shared<fakeNode>();
    node->serveErr = r.serveErr;
    node->stopErr = r.stopErr;
    // This is ten times the 300 ms stop limit, so the stop is abandoned, yet stopped is still
    // reported, with code 1.
    if (r.stopHangs) node->stopTakes = 3000ms;
    // Execute gets its node from this process-wide factory; it is reset after the loop so that
    // later tests get the default again.
    setNodeFactory([node] { return node; });
    svcHandler h;
    h.stopLimit = 300ms;
    h.interrogatePause = 1ms;
    scriptedRequests requests(r.requests);
    std::vector<StatusReport> reports;
    ::testing::internal::CaptureStdout();
    auto [specific, code] = h.Execute({"vornd"}, requests, [&](const StatusReport& s) { reports.push_back(s); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.printed) << r.name;
    EXPECT_FALSE(specific) << r.name;
    EXPECT_EQ(code, r.code) << r.name;
    EXPECT_EQ(reports, r.reports) << r.name;
  }
  setNodeFactory(nullptr);
}
}  // namespace
}  // namespace vorn::service
