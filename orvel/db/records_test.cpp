// Counters, expiry records, key layouts and error wrapping.
#include <gtest/gtest.h>

#include "orvel/db/collection_counters.h"
#include "orvel/db/database_json.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/engine/tavrine_engine.h"
#include "orvel/engine/test_support.h"
#include "tests/support/temp_dir.h"

namespace vorn::orvel::db {
namespace {

using testsupport::TempDir;

// Taking 5 from 3 would give -2, and the counter must stop at zero. The later add has to build on
// that zero and give 2.
TEST(Records, CounterClampKeepsConcurrentAdds) {
  CollCounters c;
  c.getCounter("a")->fetch_add(3);
  c.dec("a", 5);
  EXPECT_EQ(c.value("a"), 0);
  auto same = c.getCounter("a");
  same->fetch_add(2);
  EXPECT_EQ(c.value("a"), 2);  // the clamp changed the counter in place
  EXPECT_FALSE(c.exists("b"));
  // A name without a counter reads as zero, so value alone can't tell it from a counter at zero;
  // exists can.
  EXPECT_EQ(c.value("b"), 0);
  c.set("b", 7);
  EXPECT_EQ(c.getMap(), (std::map<std::string, int64_t>{{"a", 2}, {"b", 7}}));
  c.clear();
  EXPECT_FALSE(c.exists("a"));
}

// Expiry times become part of engine keys, so their texts must sort as the numbers do. In the
// positive cases here, the second character grows with the number of digits and trailing zeros are
// dropped: 10 gives "721" and 999 gives "73999".
TEST(Records, ExpiryTextsAndKeys) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{0, "5"}, {1, "711"}, {10, "721"}, {1734200000000000000, "7j17342"}, {999, "73999"}};
  for (auto& c : cases) EXPECT_EQ(expiryText(c.n), c.text) << c.n;
  // As plain decimal text "9" would sort after "10"; these texts must not.
  EXPECT_LT(expiryText(9), expiryText(10));
  EXPECT_LT(expiryText(1734200000000000000), expiryText(1734200000000000001));

  // The literals are split after each \x1f because a hex escape takes in all hex digits that
  // follow: written together, "\x1fc" would be read as a single escape.
  std::string doc = documentKey("c", "1");
  EXPECT_EQ(doc, std::string("d\x1f"
                             "c\x1f"
                             "1"));
  // The expiry comes before the document key, so a scan over these keys meets the earliest expiry
  // first.
  EXPECT_EQ(ttlDataKey(1734200000000000000, doc), std::string("t\x1f"
                                                              "7j17342\x1d"
                                                              "d\x1f"
                                                              "c\x1f"
                                                              "1"));
  EXPECT_EQ(ttlMetaKey(doc), std::string("z\x1f"
                                         "d\x1f"
                                         "c\x1f"
                                         "1"));
  EXPECT_EQ(metadataKey(), std::string("m\x1f"
                                       "metadata",
                                       10));

  // The expired range ends just below the present nanosecond.
  int64_t now = 1734200000000000123;
  // The range includes its start and excludes its end. A record for exactly now stays outside and
  // one for now - 1 falls inside, so a document is not yet expired in its own nanosecond.
  auto [start, end] = makeTtlDataKeyIteratorPrefixes(now);
  EXPECT_EQ(start, std::string("t\x1f"
                               "5\x1d"));
  std::string atNow = ttlDataKey(now, doc), before = ttlDataKey(now - 1, doc);
  EXPECT_FALSE(atNow >= start && atNow < end);
  EXPECT_TRUE(before >= start && before < end);
}

TEST(Records, TTLItemsThroughABatch) {
  TempDir dir;
  auto eng = *engine::New(dir.path());
  Context ctx;
  std::string doc = documentKey("c", "1");
  auto b = std::move(*eng->NewBatch(0));
  ASSERT_FALSE(addOrUpdateTTLItemsWithBatch(nullptr, "db", 1734200000000000000, doc, *b));
  ASSERT_FALSE(b->Commit(ctx));
  // The two records point at each other's side: the data key leads to the document key, and the
  // meta key, built from the document alone, leads to the data key.
  EXPECT_EQ(*eng->Get(ctx, ttlDataKey(1734200000000000000, doc)), doc);
  EXPECT_EQ(*eng->Get(ctx, ttlMetaKey(doc)), ttlDataKey(1734200000000000000, doc));

  // A rewrite in one batch: old pair out, new pair in.
  auto b2 = std::move(*eng->NewBatch(0));
  // The old expiry isn't passed; the stored meta record holds the data key that has to go. The
  // delete comes before the add because both pairs share one meta key, and the new value must be
  // the last write to it.
  deleteTTLItemsWithBatch(ctx, doc, *b2);
  ASSERT_FALSE(addOrUpdateTTLItemsWithBatch(nullptr, "db", 1734200000000000999, doc, *b2));
  deleteTTLItemsWithBatch(ctx, documentKey("c", "none"), *b2);  // nothing to remove
  ASSERT_FALSE(b2->Commit(ctx));
  EXPECT_FALSE(*eng->Exists(ctx, ttlDataKey(1734200000000000000, doc)));
  // The two entries left are the new data record and its meta record; a remnant of the old pair
  // would raise the count.
  EXPECT_EQ(eng->Stats()->DocumentCount, 2);
}

TEST(Records, WrapErrRules) {
  // A fixed error comes back unchanged, without the given text, and so does an error that already
  // wraps one. Comparisons against the fixed errors keep working.
  EXPECT_EQ(wrapErr(ErrDocumentNotFound, "anything %d", 1), ErrDocumentNotFound);
  Error wrappedFixed = Errorf("read: %w", ErrEngineClosed);
  EXPECT_EQ(wrapErr(wrappedFixed, "x"), wrappedFixed);
  Error os = Error::New("permission denied");
  Error lock = wrapErr(os, "failed to lock file");
  EXPECT_EQ(lock.Message(), "failed to lock file: permission denied");
  // An error that wrapErr has already given a text keeps it, so the innermost description survives
  // as the call stack unwinds.
  EXPECT_EQ(wrapErr(lock, "could not acquire lock on database: %s", "x").Message(),
            "failed to lock file: permission denied");
  // An empty error still yields a real one, made of the text alone with nothing to unwrap.
  Error none = wrapErr({}, "context cancelled");
  EXPECT_EQ(none.Message(), "context cancelled");
  EXPECT_FALSE(none.Unwrap());
  EXPECT_TRUE(Is(wrapErr(ErrBatchHasErrors, "x"), ErrBatchHasErrors));
}

TEST(Records, MetadataJSON) {
  DatabaseMeta m;
  // 500 nanoseconds print as .0000005, without the trailing zeros, and a whole second prints no
  // fraction at all.
  m.LastOpened = TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(500);
  m.Created = TimePoint(std::chrono::seconds(1700000000));
  m.DataLayoutVersion = "6.0.0";
  auto text = encodeDatabaseMeta(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"lastOpened\":\"2023-11-14T22:13:20.0000005Z\",\"lastClosed\":\"0001-01-01T00:00:00Z\","
            "\"dataLayoutVersion\":\"6.0.0\",\"created\":\"2023-11-14T22:13:20Z\"}");
  DatabaseMeta back;
  ASSERT_FALSE(decodeDatabaseMeta(*text, back));
  EXPECT_EQ(back.LastOpened, m.LastOpened);
  // The unset closing time is written as year 1 and must be read back as no value, not as a date.
  EXPECT_FALSE(back.LastClosed.has_value());
  EXPECT_TRUE(decodeDatabaseMeta("{", back));

  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  // POSIX reverses the sign in TZ: "UTC-2" lies two hours ahead of UTC, so 22:13:20 becomes
  // 00:13:20 on the next day with +02:00.
  EXPECT_EQ(formatLocalRFC3339Nano(TimePoint(std::chrono::seconds(1700000000))), "2023-11-15T00:13:20+02:00");
  ::unsetenv("TZ");
  ::tzset();

  auto coll = encodeCollectionMeta(CollectionMeta{"x", TimePoint(std::chrono::seconds(1700000000))});
  EXPECT_EQ(*coll, "{\"name\":\"x\",\"created\":\"2023-11-14T22:13:20Z\"}");
}

}  // namespace
}  // namespace vorn::orvel::db
