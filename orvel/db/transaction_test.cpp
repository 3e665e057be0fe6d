// Transactions: isolation, staging, locks, counters, and no lost update under concurrent writers.
#include "orvel/db/transaction.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvel/cursor.h"
#include "orvel/db/db_test_support.h"
#include "orvel/db/document_impl.h"
#include "tests/support/wait.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;
using testutil::K;
using testutil::TestDB;

// The document the concurrent test counts up; listing both members in JsonFields lets Insert,
// Update and GetAndDecode work on the struct directly.
struct Counter {
  std::string _id;
  int64_t n = 0;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &Counter::_id), Field("n", &Counter::n));
  }
};

std::shared_ptr<Transaction> begin(TestDB& t, const Context& ctx = Context()) {
  auto tx = t.db->Transact(ctx);
  EXPECT_TRUE(tx) << tx.error().Message();
  return *tx;
}

std::shared_ptr<TransactionalCollection> view(const std::shared_ptr<Transaction>& tx, const std::string& name) {
  auto v = tx->Collection(name);
  EXPECT_TRUE(v) << v.error().Message();
  return *v;
}

TEST(Transactions, ReadsSeeTheSnapshotAndOwnChanges) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertManyJSON(ctx, {R"({"_id":"a","v":0})", R"({"_id":"b","v":0})"}));
  auto tx = begin(t);
  auto v = view(tx, "c");
  // Committed by another writer after the transaction began: invisible to its reads and counts,
  // yet an insert of that ID still sees it.
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"late"})"));
  EXPECT_EQ(v->Get(ctx, "late").error(), ErrDocumentNotFound);
  EXPECT_EQ(*v->Count(ctx, CountMode::Estimated), 2);
  EXPECT_TRUE(Is(v->InsertJSON(ctx, R"({"_id":"late"})").error(), ErrDocumentExists));

  ASSERT_TRUE(v->UpsertJSON(ctx, R"({"_id":"a","v":1})"));
  ASSERT_FALSE(v->Delete(ctx, "b"));
  ASSERT_TRUE(v->InsertJSON(ctx, R"({"_id":"n"})"));
  EXPECT_EQ(*v->GetJSON(ctx, "a"), R"({"_id":"a","v":1})");
  EXPECT_EQ(v->Exists(ctx, "b").error(), ErrDocumentNotFound);
  EXPECT_EQ(*v->Count(ctx, CountMode::Fast), 2);
  // An empty prefix matches every ID, so this lists the snapshot merged with the staged changes: b
  // is hidden, n appears and late stays out.
  EXPECT_EQ(*(*v->GetMany(ctx, GetByCond::ByPrefixes, {""}))->AllIDs(), (std::vector<std::string>{"a", "n"}));
  // Nothing is visible outside before the commit.
  EXPECT_EQ(*coll->GetJSON(ctx, "a"), R"({"_id":"a","v":0})");
  EXPECT_TRUE(*coll->Exists(ctx, "b"));

  auto* txc = dynamic_cast<txContext*>(tx.get());
  auto staged = txc->StagedMutations();
  ASSERT_TRUE(staged);
  // Upserting the existing a gives 0, deleting b gives -1 and inserting n gives +1, so c is still
  // listed, with a sum of 0.
  EXPECT_EQ(staged->counterDeltas, (std::map<std::string, int64_t>{{"c", 0}}));
  EXPECT_TRUE(staged->writes.count(K({"d", "c", "n"})));
  EXPECT_EQ(staged->deletes, std::vector<std::string>{K({"d", "c", "b"})});

  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(*coll->GetJSON(ctx, "a"), R"({"_id":"a","v":1})");
  EXPECT_EQ(coll->Exists(ctx, "b").error(), ErrDocumentNotFound);
  // The delta of 0 goes onto the live counter, which late had raised to 3, and not onto the
  // snapshot's count of 2.
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), 3);  // a, late, n
  EXPECT_EQ(*coll->Count(ctx, CountMode::Exact), 3);
}

TEST(Transactions, StagingViewSetsAndReverseWalk) {
  TestDB t;
  Context ctx;
  ASSERT_TRUE(t.coll("c")->InsertManyJSON(ctx, {R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"c"})"}));
  auto tx = begin(t);
  auto* txc = dynamic_cast<txContext*>(tx.get());
  auto& b = txc->txBatch();
  // The last call on a key decides its set, and the key leaves the other one: x ends as a write, y
  // as a delete.
  ASSERT_FALSE(b.Delete("x"));
  ASSERT_FALSE(b.Put("x", "1"));
  ASSERT_FALSE(b.Put("y", "1"));
  ASSERT_FALSE(b.Delete("y"));
  auto staged = *txc->StagedMutations();
  EXPECT_EQ(staged.writes, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(staged.deletes, std::vector<std::string>{"y"});

  ASSERT_FALSE(b.Delete(K({"d", "c", "b"})));
  ASSERT_FALSE(b.Put(K({"d", "c", "bb"}), "v"));
  std::vector<std::string> seen;
  // A start above the end makes the batch walk downwards. The upper key c is excluded and the
  // lower key a included, so the walk passes the deleted b and meets the staged bb, then the
  // stored a.
  ASSERT_FALSE(
      b.Iterate(ctx, K({"d", "c", "c"}), K({"d", "c", "a"}), [&](std::string_view k, std::string_view) -> Result<bool> {
        seen.push_back(extractDocumentID(k));
        return true;
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"bb", "a"}));
  ASSERT_FALSE(tx->Rollback());
}

TEST(Transactions, ViewReadsByKind) {
  TestDB t({testutil::HardLimit(3)});
  Context ctx;
  ASSERT_TRUE(t.coll("c")->InsertManyJSON(
      ctx, {R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"b1"})", R"({"_id":"c"})", R"({"_id":"ca"})",
            R"({"_id":"d"})", R"({"_id":"p1"})", R"({"_id":"p2"})", R"({"_id":"p3"})"}));
  auto tx = begin(t);
  auto v = view(tx, "c");
  using V = std::vector<std::string>;
  auto read = [&](GetByCond by, int64_t skip, int64_t limit, V s) {
    return *(*v->GetManyEx(ctx, by, skip, limit, s))->AllIDs();
  };
  // Skip and limit cut the list of requested IDs before the lookup: dropping a and taking two
  // leaves x and c, and x does not exist. Counting only found documents would give c and d.
  EXPECT_EQ(read(GetByCond::ByIDs, 1, 2, {"a", "x", "c", "d"}), V{"c"});
  EXPECT_EQ(read(GetByCond::ByIDs, 0, 0, {"a", "b", "c", "d"}), (V{"a", "b", "c"}));  // the hard limit
  EXPECT_EQ(read(GetByCond::ByPrefixesReverse, 0, 0, {"p"}), (V{"p3", "p2", "p1"}));
  EXPECT_EQ(read(GetByCond::ByPrefixesReverse, 1, 1, {"p"}), V{"p2"});
  EXPECT_EQ(read(GetByCond::ByRange, 0, 0, {"b", "c"}), (V{"b", "b1", "c"}));
  // The end of a range also takes in IDs that begin with it, so b to c covers b, b1, c and ca. The
  // read above stopped before ca at the hard limit of 3.
  EXPECT_EQ(read(GetByCond::ByRange, 2, 3, {"b", "c"}), (V{"c", "ca"}));
  EXPECT_EQ(ErrorText(v->GetMany(ctx, GetByCond::ByRange, {"b"}).error()),
            "GetByRange requires exactly 2 strings (start and end)");
  // Nine documents exist. After skipping 2, seven remain, so the count stops at the bound of 3 and
  // the flag says there were more; after 7 only two remain, and after 9 none.
  EXPECT_EQ(*v->CountBounded(ctx, 2, 3), (CountBoundedResult{3, true}));
  EXPECT_EQ(*v->CountBounded(ctx, 7, 3), (CountBoundedResult{2, false}));
  EXPECT_EQ(*v->CountBounded(ctx, 9, 3), (CountBoundedResult{0, false}));
  EXPECT_EQ(ErrorText(v->CountBounded(ctx, -1, 3).error()), "skip cannot be negative");
  ASSERT_FALSE(tx->Rollback());
}

TEST(Transactions, WritesAndTheirRefusals) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"x"})"));
  auto tx = begin(t);
  auto v = view(tx, "c");
  EXPECT_EQ(ErrorText(v->UpdateJSON(ctx, R"({"a":1})").error()), "document must have an `_id` field");
  // The second d collides with the first one, which so far is only staged, so the duplicate check
  // has to look at the transaction's own writes.
  EXPECT_TRUE(Is(v->InsertManyJSON(ctx, {R"({"_id":"d"})", R"({"_id":"d"})"}).error(), ErrDocumentExists));
  EXPECT_TRUE(*v->Exists(ctx, "d"));  // the first stays staged
  // Deleting an unknown ID succeeds and must leave the counter alone: a -1 here would bring the
  // count after the commit to 0 instead of 1.
  ASSERT_FALSE(v->Delete(ctx, "nothing"));
  ASSERT_FALSE(v->Delete(ctx, "x"));
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), 1);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), 1);  // +d, -x

  // After the end only Name and DBName work.
  EXPECT_EQ(v->Name(), "c");
  EXPECT_EQ(tx->Commit(), ErrTransactionClosed);
  EXPECT_FALSE(tx->Rollback());
  EXPECT_EQ(v->Get(ctx, "d").error(), ErrTransactionClosed);
  EXPECT_EQ(v->InsertJSON(ctx, R"({"_id":"z"})").error(), ErrTransactionClosed);
  EXPECT_EQ(v->Count(ctx, CountMode::Exact).error(), ErrTransactionClosed);
  EXPECT_EQ(tx->Collection("c").error(), ErrTransactionClosed);

  // A write whose context already carries a transaction cannot open a second one.
  auto outer = begin(t);
  // The context holds a bare pointer, so outer has to stay alive as long as inTx is used.
  Context inTx = WithValue(ctx, kTxContextKey, dynamic_cast<txContext*>(outer.get()));
  EXPECT_EQ(coll->InsertJSON(inTx, R"({"_id":"n"})").error(), ErrNestedTransaction);
  EXPECT_EQ(coll->Delete(inTx, "d"), ErrNestedTransaction);
  ASSERT_FALSE(outer->Rollback());
  EXPECT_TRUE(*coll->Exists(ctx, "d"));
}

TEST(Transactions, EndedContextCommitsNothing) {
  TestDB t;
  // The transaction gets the cancellable context itself; the checks after the cancel use a fresh
  // Context, because this one has ended by then.
  auto [ctx, cancel] = WithCancel(Context());
  auto tx = begin(t, ctx);
  ASSERT_TRUE(view(tx, "c")->InsertJSON(ctx, R"({"_id":"a"})"));
  cancel();
  EXPECT_EQ(tx->Commit(), ErrCanceled);
  EXPECT_EQ(t.coll("c")->Exists(Context(), "a").error(), ErrDocumentNotFound);
  // Its locks were given back: a plain write of the same document goes through.
  EXPECT_TRUE(t.coll("c")->InsertJSON(Context(), R"({"_id":"a"})"));
}

TEST(Transactions, OppositeLockOrderRollsOneBack) {
  TestDB t;
  Context ctx;
  ASSERT_TRUE(t.coll("c")->InsertManyJSON(ctx, {R"({"_id":"a"})", R"({"_id":"b"})"}));
  auto t1 = begin(t), t2 = begin(t);
  auto v1 = view(t1, "c"), v2 = view(t2, "c");
  // Reads take document locks too: t1 now holds a and t2 holds b, so t1's request for b below must
  // wait for t2. Both run on this one thread, so only the deadline can end that wait.
  ASSERT_TRUE(v1->Get(ctx, "a"));
  ASSERT_TRUE(v2->Get(ctx, "b"));
  // Long enough that the lock wait, not the call before it, meets the deadline on a loaded machine.
  auto [short1, cancel] = WithTimeout(ctx, testsupport::Scaled(500ms));
  Error e = v1->Get(short1, "b").error();
  cancel();
  EXPECT_NE(ErrorText(e).find("failed to acquire transaction document locks"), std::string::npos) << ErrorText(e);
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  EXPECT_EQ(v1->Get(ctx, "a").error(), ErrTransactionClosed);
  ASSERT_TRUE(v2->UpsertJSON(ctx, R"({"_id":"a","by":2})"));  // t1's locks are free again
  ASSERT_FALSE(t2->Commit());
}

TEST(Transactions, ReadModifyWriteLosesNoUpdate) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->Insert(ctx, Counter{"n", 0}));
  constexpr int kThreads = 4, kRounds = 25;
  std::atomic<int> conflicts{0};
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each attempt reads n again in a new transaction, since adding to the value of a failed one
      // could overwrite another thread's update. Only ErrTransactionCommitFailed leads to a retry;
      // other errors end the worker through ASSERT.
      for (;;) {
        auto tx = t.db->Transact(ctx);
        ASSERT_TRUE(tx);
        auto v = (*tx)->Collection("c");
        ASSERT_TRUE(v);
        Counter c;
        ASSERT_FALSE((*v)->GetAndDecode(ctx, "n", &c));
        ++c.n;
        ASSERT_TRUE((*v)->Update(ctx, c));
        Error e = (*tx)->Commit();
        if (!e) break;
        ASSERT_TRUE(Is(e, ErrTransactionCommitFailed)) << ErrorText(e);
        ++conflicts;
      }
    }
  };
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(work);
  // Destroying the jthreads joins them, so the final read comes after every worker's last commit.
  threads.clear();
  Counter done;
  ASSERT_FALSE(coll->GetAndDecode(ctx, "n", &done));
  EXPECT_EQ(done.n, kThreads * kRounds);
}

TEST(Transactions, PlainDeletesAndWritesRaceCleanly) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  // With i % 20 both threads go over d0 to d19 ten times. How many documents remain depends on the
  // interleaving, so the test compares the maintained counter with an exact count instead of a
  // fixed number.
  constexpr int kDocs = 200;
  std::jthread writer([&] {
    for (int i = 0; i < kDocs; ++i) ASSERT_TRUE(coll->UpsertJSON(ctx, R"({"_id":"d)" + std::to_string(i % 20) + "\"}"));
  });
  std::jthread deleter([&] {
    for (int i = 0; i < kDocs; ++i) ASSERT_FALSE(coll->Delete(ctx, "d" + std::to_string(i % 20)));
  });
  // Joined by hand, because the jthread destructors would only do it at the end of the scope,
  // after the counts.
  writer.join();
  deleter.join();
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), *coll->Count(ctx, CountMode::Exact));
}

}  // namespace
}  // namespace vorn::orvel::db
