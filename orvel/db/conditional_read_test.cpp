// Conditions and cursors over documents read back from a real store.
#include <gtest/gtest.h>

#include "orvel/collection.h"
#include "orvel/cursor.h"
#include "orvel/db/compare.h"
#include "orvel/db/condition_impl.h"
#include "orvel/db/condition_test_util.h"
#include "orvel/db/db_test_support.h"

namespace vorn::orvel::db {
namespace {

using testutil::TestDB;

using testutil::group;
using testutil::leaf;

// Puts each condition to the same three stored documents through the collection, a batch and a
// transaction; the three paths must pick the same IDs. The documents differ where conditions are
// easily confused: n is the number 5, the text "5" and null.
TEST(ConditionalReads, CollectionBatchAndTransactionAgree) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertManyJSON(ctx, {R"({"_id":"a","n":5,"tags":["x","y"],"o":{"p":"Hello"}})",
                                         R"({"_id":"b","n":"5","tags":[]})", R"({"_id":"c","n":null})"}));
  // The null in c equals null but does not count as existing, and the negated equality with 5
  // accepts it, hence "c", "ab" and "bc".
  struct Case {
    std::shared_ptr<conditionGroup> cond;
    std::string want;  // the IDs that match, in order
  } cases[] = {
      {group(OpAnd, {}), "abc"},
      {group(OpAnd, {leaf("n", OpEq, 5)}), "a"},
      {group(OpAnd, {leaf("n", OpEq, "5")}), "b"},
      {group(OpAnd, {leaf("n", OpEq, Value())}), "c"},
      {group(OpAnd, {leaf("n", OpExists, true)}), "ab"},
      {group(OpAnd, {leaf("tags", OpContains, "y")}), "a"},
      {group(OpAnd, {leaf("tags", OpEq, Value(Value::List{}))}), "b"},
      {group(OpAnd, {leaf("o.p", OpStartsWith, "He")}), "a"},
      {group(OpOr, {leaf("n", OpGt, 4), leaf("n", OpGt, "4")}), "ab"},
      {group(OpAnd, {leaf("n", OpEq, 5, true)}), "bc"},
      {group(OpNot, {leaf("n", OpExists, true), leaf("tags", OpExists, true)}), "c"},
  };
  // Both are opened after the insert, so they can read the stored documents; neither writes
  // anything.
  auto batch = *coll->Batch(ctx, 0);
  auto tx = *t.db->Transact(ctx);
  auto view = *tx->Collection("c");
  for (const auto& k : cases) {
    std::string viaColl, viaBatch, viaTx;
    for (std::string id : {"a", "b", "c"}) {
      // A document that fails the condition is reported just like one that is absent, with
      // ErrDocumentNotFound.
      auto d = coll->Get(ctx, id, k.cond.get());
      if (d)
        viaColl += id;
      else
        EXPECT_TRUE(Is(d.error(), ErrDocumentNotFound)) << id;
      if (batch->Get(id, k.cond.get())) viaBatch += id;
      if (view->Get(ctx, id, k.cond.get())) viaTx += id;
    }
    EXPECT_EQ(viaColl, k.want);
    EXPECT_EQ(viaBatch, k.want);
    EXPECT_EQ(viaTx, k.want);
  }
  IgnoreError(batch->Rollback(), "clean-up: the test's outcome is decided already");
  IgnoreError(tx->Rollback(), "clean-up: the test's outcome is decided already");
}

// Sorts once in each direction, then checks neighbours with compareValues itself, so SortBy and
// the comparison cannot drift apart unnoticed.
TEST(ConditionalReads, StoredCursorSortsByTheValueOrder) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  // One stored value of each class, inserted out of order; "_id" gives the expected rank.
  const char* bodies[] = {
      R"({"_id":"6","v":"b"})",   R"({"_id":"1","v":null})", R"({"_id":"8","v":{"k":1}})",
      R"({"_id":"3","v":false})", R"({"_id":"5","v":2.5})",  R"({"_id":"0"})",
      R"({"_id":"4","v":-7})",    R"({"_id":"2","v":[]})",   R"({"_id":"7","v":"b1"})",
  };
  for (const char* b : bodies) ASSERT_TRUE(coll->InsertJSON(ctx, b));
  // The empty prefix matches every ID, so the cursor holds all nine documents, in ID order.
  auto all = *coll->GetMany(ctx, GetByCond::ByPrefixes, {""});
  ASSERT_EQ(*all->Count(), 9);
  auto up = *all->SortBy("v", SortAscending);
  EXPECT_EQ(*up->AllIDs(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8"}));
  auto down = *all->SortBy("v", SortDescending);
  // Equal keys (absent and null) keep their cursor order, which is the ID order.
  EXPECT_EQ(*down->AllIDs(), (std::vector<std::string>{"8", "7", "6", "5", "4", "3", "2", "0", "1"}));
  // The cursor order agrees with compareValues on the values read back.
  auto docs = *up->AllDocs();
  for (size_t i = 1; i < docs.size(); ++i) {
    // Rebuilds the key as SortBy does: an absent field becomes null. The one list here is empty
    // and so is its own sort key, which lets whole values stand in for keys.
    auto value = [](const DocumentPtr& d) {
      auto m = d->Map();
      auto it = m.find("v");
      return it == m.end() ? Value() : Value::FromJson(it->second);
    };
    // Not strictly below, since documents 0 and 1 compare equal.
    EXPECT_LE(compareValues(value(docs[i - 1]), value(docs[i])), 0) << i;
  }
}

}  // namespace
}  // namespace vorn::orvel::db
