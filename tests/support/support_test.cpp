// support_test.cpp — the scratch folders, the command runner and the waits the tests stand on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vorn::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scratch folder is removed by a later sweep only when the process its name carries is gone.
TEST(Scratch, TheSweepRemovesOnlyFoldersOfEndedOwners) {
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);  // its pid names no process now
  TempDir base;
  const std::string prefix = "sweep-case";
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
  for (const Row& r : rows) fs::create_directories(base / (r.name + "/inside"));
  SweepStaleScratch(base.path(), prefix);
  for (const Row& r : rows) EXPECT_EQ(fs::exists(base / r.name), r.kept) << r.name;
  EXPECT_EQ(ScratchOwner(prefix + "-" + dead + "-abc123", prefix), ended);

  // A new folder names this process, so a later program's sweep keeps it while this one runs; the
  // first folder of a prefix in a base sweeps that base.
  fs::create_directories(base / (prefix + "-" + dead + "-zzz999"));
  const std::string made = MakeScratchDir(prefix, base.path());
  EXPECT_TRUE(fs::is_directory(made)) << made;
  EXPECT_EQ(fs::path(made).parent_path(), base.path());
  EXPECT_EQ(ScratchOwner(fs::path(made).filename().string(), prefix), ::getpid());
  EXPECT_FALSE(fs::exists(base / (prefix + "-" + dead + "-zzz999")));
}

// A TempDir is a private folder of the scratch scheme that goes with its handle, whatever the test
// left inside; a moved handle hands the folder on and only the last owner removes it.
TEST(Scratch, TempDirGoesWithItsLastHandle) {
  std::string path;
  {
    TempDir a("support-case");
    path = a.path();
    EXPECT_EQ(fs::path(path).parent_path(), ScratchBase());
    EXPECT_EQ(ScratchOwner(fs::path(path).filename().string(), "support-case"), ::getpid());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(a.Write("deep/er/file", std::string("x\0y", 3)), a / "deep/er/file");
    EXPECT_EQ(a.Read("deep/er/file"), std::string("x\0y", 3));
    EXPECT_EQ(a.Read("missing"), "");
    ASSERT_EQ(::chmod((a / "deep").c_str(), 0), 0);  // a folder the owner may not enter any more

    TempDir b = std::move(a);
    EXPECT_EQ(b.path(), path);
    EXPECT_TRUE(a.path().empty());  // NOLINT(bugprone-use-after-move): what a moved-from folder holds
    TempDir c("support-case", DiskBase());
    EXPECT_EQ(fs::path(c.path()).parent_path(), DiskBase());
    c = std::move(b);  // c's own folder goes now, the first one stays with c
    EXPECT_TRUE(fs::is_directory(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(Command, ArgumentsStatusAndStreams) {
  TempDir d;
  const int inherited = ::open("/dev/null", O_RDONLY);  // not close-on-exec: still not handed on
  ASSERT_GE(inherited, 0);
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    RunOptions opts;
    std::string out, err;
    int code;
  } rows[] = {
      {"arguments pass whole, no shell", {"printf", "%s|", "a b", "'$HOME'", ""}, {}, "a b|'$HOME'||", "", 0},
      {"the exit code", {"/bin/sh", "-c", "exit 3"}, {}, "", "", 3},
      {"a signal", {"/bin/sh", "-c", "kill -TERM $$"}, {}, "", "", 128 + SIGTERM},
      {"errors apart", {"/bin/sh", "-c", "echo o; echo e >&2"}, {}, "o\n", "e\n", 0},
      {"errors merged", {"/bin/sh", "-c", "echo o; echo e >&2"}, {.err = Stderr::Merge}, "o\ne\n", "", 0},
      {"errors discarded", {"/bin/sh", "-c", "echo o; echo e >&2"}, {.err = Stderr::Discard}, "o\n", "", 0},
      {"input, then its end", {"cat"}, {.input = "in\n"}, "in\n", "", 0},
      {"no input: at its end at once", {"cat"}, {}, "", "", 0},
      {"environment added, a later entry winning",
       {"/bin/sh", "-c", "echo $VORN_RUN_CASE"},
       {.env = {{"VORN_RUN_CASE", "first"}, {"VORN_RUN_CASE", "set"}}},
       "set\n",
       "",
       0},
      {"working folder", {"pwd"}, {.folder = d.path()}, d.path() + "\n", "", 0},
      {"no descriptor of the test", {"/bin/sh", "-c", "ls /proc/self/fd | wc -l"}, {}, "4\n", "", 0},
  };
  for (const Row& r : rows) {
    const Ran got = RunProgram(r.argv, r.opts);
    EXPECT_EQ(got.out, r.out) << r.name;
    EXPECT_EQ(got.err, r.err) << r.name;
    EXPECT_EQ(got.code, r.code) << r.name;
  }
  EXPECT_EQ(RunShell("printf 'a\\nb\\n' | tail -n 1").line(), "b");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(RunShell("printf %s " + ShellQuote("it's $x")).out, "it's $x");
  ::close(inherited);
}

// Input larger than a pipe holds is fed while the output is read, and a program that reads none
// of it neither blocks the run nor ends the test with SIGPIPE.
TEST(Command, LargeInputAndAProgramThatIgnoresIt) {
  const std::string big(4 << 20, 'z');
  const Ran echoed = RunProgram({"cat"}, {.input = big});
  EXPECT_EQ(echoed.code, 0);
  EXPECT_EQ(echoed.out.size(), big.size());
  const Ran ignored = RunProgram({"/bin/sh", "-c", "exec 0<&-; echo done"}, {.input = big});
  EXPECT_EQ(ignored.code, 0);
  EXPECT_EQ(ignored.out, "done\n");
}

TEST(Command, FailuresToStartAndTheBound) {
  const Ran missing = RunProgram({"/nonexistent/program"});
  EXPECT_EQ(missing.code, -1);
  EXPECT_NE(missing.err.find("cannot start /nonexistent/program"), std::string::npos) << missing.err;
  // A program that would hang is killed with what it started (the shell's sleep holds the output).
  TempDir d;
  const Ran hung = RunShell("sleep 600 & echo $! >" + d / "pid" + "; sleep 600", {.bound = 200ms});
  EXPECT_EQ(hung.code, -1);
  EXPECT_NE(hung.err.find("killed at the bound"), std::string::npos) << hung.err;
  const int started = std::atoi(d.Read("pid").c_str());
  ASSERT_GT(started, 0);
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessAlive(started); }, "the shell's own child is gone"));
}

TEST(Wait, SeesAConditionAnotherThreadMakes) {
  std::atomic<bool> set{false};
  std::jthread setter([&] { set = true; });
  EXPECT_TRUE(WaitFor([&] { return set.load(); }));
  EXPECT_FALSE(WaitFor([] { return false; }, 10ms));
  int calls = 0;
  const auto failed = Eventually([&] { return ++calls < 0; }, "the count is negative", 10ms);
  EXPECT_FALSE(failed);
  EXPECT_NE(std::string(failed.message()).find("waiting until the count is negative"), std::string::npos)
      << failed.message();
  EXPECT_GE(calls, 2) << "one last look after the deadline";
}

// VORN_TEST_SLOWDOWN sets a floor under the stretch of every deadline; nonsense and values below
// 1 leave the load alone to decide, and nothing stretches a wait more than ten times.
TEST(Wait, DeadlinesStretchBySlowdown) {
  const char* had = std::getenv("VORN_TEST_SLOWDOWN");
  const std::string saved = had ? had : "";
  struct Row {
    const char* value;
    double atLeast, atMost;
  } rows[] = {{"3", 3, 10}, {"2.5", 2.5, 10}, {"0.1", 1, 10}, {"fast", 1, 10}, {"50", 10, 10}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    ::setenv("VORN_TEST_SLOWDOWN", row.value, 1);
    EXPECT_GE(Slowdown(), row.atLeast);
    EXPECT_LE(Slowdown(), row.atMost);
  }
  ::setenv("VORN_TEST_SLOWDOWN", "4", 1);
  EXPECT_GE(Scaled(100ms), 400ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor([] { return false; }, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms) << "the deadline was stretched";
  if (had)
    ::setenv("VORN_TEST_SLOWDOWN", saved.c_str(), 1);
  else
    ::unsetenv("VORN_TEST_SLOWDOWN");
}

// A thread blocked on a condition variable or in a read waits; one that spins does not.
TEST(Wait, TellsAThreadThatWaitsFromOneThatRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<bool> spin{true};
  std::atomic<int> waiter{0}, spinner{0}, reader{0};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread c([&] {
    reader = ThreadID();
    char byte;
    EXPECT_EQ(::read(fds[0], &byte, 1), 1);
  });
  std::thread a([&] {
    waiter = ThreadID();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
  });
  std::thread b([&] {
    spinner = ThreadID();
    while (spin.load()) {
    }
  });
  ASSERT_TRUE(WaitFor([&] { return waiter.load() != 0 && spinner.load() != 0 && reader.load() != 0; }));
  EXPECT_TRUE(Eventually([&] { return ThreadWaits(waiter); }, "the waiter sleeps on the condition"));
  EXPECT_TRUE(Eventually([&] { return ThreadWaits(reader); }, "the reader sleeps in its read"));
  EXPECT_FALSE(ThreadWaits(spinner));
  EXPECT_FALSE(OtherThreadsWait()) << "the spinner runs";
  EXPECT_FALSE(ThreadWaits(ThreadID())) << "the caller itself runs";
  spin = false;
  b.join();
  EXPECT_TRUE(Eventually([] { return OtherThreadsWait(); }, "the waiter and the reader wait"));
  {
    std::scoped_lock lk(mu);
    go = true;
  }
  cv.notify_all();
  a.join();
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  c.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vorn::testsupport
