// The atomic modifier over real stores.
#include "orvel/atomic.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvel/db/db_test_support.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;
using testutil::TestDB;

TEST(Atomic, AppliesPerDocumentAndWritesBackOnce) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertManyJSON(ctx, {R"({"_id":"a","n":1,"f":2.5,"tags":["x","y"]})", R"({"_id":"b:1","n":10})"}));
  EXPECT_FALSE(t.db->Atomic()->Do(ctx, true));  // nothing queued, nothing locked

  int64_t after = 0;
  auto m = t.db->Atomic();
  // One Do covers two documents: a takes four of the operations and b:1 takes one. On a, n goes
  // from 1 to 2 and f from 2.5 to 3.5, and the dotted path new.deep creates the outer object new,
  // which was not there before.
  m->Add("c", "a", "n", 1)
      .Add("c", "a", "f", 1)
      .Append("c", "a", "tags", "z")
      .AddRes("c", "b:1", "n", 5, ResultTarget::Of(&after))
      .Set("c", "a", "new.deep", true);
  ASSERT_FALSE(m->Do(ctx, true));
  EXPECT_EQ(*coll->GetJSON(ctx, "a"), R"({"_id":"a","n":2,"f":3.5,"tags":["x","y","z"],"new":{"deep":true}})");
  EXPECT_EQ(after, 15);
  ASSERT_FALSE(m->Do(ctx, true));  // the queue stays: everything again
  // The result target is written again on the second run: 15 + 5 gives 20.
  EXPECT_EQ(after, 20);
  // Rewriting documents that already exist must not move the document counter, even after two
  // runs.
  EXPECT_EQ(*coll->Count(ctx, CountMode::Estimated), 2);
}

TEST(Atomic, DivisionStoresTheQuotientAndZeroForAZeroDivisor) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"a","t":10,"q":10,"z":10,"y":10.5,"m":1})"));
  double quotient = 0;
  auto m = t.db->Atomic();
  // The integer field t is not divided as an integer: 10 / 3 is stored as a fraction, and 10 / 4
  // gives 2.5 instead of 2. A field that does not exist counts as zero, so missing is created with
  // 0 / 2 = 0.
  m->Divide("c", "a", "t", 3)
      .DivideRes("c", "a", "q", 4, ResultTarget::Of(&quotient))
      .Divide("c", "a", "z", 0)
      .Divide("c", "a", "y", 0.0)
      .Divide("c", "a", "missing", 2);
  ASSERT_FALSE(m->Do(ctx, true));
  EXPECT_EQ(*coll->GetJSON(ctx, "a"), R"({"_id":"a","t":3.3333333333333335,"q":2.5,"z":0,"y":0,"m":1,"missing":0})");
  EXPECT_EQ(quotient, 2.5);
}

TEST(Atomic, FailuresChangeNothingOfTheirDocument) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"a","n":1,"s":"text"})"));
  std::string before = *coll->GetJSON(ctx, "a");

  int64_t plain = 0;
  auto m = t.db->Atomic();
  // The last operation hands over the value of plain where the others of this kind pass an
  // address. Operations are numbered from zero, so the fourth one is reported as operation 3.
  m->Add("c", "a", "n", 1)
      .Add("c", "a", "n", 1)
      .Add("c", "a", "n", 1)
      .AddRes("c", "a", "n", 1, ResultTarget::Of(plain));
  EXPECT_EQ(ErrorText(m->Do(ctx, true)), "operation 3: result variable must be a pointer, got int64");

  auto bad = t.db->Atomic();
  bad->Add("c", "a", "n", 1).Append("c", "a", "n", 2);  // the second fails: n is not an array
  Error e = bad->Do(ctx, true);
  EXPECT_NE(ErrorText(e).find("failed to apply operation"), std::string::npos) << ErrorText(e);
  auto id = t.db->Atomic();
  id->Set("c", "a", "_id", "other");
  EXPECT_NE(ErrorText(id->Do(ctx, true)).find("_id"), std::string::npos);
  // One comparison covers the three failed runs. The Add queued before the failing Append would
  // have made n 2, so an unchanged document shows that its effect was dropped too.
  EXPECT_EQ(*coll->GetJSON(ctx, "a"), before);
}

TEST(Atomic, MissingExpiredAndClosed) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"live","n":1})"));
  auto opts = NewSetOptions();
  opts->WithTTL(1ns);
  ASSERT_TRUE(coll->SetJSON(ctx, opts, R"({"_id":"gone","n":1})"));
  std::this_thread::sleep_for(1ms);
  auto m = t.db->Atomic();
  // With false as the second argument of Do, an expired document and one in an unknown collection
  // are passed over, and live still goes from 1 to 2. With true, the same expired document is an
  // error.
  m->Add("c", "gone", "n", 1).Add("nosuch", "x", "n", 1).Add("c", "live", "n", 1);
  ASSERT_FALSE(m->Do(ctx, false));
  EXPECT_EQ(*coll->GetJSON(ctx, "live"), R"({"_id":"live","n":2})");
  auto strict = t.db->Atomic();
  strict->Add("c", "gone", "n", 1);
  Error e = strict->Do(ctx, true);
  EXPECT_EQ(ErrorText(e), "document gone in collection c does not exist: document not found");
  EXPECT_TRUE(Is(e, ErrDocumentNotFound));

  // A changed document loses its expiry; an unchanged one keeps its record as it was.
  opts->WithTTL(1h);
  ASSERT_TRUE(coll->SetJSON(ctx, opts, R"({"_id":"ttl","n":1,"l":[1]})"));
  auto kept = (*coll->Get(ctx, "ttl"))->Metadata();
  auto noop = t.db->Atomic();
  // Removing a value from a field that does not exist leaves the document equal to what was
  // stored, so no new record is written and the timestamp stays.
  noop->RemoveValue("c", "ttl", "missing", 1);
  ASSERT_FALSE(noop->Do(ctx, true));
  EXPECT_EQ((*coll->Get(ctx, "ttl"))->Metadata().Timestamp, kept.Timestamp);
  auto change = t.db->Atomic();
  change->RemoveValue("c", "ttl", "l", 1);
  ASSERT_FALSE(change->Do(ctx, true));
  EXPECT_EQ((*coll->Get(ctx, "ttl"))->Metadata().Expiration, 0);
  // The literal is split after each \x1f because a hex escape runs on over the hex digits that
  // follow: d and c are such digits and would be swallowed into the escape.
  EXPECT_EQ(t.keys("z\x1f"
                   "d\x1f"
                   "c\x1f"
                   "ttl"),
            std::vector<std::string>{});

  ASSERT_FALSE(t.db->Close(ctx));
  auto closed = t.db->Atomic();
  closed->Add("c", "live", "n", 1);
  // Even a closed database gives no error in the lenient mode. The strict run reports both the
  // missing document and the closed engine in one error chain.
  EXPECT_FALSE(closed->Do(ctx, false));
  e = closed->Do(ctx, true);
  EXPECT_TRUE(Is(e, ErrEngineClosed)) << ErrorText(e);
  EXPECT_NE(ErrorText(e).find("document live in collection c does not exist"), std::string::npos);
  t.db = nullptr;
}

TEST(Atomic, ConcurrentAddsAllCount) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertJSON(ctx, R"({"_id":"n","v":0})"));
  constexpr int kThreads = 8, kAdds = 1000;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      // Each thread queues its own modifier, so the stored document is what the threads contend
      // for.
      auto m = t.db->Atomic();
      m->Add("c", "n", "v", 1);
      // A failed ASSERT leaves just this lambda, so that thread stops early and the total below
      // falls short of 8000.
      for (int j = 0; j < kAdds; ++j) ASSERT_FALSE(m->Do(ctx, true));
    });
  // Destroying a jthread joins it, so the document is read after the last Add has finished: 8
  // threads times 1000 runs.
  threads.clear();
  EXPECT_EQ(*coll->GetJSON(ctx, "n"), R"({"_id":"n","v":8000})");
}

}  // namespace
}  // namespace vorn::orvel::db
