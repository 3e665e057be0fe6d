#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orvel/engine/tavrine_engine.h"
#include "orvel/engine/test_support.h"
#include "orvel/errors.h"
#include "tests/support/temp_dir.h"

namespace vorn::orvel::engine {
namespace {

using testsupport::TempDir;

struct BatchFixture : ::testing::TestWithParam<bool> {
  void SetUp() override {
    std::vector<Option> opts;
    if (GetParam()) opts.push_back([](Options& o) { o.EncryptionPassphrase = "secret"; });
    engine = *New(dir.path(), opts);
  }
  std::unique_ptr<EngineBatch> batch(int threshold = 0) { return std::move(*engine->NewBatch(threshold)); }
  std::vector<std::pair<std::string, std::string>> walk(EngineBatch& b, std::string_view lo = {},
                                                        std::string_view hi = {}) {
    std::vector<std::pair<std::string, std::string>> out;
    Error e = b.Iterate(ctx, lo, hi, [&](std::string_view k, std::string_view v) -> Result<bool> {
      out.emplace_back(k, v);
      return true;
    });
    EXPECT_FALSE(e) << e.Message();
    return out;
  }
  TempDir dir;
  Context ctx;
  std::shared_ptr<TavrineEngine> engine;
};

TEST_P(BatchFixture, ReadsItsOwnWrites) {
  ASSERT_FALSE(engine->Put(ctx, "stored", "old"));
  ASSERT_FALSE(engine->Put(ctx, "gone", "x"));
  // The stored value is read once so that the engine's caches hold it.
  EXPECT_EQ(*engine->Get(ctx, "stored"), "old");
  auto b = batch();
  ASSERT_FALSE(b->Put("stored", "new"));
  ASSERT_FALSE(b->Put("fresh", "f"));
  ASSERT_FALSE(b->Delete("gone"));
  EXPECT_EQ(*b->Get(ctx, "stored"), "new");
  EXPECT_EQ(*b->Get(ctx, "fresh"), "f");
  EXPECT_EQ(b->Get(ctx, "gone").error(), ErrDocumentNotFound);
  EXPECT_FALSE(*b->Exists(ctx, "gone"));
  EXPECT_TRUE(*b->Exists(ctx, "fresh"));
  EXPECT_EQ(walk(*b), (std::vector<std::pair<std::string, std::string>>{{"fresh", "f"}, {"stored", "new"}}));
  EXPECT_EQ(walk(*b, "g", "t"), (std::vector<std::pair<std::string, std::string>>{{"stored", "new"}}));
  // Nothing reaches the store before the commit.
  EXPECT_EQ(*engine->Get(ctx, "stored"), "old");
  EXPECT_FALSE(*engine->Exists(ctx, "fresh"));
  ASSERT_FALSE(b->Commit(ctx));
  EXPECT_EQ(*engine->Get(ctx, "stored"), "new");
  EXPECT_EQ(*engine->Get(ctx, "fresh"), "f");
  EXPECT_FALSE(*engine->Exists(ctx, "gone"));
  // A finished batch refuses everything but Rollback.
  EXPECT_EQ(b->Put("x", "y"), ErrEngineClosed);
  EXPECT_EQ(b->Commit(ctx), ErrEngineClosed);
  EXPECT_FALSE(b->Rollback());
  EXPECT_FALSE(b->Rollback());
}

TEST_P(BatchFixture, DeleteThenPutAndPutThenDelete) {
  ASSERT_FALSE(engine->Put(ctx, "a", "1"));
  ASSERT_FALSE(engine->Put(ctx, "b", "1"));
  auto b = batch();
  ASSERT_FALSE(b->Delete("a"));
  ASSERT_FALSE(b->Put("a", "2"));
  ASSERT_FALSE(b->Put("b", "2"));
  ASSERT_FALSE(b->Delete("b"));
  EXPECT_EQ(*b->Get(ctx, "a"), "2");
  EXPECT_TRUE(*b->Exists(ctx, "a"));
  EXPECT_FALSE(*b->Exists(ctx, "b"));
  EXPECT_EQ(walk(*b), (std::vector<std::pair<std::string, std::string>>{{"a", "2"}}));
  ASSERT_FALSE(b->Commit(ctx));
  EXPECT_EQ(*engine->Get(ctx, "a"), "2");
  EXPECT_FALSE(*engine->Exists(ctx, "b"));
}

// A committed batch leaves each key as its last write in the batch, whatever the order of the
// writes; read back from the store after a reopen, past every cache.
// The batch orders its keys only once it is first walked; writes after that walk must reach the
// next walk too: new keys, overwritten ones, deletions of stored and of pending keys.
TEST_P(BatchFixture, WritesAfterAWalkShowInTheNextWalk) {
  ASSERT_FALSE(engine->Put(ctx, "b", "stored"));
  ASSERT_FALSE(engine->Put(ctx, "d", "stored"));
  auto b = batch();
  ASSERT_FALSE(b->Put("c", "1"));
  using Walk = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(walk(*b), (Walk{{"b", "stored"}, {"c", "1"}, {"d", "stored"}}));
  ASSERT_FALSE(b->Put("a", "2"));
  ASSERT_FALSE(b->Put("c", "3"));
  ASSERT_FALSE(b->Delete("d"));
  ASSERT_FALSE(b->Put("e", "4"));
  ASSERT_FALSE(b->Delete("e"));
  ASSERT_FALSE(b->Put("b", "5"));
  EXPECT_EQ(walk(*b), (Walk{{"a", "2"}, {"b", "5"}, {"c", "3"}}));
  EXPECT_EQ(walk(*b, "b", "c"), (Walk{{"b", "5"}}));
  // A walk the callback stops early ends there.
  Walk first;
  ASSERT_FALSE(b->Iterate(ctx, "", "", [&](std::string_view k, std::string_view v) -> Result<bool> {
    first.emplace_back(k, v);
    return false;
  }));
  EXPECT_EQ(first, (Walk{{"a", "2"}}));
  ASSERT_FALSE(b->Commit(ctx));
  EXPECT_EQ(*engine->Get(ctx, "b"), "5");
  EXPECT_FALSE(*engine->Exists(ctx, "d"));
  EXPECT_FALSE(*engine->Exists(ctx, "e"));
}

TEST_P(BatchFixture, LastWriteOfEachKeyReachesTheStore) {
  ASSERT_FALSE(engine->Put(ctx, "m", "old"));
  ASSERT_FALSE(engine->Put(ctx, "d", "old"));
  auto b = batch();
  for (const char* k : {"z", "b", "m", "a", "q"}) ASSERT_FALSE(b->Put(k, std::string("1") + k));
  ASSERT_FALSE(b->Put("b", "2b"));
  ASSERT_FALSE(b->Delete("q"));
  ASSERT_FALSE(b->Delete("d"));
  ASSERT_FALSE(b->Delete("z"));
  ASSERT_FALSE(b->Put("z", "3z"));
  ASSERT_FALSE(b->Commit(ctx));
  ASSERT_FALSE(engine->Close());
  std::vector<Option> opts;
  if (GetParam()) opts.push_back([](Options& o) { o.EncryptionPassphrase = "secret"; });
  engine = *New(dir.path(), opts);
  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_FALSE(engine->Iterate(ctx, "", "~", [&](std::string_view k, std::string_view v) -> Result<bool> {
    all.emplace_back(k, v);
    return true;
  }));
  EXPECT_EQ(all,
            (std::vector<std::pair<std::string, std::string>>{{"a", "1a"}, {"b", "2b"}, {"m", "1m"}, {"z", "3z"}}));
}

TEST_P(BatchFixture, AutoCommitAndRollback) {
  auto b = batch(3);
  ASSERT_FALSE(b->Put("k1", "v"));
  ASSERT_FALSE(b->Put("k2", "v"));
  EXPECT_FALSE(*engine->Exists(ctx, "k1"));
  ASSERT_FALSE(b->Put("k3", "v"));  // the third operation commits by itself
  EXPECT_TRUE(*engine->Exists(ctx, "k1"));
  EXPECT_TRUE(*engine->Exists(ctx, "k3"));
  ASSERT_FALSE(b->Put("k4", "v"));
  ASSERT_FALSE(b->Rollback());
  EXPECT_FALSE(*engine->Exists(ctx, "k4"));
  EXPECT_TRUE(*engine->Exists(ctx, "k2"));
  // With a threshold the writer goes on after a rollback.
  ASSERT_FALSE(b->Put("k5", "v"));
  ASSERT_FALSE(b->Commit(ctx));
  EXPECT_TRUE(*engine->Exists(ctx, "k5"));
}

TEST_P(BatchFixture, CommitEdgeCases) {
  auto empty = batch();
  EXPECT_FALSE(empty->Commit(ctx));
  EXPECT_EQ(empty->Put("a", "b"), ErrEngineClosed);

  auto b = batch();
  ASSERT_FALSE(b->Put("k", "v"));
  auto [cctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(b->Commit(cctx), ErrCanceled);
  EXPECT_EQ(b->Get(cctx, "k").error(), ErrCanceled);
  EXPECT_FALSE(*engine->Exists(ctx, "k"));
  ASSERT_FALSE(b->Commit(ctx));  // the batch stayed as it was
  EXPECT_EQ(*engine->Get(ctx, "k"), "v");

  // A batch left open when its engine closes answers "storage engine use after close".
  auto late = batch();
  ASSERT_FALSE(late->Put("late", "v"));
  ASSERT_FALSE(engine->Close());
  EXPECT_EQ(late->Get(ctx, "k").error(), ErrEngineClosed);
  EXPECT_EQ(late->Commit(ctx), ErrEngineClosed);
}

TEST_P(BatchFixture, CachesFollowCommits) {
  ASSERT_FALSE(engine->Put(ctx, "k", "old"));
  EXPECT_EQ(*engine->Get(ctx, "k"), "old");
  auto b = batch();
  ASSERT_FALSE(b->Put("k", "new"));
  ASSERT_FALSE(b->Commit(ctx));
  // The commit leaves the new value cached, never the old one.
  EXPECT_TRUE(GetParam() ? engine->HasDecryptedCache("k") : engine->HasValueCache("k"));
  EXPECT_EQ(*engine->Get(ctx, "k"), "new");
  auto d = batch();
  ASSERT_FALSE(d->Delete("k"));
  ASSERT_FALSE(d->Commit(ctx));
  EXPECT_EQ(engine->Get(ctx, "k").error(), ErrDocumentNotFound);
}

// One batch used from several threads at once: its calls run one at a time, so every write lands
// exactly once (the commits it makes by itself included) and each thread reads back its own writes.
TEST_P(BatchFixture, OneBatchServesSeveralThreads) {
  constexpr int kThreads = 4, kKeys = 150;
  auto b = batch(64);
  std::atomic<int> failures{0};
  auto key = [](int t, int i) { return "t" + std::to_string(t) + "-" + std::to_string(i); };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string k = key(t, i);
        if (b->Put(k, k + "=v")) ++failures;
        auto got = b->Get(ctx, k);
        if (!got || *got != k + "=v") ++failures;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_FALSE(b->Commit(ctx));
  int stored = 0;
  ASSERT_FALSE(engine->Iterate(ctx, "", "", [&](std::string_view k, std::string_view v) -> Result<bool> {
    EXPECT_EQ(v, std::string(k) + "=v");
    ++stored;
    return true;
  }));
  EXPECT_EQ(stored, kThreads * kKeys);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, BatchFixture, ::testing::Bool());

}  // namespace
}  // namespace vorn::orvel::engine
