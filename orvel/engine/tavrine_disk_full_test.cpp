// The engine on a disk that fills up: the store refuses writes with ErrNoSpace while the disk is
// full, writes again by itself once space is freed (no reopening), and every write it acknowledged
// before, during and after is there when it is opened again; the refused ones are not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "orvel/engine/tavrine_engine.h"
#include "orvel/engine/test_support.h"
#include "orvel/errors.h"
#include "tests/servers/small_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vorn::orvel::engine {
namespace {

using testsupport::TempDir;

// put writes one key, alone or through a batch of its own.
Error put(TavrineEngine& e, const std::string& key, const std::string& value, bool batched) {
  Context ctx;
  if (!batched) return e.Put(ctx, key, value);
  auto b = e.NewBatch(0);
  if (!b) return b.error();
  if (Error err = (*b)->Put(key, value)) return err;
  return (*b)->Commit(ctx);
}

TEST(TavrineDiskFull, RefusesWhileFullWritesAgainOnceFreedAndLosesNothing) {
  TempDir dir;
  testservers::SmallDisk disk(dir / "disk", 24);
  if (!disk.mounted()) GTEST_SKIP() << disk.why;
  const std::string path = dir / "disk" + "/store";
  const std::string value(16 << 10, 'v');
  std::set<std::string> acknowledged, refused;
  Context ctx;
  {
    auto opened = New(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& e = **opened;
    ASSERT_FALSE(e.Put(ctx, "before", value));
    acknowledged.insert("before");
    ASSERT_TRUE(disk.Fill());
    // The log file's preallocated room takes some writes; then the store refuses them.
    for (int i = 0; i < 4000 && refused.size() < 3; ++i) {
      std::string k = "full-" + std::to_string(i);
      Error err = put(e, k, value, i % 2 == 1);
      if (!err) {
        acknowledged.insert(k);
        continue;
      }
      EXPECT_TRUE(Is(err, ErrNoSpace)) << err.Message();
      refused.insert(k);
    }
    ASSERT_EQ(refused.size(), 3u) << "the store never ran out of space";
    auto read = e.Get(ctx, "before");
    EXPECT_TRUE(read && *read == value) << "reads stop on a full disk";

    disk.Free();
    // The store looks at the free space every few seconds; a write may also resume it at once.
    Error last;
    int tries = 0;
    (void)testsupport::WaitFor([&] {
      const std::string k = "after-" + std::to_string(tries);
      last = put(e, k, value, tries++ % 2 == 1);
      (last ? refused : acknowledged).insert(k);
      return !last;
    });
    ASSERT_FALSE(last) << "still refused after space was freed: " << last.Message();
    for (int i = 0; i < 300; ++i) {
      std::string k = "later-" + std::to_string(i);
      ASSERT_FALSE(put(e, k, value, i % 2 == 1)) << k;
      acknowledged.insert(k);
    }
    EXPECT_FALSE(e.Close());
  }
  auto again = New(path);
  ASSERT_TRUE(again) << again.error().Message();
  for (const auto& k : acknowledged) {
    auto v = (*again)->Get(ctx, k);
    EXPECT_TRUE(v && *v == value) << "acknowledged " << k << " is lost";
  }
  for (const auto& k : refused) EXPECT_FALSE(*(*again)->Exists(ctx, k)) << "refused " << k << " is stored";
  EXPECT_FALSE((*again)->Close());
}

// An index rebuild commits batches from inside a walk. After a full disk the store is reopened by
// the next write, which takes the engine's lock exclusively: from inside a walk, which holds it
// shared, that write would wait on its own thread forever. It answers instead, and the next write
// outside the walk reopens the store.
TEST(TavrineDiskFull, AWriteInsideAWalkAnswersWhileTheStoreWaitsToReopen) {
  TempDir dir;
  testservers::SmallDisk disk(dir / "disk", 24);
  if (!disk.mounted()) GTEST_SKIP() << disk.why;
  const std::string value(16 << 10, 'v');
  auto opened = New(dir / "disk" + "/store");
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& e = **opened;
  Context ctx;
  ASSERT_FALSE(e.Put(ctx, "before", value));
  ASSERT_TRUE(disk.Fill());
  Error refused;
  for (int i = 0; i < 4000 && !refused; ++i) refused = put(e, "full-" + std::to_string(i), value, false);
  ASSERT_TRUE(refused) << "the store never ran out of space";
  disk.Free();
  // The store tries a reopening at most once a second: the write in the walk comes after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  std::atomic<bool> done{false};
  std::thread walker([&] {
    Error err = e.Iterate(ctx, "", "", [&](std::string_view, std::string_view) -> Result<bool> {
      IgnoreError(put(e, "inside", value, true), "refused or stored: either is an answer");
      return false;
    });
    EXPECT_FALSE(err) << err.Message();
    done = true;
  });
  if (!testsupport::WaitFor([&] { return done.load(); }, std::chrono::seconds(20))) {
    ADD_FAILURE() << "a write inside a walk waits on its own thread";
    std::_Exit(1);  // the walk never returns: nothing can join it
  }
  walker.join();
  Error last;
  (void)testsupport::WaitFor([&] { return !(last = e.Put(ctx, "after", value)); });
  EXPECT_FALSE(last) << "still refused after space was freed: " << last.Message();
  EXPECT_FALSE(e.Close());
}

TEST(TavrineDiskFull, TheWriteAheadLogTakesLittleDisk) {
  TempDir dir;
  auto e = New(dir.path());
  ASSERT_TRUE(e) << e.error().Message();
  ASSERT_FALSE((*e)->Put(Context(), "k", "v"));
  int64_t logBytes = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    if (f.path().extension() != ".log") continue;
    struct stat st {};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    logBytes += static_cast<int64_t>(st.st_blocks) * 512;  // preallocated blocks count
  }
  EXPECT_GT(logBytes, 0);
  EXPECT_LE(logBytes, int64_t{6} << 20);
  EXPECT_FALSE((*e)->Close());
}

}  // namespace
}  // namespace vorn::orvel::engine
