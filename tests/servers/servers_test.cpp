// servers_test.cpp — a peer started for a test ends with the test, however the test ends (the sweep
// of scratch folders is tested with them, tests/support/support_test.cpp).
#include "tests/servers/servers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/wait.h"

namespace ts = vorn::testservers;

// A test process that is killed outright (no destructor, no teardown) takes its peer with it.
TEST(Peers, EndWithAKilledTest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(fds[0]);
    std::string why;
    auto stub = ts::StartHTTPStub(200, false, &why);
    const int pid = stub ? stub->pid : 0;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::pause();  // killed below while its peer runs
    ::_exit(0);
  }
  ::close(fds[1]);
  int peer = 0;
  ASSERT_EQ(::read(fds[0], &peer, sizeof peer), static_cast<ssize_t>(sizeof peer));
  ::close(fds[0]);
  ASSERT_GT(peer, 0) << "the HTTP stub did not start";
  ASSERT_EQ(::kill(peer, 0), 0);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  // The peer is orphaned now: it counts as gone once it has ended, reaped or not.
  auto ended = [peer] {
    if (::kill(peer, 0) != 0) return true;
    std::ifstream st("/proc/" + std::to_string(peer) + "/stat");
    std::string line;
    std::getline(st, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  const bool gone = vorn::testsupport::WaitFor(ended, std::chrono::seconds(10));
  EXPECT_TRUE(gone) << "the peer of a killed test still runs";
  if (!gone) ::kill(peer, SIGKILL);
}
