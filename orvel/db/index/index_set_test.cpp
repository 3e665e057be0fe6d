// The index set on the write paths, index management and the sweep of stale entries, on a real
// store.
#include "orvel/db/index/index_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "orvel/db/database_private.h"
#include "orvel/db/database_util.h"
#include "orvel/db/db_test_support.h"

namespace vorn::orvel::db {
namespace {

using IDs = std::vector<std::string>;
using testutil::K;

// captureSink keeps every line at info level and above.
struct captureSink final : LogSink {
  // Guards lines against writers on other threads. It is not recursive, so a test that locks it to
  // walk lines itself must not call field or clear while holding it.
  std::mutex mu;
  std::vector<LogLine> lines;
  bool Enabled(LogLevel level) const override { return level >= LogLevel::Info; }
  void Write(const LogLine& line) override {
    std::lock_guard lk(mu);
    lines.push_back(line);
  }
  // Returns the values of one named field from the lines whose comment matches exactly, in the
  // order they were logged. A line without the field adds nothing, so an empty result can mean
  // either no such line or no such field.
  std::vector<std::string> field(std::string_view comment, std::string_view name) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.comment == comment)
        for (const auto& [k, v] : l.fields)
          if (k == name) out.push_back(v);
    return out;
  }
  // Lets a test look only at what later steps log, which is how it shows that a second call or
  // reopen rebuilt nothing.
  void clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
};

// Fixture with a real database whose log lines are captured, plus helpers that write and look up
// through a collection.
struct IndexedDB : ::testing::Test {
  // Must stay declared before t: members are initialised in declaration order, and the option
  // callback given to t reads sink.
  std::shared_ptr<captureSink> sink = std::make_shared<captureSink>();
  testutil::TestDB t{{[this](Options& o) { o.logger = sink; }}};
  // Asks the database afresh on each call, so a test that reopens the store does not go on with an
  // engine from before.
  std::shared_ptr<Engine> engine() { return *t.db->EngineOf(); }
  DatabaseImpl& impl() { return *std::dynamic_pointer_cast<DatabaseImpl>(t.db); }
  // ASSERT_TRUE leaves only this helper, not the calling test. After a failed insert the test is
  // marked failed but runs on.
  void insert(const std::shared_ptr<Collection>& c, const std::string& json) {
    auto r = c->InsertJSON(Context(), json);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Looks a value up in the index itself. The limit of 0 does not cut the result, as lookups
  // expecting 20 IDs rely on. A missing index or a failed lookup is recorded as a failure and
  // gives an empty list, since ASSERT macros cannot be used in a function that returns a value.
  IDs find(const std::shared_ptr<Collection>& c, const std::string& index, const Value& v) {
    auto idx = c->GetIndex(index);
    EXPECT_NE(idx, nullptr) << index;
    if (!idx) return {};
    auto ids = idx->Find(v, 0);
    EXPECT_TRUE(ids.has_value());
    return ids ? *ids : IDs{};
  }
};

// Different values can share one index key, so a unique test that looked only at keys would refuse
// valid documents. The clash must be confirmed against the value the other document really holds.
TEST_F(IndexedDB, UniqueTestsConfirmTheStoredValue) {
  auto c = t.coll("c");
  auto made = c->EnsureIndices({{"byU", "u", {}, IndexType::Unique}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  insert(c, R"({"_id":"a","u":true})");
  insert(c, R"({"_id":"b","u":"t"})");  // shares the key of true, not the value
  insert(c, R"({"_id":"c","u":1})");
  insert(c, R"({"_id":"d","u":1.0000001})");  // shares the key of 1
  // A document without the field and one with null do not clash with each other, so both inserts
  // must pass on a unique index.
  insert(c, R"({"_id":"n1"})");
  insert(c, R"({"_id":"n2","u":null})");
  // 1.0 equals the 1 held by c, so this is a true clash, unlike the near value of d. The message
  // prints the value as 1.
  auto dup = c->InsertJSON(Context(), R"({"_id":"e","u":1.0})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(ErrorMessage(dup.error()), "unique constraint violation for index byU: value 1 already exists");
  // Find goes by key and does not apply the unique test's comparison, so looking up 1 also returns
  // d, which holds 1.0000001.
  EXPECT_TRUE(find(c, "byU", Value(1)) == (IDs{"c", "d"}));
  // A document keeps its own value through an update; a list element held elsewhere clashes.
  ASSERT_TRUE(c->UpsertJSON(Context(), R"({"_id":"c","u":1,"x":2})"));
  // Each list element is tested by itself: 9 is free but "t" is held by b, so the whole document
  // is refused. The tests run before anything is written, hence no entry for 9 may remain.
  auto list = c->InsertJSON(Context(), R"({"_id":"f","u":[9,"t"]})");
  ASSERT_FALSE(list.has_value());
  EXPECT_NE(ErrorMessage(list.error()).find("unique constraint violation for index byU"), std::string::npos);
  EXPECT_TRUE(find(c, "byU", Value(9)).empty()) << "nothing of a refused document is indexed";

  // Inside one batch the test sees what the batch staged before.
  auto b = c->Batch(Context(), 0);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE((*b)->InsertJSON(R"({"_id":"g","u":"new"})"));
  // The value of g is staged but not committed, so h can only be refused if the test reads through
  // the batch.
  EXPECT_FALSE((*b)->InsertJSON(R"({"_id":"h","u":"new"})").has_value());
}

// Eight different documents compete for one value, half by direct inserts and half by batches. A
// writer holds the value's key from its check until its batch is committed or dropped, so a
// waiting writer sees the winner's entry when its turn comes and is refused.
TEST_F(IndexedDB, ConcurrentWritersOfOneUniqueValue) {
  auto c = t.coll("c");
  ASSERT_TRUE(c->EnsureIndices({{"byU", "u", {}, IndexType::Unique}}));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The number is spliced between two raw strings: i = 3 gives {"_id":"w3","u":"same"}.
      std::string doc = R"({"_id":"w)" + std::to_string(i) + R"(","u":"same"})";
      if (i % 2 == 0) {
        if (c->InsertJSON(Context(), doc)) ++ok;
        return;
      }
      // Collection batches take part in the same serialisation.
      auto b = c->Batch(Context(), 0);
      // Counts only after a successful commit. An Error converts to true when it holds an error,
      // so the negated Commit means success; a staged insert alone would not prove that the value
      // was won.
      if (b && (*b)->InsertJSON(doc) && !(*b)->Commit()) ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(find(c, "byU", Value("same")).size(), 1u);
}

// Entries must go along with their document on three paths: a transaction, a collection batch and
// a drop of the whole collection.
TEST_F(IndexedDB, NoEntryOutlivesItsDocument) {
  auto c = t.coll("c");
  ASSERT_TRUE(c->EnsureIndices({{"byF", "f", {}, IndexType::General},
                                {"byFG", "", {{"f", SortAscending}, {"g", SortDescending}}, IndexType::General}}));
  // The list in f gives the document several entries to remove, and the compound index adds its
  // own, so a delete has to cover more than one key for each index.
  insert(c, R"({"_id":"a","f":[1,2],"g":"x"})");
  insert(c, R"({"_id":"b","f":3})");
  // A delete after a staged write of the same document removes the staged value's entries.
  auto tx = t.db->Transact(Context());
  ASSERT_TRUE(tx.has_value());
  auto tc = (*tx)->Collection("c");
  ASSERT_TRUE((*tc)->UpsertJSON(Context(), R"({"_id":"a","f":7,"g":"y"})"));
  // ASSERT_FALSE on an Error asserts success. The committed values of a are 1 and 2 and the staged
  // one is 7; entries for any of them would show up in the key check below.
  ASSERT_FALSE((*tc)->Delete(Context(), "a"));
  ASSERT_FALSE((*tx)->Commit());
  auto b = c->Batch(Context(), 0);
  ASSERT_TRUE((*b)->UpsertJSON(R"({"_id":"b","f":8})"));
  ASSERT_FALSE((*b)->Delete("b"));
  ASSERT_FALSE((*b)->Commit());
  // Single-field and compound entries both live below this prefix, so an empty result covers both
  // indices at once.
  EXPECT_TRUE(t.keys(K({"ix", "c", ""})).empty());

  insert(c, R"({"_id":"k","f":5})");
  ASSERT_FALSE(c->Drop(Context()));
  EXPECT_TRUE(t.keys(K({"ix", "c", ""})).empty());
  // Dropping the collection must take the index metadata as well, or a later load would bring the
  // indices back.
  EXPECT_TRUE(t.keys(K({"im", "c", ""})).empty());
}

// Removal without a body has to find a document's entries by their keys. The set is used directly
// here, so entries are written but no document record exists from which the values could be read.
TEST_F(IndexedDB, RemoveFindsEntriesByKeyWithoutTheDocument) {
  auto set = *newIndices(engine(), "c");
  ASSERT_FALSE(set->Add("byF", "f", IndexType::General));
  ASSERT_FALSE(set->addDescription("byFG", "", {{"f", 0}, {"g", 0}}, IndexType::General));
  ASSERT_FALSE(set->IndexDocument("gone", utilz::JsonObject{{"f", 1}, {"g", 2}}));
  // This document has no g but still gets an entry in byFG, which is why two entries are expected
  // to remain: one in byF and one in byFG.
  ASSERT_FALSE(set->IndexDocument("keep", utilz::JsonObject{{"f", 1}}));
  auto batch = *engine()->NewBatch(0);
  // Staged in the same batch as the removal, so the key scan must see this uncommitted entry as
  // well as the committed ones for 1 and 2.
  ASSERT_FALSE(set->IndexDocumentWithBatch("gone", utilz::JsonObject{{"f", 9}}, *batch));
  ASSERT_FALSE(set->RemoveDocumentWithBatch("gone", nullptr, *batch));
  ASSERT_FALSE(batch->Commit(Context()));
  auto left = t.keys(K({"ix", "c", ""}));
  EXPECT_EQ(left.size(), 2u);
  for (const auto& k : left) EXPECT_NE(k.find("keep"), std::string::npos) << k;
  // Without indices nothing is opened or written.
  auto empty = *newIndices(engine(), "e");
  EXPECT_FALSE(empty->IndexDocument("x", utilz::JsonObject{{"f", 1}}));
  // The set offers an index on _id even when it stores none, so callers that choose an index must
  // not take a non-empty list as proof of stored indices.
  EXPECT_EQ(empty->AllQuerableIndices().size(), 1u);
  EXPECT_EQ(empty->AllQuerableIndices()[0]->Name(), "_id");
}

TEST_F(IndexedDB, SetMatchesStatsAndRebuild) {
  auto c = t.coll("c");
  insert(c, R"({"_id":"1","name":"john","city":"oslo","u":"a"})");
  insert(c, R"({"_id":"2","name":"joan","city":"rome","u":"b"})");
  insert(c, R"({"_id":"3","name":"bob","city":"oslo","u":"c"})");
  ASSERT_TRUE(c->EnsureIndices({{"byName", "name", {}, IndexType::General},
                                {"byCity", "city", {}, IndexType::General},
                                {"byU", "u", {}, IndexType::Unique}}));
  auto set = c->GetAllIndices();
  // Matches come in the order of the indexed values, not of the IDs: joan (2) sorts before john
  // (1).
  EXPECT_EQ(*set->GetMatches({{"byName", Value("jo*")}}), (IDs{"2", "1"}));
  // Conditions on several indices are intersected: the name gives 2 and 1, the city gives 1 and 3,
  // and only 1 is in both. A trailing % works as a wildcard just like *.
  EXPECT_EQ(*set->GetMatches({{"byName", Value("jo%")}, {"byCity", Value("oslo")}}), (IDs{"1"}));
  auto missing = set->GetMatches({{"nope", Value("x")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "index nope does not exist");
  auto stats = set->Stats();
  ASSERT_TRUE(stats.has_value());
  // Three documents give three entries, but oslo occurs twice, so there are only two distinct
  // values.
  EXPECT_EQ((*stats)["byCity"]["entry_count"], Value(int64_t{3}));
  EXPECT_EQ((*stats)["byCity"]["unique_values"], Value(int64_t{2}));
  ASSERT_FALSE(set->Rebuild());
  EXPECT_EQ(*set->GetMatches({{"byCity", Value("oslo")}}), (IDs{"1", "3"}));
  // Two stored documents sharing a unique value fail the whole-set rebuild after its clear.
  auto raw = engine();
  // Edits the stored record through the engine, past the collection's unique test and index
  // update, because a normal write could not create the duplicate. The replaced text "u":"c" is 7
  // characters long, as is its replacement.
  auto doc = *raw->Get(Context(), documentKey("c", "3"));
  std::string twin = doc;
  twin.replace(twin.find("\"u\":\"c\""), 7, "\"u\":\"a\"");
  ASSERT_FALSE(raw->Put(Context(), documentKey("c", "3"), twin));
  Error e = set->Rebuild();
  EXPECT_EQ(e.Message(), "unique constraint violation for index byU: value a is used by documents 1 and 3");
  // The rebuild clears the entries before it refills them and commits nothing once it meets the
  // clash, so the indices are left empty after this error.
  EXPECT_TRUE(t.keys(K({"ix", "c", ""})).empty());
}

TEST_F(IndexedDB, EnsureIndicesCreatesOnceAndRebuilds) {
  auto c = t.coll("c");
  // e cycles through 0 to 3, so each value is held by 5 of the 20 documents; a is 1 and x is 7 in
  // all of them.
  for (int i = 0; i < 20; ++i)
    insert(c, R"({"_id":"d)" + std::to_string(100 + i) + R"(","a":1,"b":2,"c":3,"d":4,"x":7,"e":)" +
                  std::to_string(i % 4) + "}");
  std::vector<IndexDescription> five;
  for (std::string f : {"a", "b", "c", "d", "e"}) five.push_back({"by_" + f, f, {}, IndexType::General});
  auto first = c->EnsureIndices(five);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The result maps each index name to whether this call created or changed it: true on the first
  // call, false when the same descriptions are given again.
  for (const auto& d : five) EXPECT_TRUE(first->at(d.Name));
  EXPECT_EQ(find(c, "by_e", Value(2)).size(), 5u);
  // The first call logged its rebuild batches; without this the check below would find those lines
  // and fail.
  sink->clear();
  auto again = c->EnsureIndices(five);
  for (const auto& d : five) EXPECT_FALSE(again->at(d.Name));
  EXPECT_TRUE(sink->field("index batch committed during rebuild", "documents").empty()) << "nothing rebuilt";
  EXPECT_TRUE(c->EnsureIndices({})->empty());

  // A changed field leaves only the new field's entries.
  auto moved = c->EnsureIndices({{"by_e", "x", {}, IndexType::General}});
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_TRUE(moved->at("by_e"));
  EXPECT_TRUE(t.keys(K({"ix", "c", "e", ""})).empty());
  EXPECT_EQ(find(c, "by_e", Value(7)).size(), 20u);

  struct Bad {
    IndexDescription d;
    std::string want;
  };
  const Bad bad[] = {
      {{"", "f", {}, IndexType::General}, "index name cannot be empty"},
      {{"n", "", {}, IndexType::General}, "index field cannot be empty"},
      {{"n", "f", {{"a", 0}, {"b", 0}}, IndexType::General}, "index n cannot set both field and fields"},
      {{"n", "", {{"a", 0}}, IndexType::General}, "compound index requires at least two fields"},
      {{"n", "", {{"a", 0}, {"a", 1}}, IndexType::General}, "compound index field a is duplicated"},
      {{"n", "", {{"a", 0}, {"b", 0}}, IndexType::Unique},
       "compound index n supports only general and text index types"},
  };
  // Every description is refused by validation with the exact text given, one rule for each row.
  for (const auto& b : bad) {
    auto r = c->EnsureIndices({b.d});
    ASSERT_FALSE(r.has_value()) << b.want;
    EXPECT_EQ(ErrorMessage(r.error()), b.want);
  }
  // A second index on an indexed field would share, and on a clear empty, the first one's entries.
  auto twice = c->EnsureIndices({{"again_a", "a", {}, IndexType::General}});
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().Message().find("already covers field a"), std::string::npos);
  EXPECT_EQ(find(c, "by_a", Value(1)).size(), 20u);

  ASSERT_TRUE(c->EnsureIndices({{"byAB", "", {{"a", 0}, {"b", 1}}, IndexType::General}}));
  auto listed = c->ListAllIndices();
  auto it = std::find_if(listed.begin(), listed.end(), [](const auto& d) { return d.Name == "byAB"; });
  ASSERT_NE(it, listed.end());
  // A listed compound index reports its first field in Field as well as the full list in Fields.
  // Passing such a description back unchanged is therefore refused, since validation does not
  // accept both; Field has to be emptied first.
  EXPECT_EQ(it->Field, "a");
  EXPECT_EQ(it->Fields.size(), 2u);
  EXPECT_EQ(ErrorMessage(c->EnsureIndices({*it}).error()), "index byAB cannot set both field and fields");

  EXPECT_EQ(c->DropIndex(Context(), "nope").Message(), "index nope does not exist");
  ASSERT_FALSE(c->DropIndex(Context(), "by_a"));
  EXPECT_FALSE(c->HasIndex("by_a"));
  EXPECT_TRUE(t.keys(K({"ix", "c", "a", ""})).empty());
  // Removes the remaining indices together with their entries and metadata, the compound one
  // included.
  ASSERT_FALSE(c->DropAllIndices(Context()));
  EXPECT_TRUE(c->ListAllIndices().empty());
  EXPECT_TRUE(t.keys(K({"ix", "c", ""})).empty());
  EXPECT_TRUE(t.keys(K({"im", "c", ""})).empty());
}

// The list marker of an index is put by a write of a list value, kept across a reopen and after
// the list is gone (the index has held it), and removed by a rebuild that meets no list. A sparse
// index holds the documents whose presence field is there and not null, and no other.
TEST_F(IndexedDB, ListMarkerFollowsWritesReopensAndRebuilds) {
  auto c = t.coll("c");
  ASSERT_TRUE(c->EnsureIndices({{"by_a", "a", {}, IndexType::General},
                                {"by_ab", "", {{"a", SortAscending}, {"b", SortAscending}}, IndexType::General},
                                {"by_err_b", "", {PresenceOf("err"), {"b", SortAscending}}, IndexType::General}}));
  // Captures c by reference, so after the reopen below it asks the newly loaded collection. The
  // cast to a reference throws if the index keeps no list marker.
  auto held = [&](const char* name) { return dynamic_cast<listMarker&>(*c->GetIndex(name)).heldLists(); };
  auto markers = [&] { return t.keys(K({"il", "c", ""})).size(); };
  insert(c, R"({"_id":"failed","a":1,"b":2,"err":"no such file"})");
  insert(c, R"({"_id":"nullerr","a":1,"b":2,"err":null})");
  insert(c, R"({"_id":"fine","a":1,"b":2})");
  // Only "failed" has an err that is present and not null, so it is the only document of the three
  // in the sparse index.
  EXPECT_EQ(t.keys(K({"ix", "c", "@compound", "by_err_b", ""})).size(), 1u);
  // The presence field is looked up as true, not by its text, so the key pairs true with b = 2.
  EXPECT_EQ(find(c, "by_err_b", Value(Value::List{Value(true), Value(2)})), IDs{"failed"});
  EXPECT_FALSE(held("by_a") || held("by_ab") || held("by_err_b"));
  EXPECT_EQ(markers(), 0u);

  insert(c, R"({"_id":"list","a":[1,2],"b":3})");
  EXPECT_TRUE(held("by_a"));
  EXPECT_TRUE(held("by_ab"));
  EXPECT_FALSE(held("by_err_b"));  // the document has no error, so no entry there
  // One stored marker for by_a and one for by_ab; by_err_b skipped the document and so met no
  // list.
  EXPECT_EQ(markers(), 2u);
  t.reopen({[this](Options& o) { o.logger = sink; }});
  // The handle from before the reopen belongs to the closed database and must be replaced. The
  // markers seen next can only come from the store, as the new index objects have indexed nothing
  // yet.
  c = t.coll("c");
  EXPECT_TRUE(held("by_a"));
  EXPECT_TRUE(held("by_ab"));
  ASSERT_FALSE(c->Delete(Context(), "list"));
  EXPECT_TRUE(held("by_a"));
  // With an empty list of names the rebuild covers all indices: both by_a and by_ab lose their
  // markers, now that the only document with a list is deleted.
  ASSERT_FALSE(c->RebuildIndices(Context(), {}));
  EXPECT_FALSE(held("by_a") || held("by_ab"));
  EXPECT_EQ(markers(), 0u);
  EXPECT_EQ(find(c, "by_err_b", Value(Value::List{Value(true), Value(2)})), IDs{"failed"});
}

// Checks both sides of the batch limit: 1000 documents make exactly two batches with no empty
// third one, and 1001 leave a last batch of one.
TEST_F(IndexedDB, RebuildCommitsEveryFiveHundred) {
  for (int n : {1000, 1001}) {
    std::string name = "r" + std::to_string(n);
    auto c = t.coll(name);
    std::vector<std::string> docs;
    for (int i = 0; i < n; ++i)
      docs.push_back(R"({"_id":"k)" + std::to_string(10000 + i) + R"(","v":)" + std::to_string(i) + "}");
    ASSERT_TRUE(c->InsertManyJSON(Context(), docs));
    sink->clear();
    // The index is created after the documents are stored, so its entries come from the rebuild
    // and not from the inserts.
    ASSERT_TRUE(c->EnsureIndices({{"byV", "v", {}, IndexType::General}}));
    IDs want = n == 1000 ? IDs{"500", "500"} : IDs{"500", "500", "1"};
    EXPECT_EQ(sink->field("index batch committed during rebuild", "documents"), want);
    EXPECT_EQ(find(c, "byV", Value(n - 1)).size(), 1u);
  }
}

// The duplicates can be stored because no unique index exists yet. Unlike a rebuild of the whole
// set, which fails on a clash, this one keeps the first holder and goes on.
TEST_F(IndexedDB, RebuildLeavesADuplicateOutOfTheUniqueIndexOnly) {
  auto c = t.coll("c");
  insert(c, R"({"_id":"a","u":"x","g":1})");
  insert(c, R"({"_id":"b","u":"x","g":1})");
  insert(c, R"({"_id":"c","u":"y","g":1})");
  ASSERT_TRUE(c->EnsureIndices({{"byU", "u", {}, IndexType::Unique}, {"byG", "g", {}, IndexType::General}}));
  EXPECT_EQ(find(c, "byU", Value("x")), IDs{"a"});
  // The document left out of byU must still be indexed by byG, so a clash may not skip the
  // document as a whole.
  EXPECT_EQ(find(c, "byG", Value(1)), (IDs{"a", "b", "c"}));
  EXPECT_EQ(sink->field("unique constraint violation during index rebuild, skipping document", "ID"), IDs{"b"});
  EXPECT_EQ(sink->field("unique constraint violation during index rebuild, skipping document", "heldBy"), IDs{"a"});
  EXPECT_EQ(sink->field("unique constraint violation during index rebuild, skipping document", "index"), IDs{"byU"});
}

// A rebuild reads each document's indexed members among others: nested paths, compound fields,
// members before and after them, a member named twice (its last value counts).
TEST_F(IndexedDB, RebuildFindsIndexedMembersAmongOthers) {
  auto c = t.coll("r");
  // The pad member holds its own u.id of 9 inside a list, as a decoy for a reader that matches
  // names without regard to depth. The real u.id is i % 2 and ts is i % 3.
  for (int i = 0; i < 6; ++i)
    insert(c, R"({"_id":"r)" + std::to_string(i) + R"(","pad":[{"u":{"id":9}}],"u":{"n":"x","id":)" +
                  std::to_string(i % 2) + R"(},"s":"a\"b","ts":)" + std::to_string(i % 3) + "}");
  ASSERT_TRUE(c->EnsureIndices({{"by_uid", "u.id", {}, IndexType::General},
                                {"by_ts_uid", "", {{"ts", 0}, {"u.id", 0}}, IndexType::General},
                                {"by_s", "s", {}, IndexType::General}}));
  EXPECT_EQ(find(c, "by_uid", Value(1)), (IDs{"r1", "r3", "r5"}));
  EXPECT_EQ(find(c, "by_s", Value("a\"b")).size(), 6u);
  // ts = 2 holds for r2 and r5, and u.id = 0 only for r2 of these, since 5 % 2 is 1.
  EXPECT_EQ(find(c, "by_ts_uid", Value(Value::List{Value(2), Value(0)})), (IDs{"r2"}));
  EXPECT_TRUE(find(c, "by_uid", Value(9)).empty());
}

TEST_F(IndexedDB, CompoundRecordsBelowVersionThreeMigrateOnce) {
  auto c = t.coll("log");
  insert(c, R"({"_id":"k1","ts":5,"user":{"id":"ab"}})");
  std::vector<IndexField> fields = {{"ts", 0}, {"user.id", 1}};
  std::string id = makeCompoundIdxIdForEngine("log", "byTime", fields);
  // Writes a version 2 metadata record straight into the store, without any entries. The entry for
  // k1 found after the reopen must therefore come from the migration.
  ASSERT_FALSE(engine()->Put(Context(), indexMetaKey(id), *encodeIndexMeta({2, "byTime", "log", "ts", fields, 0})));
  t.reopen({[this](Options& o) { o.logger = sink; }});
  auto rec = decodeIndexMeta(*engine()->Get(Context(), indexMetaKey(id)));
  EXPECT_EQ(rec->version, 3);
  EXPECT_EQ(t.keys(compoundPrefix("log", "byTime")).size(), 1u);
  // Counts the log lines written by the migration function. It locks the sink itself because it
  // selects by fn, which field does not look at.
  auto rebuilt = [&] {
    int n = 0;
    std::lock_guard lk(sink->mu);
    for (const auto& l : sink->lines) n += l.fn == "migrateCompoundIndices";
    return n;
  };
  EXPECT_EQ(rebuilt(), 1);
  sink->clear();
  t.reopen({[this](Options& o) { o.logger = sink; }});
  // The migrated record is stored with version 3, so the next open has nothing left to migrate.
  EXPECT_EQ(rebuilt(), 0);
}

// ---- the sweep --------------------------------------------------------------------------------

struct SweepDB : IndexedDB {
  // Puts an entry key with an empty value directly into the store, which is how a test gets
  // entries that no document or index accounts for.
  void plant(const std::string& key) { ASSERT_FALSE(engine()->Put(Context(), key, "")); }
  // Takes the options by value so it can turn throttling off without changing the caller's copy.
  // It fails on any error, so a cancelled sweep has to call the database directly.
  SweepStats sweep(SweepOptions o) {
    o.DisableThrottle = true;
    auto [stats, err] = t.db->SweepStaleIndexEntries(Context(), o);
    EXPECT_FALSE(err) << err.Message();
    return stats;
  }
};

TEST_F(SweepDB, RemovesStaleEntriesAndKeepsValidOnes) {
  EXPECT_EQ(sweep({}).Examined, 0);
  auto c = t.coll("c");
  ASSERT_TRUE(
      c->EnsureIndices({{"byA", "a", {}, IndexType::General}, {"byAB", "", {{"a", 0}, {"b", 0}}, IndexType::General}}));
  insert(c, R"({"_id":"d1","a":1,"b":2})");
  insert(c, R"({"_id":"d2","a":3,"b":4})");
  auto valid = t.keys(K({"ix", "c", ""}));
  ASSERT_EQ(valid.size(), 4u);
  plant(K({"ix", "c", "gone", "7242", "d1"}));                          // an index that no longer exists
  plant(K({"ix", "c", "a", "7242", "nobody"}));                         // a document that no longer exists
  plant(K({"ix", "c", "a", "799", "d1"}));                              // a value d1 no longer holds
  plant(K({"ix", "c", "@compound", "byA", "6e3711", "6e3712", "d1"}));  // byA is single-field now
  auto stats = sweep({});
  EXPECT_TRUE(stats.Done);
  // The four valid entries, two documents in two indices, plus the four planted ones.
  EXPECT_EQ(stats.Examined, 8);
  EXPECT_EQ(stats.Deleted, 4);
  EXPECT_EQ(t.keys(K({"ix", "c", ""})), valid);
  // A finished sweep removes its checkpoint, so a later resumed run does not start from an old
  // position.
  EXPECT_TRUE(t.keys(K({"sw", "checkpoint"})).empty());
}

TEST_F(SweepDB, ReportsProgressAndResumesFromItsCheckpoint) {
  for (int i = 0; i < 5; ++i) plant(K({"ix", "c", "f", "711", "p" + std::to_string(i)}));
  std::vector<SweepStats> seen;
  std::vector<std::string> checkpoints;
  SweepOptions o;
  o.BatchSize = 2;
  // Reads the checkpoint from the store inside the callback, which shows that it is already
  // written when progress is reported.
  o.OnProgress = [&](const SweepStats& s) {
    seen.push_back(s);
    auto cp = engine()->Get(Context(), K({"sw", "checkpoint"}));
    checkpoints.push_back(cp ? *cp : "");
  };
  auto stats = sweep(o);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Examined, 2);
  EXPECT_EQ(seen[1].Examined, 4);
  // The checkpoint is the last examined key plus a zero byte. That is the smallest key greater
  // than p1, so a walk that starts there neither repeats p1 nor skips p2.
  EXPECT_EQ(checkpoints[0], K({"ix", "c", "f", "711", "p1"}) + '\0');
  EXPECT_EQ(checkpoints[1], K({"ix", "c", "f", "711", "p3"}) + '\0');
  EXPECT_TRUE(seen[2].Done);
  EXPECT_EQ(stats.Deleted, 5);

  // A cancelled run stops with the cancellation and a resumed run starts after the last flush.
  for (int i = 0; i < 5; ++i) plant(K({"ix", "c", "f", "711", "q" + std::to_string(i)}));
  auto [cctx, cancel] = WithCancel(Context());
  SweepOptions stop;
  stop.BatchSize = 2;
  stop.DisableThrottle = true;
  // The init-capture is needed before C++20, where a lambda cannot capture a structured binding
  // such as cancel.
  stop.OnProgress = [&, cancel = cancel](const SweepStats& s) {
    if (s.Examined == 2) cancel();
  };
  auto [partial, err] = t.db->SweepStaleIndexEntries(cctx, stop);
  EXPECT_TRUE(err);
  EXPECT_FALSE(partial.Done);
  // The cancel comes after the first flush of two, so those deletions stay and three of the five
  // entries are left for the resumed run.
  EXPECT_EQ(t.keys(K({"ix", "c", ""})).size(), 3u);
  SweepOptions resume;
  resume.Resume = true;
  auto rest = sweep(resume);
  EXPECT_EQ(rest.Examined, 3);
  EXPECT_TRUE(t.keys(K({"ix", "c", ""})).empty());
  // A checkpoint below the entries never makes a walk start outside them.
  plant(K({"ix", "c", "f", "711", "z"}));
  // "a" sorts before the "ix" keys. A walk that started there unchecked would also count foreign
  // records, so Examined would not be 1.
  ASSERT_FALSE(engine()->Put(Context(), K({"sw", "checkpoint"}), "a"));
  EXPECT_EQ(sweep(resume).Examined, 1);
}

// An update replaces the entry of the old value while a sweep may be judging that same key. With
// only three values in rotation, an entry judged stale can soon be valid again, and deleting it
// then would lose it.
TEST_F(SweepDB, LosesNothingToARacingWriter) {
  auto c = t.coll("c");
  ASSERT_TRUE(c->EnsureIndices({{"byF", "f", {}, IndexType::General}}));
  for (int i = 0; i < 20; ++i) insert(c, R"({"_id":"d)" + std::to_string(i) + R"(","f":0})");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 1; !stop; ++round)
      for (int i = 0; i < 20 && !stop; ++i)
        IgnoreError(c->UpsertJSON(Context(),
                                  R"({"_id":"d)" + std::to_string(i) + R"(","f":)" + std::to_string(round % 3) + "}"),
                    "writers race on purpose; the test checks the index afterwards");
  });
  // No ASSERT may return between the start of the thread and its join, as destroying a joinable
  // std::thread ends the process. The sweep helper uses EXPECT for this reason to hold.
  for (int i = 0; i < 30; ++i) sweep({});
  stop = true;
  writer.join();
  auto idx = std::dynamic_pointer_cast<orvelIndex>(c->GetIndex("byF"));
  ASSERT_NE(idx, nullptr);
  for (int i = 0; i < 20; ++i) {
    std::string id = "d" + std::to_string(i);
    auto doc = c->Get(Context(), id);
    ASSERT_TRUE(doc.has_value());
    for (const auto& k : idx->entryKeys(id, (*doc)->Map())) {
      // The lookup goes by prefix and entry keys end with the ID, so the key of d1 also matches
      // those of d10 to d19 with the same value. Hence the search for the exact key.
      auto stored = t.keys(k);
      EXPECT_NE(std::find(stored.begin(), stored.end(), k), stored.end()) << "entry of " << id << " lost";
    }
  }
}

}  // namespace
}  // namespace vorn::orvel::db
