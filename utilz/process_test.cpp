#include "utilz/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/sys_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "utilz/files.h"
#include "utilz/test_util.h"

namespace vorn::utilz {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testsupport::TempDir;

TEST(StartDetached, OutlivesAndAppends) {
  TempDir d;
  std::string log = d / "update.log";
  testing::WriteFile(log, "before\n");
  auto first = StartDetachedWith(d.path(), log, "sh", {"-c", "pwd; echo out; echo err >&2; read x; echo \"in=$x\""});
  ASSERT_TRUE(first) << first.error().Message();
  auto sleeper = StartDetached(log, "sleep", {"30"});
  ASSERT_TRUE(sleeper) << sleeper.error().Message();
  EXPECT_EQ(::kill(*sleeper, 0), 0);  // running on its own, in a session of its own
  EXPECT_NE(::getsid(*sleeper), ::getsid(0));
  ::kill(*sleeper, SIGKILL);

  std::string text;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        text = ReadFile(log);
        return text.find("in=") != std::string::npos;
      },
      "the detached program wrote its log"));
  EXPECT_EQ(text.rfind("before\n", 0), 0u);  // appended, not truncated
  EXPECT_NE(text.find(d.path() + "\n"), std::string::npos);
  EXPECT_NE(text.find("out\n"), std::string::npos);
  EXPECT_NE(text.find("err\n"), std::string::npos);
  EXPECT_NE(text.find("in=\n"), std::string::npos);  // standard input is the null device
}

TEST(StartDetached, OutlivesTheProcessThatStartedIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    auto pid = StartDetached("", "sleep", {"30"});
    int v = pid ? *pid : -1;
    (void)!::write(fds[1], &v, sizeof v);
    _exit(0);
  }
  ::close(fds[1]);
  int pid = -1;
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);  // the starter is gone, the child still runs
  ::kill(pid, SIGKILL);
}

TEST(StartDetached, Failures) {
  TempDir d;
  auto badLog = StartDetached(d / "missing/dir/x.log", "true", {});
  ASSERT_FALSE(badLog);
  EXPECT_EQ(badLog.error().Message(), "open detached process log " + d / "missing/dir/x.log" + ": open " +
                                          d / "missing/dir/x.log" + ": no such file or directory");
  EXPECT_TRUE(Is(badLog.error(), platform::ErrNotExist));

  auto missing = StartDetachedScope("vornd-update", -1, d / "start.log", "no-such-program-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_TRUE(FileExists(d / "start.log"));
  EXPECT_EQ(ReadFile(d / "start.log"), "");

  auto badDir = StartDetachedWith(d / "nope", "", "true", {});
  ASSERT_FALSE(badDir);
  EXPECT_TRUE(Is(badDir.error(), platform::ErrNotExist));
}

TEST(WaitGroup, BoundedWait) {
  WaitGroup done;
  EXPECT_FALSE(WGWaitWithTimeout(done, 1s));

  WaitGroup never;
  never.Add();
  EXPECT_TRUE(WGWaitWithTimeout(never, 10ms));
  never.Done();

  WaitGroup soon;
  soon.Add(2);
  std::thread t([&] {
    soon.Done();
    std::this_thread::sleep_for(5ms);
    soon.Done();
  });
  EXPECT_FALSE(WGWaitWithTimeout(soon, 30s));
  t.join();
  EXPECT_DEATH(done.Done(), "negative WaitGroup counter");
}

}  // namespace
}  // namespace vorn::utilz
