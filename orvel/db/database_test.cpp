/*
 * Runs the database object against real stores in temporary folders, from opening to closing. The
 * tests open through OpenOrCreate, then check the public calls and, through the engine beneath,
 * the raw records. Several write records straight into the engine, which bypasses the document
 * counters, or prepare a store before the database first opens it. Others hold a lock or leave
 * work open to fix the order in which opening, closing and running operations meet. Reopening the
 * same folder shows what was really stored.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "orvel/cursor.h"
#include "orvel/db/database_impl.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/engine/tavrine_engine.h"
#include "orvel/engine/test_support.h"
#include "orvel/errors.h"
#include "platform/file_io.h"
#include "tests/servers/peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Shortens the wait for the lock file, so that a test expecting a busy database ends soon.
Option quickLock(std::chrono::milliseconds d) {
  return [d](Options& o) { o.openLockTimeout = d; };
}

std::shared_ptr<Database> openDB(const std::string& folder, const std::string& name, std::vector<Option> extra = {}) {
  // A logger is mandatory, so a discarding one goes in front of the caller's options. A failed
  // open marks the test failed and gives null.
  extra.insert(extra.begin(), WithLogger(NewDiscardLogger()));
  auto db = OpenOrCreate(folder, name, extra);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? *db : nullptr;
}

TEST(Database, NewDatabaseLayoutAndMetadata) {
  TempDir dir;
  auto db = openDB(dir.path(), "abc");
  // The folder name is the database name in hex: the bytes of "abc" are 61, 62 and 63.
  EXPECT_EQ(db->Path(), dir.path() + "/616263");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/616263/orvel.lock"));
  EXPECT_EQ(db->Name(), "abc");
  EXPECT_EQ(db->Versions(), (std::pair<std::string, std::string>{"6.13.0", "6.0.0"}));
  auto meta = db->Metadata();
  ASSERT_TRUE(meta.has_value());
  // In a new store both times come from the same opening, and there is no closing time yet.
  EXPECT_EQ(meta->Created, meta->LastOpened);
  EXPECT_FALSE(meta->LastClosed.has_value());
  EXPECT_EQ(meta->DataLayoutVersion, "6.0.0");
  EXPECT_TRUE(db->IsEmpty());
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  // The same form is used throughout these tests.
  ASSERT_FALSE(db->Close(Context()));
  // Closing removes the lock file as well as letting go of the lock.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/616263/orvel.lock"));

  // An empty name opens the database in the folder itself.
  auto plain = openDB(dir / "here", "");
  EXPECT_EQ(plain->Path(), dir / "here");
}

TEST(Database, CloseAndReopenKeepCreatedAndAdvanceTimes) {
  TempDir dir;
  auto db = openDB(dir.path(), "d");
  // Copied before the close, because Metadata fails afterwards.
  auto first = *db->Metadata();
  ASSERT_FALSE(db->Close(Context()));
  ASSERT_FALSE(db->Close(Context()));  // a second close does nothing

  EXPECT_EQ(db->Collection("x").error(), ErrEngineClosed);
  EXPECT_EQ(db->ListCollections().error(), ErrEngineClosed);
  EXPECT_EQ(db->ListCollectionsEx().error(), ErrEngineClosed);
  EXPECT_EQ(db->Metadata().error(), ErrEngineClosed);
  EXPECT_EQ(db->EngineOf().error(), ErrEngineClosed);
  EXPECT_EQ(db->DropCollection("x"), ErrEngineClosed);
  // IsEmpty can't return an error, so a closed database answers false even though this one holds
  // no collection. Name needs no engine and still works.
  EXPECT_FALSE(db->IsEmpty());
  EXPECT_EQ(db->Name(), "d");

  // The comparisons below are strict, so the two openings must not fall on the same clock reading.
  std::this_thread::sleep_for(5ms);
  auto again = openDB(dir.path(), "d");
  auto second = *again->Metadata();
  EXPECT_EQ(second.Created, first.Created);
  EXPECT_GT(*second.LastOpened, *first.LastOpened);
  ASSERT_TRUE(second.LastClosed.has_value());
  // Together with the next check this fixes the order: first opening, then closing, then second
  // opening.
  EXPECT_GT(*second.LastClosed, *first.LastOpened);
  EXPECT_LT(*second.LastClosed, *second.LastOpened);
}

TEST(Database, RefusesForeignStoresAndOtherLayouts) {
  TempDir dir;
  std::string folder = dir.path() + "/" + hexName("x");
  Context ctx;
  {
    // Builds a store holding one key and no metadata record. It is closed again so that the
    // database can open the same folder.
    auto e = *engine::New(folder);
    ASSERT_FALSE(e->Put(ctx, "foreign", "1"));
    ASSERT_FALSE(e->Close());
  }
  auto r = OpenOrCreate(dir.path(), "x", {WithLogger(NewDiscardLogger())});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "doesn't look like a OrvelDB V6+ database, cannot open it");
  // The lock was let go: the next attempt gets past it at once.
  auto again = OpenOrCreate(dir.path(), "x", {WithLogger(NewDiscardLogger()), quickLock(100ms)});
  // Were the lock still held, this would be the lock timeout message after 100 ms.
  EXPECT_EQ(again.error().Message(), "doesn't look like a OrvelDB V6+ database, cannot open it");

  // One version below the accepted range, one just above it and an empty one; the range holds
  // 6.0.0 alone.
  for (const char* v : {"5.9.9", "6.0.1", ""}) {
    TempDir d2;
    auto e = *engine::New(d2.path() + "/" + hexName("y"));
    std::string rec = std::string(
                          "{\"lastOpened\":\"2024-01-01T00:00:00Z\",\"lastClosed\":\"0001-01-01T00:00:00Z\","
                          "\"dataLayoutVersion\":\"") +
                      v + "\",\"created\":\"2024-01-01T00:00:00Z\"}";
    // With a metadata record present, the store gets past the check for foreign stores and fails
    // on its layout version instead.
    ASSERT_FALSE(e->Put(ctx, metadataKey(), rec));
    ASSERT_FALSE(e->Close());
    auto o = OpenOrCreate(d2.path(), "y", {WithLogger(NewDiscardLogger())});
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message(), std::string("incompatible data layout version: ") + v +
                                       " (this build reads layouts from 6.0.0 up to 6.0.0)");
  }

  TempDir d3;
  // Calls OpenOrCreate directly, since openDB would supply a logger.
  auto noLogger = OpenOrCreate(d3.path(), "z");
  ASSERT_FALSE(noLogger.has_value());
  EXPECT_EQ(noLogger.error().Message(), "logger is mandatory, use WithLogger() option to provide one");
}

TEST(Database, SecondOpenWaitsForTheLock) {
  TempDir dir;
  auto db = openDB(dir.path(), "busy");
  auto start = std::chrono::steady_clock::now();
  auto second = OpenOrCreate(dir.path(), "busy", {WithLogger(NewDiscardLogger()), quickLock(300ms)});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "failed to lock file: lock timeout exceeded");
  // Shows that the second open used its whole timeout and did not give up at the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(db->Close(Context()));
  EXPECT_TRUE(OpenOrCreate(dir.path(), "busy", {WithLogger(NewDiscardLogger()), quickLock(300ms)}).has_value());
}

TEST(Database, AnotherProcessHoldingTheLock) {
  // A nonzero status means the tool wasn't found. That skips the test, or fails it where the peers
  // are required.
  if (std::system("command -v flock >/dev/null") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "flock (util-linux) is missing";
    GTEST_SKIP() << "flock (util-linux) is not installed";
  }
  TempDir dir;
  std::string folder = dir.path() + "/" + hexName("p");
  // The folder has to exist first, because flock creates the lock file in it before any database
  // does.
  std::filesystem::create_directories(folder);
  std::string ready = dir / "ready";
  // flock runs the inner shell only once it holds the lock, so the ready file proves that the lock
  // is taken. The trailing & lets std::system return at once, and the two seconds of sleep outlast
  // the 300 ms timeout of the open below.
  std::string cmd = "flock " + folder + "/orvel.lock sh -c 'touch " + ready + "; sleep 2' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(
      testsupport::Eventually([&] { return std::filesystem::exists(ready); }, "the other process holds the lock"));
  auto r = OpenOrCreate(dir.path(), "p", {WithLogger(NewDiscardLogger()), quickLock(300ms)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to lock file: lock timeout exceeded");
}

TEST(Database, CollectionsListDropAndCounters) {
  TempDir dir;
  auto db = openDB(dir.path(), "c");
  Context ctx;
  auto coll = db->Collection("beta");
  ASSERT_TRUE(coll.has_value());
  EXPECT_EQ((*coll)->Name(), "beta");
  EXPECT_EQ((*coll)->DBName(), "c");
  ASSERT_TRUE(db->Collection("alpha").has_value());
  EXPECT_FALSE(db->IsEmpty());
  // The list is sorted by name: beta was created first, yet alpha leads.
  EXPECT_EQ(*db->ListCollections(), (std::vector<std::string>{"alpha", "beta"}));

  // The record is written once, with the name and a UTC time.
  auto eng = *db->EngineOf();
  auto rec = eng->Get(ctx, collectionKey("beta"));
  ASSERT_TRUE(rec.has_value());
  // rfind from position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(rec->rfind("{\"name\":\"beta\",\"created\":\"", 0), 0u);
  EXPECT_EQ(rec->substr(rec->size() - 3), "Z\"}");
  ASSERT_TRUE(db->Collection("beta").has_value());
  EXPECT_EQ(*eng->Get(ctx, collectionKey("beta")), *rec);

  // Documents with expiry records, written as the write path lays them out.
  auto b = std::move(*eng->NewBatch(0));
  for (int i = 0; i < 5; ++i) {
    std::string key = documentKey("beta", std::to_string(i));
    ASSERT_FALSE(b->Put(key, "{\"meta\":{\"ts\":1},\"doc\":{}}"));
    // Each document gets its own expiry value, one apart from the next.
    ASSERT_FALSE(addOrUpdateTTLItemsWithBatch(nullptr, "c", 1734200000000000000 + i, key, *b));
  }
  ASSERT_FALSE(b->Put(documentKey("alpha", "1"), "{}"));
  ASSERT_FALSE(b->Commit(ctx));
  auto ex = *db->ListCollectionsEx();
  // The order is by name again, so ex[0] is alpha. Its document went in through the engine batch,
  // which the counter never saw.
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].DocumentCount, 0);  // estimated: the in-memory counter only

  ASSERT_FALSE(db->DropCollection("beta"));
  EXPECT_EQ(*db->ListCollections(), (std::vector<std::string>{"alpha"}));
  // Left: the metadata record, alpha's record and alpha's document.
  EXPECT_EQ(eng->Stats()->DocumentCount, 3);
  ASSERT_FALSE(db->Close(ctx));

  // Reopened, the dropped collection stays gone, and asking for it writes a fresh record.
  auto again = openDB(dir.path(), "c");
  EXPECT_EQ(*again->ListCollections(), (std::vector<std::string>{"alpha"}));
  ASSERT_TRUE(again->Collection("beta").has_value());
  EXPECT_EQ(*again->ListCollections(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST(Database, CountersRoundTripThroughClose) {
  TempDir dir;
  Context ctx;
  {
    auto db = openDB(dir.path(), "n");
    ASSERT_TRUE(db->Collection("a").has_value());
    auto eng = *db->EngineOf();
    // Counter records as a foreign writer may have left them: decimal text and junk.
    ASSERT_FALSE(eng->Put(ctx, counterKey("text"), "42"));
    ASSERT_FALSE(eng->Put(ctx, counterKey("junk"), "x"));
    ASSERT_FALSE(eng->Put(ctx, counterKey("three"), "\x01\x02\x03"));
    ASSERT_FALSE(db->Close(ctx));
  }
  auto db = openDB(dir.path(), "n");
  auto eng = *db->EngineOf();
  // The close stored the counter of "a" in its own form, eight bytes long, although the collection
  // holds no documents.
  EXPECT_EQ(eng->Get(ctx, counterKey("a"))->size(), 8u);
  // Listing goes by collection records, so the three names need one before their counts can show.
  ASSERT_FALSE(eng->Put(ctx, collectionKey("text"), "{}"));
  ASSERT_FALSE(eng->Put(ctx, collectionKey("junk"), "{}"));
  ASSERT_FALSE(eng->Put(ctx, collectionKey("three"), "{}"));
  std::map<std::string, int64_t> counts;
  auto listed = db->ListCollectionsEx();
  ASSERT_TRUE(listed.has_value());
  for (auto& ci : *listed) counts[ci.Name] = ci.DocumentCount;
  // Decimal text is accepted as 42, while the unreadable values count as 0 and don't make the open
  // or the listing fail.
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"a", 0}, {"junk", 0}, {"text", 42}, {"three", 0}}));
}

// Close waits for an operation that is still running instead of closing the engine under it. The
// order is forced: the test holds the collection shared, so the drop is running (admitted, waiting
// for the collection) when the close comes, and the close is waiting when the collection is let go.
TEST(Database, CloseWaitsForRunningOperations) {
  TempDir dir;
  auto db = openDB(dir.path(), "w");
  ASSERT_TRUE(db->Collection("c").has_value());
  auto eng = *db->EngineOf();
  Context ctx;
  auto b = std::move(*eng->NewBatch(0));
  // Gives the drop 3000 documents to remove once it obtains the collection.
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(b->Put(documentKey("c", std::to_string(i)), "{}"));
  ASSERT_FALSE(b->Commit(ctx));
  // The lock hub isn't part of the public interface, hence the cast to the implementation.
  auto& coll = dynamic_cast<DatabaseImpl&>(*db).hub().CollMutex("c");
  // The argument false asks for the shared mode, which is enough to keep the drop out. The Unlock
  // below must pass the same value.
  ASSERT_TRUE(coll.TryLock(false));
  // Zero means that the thread hasn't started; each thread stores its ID before making its call,
  // so the test can watch it block.
  std::atomic<int> dropper{0}, closer{0};
  auto drop = std::async(std::launch::async, [&] {
    dropper = testsupport::ThreadID();
    return db->DropCollection("c");
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return dropper.load() != 0 && testsupport::ThreadWaits(dropper); },
                                      "the drop waits for the collection"));
  auto close = std::async(std::launch::async, [&] {
    closer = testsupport::ThreadID();
    return db->Close(ctx);
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return closer.load() != 0 && testsupport::ThreadWaits(closer); },
                                      "the close waits"));
  // A wait of zero only polls: timeout means that the close is still running.
  EXPECT_EQ(close.wait_for(0s), std::future_status::timeout) << "the close did not wait for the drop";
  // Frees the drop, whose end in turn lets the close finish. Both results are collected only after
  // this, since neither could arrive before.
  coll.Unlock(false);
  EXPECT_FALSE(close.get());
  Error dropErr = drop.get();
  EXPECT_FALSE(dropErr) << "the running drop ran whole: " << dropErr.Message();
}

// Close does not wait for the transactions, batches and scrollers it handed out: afterwards they
// fail with the closed store and store nothing, while a cursor keeps its result.
TEST(Database, WhatOutlivesCloseFailsWithTheClosedStore) {
  TempDir dir;
  auto db = openDB(dir.path(), "o");
  Context ctx;
  auto coll = *db->Collection("c");
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"a","n":1})"));
  // Taken before the transaction's change, so its result holds n as 1.
  auto cursor = *coll->GetMany(ctx, GetByCond::ByIDs, {"a"});
  auto tx = *db->Transact(ctx);
  ASSERT_TRUE((*tx->Collection("c"))->UpsertJSON(ctx, R"({"_id":"a","n":2})"));  // holds the document
  auto batch = *(*db->Collection("d"))->Batch(ctx, 0);
  // Left uncommitted, like the transaction, so both still have writes pending when the close
  // comes.
  ASSERT_TRUE(batch->UpsertJSON(R"({"_id":"b"})"));
  auto scroller = *coll->Scroll(ctx);
  ASSERT_FALSE(db->Close(ctx));

  Error commit = tx->Commit();
  // The commit error carries both causes: the general failure to commit and the closed store
  // behind it.
  EXPECT_TRUE(Is(commit, ErrTransactionCommitFailed)) << ErrorText(commit);
  EXPECT_TRUE(Is(commit, ErrEngineClosed)) << ErrorText(commit);
  Error batched = batch->Commit();
  EXPECT_TRUE(Is(batched, ErrEngineClosed)) << ErrorText(batched);
  EXPECT_TRUE(Is(scroller->Next().error(), ErrEngineClosed));
  ASSERT_TRUE(cursor->Next());
  EXPECT_EQ(*cursor->JSON(), R"({"_id":"a","n":1})");

  // Opens the folder afresh, to judge by what was stored: n is still 1, and "b" was never written.
  db = openDB(dir.path(), "o");
  EXPECT_EQ(*(*db->Collection("c"))->GetJSON(ctx, "a"), R"({"_id":"a","n":1})");
  EXPECT_TRUE(Is((*db->Collection("d"))->Get(ctx, "b").error(), ErrDocumentNotFound));
  ASSERT_FALSE(db->Close(ctx));
}

}  // namespace
}  // namespace vorn::orvel::db

namespace vorn::orvel::db {
namespace {

TEST(Database, LogsThroughTheProcessLogger) {
  TempDir dir;
  auto logger =
      loglib::New("vornd", {loglib::OptSeverity(loglib::SeverityTrace), loglib::OptDestination(loglib::DstFile),
                            loglib::OptFileOptions({.LogDir = dir / "logs"})});
  ASSERT_TRUE(logger.has_value());
  // Data and logs lie in separate folders, so the loop below meets only what the logger wrote.
  auto db = OpenOrCreate(dir / "data", "l", {WithLogger(*logger)});
  ASSERT_TRUE(db.has_value());
  ASSERT_FALSE((*db)->Close(Context()));
  (*logger)->Flush();
  // Joins whatever files the logger made, so the checks don't depend on their names or number.
  std::string text;
  for (const auto& f : std::filesystem::directory_iterator(dir / "logs"))
    text += platform::ReadFile(f.path().string()).value_or(std::string());
  // The closing quote matters: without it, the "orveldb-engine" entries would satisfy this check
  // too.
  EXPECT_NE(text.find("\"subsystem\":\"orveldb\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"fn\":\"OpenOrCreate\""), std::string::npos);
  EXPECT_NE(text.find("\"DB\":\"l\""), std::string::npos);
  EXPECT_NE(text.find("Storage engine opened at"), std::string::npos);
  EXPECT_NE(text.find("\"subsystem\":\"orveldb-engine\""), std::string::npos);
}

}  // namespace
}  // namespace vorn::orvel::db
