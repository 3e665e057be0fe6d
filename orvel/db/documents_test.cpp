// Document writes, reads by ID, prefix and range, counts and collection drops on real stores.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "orvel/cursor.h"
#include "orvel/db/db_test_support.h"
#include "orvel/engine/tavrine_engine.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;
using testutil::K;
using testutil::TestDB;

std::vector<std::string> ids(const CursorPtr& c) { return *c->AllIDs(); }

SetOptionsPtr ttlOpts(std::chrono::nanoseconds ttl) {
  auto o = NewSetOptions();
  o->WithTTL(ttl);
  return o;
}

TEST(Documents, KeysACommitLeavesPerModeAndExpiry) {
  struct Case {
    const char* name;
    SetMode mode;
    bool seed;                 // a document with an expiry exists before the write
    std::chrono::seconds ttl;  // of the write
    bool hasTTLAfter;
  } cases[] = {
      {"insert", SetMode::Insert, false, 0s, false},
      {"insert with expiry", SetMode::Insert, false, 60s, true},
      {"update drops the old expiry", SetMode::Update, true, 0s, false},
      {"update with expiry", SetMode::Update, true, 60s, true},
      {"upsert of a new document", SetMode::Upsert, false, 0s, false},
      {"upsert drops the old expiry", SetMode::Upsert, true, 0s, false},
      {"upsert with expiry", SetMode::Upsert, true, 90s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDB t;
    auto coll = t.coll("c");
    Context ctx;
    if (c.seed) {
      ASSERT_TRUE(coll->SetJSON(ctx, ttlOpts(30s), R"({"_id":"a","v":0})"));
    }
    auto before = coll->Count(ctx, CountMode::Estimated);
    auto opts = NewSetOptions(c.mode);
    opts->WithTTL(c.ttl);
    auto id = coll->SetJSON(ctx, opts, R"({"_id":"a","v":1})");
    ASSERT_TRUE(id) << id.error().Message();
    std::string docKey = K({"d", "c", "a"});
    EXPECT_EQ(t.keys("d"), std::vector<std::string>{docKey});
    auto ttlMeta = t.keys("z");
    auto ttlData = t.keys("t");
    if (c.hasTTLAfter) {
      ASSERT_EQ(ttlMeta, std::vector<std::string>{"z\x1f" + docKey});
      ASSERT_EQ(ttlData.size(), 1u);
      EXPECT_EQ(ttlData[0].substr(ttlData[0].size() - docKey.size()), docKey);
    } else {
      EXPECT_TRUE(ttlMeta.empty());
      EXPECT_TRUE(ttlData.empty());
    }
    auto doc = coll->Get(ctx, "a");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)->JSON(), R"({"_id":"a","v":1})");
    EXPECT_EQ((*doc)->Metadata().Expiration != 0, c.hasTTLAfter);
    // The counter moves only for a document that was not there.
    EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), *before + (c.seed ? 0 : 1));
  }
}

TEST(Documents, WriteRefusalsStoreNothing) {
  TestDB t;
  auto coll = t.coll("c");
  Context ctx;
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"a"})"));
  struct Case {
    const char* name;
    std::function<Error()> run;
    std::string want;
  } cases[] = {
      {"insert of an existing ID", [&] { return coll->InsertJSON(ctx, R"({"_id":"a","x":1})").error(); },
       "cannot insert, document already exists"},
      {"update without an ID makes one, then finds nothing",
       [&] { return coll->UpdateJSON(ctx, R"({"x":1})").error(); }, "cannot update, document does not exist"},
      {"invalid JSON with an ID", [&] { return coll->UpsertJSON(ctx, R"({"_id":"b",)").error(); }, "invalid JSON"},
      {"a value that cannot be encoded", [&] { return coll->Insert(ctx, utilz::RawJSON{"{bad"}).error(); },
       "failed to encode object to JSON"},
      {"many with a bad value in the middle",
       [&] {
         std::vector<utilz::RawJSON> v{{R"({"_id":"m1"})"}, {"{bad"}, {R"({"_id":"m3"})"}};
         return coll->InsertMany(ctx, v).error();
       },
       "failed to encode object to JSON"},
      {"many where the third fails its mode",
       [&] {
         return coll->InsertManyJSON(ctx, {R"({"_id":"n1"})", R"({"_id":"n2"})", R"({"_id":"a"})"}).error();
       },
       "cannot insert, document already exists"},
  };
  for (const auto& c : cases) {
    Error e = c.run();
    EXPECT_NE(ErrorText(e).find(c.want), std::string::npos) << c.name << ": " << ErrorText(e);
    EXPECT_EQ(t.keys("d"), std::vector<std::string>{K({"d", "c", "a"})}) << c.name;
  }
  EXPECT_TRUE(Is(coll->InsertJSON(ctx, R"({"_id":"a"})").error(), ErrDocumentExists));
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), 1);

  // Extended metadata that is not JSON is left out; the write still succeeds.
  auto opts = NewSetOptions();
  opts->WithExtMetaJSON("not json");
  ASSERT_TRUE(coll->SetJSON(ctx, opts, R"({"_id":"e"})"));
  EXPECT_EQ((*coll->Get(ctx, "e"))->Export().find("\"ext\""), std::string::npos);
  opts->WithExtMeta(std::map<std::string, int>{{"k", 1}});
  ASSERT_TRUE(coll->SetJSON(ctx, opts, R"({"_id":"e"})"));
  EXPECT_EQ((*coll->Get(ctx, "e"))->ExtendedMetadata(), R"({"k":1})");
}

TEST(Documents, GeneratedIDsAndTheRequiredIDOption) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  auto id = coll->InsertJSON(ctx, R"({"a":1})");
  ASSERT_TRUE(id);
  EXPECT_EQ((*coll->Get(ctx, *id))->JSON(), R"({"a":1,"_id":")" + *id + "\"}");

  TestDB strict({[](Options& o) { o.failSetOnMissingID = true; }});
  Error e = strict.coll("c")->InsertJSON(ctx, R"({"a":1})").error();
  EXPECT_EQ(ErrorText(e), "document must have an `_id` field");
  EXPECT_TRUE(strict.keys("d").empty());
}

TEST(Documents, ClosedDatabaseAndBadNames) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  EXPECT_NE(ErrorText(t.db->Collection(std::string("a\x1f"
                                                   "b"))
                          .error())
                .find("0x1F"),
            std::string::npos);
  EXPECT_TRUE(t.db->DropCollection(std::string("a\x1f")));
  ASSERT_FALSE(t.db->Close(ctx));
  EXPECT_EQ(coll->Count(ctx, CountMode::Exact).error(), ErrEngineClosed);
  EXPECT_TRUE(Is(coll->InsertJSON(ctx, R"({"_id":"a"})").error(), ErrEngineClosed));
  EXPECT_TRUE(Is(coll->Get(ctx, "a").error(), ErrEngineClosed));
  EXPECT_TRUE(Is(t.db->Transact(ctx).error(), ErrEngineClosed));
  EXPECT_TRUE(coll->Scroll(ctx).has_value());
  t.db = nullptr;
}

TEST(Documents, ExistsGetAndExpiry) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"live"})"));
  ASSERT_TRUE(coll->SetJSON(ctx, ttlOpts(1ns), R"({"_id":"gone"})"));
  std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*coll->Exists(ctx, "live"));
  for (const char* id : {"gone", "missing"}) {
    EXPECT_EQ(coll->Exists(ctx, id).error(), ErrDocumentNotFound) << id;
    EXPECT_EQ(coll->Get(ctx, id).error(), ErrDocumentNotFound) << id;
  }
  EXPECT_EQ(*coll->GetJSON(ctx, "live"), R"({"_id":"live"})");
  struct Rec {
    std::string _id;
    static auto JsonFields() { return utilz::Fields(utilz::Field("_id", &Rec::_id)); }
  } rec;
  EXPECT_FALSE(coll->GetAndDecode(ctx, "live", &rec));
  EXPECT_EQ(rec._id, "live");
  EXPECT_EQ(ErrorText(coll->GetAndDecode<Rec>(ctx, "live", nullptr)), "target object cannot be nil");
  // Still stored until the cleanup removes it; counted by a fast count, not by an exact one.
  EXPECT_EQ(*coll->Count(ctx, CountMode::Fast), 2);
  EXPECT_EQ(*coll->Count(ctx, CountMode::Exact), 1);
}

TEST(Documents, ManyReadsByKind) {
  TestDB t({testutil::HardLimit(10)});
  Context ctx;
  auto coll = t.coll("c");
  for (const char* id : {"a", "a1", "a2", "b", "b1", "c", "d", "dz", "e"})
    ASSERT_TRUE(coll->InsertJSON(ctx, std::string(R"({"_id":")") + id + "\"}"));
  using V = std::vector<std::string>;
  struct Case {
    GetByCond by;
    int64_t skip, limit;
    V strings, want;
  } cases[] = {
      {GetByCond::ByIDs, 2, 0, {"a", "b", "x", "d"}, {"d"}},  // skip counts IDs, not documents found
      {GetByCond::ByIDs, 0, 2, {"e", "x", "a", "e"}, {"e"}},
      {GetByCond::ByIDs, 0, 0, {"e", "a", "e"}, {"e", "a", "e"}},
      {GetByCond::ByPrefixes, 1, 2, {"a", "b"}, {"a1", "a2"}},
      {GetByCond::ByPrefixes, 3, 2, {"a", "b"}, {"b", "b1"}},
      {GetByCond::ByPrefixesReverse, 0, 3, {"a", "b"}, {"a2", "a1", "a"}},
      {GetByCond::ByRange, 0, 0, {"b", "d"}, {"b", "b1", "c", "d", "dz"}},
      {GetByCond::ByRangeReverse, 0, 0, {"b", "d"}, {"dz", "d", "c", "b1", "b"}},
      {GetByCond::ByRangeReverse, 1, 2, {"b", "d"}, {"d", "c"}},
      {GetByCond::ByPrefixes, 0, 0, {""}, {"a", "a1", "a2", "b", "b1", "c", "d", "dz", "e"}},
  };
  for (const auto& c : cases) {
    auto cur = coll->GetManyEx(ctx, c.by, c.skip, c.limit, c.strings);
    ASSERT_TRUE(cur) << cur.error().Message();
    EXPECT_EQ(ids(*cur), c.want) << static_cast<int>(c.by) << " skip " << c.skip << " limit " << c.limit;
  }
  EXPECT_EQ(ErrorText(coll->GetMany(ctx, GetByCond::ByRange, {"a"}).error()),
            "GetByRange requires exactly 2 strings (start and end)");
  EXPECT_EQ(ErrorText(coll->GetMany(ctx, GetByCond::ByRangeReverse, {"a", "b", "c"}).error()),
            "GetByRangeReverse requires exactly 2 strings (start and end)");
  EXPECT_EQ(ErrorText(coll->GetMany(ctx, static_cast<GetByCond>(7), {}).error()), "invalid GetByCond value: 7");

  // The hard limit bounds a read that asks for no limit.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"z)" + std::to_string(100 + i) + "\"}"));
  EXPECT_EQ(*(*coll->GetMany(ctx, GetByCond::ByPrefixes, {"z"}))->Count(), 10);
}

TEST(Documents, ReadsByIDsInChunksKeepListOrder) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  std::vector<std::string> docs, want;
  for (int i = 0; i < 250; ++i) docs.push_back(R"({"_id":"k)" + std::to_string(i) + "\"}");
  ASSERT_TRUE(coll->InsertManyJSON(ctx, docs));
  for (int i = 249; i >= 0; --i) want.push_back("k" + std::to_string(i));
  auto cur = coll->GetMany(ctx, GetByCond::ByIDs, want);
  ASSERT_TRUE(cur);
  EXPECT_EQ(ids(*cur), want);
}

TEST(Documents, ManyReadsReportStoreFailuresWithWrongPassphrase) {
  auto pass = [](std::string p) {
    return [p](Options& o) { o.engineOptions.push_back([p](engine::Options& e) { e.EncryptionPassphrase = p; }); };
  };
  TestDB t({pass("right")});
  Context ctx;
  ASSERT_TRUE(t.coll("c")->InsertJSON(ctx, R"({"_id":"x"})"));
  ASSERT_FALSE(t.db->Close(ctx));
  {
    // Records sealed under another pass phrase: the database opens, their reads fail to decrypt.
    auto eng = engine::New(t.db->Path(), {[](engine::Options& e) { e.EncryptionPassphrase = "wrong"; }});
    ASSERT_TRUE(eng);
    for (const char* id : {"a", "b"})
      ASSERT_FALSE(
          (*eng)->Put(ctx, K({"d", "c", id}), std::string(R"({"meta":{"ts":1},"doc":{"_id":")") + id + "\"}}"));
    ASSERT_FALSE((*eng)->Close());
  }
  t.open({pass("right")});
  auto coll = t.coll("c");
  // A list that merely looks shorter would hide the failure: every kind of read reports it.
  EXPECT_FALSE(coll->GetMany(ctx, GetByCond::ByIDs, {"a", "b", "x"}).has_value());
  EXPECT_FALSE(coll->GetMany(ctx, GetByCond::ByPrefixes, {""}).has_value());
  EXPECT_FALSE(coll->Get(ctx, "a").has_value());
  EXPECT_FALSE(Is(coll->Get(ctx, "a").error(), ErrDocumentNotFound));
  EXPECT_TRUE(*coll->Exists(ctx, "x"));
}

TEST(Documents, CountsAgainstBruteForce) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  std::mt19937 rng(7);
  int live = 0, all = 0;
  for (int i = 0; i < 120; ++i) {
    bool expires = rng() % 3 == 0;
    auto opts = NewSetOptions();
    opts->WithTTL(expires ? 1ns : 0ns);
    ASSERT_TRUE(coll->SetJSON(ctx, opts, R"({"_id":"d)" + std::to_string(1000 + i) + "\"}"));
    ++all;
    live += expires ? 0 : 1;
  }
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*coll->Count(ctx, CountMode::Fast), all);
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), all);
  EXPECT_EQ(*coll->Count(ctx, CountMode::Exact), live);
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), live);
  EXPECT_EQ(*coll->Count(ctx, static_cast<CountMode>(9)), live);
  for (int trial = 0; trial < 30; ++trial) {
    int64_t skip = rng() % (live + 5), limit = 1 + rng() % (live + 5);
    CountBoundedResult want{std::max<int64_t>(0, std::min<int64_t>(limit, live - skip)), skip + limit < live};
    EXPECT_EQ(*coll->CountBounded(ctx, skip, limit), want) << skip << " " << limit;
  }
  EXPECT_EQ(ErrorText(coll->CountBounded(ctx, -1, 1).error()), "skip cannot be negative");
  EXPECT_EQ(ErrorText(coll->CountBounded(ctx, 0, 0).error()), "limit must be greater than zero");

  // A full bounded count sets the counter; a partial one leaves it.
  ASSERT_TRUE(coll->Count(ctx, CountMode::Fast));
  ASSERT_TRUE(coll->CountBounded(ctx, 0, live - 1));
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), all);
  ASSERT_TRUE(coll->CountBounded(ctx, 0, live));
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), live);

  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  Error e = coll->Count(cancelled, CountMode::Exact).error();
  EXPECT_EQ(ErrorText(e), "context cancelled during count: context canceled");
}

TEST(Documents, DropLeavesNoKeyOfTheCollection) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  auto other = t.coll("keep");
  ASSERT_TRUE(other->InsertJSON(ctx, R"({"_id":"k"})"));
  ASSERT_TRUE(coll->InsertManyJSON(ctx, {R"({"_id":"a"})", R"({"_id":"b"})"}));
  ASSERT_TRUE(coll->SetJSON(ctx, ttlOpts(1h), R"({"_id":"t"})"));
  t.reopen();  // stores the counters
  ASSERT_FALSE(t.db->DropCollection("c"));
  for (const auto& k : t.keys())
    EXPECT_EQ(k.find("\x1f"
                     "c"),
              std::string::npos)
        << k;
  EXPECT_EQ(t.keys("d"), std::vector<std::string>{K({"d", "keep", "k"})});

  t.reopen();
  auto again = t.coll("c");
  EXPECT_EQ(*again->Count(ctx, CountMode::Estimated), 0);
  EXPECT_EQ(t.keys("c\x1f"
                   "c")
                .size(),
            1u);
  ASSERT_FALSE(again->Drop(ctx));
  EXPECT_TRUE(t.keys("c\x1f"
                     "c")
                  .empty());
}

// Once an exact count has been learnt, every kind of write keeps it: each step's answer is the
// walk's (a full bounded count, which reads every record).
TEST(Documents, ExactCountKeptByEveryWrite) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  auto walked = [&] { return coll->CountBounded(ctx, 0, 1000000)->Count; };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"a)" + std::to_string(i) + "\"}"));
  ASSERT_EQ(*coll->Count(ctx, CountMode::Exact), 20);
  std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"insert", [&] { ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"b1"})")); }},
      {"insert of an existing ID", [&] { ASSERT_FALSE(coll->InsertJSON(ctx, R"({"_id":"b1"})")); }},
      {"upsert of an existing ID", [&] { ASSERT_TRUE(coll->UpsertJSON(ctx, R"({"_id":"b1","v":2})")); }},
      {"upsert of a new ID", [&] { ASSERT_TRUE(coll->UpsertJSON(ctx, R"({"_id":"b2"})")); }},
      {"generated ID", [&] { ASSERT_TRUE(coll->InsertJSON(ctx, R"({"v":1})")); }},
      {"delete", [&] { ASSERT_FALSE(coll->Delete(ctx, "a0")); }},
      {"delete of a missing ID", [&] { ASSERT_FALSE(coll->Delete(ctx, "nope")); }},
      {"delete many",
       [&] {
         ASSERT_FALSE(coll->DeleteMany(ctx, {"a1", "a2", "nope"}));
       }},
      {"insert many",
       [&] {
         ASSERT_TRUE(coll->InsertManyJSON(ctx, {R"({"_id":"c1"})", R"({"_id":"c2"})"}));
       }},
      {"batch",
       [&] {
         auto b = *coll->Batch(ctx, 0);
         ASSERT_TRUE(b->InsertJSON(R"({"_id":"d1"})"));
         ASSERT_TRUE(b->UpsertJSON(R"({"_id":"d1","v":1})"));
         ASSERT_FALSE(b->Delete("a3"));
         ASSERT_FALSE(b->Commit());
       }},
      {"batch rolled back",
       [&] {
         auto b = *coll->Batch(ctx, 0);
         ASSERT_TRUE(b->InsertJSON(R"({"_id":"d2"})"));
         ASSERT_FALSE(b->Rollback());
       }},
      {"batch that commits along the way",
       [&] {
         auto b = *coll->Batch(ctx, 2);
         for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->InsertJSON(R"({"_id":"e)" + std::to_string(i) + "\"}"));
         ASSERT_FALSE(b->Rollback());
       }},
      {"transaction",
       [&] {
         auto tx = *t.db->Transact(ctx);
         auto view = *tx->Collection("c");
         ASSERT_TRUE(view->SetJSON(ctx, nullptr, R"({"_id":"f1"})"));
         ASSERT_FALSE(view->Delete(ctx, "a4"));
         ASSERT_FALSE(tx->Commit());
       }},
      {"transaction rolled back",
       [&] {
         auto tx = *t.db->Transact(ctx);
         auto view = *tx->Collection("c");
         ASSERT_TRUE(view->SetJSON(ctx, nullptr, R"({"_id":"f2"})"));
         ASSERT_FALSE(tx->Rollback());
       }},
      {"expired document",
       [&] {
         ASSERT_TRUE(coll->SetJSON(ctx, ttlOpts(1ns), R"({"_id":"g1"})"));
         std::this_thread::sleep_for(1ms);
       }},
      {"another collection", [&] { ASSERT_TRUE(t.coll("other")->InsertJSON(ctx, R"({"_id":"a5"})")); }},
      {"drop", [&] { ASSERT_FALSE(t.coll("other")->Drop(ctx)); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    EXPECT_EQ(*coll->Count(ctx, CountMode::Exact), walked()) << "after " << name;
  }
  // A dropped collection starts again from nothing.
  ASSERT_FALSE(coll->Drop(ctx));
  coll = t.coll("c");
  EXPECT_EQ(*coll->Count(ctx, CountMode::Exact), 0);
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"h1"})"));
  EXPECT_EQ(*coll->Count(ctx, CountMode::Exact), 1);
}

// Counts taken while writers run: every write is counted once, whichever side of the walk's
// snapshot its commit fell on.
TEST(Documents, ExactCountLearntDuringWrites) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load() && i < 400; ++i)
        IgnoreError(coll->InsertJSON(ctx, R"({"_id":"w)" + std::to_string(w) + "-" + std::to_string(i) + "\"}"),
                    "writers race on purpose; the test checks the documents stored afterwards");
    });
  // The first count learns the number while the writers run; the later ones build on it.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(coll->Count(ctx, CountMode::Exact));
    std::this_thread::sleep_for(2ms);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(*coll->Count(ctx, CountMode::Exact), coll->CountBounded(ctx, 0, 1000000)->Count);
}

}  // namespace
}  // namespace vorn::orvel::db
