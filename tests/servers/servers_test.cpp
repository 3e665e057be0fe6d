// servers_test.cpp — a peer started for a test ends with the test, however the test ends, and the
// scratch folders of a test that ended without removing them go with the next one's sweep.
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

#include "tests/servers/scratch.h"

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
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the peer of a killed test still runs";
  if (!gone) ::kill(peer, SIGKILL);
}

// A scratch folder is removed by a later sweep only when the process its name carries is gone.
TEST(Scratch, TheSweepRemovesOnlyFoldersOfEndedOwners) {
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);  // its pid names no process now
  const std::string base = ts::TempDir().path() + "-base", prefix = "sweep-case";
  std::filesystem::create_directories(base);
  const std::string self = std::to_string(::getpid()), dead = std::to_string(ended);
  struct Row {
    std::string name;
    bool kept;
  } rows[] = {
      {prefix + "-" + dead + "-abc123", false},  // its owner has ended
      {prefix + "-" + self + "-abc123", true},   // this process's own
      {prefix + "-1-abc123", true},              // a live process (not ours to signal, still alive)
      {prefix + "-" + dead + "-abc12", true},    // not of the form: the suffix is short
      {prefix + "-x" + dead + "-abc123", true},  // not of the form: no pid
      {"other-" + dead + "-abc123", true},       // another prefix
  };
  for (const Row& r : rows) std::filesystem::create_directories(base + "/" + r.name + "/inside");
  ts::SweepStaleScratch(base, prefix);
  for (const Row& r : rows) EXPECT_EQ(std::filesystem::exists(base + "/" + r.name), r.kept) << r.name;
  EXPECT_EQ(ts::ScratchOwner(prefix + "-" + dead + "-abc123", prefix), ended);
  std::error_code ec;
  std::filesystem::remove_all(base, ec);

  // A new folder names this process, so a later program's sweep keeps it while this one runs.
  const std::string made = ts::MakeScratchDir(prefix);
  EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
  EXPECT_EQ(ts::ScratchOwner(std::filesystem::path(made).filename().string(), prefix), ::getpid());
  std::filesystem::remove_all(made, ec);
}
