#include "orvel/db/lockfile.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "orvel/engine/test_support.h"
#include "tests/servers/peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(LockFile, ExclusiveWithinTheTimeout) {
  TempDir dir;
  std::string path = dir / "a/b/orvel.lock";
  auto first = tryToLock(path, 1s, 0755, 0600);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto start = std::chrono::steady_clock::now();
  auto second = tryToLock(path, 200ms, 0755, 0600);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "failed to lock file: lock timeout exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE((*first)->Release());
  EXPECT_TRUE(tryToLock(path, 200ms, 0755, 0600).has_value());
}

// A waiter that locks the file its predecessor removed must not count: it tries the file now at
// the path, so two holders never exist at once.
TEST(LockFile, WaiterOfARemovedFileTriesAgain) {
  TempDir dir;
  std::string path = dir / "orvel.lock";
  auto first = tryToLock(path, 1s, 0755, 0666);
  ASSERT_TRUE(first.has_value());
  // Each try of a waiter opens the held file and closes it again when the lock is taken. The
  // holder lets go and removes the file only after the waiter's first try has closed it, so the
  // waiter is one that found the old file locked and waits for it.
  const int tries = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(tries, 0);
  ASSERT_GE(::inotify_add_watch(tries, path.c_str(), IN_CLOSE_NOWRITE), 0);
  auto waiter = std::async(std::launch::async, [&] { return tryToLock(path, 60s, 0755, 0666); });
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        alignas(inotify_event) char ev[sizeof(inotify_event) + NAME_MAX + 1];
        return ::read(tries, ev, sizeof ev) > 0;
      },
      "the waiter found the file locked"));
  ::close(tries);
  ASSERT_FALSE((*first)->ReleaseAndRemove());
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value());
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);  // the waiter holds the file at the path
  EXPECT_FALSE(tryToLock(path, 100ms, 0755, 0666).has_value());
}

TEST(LockFile, ForeignProcessHoldsTheLock) {
  TempDir dir;
  std::string path = dir / "orvel.lock";
  ASSERT_FALSE(createLockFile(path, 0755, 0666));
  if (std::system("command -v flock >/dev/null") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "flock (util-linux) is missing";
    GTEST_SKIP() << "flock (util-linux) is not installed";
  }
  // The other process holds the lock from "ready" until it is told to end ("release"), or until
  // the test's folder is gone.
  std::string ready = dir / "ready", release = dir / "release";
  std::string cmd = "flock " + path + " sh -c 'touch " + ready + "; while [ ! -e " + release + " ] && [ -e " + ready +
                    " ]; do sleep 0.02; done' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(
      testsupport::Eventually([&] { return std::filesystem::exists(ready); }, "the other process took the lock"));
  auto r = tryToLock(path, 300ms, 0755, 0666);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to lock file: lock timeout exceeded");
  // Once the other process ends, its lock goes with it.
  std::ofstream(release).flush();
  auto later = tryToLock(path, 60s, 0755, 0666);
  EXPECT_TRUE(later.has_value());
}

}  // namespace
}  // namespace vorn::orvel::db
