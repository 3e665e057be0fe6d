// Collection batches and scrollers.
#include <gtest/gtest.h>

#include <thread>

#include "orvel/cursor.h"
#include "orvel/db/db_test_support.h"
#include "orvel/scroller.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;
using testutil::TestDB;
using V = std::vector<std::string>;

// Builds a document that holds nothing but its ID: doc("a") gives {"_id":"a"}.
std::string doc(const std::string& id) { return R"({"_id":")" + id + "\"}"; }

TEST(Batch, StagesUntilCommitAndCountsTheNet) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertJSON(ctx, doc("old")));
  auto b = *coll->Batch(ctx, 0);
  ASSERT_TRUE(b->InsertJSON(doc("a")));
  ASSERT_TRUE(b->InsertJSON(doc("tmp")));
  ASSERT_FALSE(b->Delete("tmp"));
  // Deleting an absent document succeeds and leaves the net alone. The others give +1 for a, +1
  // and -1 for tmp and -1 for old, so the net is 0 and the single stored document stays a count of
  // 1.
  ASSERT_FALSE(b->Delete("nothing"));
  ASSERT_FALSE(b->Delete("old"));
  EXPECT_EQ(*b->GetJSON("a"), doc("a"));
  EXPECT_EQ(b->Get("old").error(), ErrDocumentNotFound);
  EXPECT_FALSE(*b->Exists("missing"));  // no error, unlike the collection's Exists
  // The batch already answers for a, while the collection does not see it before Commit.
  EXPECT_EQ(coll->Get(ctx, "a").error(), ErrDocumentNotFound);
  ASSERT_FALSE(b->Commit());
  EXPECT_TRUE(*coll->Exists(ctx, "a"));
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), 1);  // +a, tmp in and out, -old
  EXPECT_EQ(*coll->Count(ctx, CountMode::Exact), 1);
}

TEST(Batch, RecordedErrorsRefuseTheCommit) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertJSON(ctx, doc("a")));
  auto b = *coll->Batch(ctx, 0);
  EXPECT_NE(ErrorText(b->Insert(utilz::RawJSON{"{bad"}).error()).find("failed to encode object to JSON"),
            std::string::npos);
  EXPECT_TRUE(b->Errors().empty());  // an encoding failure is not recorded
  ASSERT_TRUE(b->InsertJSON(doc("b")));
  Error e = b->InsertJSON(doc("a")).error();
  EXPECT_EQ(e, ErrDocumentExists);
  EXPECT_EQ(ErrorText(b->UpdateJSON(R"({"x":1})").error()), "document must have an `_id` field");
  ASSERT_EQ(b->Errors().size(), 2u);
  EXPECT_EQ(b->Commit(), ErrBatchHasErrors);
  // Recorded errors are not cleared by a refused Commit, so asking again gives the same answer.
  EXPECT_EQ(b->Commit(), ErrBatchHasErrors);
  // b was staged without an error of its own, yet it is held back along with the rest.
  EXPECT_EQ(coll->Exists(ctx, "b").error(), ErrDocumentNotFound);
  // Its locks were released: a plain write of the same document goes through.
  EXPECT_TRUE(coll->InsertJSON(ctx, doc("b")));
}

TEST(Batch, AutoCommitAppliesChunks) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  // The threshold is 3 and four documents go in: a, b and c have been applied by the batch itself,
  // while d is still staged.
  auto b = *coll->Batch(ctx, 3);
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(b->InsertJSON(doc(id)));
  EXPECT_TRUE(*coll->Exists(ctx, "c"));
  EXPECT_EQ(coll->Exists(ctx, "d").error(), ErrDocumentNotFound);
  // Rollback drops what is still staged, which is d. The chunk that was applied before stays in
  // the store.
  ASSERT_FALSE(b->Rollback());
  // An empty prefix matches the whole collection.
  EXPECT_EQ(*(*coll->GetMany(ctx, GetByCond::ByPrefixes, {""}))->AllIDs(), (V{"a", "b", "c"}));
}

TEST(Batch, ReadsByKindSeePendingChanges) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertManyJSON(ctx, {doc("b"), doc("c"), doc("p1"), doc("p3")}));
  auto b = *coll->Batch(ctx, 0);
  ASSERT_TRUE(b->InsertJSON(doc("p2")));
  ASSERT_FALSE(b->Delete("b"));
  auto read = [&](GetByCond by, int64_t skip, int64_t limit, V s) {
    return *(*b->GetManyEx(by, skip, limit, s))->AllIDs();
  };
  // a does not exist and b is deleted in the batch, which leaves c and p1. Skipping one of the
  // found documents drops c.
  EXPECT_EQ(read(GetByCond::ByIDs, 1, 0, {"a", "b", "c", "p1"}), V{"p1"});  // skip counts found documents
  EXPECT_EQ(read(GetByCond::ByPrefixesReverse, 0, 0, {"p"}), (V{"p3", "p2", "p1"}));
  EXPECT_EQ(read(GetByCond::ByPrefixesReverse, 0, 2, {"p"}), (V{"p3", "p2"}));
  // The upper end takes in whatever starts with it, so p reaches p1, p2 and p3. The staged p2
  // appears in its sorted place and the deleted b is left out.
  EXPECT_EQ(read(GetByCond::ByRange, 0, 0, {"a", "p"}), (V{"c", "p1", "p2", "p3"}));
  // With b deleted the range holds just c, and skipping one leaves nothing.
  EXPECT_EQ(read(GetByCond::ByRangeReverse, 1, 0, {"a", "c"}), V{});
  EXPECT_EQ(ErrorText(b->GetMany(static_cast<GetByCond>(5), {}).error()), "invalid GetByCond value: 5");
  ASSERT_FALSE(b->Rollback());
}

// The scroller's walk over A, B, C, as a table of moves and what each answers.
TEST(Scroller, MovesAndCachedAnswers) {
  TestDB t({testutil::HardLimit(1000)});
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertManyJSON(ctx, {doc("A"), doc("B"), doc("C")}));
  auto s = *coll->Scroll(ctx);
  enum Op { Next, Prev, HasNext, HasPrev, First, Last, Goto };
  struct Step {
    Op op;
    std::string want;  // the document's ID, "-" for not found, "1"/"0" for the answers
    std::string arg = {};
  };
  // A move that finds nothing keeps the position: after the fourth Next it is still on C, so Prev
  // gives B. First and Last leave no current document, so Next then starts at A and Prev at C.
  // Goto on the absent Aa answers 0 but still places the position between A and B, from where Next
  // gives B and Prev gives A.
  std::vector<Step> steps = {
      {Next, "A"},    {Next, "B"},       {Next, "C"},    {Next, "-"},      {HasNext, "0"}, {Prev, "B"},
      {HasNext, "0"}, {Next, "C"},  // after Prev the direction is backward, although C follows
      {Last, ""},     {Prev, "C"},       {Prev, "B"},    {Prev, "A"},      {Prev, "-"},    {HasPrev, "0"},
      {Next, "A"},    {First, ""},       {HasPrev, "0"}, {Prev, "C"},  // a move ignores the direction
      {Last, ""},     {HasNext, "0"},    {Next, "A"},    {Goto, "1", "B"}, {Next, "C"},    {Goto, "0", "Aa"},
      {Next, "B"},    {Goto, "0", "Aa"}, {Prev, "A"},    {Goto, "0", ""},  {HasPrev, "0"}, {Next, "A"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    std::string got;
    switch (st.op) {
      case Next:
      case Prev: {
        auto d = st.op == Next ? s->Next() : s->Prev();
        if (d)
          got = (*d)->ID();
        else
          got = Is(d.error(), ErrDocumentNotFound) ? "-" : ErrorText(d.error());
        break;
      }
      case HasNext:
        got = s->HasNext() ? "1" : "0";
        break;
      case HasPrev:
        got = s->HasPrev() ? "1" : "0";
        break;
      case First:
        // First and Last answer nothing, so got stays empty and matches the empty want in the
        // table.
        s->First();
        break;
      case Last:
        s->Last();
        break;
      case Goto:
        got = s->Goto(st.arg) ? "1" : "0";
        break;
    }
    EXPECT_EQ(got, st.want) << "step " << i;
  }
}

TEST(Scroller, PagesRangesAndExpiry) {
  TestDB t({testutil::HardLimit(2)});
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertManyJSON(ctx, {doc("A"), doc("B"), doc("BB"), doc("C"), doc("D")}));
  auto opts = NewSetOptions();
  opts->WithTTL(1ns);
  // Bx sorts between BB and C, so it sits in the middle of a page. The sleep makes sure its
  // lifetime has passed.
  ASSERT_TRUE(coll->SetJSON(ctx, opts, doc("Bx")));
  std::this_thread::sleep_for(1ms);
  auto page = [](const Result<std::vector<DocumentPtr>>& r) {
    V out;
    for (const auto& d : *r) out.push_back(d->ID());
    return out;
  };
  auto s = *coll->Scroll(ctx);
  // A page size of zero or below gives an empty page and does not move the position, since the
  // next page still starts at A.
  EXPECT_TRUE(page(s->NextN(0)).empty());
  EXPECT_TRUE(page(s->NextN(-5)).empty());
  EXPECT_EQ(page(s->NextN(5000)), (V{"A", "B"}));  // bounded by the hard limit
  EXPECT_TRUE(s->HasNext());
  EXPECT_EQ(page(s->NextN(2)), (V{"BB", "C"}));  // the expired Bx is passed over
  EXPECT_EQ(page(s->NextN(2)), V{"D"});
  EXPECT_FALSE(s->HasNext());
  EXPECT_TRUE(page(s->NextN(2)).empty());
  EXPECT_EQ(page(s->PrevN(2)), (V{"C", "BB"}));  // the position stayed on D
  // Last clears the position instead of standing on D, so the next step back answers D itself.
  s->Last();
  EXPECT_EQ(page(s->PrevN(1)), V{"D"});

  // Both ends of a range belong to it, so equal bounds select a single document.
  auto one = *coll->ScrollRange(ctx, "B", "B");
  EXPECT_EQ((*one->Next())->ID(), "B");
  EXPECT_EQ(one->Next().error(), ErrDocumentNotFound);  // BB starts with B but lies above it
  // An empty lower bound leaves the range open below, so it starts at A.
  auto open = *coll->ScrollRange(ctx, "", "BB");
  EXPECT_EQ(page(open->NextN(2)), (V{"A", "B"}));
  EXPECT_EQ(page(open->NextN(2)), V{"BB"});
  // Expired documents count for HasNext although no move answers them.
  auto tail = *coll->ScrollRange(ctx, "Bx", "Bx");
  EXPECT_TRUE(tail->HasNext());
  EXPECT_EQ(tail->Next().error(), ErrDocumentNotFound);

  ASSERT_FALSE(t.db->Close(ctx));
  // The scroller was opened before the close and fails all the same. HasNext has no way to return
  // an error and answers false.
  EXPECT_EQ(s->Next().error(), ErrEngineClosed);
  s->First();
  EXPECT_FALSE(s->HasNext());
  t.db = nullptr;
}

}  // namespace
}  // namespace vorn::orvel::db
