// node_lifetime_test.cpp — what a test program starts ends with it, however it ends. A test program
// that is killed outright (no destructor, no teardown, no exit handler) takes with it the
// `vornd serve` it started, its peer, and a process it started in a session of its own (as a node
// starts its service host), and its scratch folder goes too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "tests/servers/servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/webserver/node_process.h"
#include "utilz/process.h"

extern char** environ;

namespace vorn::webtest {
namespace {

namespace fs = std::filesystem;
constexpr const char* kReportEnv = "VORN_LIFETIME_REPORT";
constexpr const char* kChildTest = "TestLifetime.DISABLED_StartsANodeAPeerAndADetachedProcess";

// gone: pid names no live process (one that has ended and waits to be reaped counts as gone).
bool gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string st = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
  const size_t close = st.rfind(')');
  return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
}

// The child program's part, run only by the test below in a program of its own: it starts a node,
// a peer and a detached process, reports their pids and the node's folder, and waits to be killed.
TEST(TestLifetime, DISABLED_StartsANodeAPeerAndADetachedProcess) {
  const char* report = std::getenv(kReportEnv);
  if (report == nullptr) GTEST_SKIP() << "run by TestLifetime.AKilledTestProgramTakesWhatItStartedWithIt";
  NodeProcess node;
  ASSERT_FALSE(node.Stage());
  ASSERT_FALSE(node.Start()) << node.output();
  std::string why;
  auto peer = testservers::StartHTTPStub(200, false, &why);
  ASSERT_TRUE(peer) << why;
  auto detached = utilz::StartDetached("", "sleep", {"300"});
  ASSERT_TRUE(detached) << detached.error().Message();
  std::ostringstream out;
  out << node.pid() << " " << peer->pid << " " << *detached << " " << node.root() << "\n";
  ASSERT_FALSE(platform::WriteFileAtomic(report, out.str()));
  for (;;) ::pause();  // killed while all of them run
}

TEST(TestLifetime, AKilledTestProgramTakesWhatItStartedWithIt) {
  testsupport::TempDir dir;
  const std::string report = dir.path() + "/report", log = dir.path() + "/child.log";
  // Everything the child needs is made before the fork: this program runs threads.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.push_back(std::string(kReportEnv) + "=" + report);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string(), all = "--gtest_also_run_disabled_tests",
              filter = std::string("--gtest_filter=") + kChildTest;
  char* argv[] = {self.data(), all.data(), filter.data(), nullptr};
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out);
  auto childLog = [&] { return platform::ReadFile(log).value_or(std::string()); };
  bool ended = false;
  const bool reported = testsupport::WaitFor(
      [&] {
        ended = ended || ::waitpid(child, nullptr, WNOHANG) == child;
        return ended || fs::exists(report);
      },
      std::chrono::seconds(200));
  if (!reported || ended) {
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    FAIL() << "the child test program did not start its processes:\n" << childLog();
  }
  int node = 0, peer = 0, detached = 0;
  std::string nodeRoot;
  std::istringstream(platform::ReadFile(report).value_or(std::string())) >> node >> peer >> detached >> nodeRoot;
  ASSERT_GT(node, 0) << childLog();
  ASSERT_GT(peer, 0);
  ASSERT_GT(detached, 0);
  ASSERT_TRUE(fs::is_directory(nodeRoot)) << nodeRoot;
  for (int pid : {node, peer, detached}) ASSERT_FALSE(gone(pid)) << pid;

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The reaper ends what is still marked with SIGTERM, and SIGKILL 3 s later.
  struct Row {
    const char* what;
    int pid;
  } rows[] = {{"the node", node}, {"the peer", peer}, {"the detached process", detached}};
  for (const Row& r : rows) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return gone(r.pid); }, std::chrono::seconds(30))) << r.what << " " << r.pid;
    if (!gone(r.pid)) ::kill(r.pid, SIGKILL);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return !fs::exists(nodeRoot); }, std::chrono::seconds(30))) << nodeRoot;
}

}  // namespace
}  // namespace vorn::webtest
