/*
 * Checks that queries answered through indices give what a full scan gives, and that the planner
 * picks the expected index. The indexed fixture writes each document to the collection and then
 * adds it to its own indices, and find hands that list to a finder, or an empty list for the
 * full-scan reference. run sorts the IDs, because different plans may return them in different
 * orders. The last test leaves the fixture aside and uses indices declared on the collection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "orvel/cursor.h"
#include "orvel/db/db_test_support.h"
#include "orvel/db/finder.h"
#include "orvel/db/index.h"
#include "orvel/db/query_builder.h"

namespace vorn::orvel::db {
namespace {

using testing::TestDB;

// indexed holds a collection with a single-field index on "a", one on "s", a compound index on
// ("a", "b") and the _id index, kept by hand for the documents the test inserts.
struct indexed {
  // The high limits keep results whole; two plans cut at a default limit could keep different
  // documents and seem to disagree. The database is declared first because the collection is made
  // from it, and so that it is destroyed after the collection and the indices.
  TestDB t{{[](Options& o) {
    o.resultSetDefaultLimit = 100000;
    o.resultSetHardLimit = 100000;
  }}};
  std::shared_ptr<CollectionEx> c = t.coll("c");
  std::vector<IndexPtr> indices;

  indexed() {
    auto eng = *t.db->EngineOf();
    indices.push_back(*newIndex(eng, "c", "byA", "a", IndexType::General));
    indices.push_back(*newIndex(eng, "c", "byS", "s", IndexType::General));
    indices.push_back(*newCompoundIndex(eng, "c", "byAB", {{"a", SortAscending}, {"b", SortAscending}}, IndexType::General));
    // The _id index has to stay last in the list, because put leaves out the last entry when it
    // adds values.
    indices.push_back(std::make_shared<virtualIdIndex>("c", eng));
  }
  void put(const std::string& body) {
    auto id = c->InsertJSON(Context(), body);
    ASSERT_TRUE(id) << ErrorText(id.error());
    // The document is read back so that the index values come from its stored form and not from
    // the text passed in.
    auto doc = c->Get(Context(), *id);
    auto map = (*doc)->Map();
    // Writing the bound as i + 1 < size leaves out the _id index and would also hold for an empty
    // list, where size() - 1 would wrap around. A new ordinary index must therefore be inserted
    // before the last entry.
    for (size_t i = 0; i + 1 < indices.size(); ++i)
      ASSERT_FALSE(indices[i]->Add(*id, indices[i]->ExtractValue(map)));
  }
  std::shared_ptr<Finder> find(bool withIndices = true) {
    auto q = c->Find();
    // Without indices the finder has only the collection scan to plan with, which makes it the
    // reference. The cast is to a reference and throws if Find returns another type.
    dynamic_cast<finderNextGen&>(*q).setIndices(withIndices ? indices : std::vector<IndexPtr>{});
    return q;
  }
};

// Sorting removes differences in order but keeps duplicates, so a document returned twice still
// breaks a comparison. The strategy is written only when the run gives a cursor.
std::vector<std::string> run(Finder& q, std::string* strategy = nullptr) {
  auto r = q.Run(Context());
  EXPECT_FALSE(r.Err) << ErrorText(r.Err);
  if (!r.Cursor) return {};
  if (strategy) *strategy = r.Stats->Strategy;
  auto ids = *r.Cursor->AllIDs();
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(QueryPlanner, IndexPlansAndExplanations) {
  // No document is put, so the choices follow from the conditions alone. Equality on "a" wins
  // although the range on "s" is written first. With a = 1 and b >= 3 the compound index takes one
  // prefix value and a bound; with b = 2 it takes two prefix values. An OR with a term on the
  // unindexed "z" falls back to the full scan, because byA alone would miss documents that match
  // only z = 2.
  indexed x;
  struct Case {
    const char* name;
    std::function<void(QueryBuilder&)> build;
    const char* strategy;
    const char* index;
    const char* explanation;
  } cases[] = {
      {"eq drives over a range", [](auto& q) { q.Where("s", OpGt, "m").And("a", OpEq, 1); }, "index_scan", "byA",
       "using index 'byA' on field 'a' with 1 index conditions"},
      {"in ranks over starts with", [](auto& q) { q.Where("s", OpStartsWith, "x").And("a", OpIn, 1, 2, 3); }, "index_scan",
       "byA", "using index 'byA' on field 'a' with 1 index conditions"},
      {"a two-sided range", [](auto& q) { q.Where("s", OpGt, "a").And("s", OpLt, "z"); }, "index_scan", "byS",
       "using index 'byS' on field 's' with 2 index conditions"},
      {"compound prefix and bounded suffix", [](auto& q) { q.Where("a", OpEq, 1).And("b", OpGte, 3); },
       "compound_index_scan", "byAB", "using compound index 'byAB' with 1 equality prefix fields and a bounded suffix"},
      {"compound with two prefix fields", [](auto& q) { q.Where("a", OpEq, 1).And("b", OpEq, 2); }, "compound_index_scan",
       "byAB", "using compound index 'byAB' with 2 equality prefix fields"},
      {"flat or", [](auto& q) { q.Where("a", OpEq, 1).Or("s", OpEq, "x"); }, "or_multi_scan", "byA",
       "using OR multi-scan over 2 indexed terms, starting with index 'byA'"},
      {"or with an unindexed term", [](auto& q) { q.Where("a", OpEq, 1).Or("z", OpEq, 2); }, "full_scan", "",
       "no required indexable condition (every condition is negated or under an OR), using a full scan with the "
       "residual filter"},
      {"_id equality", [](auto& q) { q.Where("_id", OpEq, "d1"); }, "index_scan", "_id",
       "using index '_id' on field '_id' with 1 index conditions"},
      {"forced", [](auto& q) { q.Where("a", OpEq, 1).And("s", OpEq, "x").UsingIndex("byS"); }, "index_scan", "byS",
       "forced index 'byS' on field 's'"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto q = x.find();
    cs.build(*q);
    auto s = q->ExplainPlan();
    ASSERT_TRUE(s) << ErrorText(s.error());
    EXPECT_EQ(s->Strategy, cs.strategy);
    EXPECT_EQ(s->IndexName, cs.index);
    EXPECT_EQ(s->Explanation, cs.explanation);
  }
  auto bad = x.find();
  // byS covers no field of this query. Forcing it is an error, not a silent change to another
  // plan.
  bad->Where("a", OpEq, 1).UsingIndex("byS");
  EXPECT_EQ(ErrorText(bad->ExplainPlan().error()), "index byS cannot safely satisfy this query");
  auto prefix = x.find();
  // The number is accepted while the query is built and refused when it runs.
  prefix->Where("s", OpStartsWith, 5);
  EXPECT_EQ(ErrorText(prefix->Run(Context()).Err), "starts with needs a string");
}

// Random typed documents and random conditions give the same ID sets by full scan, by the plan the
// planner picks and by every index forced on the query.
TEST(QueryPlanner, DifferentialAgainstFullScan) {
  indexed x;
  std::mt19937 rng(5);
  // The cast to unsigned keeps the remainder in 0 to n - 1; n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The values mix types and near neighbours, such as 1 beside 1.0000001 and the boolean true
  // beside the string "true", where an index key could order or match differently from the filter.
  const std::vector<std::string> values = {"0", "1e-7", "1", "1.0000001", "2", "-3", "12.5", "99", "true", "false",
                                           "null", "\"t\"", "\"true\"", "\"abc\"", "\"ab\"", "\"b\"", "[1,2]",
                                           "[\"t\",3]", "[]", "{\"k\":1}"};
  for (int i = 0; i < 250; ++i) {
    // Each field is left out about one time in five, so indices also meet documents without a
    // value for them.
    std::string body = Sprintf(R"({"_id":"d%d")", i);
    for (const char* f : {"a", "b", "s"})
      if (pick(5) != 0) body += Sprintf(R"(,"%s":%s)", f, values[static_cast<size_t>(pick(static_cast<int>(values.size())))]);
    x.put(body + "}");
  }
  const Value operands[] = {Value(0), Value(1e-7), Value(1), Value(1.0000001), Value(2.5), Value(-3), Value(true),
                            Value("t"), Value("ab"), Value(), Value(99.0), Value("true")};
  const char* ops[] = {"$eq", "$gt", "$gte", "$lt", "$lte", "$in", "$between", "$exists", "$contains", "$starts_with"};
  std::set<std::string> strategies;
  int forcedRuns = 0;
  for (int round = 0; round < 300; ++round) {
    // The seed is drawn once, when the lambda is made, and each call starts its own generator from
    // it. The full, planned and forced finders of a round thus get exactly the same query.
    auto build = [&, seed = rng()](QueryBuilder& q) {
      std::mt19937 r2(seed);
      auto p = [&](int n) { return static_cast<int>(r2() % static_cast<unsigned>(n)); };
      auto val = [&] { return operands[p(static_cast<int>(std::size(operands)))]; };
      int n = 1 + p(3);
      // The choice holds for the whole query: its later conditions are either all joined by OR, or
      // all by AND with about one in five negated.
      bool useOr = p(4) == 0;
      for (int i = 0; i < n; ++i) {
        std::string f = std::string(1, "abs"[p(3)]);
        // About one condition in eight moves to _id. Together with "$starts_with" and the operand
        // "d1" this is what can lead to an id_prefix_scan.
        if (p(8) == 0) f = "_id";
        std::string op = ops[p(10)];
        // The number of operands has to suit the operator. The two for "$between" are drawn
        // independently, so reversed bounds and bounds of different types occur too.
        Value::List vs;
        if (op == "$in") vs = {val(), val()};
        else if (op == "$between") vs = {val(), val()};
        else if (op == "$exists") vs = {Value(p(2) == 0)};
        else if (op == "$starts_with") vs = {p(3) == 0 ? Value("d1") : Value(p(2) ? "a" : "t")};
        else vs = {val()};
        if (i == 0) q.WhereValues(f, op, vs);
        else if (useOr) q.OrValues(f, op, vs);
        else if (p(5) == 0) q.AndNotValues(f, op, vs);
        else q.AndValues(f, op, vs);
      }
    };
    auto full = x.find(false);
    build(*full);
    auto want = run(*full);
    auto planned = x.find();
    build(*planned);
    std::string strategy;
    auto text = planned->ExportOrvelQL(false);
    EXPECT_EQ(run(*planned, &strategy), want) << *text << " via " << strategy;
    strategies.insert(strategy);
    for (const auto& idx : x.indices) {
      auto forced = x.find();
      build(*forced);
      forced->UsingIndex(idx->Name());
      // An index that can't serve the query is skipped, as its refusal is a valid answer. The
      // count of forced runs at the end guards against skipping nearly all of them.
      if (!forced->ExplainPlan()) continue;
      EXPECT_EQ(run(*forced), want) << *text << " forced on " << idx->Name();
      ++forcedRuns;
    }
  }
  // The harness must have reached every kind of index plan.
  for (const char* s : {"full_scan", "index_scan", "compound_index_scan", "or_multi_scan", "id_prefix_scan"})
    EXPECT_TRUE(strategies.contains(s)) << s;
  // 300 rounds with four indices make 1200 attempts; if too few were accepted, the forced
  // comparison would prove little.
  EXPECT_GT(forcedRuns, 100);
}

TEST(QueryPlanner, PagingAnIndexScanByToken) {
  // Of the 60 documents, 20 have a = 1, which makes five pages of four, while "y" is in all of
  // them and makes fifteen. For s >= "x1", both elements of ["x2","y"] lie in the range, so paging
  // must not return the document again for its second element.
  indexed x;
  for (int i = 0; i < 60; ++i)
    x.put(Sprintf(R"({"_id":"p%02d","a":%d,"s":["x%d","y"]})", i, i % 3, i % 4));
  for (auto build : {std::function<void(QueryBuilder&)>([](auto& q) { q.Where("a", OpEq, 1); }),
                     std::function<void(QueryBuilder&)>([](auto& q) { q.Where("s", OpEq, "y"); }),
                     std::function<void(QueryBuilder&)>([](auto& q) { q.Where("s", OpGte, "x1"); })}) {
    auto all = x.find();
    build(*all);
    auto want = run(*all);
    std::vector<std::string> got;
    std::string token;
    for (int page = 0; page < 100; ++page) {
      auto q = x.find();
      build(*q);
      q->Limit(4);
      if (!token.empty()) q->ResumeAfter(token);
      auto r = q->Run(Context());
      ASSERT_FALSE(r.Err) << ErrorText(r.Err);
      // Checked on each page, so that a resumed query can't pass by changing to another strategy.
      EXPECT_EQ(r.Stats->Strategy, "index_scan");
      auto ids = *r.Cursor->AllIDs();
      got.insert(got.end(), ids.begin(), ids.end());
      token = r.Stats->Continuation;
      if (!r.Stats->HasMore) break;
      ASSERT_FALSE(token.empty());
    }
    // run sorted the reference, so the joined pages are sorted too. Gaps and repeats still show,
    // but the order within the pages is not tested.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

// Find takes the collection's declared indices: writes keep them and the planner uses them.
TEST(QueryPlanner, FindUsesDeclaredIndices) {
  TestDB t;
  auto c = t.coll("c");
  // The index is declared before the inserts, and nothing here adds values by hand or calls
  // setIndices.
  ASSERT_TRUE(c->EnsureIndices({IndexDescription{"byA", "a", {}, IndexType::General}}));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->InsertJSON(Context(), Sprintf(R"({"_id":"e%02d","a":%d})", i, i % 4)));
  auto q = c->Find();
  q->Where("a", OpEq, 1);
  auto r = q->Run(Context());
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(r.Stats->Strategy, "index_scan");
  EXPECT_EQ(r.Stats->IndexName, "byA");
  // a is i % 4, so a = 1 holds for 1, 5, 9, 13 and 17. The IDs aren't sorted first, so the index
  // scan must return equal values in ID order.
  EXPECT_EQ(*r.Cursor->AllIDs(), (std::vector<std::string>{"e01", "e05", "e09", "e13", "e17"}));
}

}  // namespace
}  // namespace vorn::orvel::db
