// Backup and restore of a database, the background workers and the expired-document cleanup.
#include <gtest/gtest.h>

#include <thread>

#include "orvel/db/database_private.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/db_test_support.h"
#include "orvel/set_options.h"
#include "tests/support/wait.h"

namespace vorn::orvel::db {
namespace {

using testutil::present;
using testutil::TestDB;

// Tests give one worker a short interval and the other an hour, so that only the worker under test
// gets to run.
Option intervals(std::chrono::nanoseconds compaction, std::chrono::nanoseconds cleanup) {
  return [=](Options& o) {
    o.compactionInterval = compaction;
    o.cleanupInterval = cleanup;
  };
}

Option recordTo(std::shared_ptr<orvel::testutil::RecordingSink> sink) { return WithLogger(Logger(sink)); }

// Reaches the cleanup methods that the public interface does not offer; the reference cast throws
// if the database is of another type.
DatabaseImpl& impl(TestDB& t) { return dynamic_cast<DatabaseImpl&>(*t.db); }

// A TTL of zero or less stores the document without expiry. The id is pasted into the JSON
// unescaped, so it must not contain quotes or backslashes. A failed assertion here ends only this
// helper, not the calling test.
void put(Collection& c, const std::string& id, std::chrono::nanoseconds ttl = {}) {
  auto opts = NewSetOptions();
  if (ttl.count() > 0) opts->WithTTL(ttl);
  auto r = c.SetJSON(Context(), opts, R"({"_id":")" + id + R"(","v":1})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

TEST(DatabaseBackup, RestoreIntoAnEmptyDatabase) {
  TestDB src;
  auto c = src.coll("people");
  for (int i = 0; i < 30; ++i) put(*c, "p" + std::to_string(i));
  put(*src.coll("other"), "x");
  StringWriter sink;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(src.db->Backup(Context(), sink));

  TestDB dst;
  // The target holds a collection that the backup lacks, so the checks below show that Restore
  // replaces the content and does not merge into it.
  put(*dst.coll("gone"), "y");
  StringReader in(sink.out);
  ASSERT_FALSE(dst.db->Restore(Context(), in));
  auto infos = dst.db->ListCollectionsEx();
  ASSERT_TRUE(infos.has_value());
  std::map<std::string, int64_t> counts;
  for (const auto& i : *infos) counts[i.Name] = i.DocumentCount;
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"other", 1}, {"people", 30}}));
  EXPECT_TRUE(present(*dst.coll("people"), "p7"));
  EXPECT_TRUE(dst.keys("d\x1fgone").empty());

  // A damaged stream changes nothing, the counters in memory included.
  StringReader cut(sink.out.substr(0, sink.out.size() - 3));
  // The stream lacks its last three bytes. The restore must fail and leave the 30 documents of the
  // first restore both readable and counted.
  EXPECT_TRUE(dst.db->Restore(Context(), cut));
  EXPECT_EQ(*dst.coll("people")->Count(Context(), CountMode::Estimated), 30);
  EXPECT_TRUE(present(*dst.coll("people"), "p7"));

  ASSERT_FALSE(dst.db->Close(Context()));
  StringWriter after;
  EXPECT_EQ(dst.db->Backup(Context(), after), ErrEngineClosed);
  StringReader again(sink.out);
  EXPECT_EQ(dst.db->Restore(Context(), again), ErrEngineClosed);
}

TEST(ExpiredDocuments, OneCycleDeletesEveryExpiredDocument) {
  TestDB t;
  auto c = t.coll("c");
  // 250 documents with a TTL of one nanosecond, plus one that expires in a minute and one without
  // expiry, make the 252 counted below.
  for (int i = 0; i < 250; ++i) put(*c, "e" + std::to_string(i), std::chrono::nanoseconds(1));
  put(*c, "later", std::chrono::minutes(1));
  put(*c, "never");
  ASSERT_EQ(*c->Count(Context(), CountMode::Estimated), 252);
  // Lets the one-nanosecond TTLs run out before the cleanup looks at them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // A single call has to remove all 250 expired documents, although it is given 100 as its first
  // argument.
  impl(t).cleanupExpiredDocumentsPaced(100, std::chrono::microseconds(250));
  EXPECT_EQ(*c->Count(Context(), CountMode::Estimated), 2);
  // The exact count must agree with the estimated one, which shows that the cleanup lowered the
  // counter once for each document it deleted.
  EXPECT_EQ(*c->Count(Context(), CountMode::Exact), 2);
  EXPECT_EQ(t.keys("t\x1f").size(), 1u);  // the document one minute ahead keeps its records
  EXPECT_EQ(t.keys("z\x1f").size(), 1u);
  EXPECT_TRUE(present(*c, "later"));
  EXPECT_TRUE(present(*c, "never"));
}

TEST(ExpiredDocuments, DeletionChecksTheGatheredRecordUnderTheLock) {
  TestDB t;
  auto c = t.coll("c");
  auto& db = impl(t);
  std::string key = documentKey("c", "a");

  // Gathered with an expiry in the past, then written again with a later one before its deletion.
  put(*c, "a", std::chrono::nanoseconds(1));
  auto gathered = t.keys("t\x1f");
  // Guards the uses of gathered[0] below.
  ASSERT_EQ(gathered.size(), 1u);
  put(*c, "a", std::chrono::hours(1));
  // The call returns false because nothing was deleted: the second put moved the expiry, so the
  // gathered record no longer speaks for the document.
  EXPECT_FALSE(db.cleanupExpiredDocument("c", "a", key, gathered[0]));
  EXPECT_TRUE(present(*c, "a"));
  EXPECT_EQ(*c->Count(Context(), CountMode::Estimated), 1);

  // Written again without expiry, with an orphaned data record left behind: the record goes, the
  // document stays.
  put(*c, "a");
  auto eng = *t.db->EngineOf();
  // Writes the stale record straight into the engine, since the put without expiry leaves the
  // document with no such record of its own.
  ASSERT_FALSE(eng->Put(Context(), gathered[0], key));
  EXPECT_FALSE(db.cleanupExpiredDocument("c", "a", key, gathered[0]));
  EXPECT_TRUE(present(*c, "a"));
  EXPECT_TRUE(t.keys("t\x1f").empty());

  // A data record whose document is gone: both records go, the counter stays.
  std::string ghost = documentKey("c", "ghost");
  std::string data = ttlDataKey(5, ghost);
  ASSERT_FALSE(eng->Put(Context(), data, ghost));
  // The records refer to each other: the data record holds the document key, and the meta record,
  // filed under the document key, holds the key of the data record.
  ASSERT_FALSE(eng->Put(Context(), ttlMetaKey(ghost), data));
  db.cleanupExpiredDocumentsPaced(0, {});
  EXPECT_TRUE(t.keys("t\x1f").empty());
  EXPECT_TRUE(t.keys("z\x1f").empty());
  // Only "a" was ever counted. Lowering the counter for the ghost as well would give 0 here.
  EXPECT_EQ(*c->Count(Context(), CountMode::Estimated), 1);

  // A data record that does not hold a document key of three parts is never touched.
  std::string odd = ttlDataKey(5, "x");
  ASSERT_FALSE(eng->Put(Context(), odd, "x"));
  db.cleanupExpiredDocumentsPaced(0, {});
  // The odd record still lies under the same prefix that the cleanup reads, so it was seen and
  // left alone.
  EXPECT_EQ(t.keys("t\x1f"), std::vector<std::string>{odd});
}

TEST(BackgroundWorkers, CleanupRunsOnItsIntervalAndEndsAtClose) {
  auto sink = std::make_shared<orvel::testutil::RecordingSink>();
  TestDB t({intervals(std::chrono::hours(1), std::chrono::milliseconds(30)), recordTo(sink)});
  auto c = t.coll("c");
  put(*c, "soon", std::chrono::milliseconds(1));
  put(*c, "stays");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    // The key is written in pieces because a hex escape takes every hex digit after it: "\x1fc"
    // would be read as one escape and swallow the collection name.
    return t
        .keys(std::string("d\x1f"
                          "c\x1f"
                          "soon"))
        .empty();
  }));
  // The counter follows the commit that removed the document, so it may lag it a moment.
  EXPECT_TRUE(testsupport::WaitFor([&] { return *c->Count(Context(), CountMode::Estimated) == 1; }));
  // The log is read right after Close without waiting, so both workers must have logged their
  // shutdown by the time Close returns.
  ASSERT_FALSE(t.db->Close(Context()));
  EXPECT_TRUE(sink->has("ttlCleanupWorker", "shutdown"));
  EXPECT_TRUE(sink->has("compactionWorker", "shutdown"));
  EXPECT_FALSE(sink->has("compactionWorker", "starting"));  // an hour never passed
}

TEST(BackgroundWorkers, FailedCompactionIsReportedAsAFailure) {
  auto sink = std::make_shared<orvel::testutil::RecordingSink>();
  TestDB t({intervals(std::chrono::milliseconds(20), std::chrono::hours(1)), recordTo(sink)});
  EXPECT_FALSE(t.db->Compact());
  EXPECT_TRUE(testsupport::WaitFor([&] { return sink->has("compactionWorker", "success"); }));

  // The engine closed under the database: every compaction fails, and says so.
  ASSERT_FALSE((*t.db->EngineOf())->Close());
  Error e = t.db->Compact();
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, ErrEngineClosed));
  EXPECT_TRUE(sink->has("Compact", "engine.Compact"));
  // The direct call has logged its failure by the time it returns, but the worker fails only on
  // its next 20 ms round, hence the wait.
  EXPECT_TRUE(testsupport::WaitFor([&] { return sink->has("compactionWorker", "engine.Compact"); }));
  IgnoreError(t.db->Close(Context()), "clean-up: the test's outcome is decided already");
  t.db.reset();

  // A closed database compacts nothing and reports success.
  TestDB closed;
  ASSERT_FALSE(closed.db->Close(Context()));
  EXPECT_FALSE(closed.db->Compact());
}

// The figures are held as std::any, and any_cast throws unless the type is exact. The casts
// therefore fix the types too: collectionCount is an int, while diskSize and estimatedDocCount are
// int64_t.
TEST(DatabaseStats, FiguresOfAnOpenDatabase) {
  TestDB t;
  auto st = t.db->Stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(std::any_cast<std::string>(st->at("name")), "t");
  EXPECT_EQ(std::any_cast<std::string>(st->at("orvelVersion")), "6.13.0");
  EXPECT_EQ(std::any_cast<std::string>(st->at("dataLayoutVersion")), "6.0.0");
  EXPECT_EQ(std::any_cast<int>(st->at("collectionCount")), 0);
  EXPECT_TRUE(std::any_cast<std::vector<std::string>>(st->at("collections")).empty());
  EXPECT_TRUE(std::any_cast<StatsMap>(st->at("collectionStats")).empty());
  EXPECT_TRUE(st->count("uptime"));
  EXPECT_GE(std::any_cast<double>(st->at("uptimeSeconds")), 0.0);
  auto meta = std::any_cast<StatsMap>(st->at("metadata"));
  EXPECT_EQ(std::any_cast<std::string>(meta.at("dataLayoutVersion")), "6.0.0");
  auto eng = std::any_cast<StatsMap>(st->at("engine"));
  int64_t disk = std::any_cast<int64_t>(eng.at("diskSize"));
  // One megabyte is counted as 1024 * 1024 = 1048576 bytes.
  EXPECT_DOUBLE_EQ(std::any_cast<double>(eng.at("diskSizeMB")), static_cast<double>(disk) / 1048576.0);

  auto c = t.coll("b");
  put(*c, "1");
  put(*c, "2");
  // Created after "b" and left without documents, yet it must be listed, and listed first, because
  // the names come sorted.
  t.coll("a");
  st = t.db->Stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(st->at("collections")), (std::vector<std::string>{"a", "b"}));
  auto b = std::any_cast<StatsMap>(std::any_cast<StatsMap>(st->at("collectionStats")).at("b"));
  EXPECT_EQ(std::any_cast<int64_t>(b.at("estimatedDocCount")), 2);
  EXPECT_EQ(std::any_cast<int>(b.at("indexCount")), 0);

  // A rebuild with a context that already ended rebuilds nothing; with no collections it succeeds.
  auto [done, cancel] = WithCancel(Context());
  cancel();
  // Collections "a" and "b" exist at this point, so there is work for the ended context to stop.
  Error e = t.db->RebuildAllIndices(done, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(ErrorMessage(e), "context cancelled");
  TestDB empty;
  EXPECT_FALSE(empty.db->RebuildAllIndices(done, {}));

  ASSERT_FALSE(t.db->Close(Context()));
  // After Close the statistics come back as an error instead of figures from the last open state.
  EXPECT_EQ(t.db->Stats().error(), ErrEngineClosed);
  EXPECT_EQ(t.db->RebuildAllIndices(Context(), {}), ErrEngineClosed);
}

}  // namespace
}  // namespace vorn::orvel::db
