/*
 * Runs queries end to end on small test databases and checks the IDs they return, their statistics
 * and errors, their continuation tokens and the plan texts. Tables pair a builder function with
 * the expected outcome, and each case applies its function to a fresh finder, so conditions don't
 * leak from one case into the next. fill supplies documents whose values follow from their number,
 * which lets expected results be worked out by hand. Paging is checked on random documents
 * instead, with the unpaged run as the reference.
 */
#include "orvel/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "orvel/cursor.h"
#include "orvel/db/db_test_support.h"
#include "orvel/db/query/finder.h"

namespace vorn::orvel::db {
namespace {

using testutil::TestDB;

// The lambda captures by value, since it is called after Limits has returned. With Limits(10, 15),
// a query without a limit gets ten results and one asking for 50 gets fifteen.
Option Limits(int64_t deflt, int64_t hard, bool strict = false) {
  return [=](Options& o) {
    o.resultSetDefaultLimit = deflt;
    o.resultSetHardLimit = hard;
    o.strictResultLimits = strict;
  };
}

// A failed run marks the test as failed but doesn't stop it. A null cursor then gives an empty
// list, so the caller's comparison still runs instead of dereferencing null.
std::vector<std::string> idsOf(const QueryRun& r) {
  EXPECT_FALSE(r.Err) << ErrorText(r.Err);
  if (!r.Cursor) return {};
  return *r.Cursor->AllIDs();
}

// fill inserts n documents "id000".. with a number n, a text t and, for every third one, a tag.
void fill(Collection& c, int n) {
  // Three padded digits make the byte order of the IDs equal to their numeric order, up to n =
  // 1000. The tests rely on this when they expect results in key order.
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) {
    std::string id = Sprintf("id%03d", i);
    // The object stays open here so that the tag can be appended; the closing brace is added when
    // the body is pushed. The text t repeats every seven documents, so 0, 7 and 14 share "v0" and
    // a sort on t has ties.
    std::string body = Sprintf(R"({"_id":"%s","n":%d,"t":"v%d")", id, i, i % 7);
    if (i % 3 == 0) body += R"(,"tag":"x")";
    docs.push_back(body + "}");
  }
  // A failed ASSERT returns from fill only; the calling test carries on with whatever the
  // collection holds.
  ASSERT_TRUE(c.InsertManyJSON(Context(), docs));
}

TEST(QueryRun, ConditionsSortingAndPaging) {
  TestDB t;
  auto c = t.coll("c");
  // With 30 documents, n >= 20 with a tag leaves the multiples of three: 21, 24 and 27. For n <
  // 10, sorting t downwards gives v6, v5, v4, which only documents 6, 5 and 4 hold, so the limit
  // of three ends before the tied pairs such as 2 and 9. For n < 4, documents 1 and 2 have no tag
  // and so precede 0 and 3, with n ordering each pair.
  fill(*c, 30);
  struct Case {
    const char* name;
    std::function<void(QueryBuilder&)> build;
    std::vector<std::string> want;
  } cases[] = {
      {"equality", [](auto& q) { q.Where("n", OpEq, 4); }, {"id004"}},
      {"range and tag", [](auto& q) { q.Where("n", OpGte, 20).And("tag", OpExists); }, {"id021", "id024", "id027"}},
      {"or", [](auto& q) { q.Where("n", OpEq, 1).Or("n", OpEq, 29); }, {"id001", "id029"}},
      {"not", [](auto& q) { q.WhereNot("n", OpLt, 27); }, {"id027", "id028", "id029"}},
      {"lone Or matches what it says", [](auto& q) { q.Or("n", OpEq, 3); }, {"id003"}},
      {"skip and limit", [](auto& q) { q.Skip(2).Limit(3); }, {"id002", "id003", "id004"}},
      {"sort in memory",
       [](auto& q) { q.Where("n", OpLt, 10).SortBy("t", SortDescending).ThenBy("n", SortAscending).Limit(3); },
       {"id006", "id005", "id004"}},
      {"sort by _id descending", [](auto& q) { q.SortBy("_id", SortDescending).Limit(2); }, {"id029", "id028"}},
      {"id prefix", [](auto& q) { q.Where("_id", OpStartsWith, "id02").And("n", OpLt, 22); }, {"id020", "id021"}},
      {"missing sort field first",
       [](auto& q) { q.Where("n", OpLt, 4).SortBy("tag", SortAscending).ThenBy("n", SortAscending); },
       {"id001", "id002", "id000", "id003"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto q = c->Find();
    cs.build(*q);
    // The vectors are compared with their order, so the cases without a sort also pin the order of
    // the default scan.
    EXPECT_EQ(idsOf(q->Run(Context())), cs.want);
  }
}

TEST(QueryRun, LimitsAndTruncation) {
  TestDB t({Limits(10, 15)});
  auto c = t.coll("c");
  // Twenty documents exceed both the default limit of 10 and the hard limit of 15. In the sorted
  // cases, thirteen matches still fit the in-memory sort and end with "default_limit", while all
  // twenty do not and end with "sort_candidate_cap", though both return ten.
  fill(*c, 20);
  struct Case {
    const char* name;
    std::function<void(QueryBuilder&)> build;
    size_t count;
    bool truncated, hasMore;
    const char* reason;
    int64_t effective;
  } cases[] = {
      {"default limit", [](auto&) {}, 10, true, true, "default_limit", 10},
      {"own limit above hard", [](auto& q) { q.Limit(50); }, 15, true, true, "hard_limit", 15},
      {"own limit", [](auto& q) { q.Limit(5); }, 5, false, true, "", 5},
      {"in-memory sort stops at the candidate cap", [](auto& q) { q.SortBy("t", SortAscending); }, 10, true, true,
       "sort_candidate_cap", 10},
      {"in-memory sort keeps the default limit", [](auto& q) { q.Where("n", OpLt, 13).SortBy("t", SortAscending); }, 10,
       true, true, "default_limit", 10},
      {"in-memory sort within the default limit", [](auto& q) { q.Where("n", OpLt, 6).SortBy("t", SortAscending); }, 6,
       false, false, "", 10},
      {"few matches", [](auto& q) { q.Where("n", OpLt, 3); }, 3, false, false, "", 10},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto q = c->Find();
    cs.build(*q);
    auto r = q->Run(Context());
    ASSERT_FALSE(r.Err) << ErrorText(r.Err);
    EXPECT_EQ(idsOf(r).size(), cs.count);
    // Truncated and HasMore differ on purpose: a query that asks for five and gets five has more
    // to read, but was not cut short against its wish. A limit of 50 cut to 15 sets both.
    EXPECT_EQ(r.Stats->Truncated, cs.truncated);
    EXPECT_EQ(r.Stats->HasMore, cs.hasMore);
    EXPECT_EQ(r.Stats->TruncationReason, cs.reason);
    EXPECT_EQ(r.Stats->EffectiveLimit, cs.effective);
    // Strict limits refuse exactly the truncated results, with their statistics.
    auto strict = c->Find();
    cs.build(*strict);
    // Strictness is switched on for this one query; the database option stays false, which is why
    // the same build ran without an error above.
    strict->FailOnTruncation(true);
    auto s = strict->Run(Context());
    EXPECT_EQ(Is(s.Err, ErrResultTruncated), cs.truncated);
    EXPECT_EQ(s.Cursor == nullptr, cs.truncated);
    // A refusal for truncation still carries statistics, unlike a refused token, which gives none.
    EXPECT_TRUE(s.Stats.has_value());
  }
  auto q = c->Find();
  // A skip equal to the hard limit is already refused; 14 is the largest that passes here. The
  // second call replaces the first rather than adding to it, and leaves 20 - 14 = 6 documents,
  // below the default limit.
  q->Skip(15);
  EXPECT_TRUE(Is(q->Run(Context()).Err, ErrSkipBeyondHardLimit));
  q->Skip(14);
  EXPECT_EQ(idsOf(q->Run(Context())).size(), 6u);
  // Skip beyond the in-memory-sorted candidates gives an empty cursor.
  auto s = c->Find();
  s->Where("n", OpLt, 3).SortBy("n", SortAscending).Skip(5);
  EXPECT_TRUE(idsOf(s->Run(Context())).empty());
}

// Paging a random collection by continuation tokens gives exactly the unpaged result.
TEST(QueryRun, PagingByTokenMatchesUnpaged) {
  // Both limits lie far above the 400 documents, so the unpaged run is complete and can serve as
  // the reference.
  TestDB t({Limits(100000, 100000)});
  auto c = t.coll("c");
  // The fixed seed repeats the same number sequence, so a failure can be reproduced with the same
  // build.
  std::mt19937 rng(3);
  std::vector<std::string> docs;
  for (int i = 0; i < 400; ++i)
    docs.push_back(Sprintf(R"({"_id":"k%05d","a":%d,"b":"%c"})", static_cast<int>(rng() % 100000),
                           static_cast<int>(rng() % 10), static_cast<char>('a' + rng() % 4)));
  // 400 draws out of 100000 can hit the same ID twice, so the documents are upserted and the
  // collection may hold fewer than 400.
  ASSERT_TRUE(c->UpsertManyJSON(Context(), docs));
  std::function<void(QueryBuilder&)> queries[] = {
      [](auto&) {},
      [](auto& q) { q.Where("a", OpLt, 5); },
      [](auto& q) { q.Where("b", OpEq, "c").Or("a", OpEq, 1); },
      [](auto& q) { q.SortBy("_id", SortDescending); },
      [](auto& q) { q.Where("a", OpGte, 3).SortBy("_id", SortDescending); },
      [](auto& q) { q.Where("_id", OpStartsWith, "k1").And("b", OpEq, "a"); },
      [](auto& q) { q.Where("_id", OpStartsWith, "k2").SortBy("_id", SortDescending); },
  };
  // Every sort in the list is on _id, which the key order serves. A sort on another field is done
  // in memory, and such a plan can't be resumed.
  for (size_t qi = 0; qi < std::size(queries); ++qi) {
    SCOPED_TRACE(qi);
    auto all = c->Find();
    queries[qi](*all);
    auto want = idsOf(all->Run(Context()));
    // An empty reference would let the comparison pass without any paging having been tested.
    ASSERT_FALSE(want.empty());
    std::vector<std::string> got;
    std::string token;
    // The bound only stops a token that makes no progress. With at least seven results a page, 400
    // documents need no more than 58 pages.
    for (int page = 0; page < 1000; ++page) {
      auto q = c->Find();
      queries[qi](*q);
      q->Limit(7 + page % 5);  // a later page may use another limit
      if (!token.empty()) q->ResumeAfter(token);
      auto r = q->Run(Context());
      auto ids = idsOf(r);
      got.insert(got.end(), ids.begin(), ids.end());
      token = r.Stats->Continuation;
      // The check comes before the assertion on the token because only a page with more to follow
      // has to supply one.
      if (!r.Stats->HasMore) break;
      ASSERT_FALSE(token.empty());
    }
    // Order and duplicates count here, so a document repeated or lost at a page boundary fails the
    // test.
    EXPECT_EQ(got, want);
  }
}

TEST(QueryRun, TokenRefusals) {
  TestDB t;
  auto c = t.coll("c");
  fill(*c, 20);
  auto first = c->Find();
  // This page holds id002, id003 and id004, so an accepted token has to continue at id005.
  first->Where("n", OpGte, 2).Limit(3);
  auto r = first->Run(Context());
  ASSERT_FALSE(r.Stats->Continuation.empty());
  const std::string token = r.Stats->Continuation;
  struct Case {
    const char* name;
    std::function<void(Finder&)> build;
    const Error* want;
  } cases[] = {
      {"same query", [](auto& q) { q.Where("n", OpGte, 2).Limit(5); }, nullptr},
      {"skip 0 is fine", [](auto& q) { q.Where("n", OpGte, 2).Skip(0); }, nullptr},
      {"another condition", [](auto& q) { q.Where("n", OpGte, 3); }, &ErrContinuationMismatch},
      {"another sort", [](auto& q) { q.Where("n", OpGte, 2).SortBy("_id", SortDescending); }, &ErrContinuationMismatch},
      {"with a skip", [](auto& q) { q.Where("n", OpGte, 2).Skip(1); }, &ErrBadRequest},
      {"garbage", [](auto& q) { q.ResumeAfter("%%%").Where("n", OpGte, 2); }, &ErrContinuationMismatch},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto q = c->Find();
    // The token is set before the case is built, so that the garbage case can replace it with its
    // own text.
    q->ResumeAfter(token);
    cs.build(*q);
    auto got = q->Run(Context());
    // A null want means that the token is accepted. The first case also changes the limit from 3
    // to 5, which must not invalidate it.
    if (cs.want == nullptr) {
      ASSERT_FALSE(got.Err) << ErrorText(got.Err);
      EXPECT_EQ(idsOf(got).front(), "id005");
    } else {
      EXPECT_TRUE(Is(got.Err, *cs.want)) << ErrorText(got.Err);
      EXPECT_FALSE(got.Stats.has_value());
    }
  }
  // The fingerprint ignores skip and limit, and changes with a condition, a sort or an index name.
  auto fp = [&](const std::function<void(QueryBuilder&)>& build) {
    auto q = c->Find();
    build(*q);
    // queryFingerprint isn't reached through the Finder interface here, hence the cast; as a
    // reference cast it throws if Find ever returns another type.
    return dynamic_cast<collectionFinder&>(*q).queryFingerprint();
  };
  auto base = fp([](auto& q) { q.Where("n", OpGte, 2); });
  // Sixteen characters match what fingerprintOf gives: eight bytes at two hex digits each.
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base, fp([](auto& q) { q.Where("n", OpGte, 2).Skip(3).Limit(9); }));
  EXPECT_NE(base, fp([](auto& q) { q.Where("n", OpGte, 1); }));
  EXPECT_NE(base, fp([](auto& q) { q.Where("n", OpGte, 2).SortBy("n", SortAscending); }));
  EXPECT_NE(base, fp([](auto& q) { q.Where("n", OpGte, 2).UsingIndex("x"); }));
}

TEST(QueryExplain, PlansWithoutIndices) {
  TestDB t;
  // The collection stays empty and has no declared index, so the table depends on the conditions
  // and the sort alone. A residual is expected wherever there is a condition, even for the _id
  // prefix scan, and resumable is false only for the sort on "a", which needs memory.
  auto c = t.coll("c");
  struct Case {
    const char* name;
    std::function<void(QueryBuilder&)> build;
    const char* strategy;
    const char* explanation;
    bool residual, resumable, sorted;
  } cases[] = {
      {"nothing", [](auto&) {}, "full_scan", "no conditions specified", false, true, false},
      {"a condition", [](auto& q) { q.Where("a", OpEq, 1); }, "full_scan",
       "no suitable index found, using a full scan with the residual filter", true, true, false},
      {"only negated", [](auto& q) { q.WhereNot("a", OpEq, 1); }, "full_scan",
       "no required indexable condition (every condition is negated or under an OR), using a full scan with the "
       "residual filter",
       true, true, false},
      {"sort", [](auto& q) { q.SortBy("a", SortAscending); }, "full_scan", "using full scan with sorting on field 'a'",
       false, false, false},
      {"_id sort", [](auto& q) { q.SortBy("_id", SortDescending); }, "full_scan",
       "using native document key order for _id sorting", false, true, true},
      {"_id prefix", [](auto& q) { q.Where("_id", OpStartsWith, "ab\"c"); }, "id_prefix_scan",
       "using native document key prefix scan for _id startsWith \"ab\\\"c\"", true, true, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto q = c->Find();
    cs.build(*q);
    auto s = q->ExplainPlan();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Strategy, cs.strategy);
    EXPECT_EQ(s->Explanation, cs.explanation);
    EXPECT_EQ(s->Residual, cs.residual);
    EXPECT_EQ(s->Resumable, cs.resumable);
    EXPECT_EQ(s->IndexSorted, cs.sorted);
  }
  auto bad = c->Find();
  bad->UsingIndex("nope");
  EXPECT_EQ(ErrorText(bad->ExplainPlan().error()), "index nope not found");
  // The finder still names the missing index, yet Eval reports the misplaced EndGroup: an error
  // from building the query comes ahead of one from planning it.
  bad->EndGroup();
  EXPECT_EQ(ErrorText(bad->Eval().error()), "already at root level, cannot end group");
}

TEST(QueryExplain, EvalYAML) {
  TestDB t;
  auto c = t.coll("c");
  auto q = c->Find();
  EXPECT_EQ(*q->Eval(),
            "strategy: full_scan\nexplanation: no conditions specified\ncollection: c\ndatabase: t\n"
            "scan: every document of the collection, in key order\nresidual: false\nread_cap: 10000\n"
            "resumable: true\n");
  // The same finder is extended step by step, so its conditions add up. The read cap stays at
  // 10000 although the limit is now 10.
  q->Where("a", OpEq, 1).Limit(10);
  EXPECT_EQ(*q->Eval(),
            "strategy: full_scan\nexplanation: no suitable index found, using a full scan with the residual filter\n"
            "collection: c\ndatabase: t\nscan: every document of the collection, in key order\nresidual: true\n"
            "residual_filter: .where(a = 1).limit(10)\nread_cap: 10000\nresumable: true\n"
            "query_parameters:\n  limit: 10\n");
  q->SortBy("b", SortDescending).Skip(2);
  // Only the end of the text is compared: the in-memory sort turns resumable to false, and skip,
  // limit and sort must appear in this order.
  auto y = *q->Eval();
  EXPECT_NE(y.find("resumable: false\nquery_parameters:\n  skip: 2\n  limit: 10\n  sort:\n    - field: b\n"
                   "      order: descending\n"),
            std::string::npos)
      << y;
  auto bad = c->Find();
  // Where itself gives no sign of the missing values; the error appears when the query is
  // evaluated or run, with the same text in both.
  bad->Where("a", OpIn);
  EXPECT_EQ(ErrorText(bad->Eval().error()), "invalid number of values for operator $in");
  EXPECT_EQ(ErrorText(bad->Run(Context()).Err), "invalid number of values for operator $in");
}

TEST(QueryRun, ClosedDatabaseAndCancelledContext) {
  TestDB t;
  auto c = t.coll("c");
  fill(*c, 5);
  auto [ctx, cancel] = WithCancel(Context());
  // The context is cancelled before the run starts, so the query must fail although its documents
  // exist. Which error it gives is left open.
  cancel();
  auto q = c->Find();
  q->Where("n", OpGte, 0);
  EXPECT_TRUE(q->Run(ctx).Err);
  ASSERT_FALSE(t.db->Close(Context()));
  // The collection handle outlives the close: Find still gives a finder, and the error comes from
  // Run.
  EXPECT_TRUE(Is(c->Find()->Run(Context()).Err, ErrEngineClosed));
  t.db = nullptr;
}

}  // namespace
}  // namespace vorn::orvel::db
