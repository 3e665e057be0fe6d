#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <set>

#include "orvel/cursor.h"
#include "orvel/db/condition_impl.h"
#include "orvel/db/db_test_support.h"
#include "orvel/db/index/index.h"
#include "orvel/db/query/finder.h"
#include "orvel/db/query/query_builder.h"

namespace vorn::orvel::db {
namespace {

using testutil::TestDB;

// indexed holds a collection with a single-field index on "a", one on "s", compound indices on
// ("a", "b") and on ("s", "b" descending) and the _id index, kept by hand for the documents the
// test inserts.
struct indexed {
  TestDB t{{[](Options& o) {
    o.resultSetDefaultLimit = 100000;
    o.resultSetHardLimit = 100000;
  }}};
  std::shared_ptr<Collection> c = t.coll("c");
  std::vector<IndexPtr> indices;

  indexed() {
    auto eng = *t.db->EngineOf();
    indices.push_back(*newIndex(eng, "c", "byA", "a", IndexType::General));
    indices.push_back(*newIndex(eng, "c", "byS", "s", IndexType::General));
    indices.push_back(
        *newCompoundIndex(eng, "c", "byAB", {{"a", SortAscending}, {"b", SortAscending}}, IndexType::General));
    indices.push_back(
        *newCompoundIndex(eng, "c", "bySB", {{"s", SortAscending}, {"b", SortDescending}}, IndexType::General));
    indices.push_back(std::make_shared<virtualIdIndex>("c", eng));
  }
  void put(const std::string& body) {
    auto id = c->InsertJSON(Context(), body);
    ASSERT_TRUE(id) << ErrorText(id.error());
    auto doc = c->Get(Context(), *id);
    auto map = (*doc)->Map();
    for (size_t i = 0; i + 1 < indices.size(); ++i) ASSERT_FALSE(indices[i]->Add(*id, indices[i]->ExtractValue(map)));
  }
  std::shared_ptr<Finder> find(bool withIndices = true) {
    auto q = c->Find();
    dynamic_cast<collectionFinder&>(*q).setIndices(withIndices ? indices : std::vector<IndexPtr>{});
    return q;
  }
};

std::vector<std::string> run(Finder& q, std::string* strategy = nullptr) {
  auto r = q.Run(Context());
  EXPECT_FALSE(r.Err) << ErrorText(r.Err);
  if (!r.Cursor) return {};
  if (strategy) *strategy = r.Stats->Strategy;
  auto ids = *r.Cursor->AllIDs();
  std::sort(ids.begin(), ids.end());
  return ids;
}

// runOrdered gives the IDs in the order of the result.
std::vector<std::string> runOrdered(Finder& q, FinderStats* stats = nullptr) {
  auto r = q.Run(Context());
  EXPECT_FALSE(r.Err) << ErrorText(r.Err);
  if (!r.Cursor) return {};
  if (stats) *stats = *r.Stats;
  return *r.Cursor->AllIDs();
}

TEST(QueryPlanner, IndexPlansAndExplanations) {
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
      {"in ranks over starts with", [](auto& q) { q.Where("s", OpStartsWith, "x").And("a", OpIn, 1, 2, 3); },
       "index_scan", "byA", "using index 'byA' on field 'a' with 1 index conditions"},
      {"a two-sided range", [](auto& q) { q.Where("s", OpGt, "a").And("s", OpLt, "z"); }, "index_scan", "byS",
       "using index 'byS' on field 's' with 2 index conditions"},
      {"compound prefix and bounded suffix", [](auto& q) { q.Where("a", OpEq, 1).And("b", OpGte, 3); },
       "compound_index_scan", "byAB", "using compound index 'byAB' with 1 equality prefix fields and a bounded suffix"},
      {"compound with two prefix fields", [](auto& q) { q.Where("a", OpEq, 1).And("b", OpEq, 2); },
       "compound_index_scan", "byAB", "using compound index 'byAB' with 2 equality prefix fields"},
      {"flat or", [](auto& q) { q.Where("a", OpEq, 1).Or("s", OpEq, "x"); }, "or_multi_scan", "byA",
       "using OR multi-scan over 2 indexed terms, starting with index 'byA'"},
      {"or with an unindexed term", [](auto& q) { q.Where("a", OpEq, 1).Or("z", OpEq, 2); }, "full_scan", "",
       "no required indexable condition (every condition is negated or under an OR), using a full scan with the "
       "residual filter"},
      {"_id equality", [](auto& q) { q.Where("_id", OpEq, "d1"); }, "index_scan", "_id",
       "using index '_id' on field '_id' with 1 index conditions"},
      {"forced", [](auto& q) { q.Where("a", OpEq, 1).And("s", OpEq, "x").UsingIndex("byS"); }, "index_scan", "byS",
       "forced index 'byS' on field 's'"},
      {"a second equality narrows by its bucket", [](auto& q) { q.Where("a", OpEq, 1).And("s", OpEq, "x"); },
       "index_scan", "byA",
       "using index 'byA' on field 'a' with 1 index conditions, intersected with the index buckets of 's'"},
      {"buckets of two fields",
       [](auto& q) { q.Where("_id", OpEq, "d1").And("a", OpIn, 1, 2).And("s", OpContains, "x"); }, "index_scan", "_id",
       "using index '_id' on field '_id' with 1 index conditions, intersected with the index buckets of 'a' and 's'"},
      {"the index order serves the sort", [](auto& q) { q.Where("a", OpGt, 1).SortBy("a", SortDescending); },
       "index_scan_sorted", "byA", "using index 'byA' on field 'a' with 1 index conditions in sort order"},
      {"compound order after the prefix", [](auto& q) { q.Where("a", OpEq, 1).SortBy("b", SortAscending); },
       "compound_index_scan", "byAB",
       "using compound index 'byAB' with 1 equality prefix fields and index ordered sort"},
      {"stream over the sort field", [](auto& q) { q.Where("b", OpEq, 2).SortBy("a", SortDescending); },
       "sort_index_scan", "byA", "streaming sort index 'byA' on field 'a' with the residual filter"},
      {"forced stream", [](auto& q) { q.SortBy("s", SortAscending).UsingIndex("byS"); }, "sort_index_scan", "byS",
       "forced index 'byS' used for sort streaming"},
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
  // The stream's fallback, and the notes on fields that only a compound index holds second.
  auto stream = x.find();
  stream->Where("b", OpEq, 2).SortBy("a", SortDescending);
  auto ss = *stream->ExplainPlan();
  EXPECT_EQ(ss.Fallback, "full_scan");
  EXPECT_TRUE(ss.Resumable);
  auto onB = x.find();
  onB->Where("b", OpEq, 2).And("b", OpLt, 9).SortBy("b", SortAscending);
  auto bs = *onB->ExplainPlan();
  EXPECT_EQ(bs.Strategy, "full_scan");
  EXPECT_EQ(
      bs.Warnings,
      (std::vector<std::string>{
          "sort field 'b' is covered only by compound index 'byAB' as a non leading field, which cannot serve the "
          "sort; the results are sorted in memory after a full scan",
          "field 'b' is covered only by compound index 'byAB' as a non leading field, which the planner cannot use "
          "for this query; declare a single field index on 'b' or put it first in the compound index"}));
  auto bad = x.find();
  bad->Where("a", OpEq, 1).UsingIndex("byS");
  EXPECT_EQ(ErrorText(bad->ExplainPlan().error()), "index byS cannot safely satisfy this query");
  auto prefix = x.find();
  prefix->Where("s", OpStartsWith, 5);
  EXPECT_EQ(ErrorText(prefix->Run(Context()).Err), "starts with needs a string");
}

// Random typed documents and random conditions give the same ID sets by full scan, by the plan the
// planner picks and by every index forced on the query.
TEST(QueryPlanner, DifferentialAgainstFullScan) {
  indexed x;
  std::mt19937 rng(5);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Values whose keys do not follow their order: numbers that share a key (six decimals, near
  // zero), texts that share the key of a boolean or start like numbers, lists of mixed classes.
  const std::vector<std::string> values = {
      "0",           "1e-7",      "1",           "1.0000001",    "2",     "-3",          "12.5",
      "99",          "true",      "false",       "null",         "\"t\"", "\"true\"",    "\"abc\"",
      "\"ab\"",      "\"b\"",     "[1,2]",       "[\"t\",3]",    "[]",    "{\"k\":1}",   "-4e-7",
      "5e-11",       "-5e-11",    "1.0000003",   "\"3 apples\"", "\"B\"", "[5,\"abc\"]", "[null,2]",
      "[[1],\"x\"]", "{\"k\":2}", "[true,false]"};
  for (int i = 0; i < 300; ++i) {
    std::string body = Sprintf(R"({"_id":"d%d")", i);
    for (const char* f : {"a", "b", "s"})
      if (pick(5) != 0)
        body += Sprintf(R"(,"%s":%s)", f, values[static_cast<size_t>(pick(static_cast<int>(values.size())))]);
    x.put(body + "}");
  }
  const Value operands[] = {Value(0),    Value(1e-7), Value(1),    Value(1.0000001), Value(2.5),  Value(-3),
                            Value(true), Value("t"),  Value("ab"), Value(),          Value(99.0), Value("true")};
  const char* ops[] = {"$eq", "$gt", "$gte", "$lt", "$lte", "$in", "$between", "$exists", "$contains", "$starts_with"};
  std::set<std::string> strategies;
  int forcedRuns = 0;
  for (int round = 0; round < 300; ++round) {
    auto build = [&, seed = rng()](QueryBuilder& q) {
      std::mt19937 r2(seed);
      auto p = [&](int n) { return static_cast<int>(r2() % static_cast<unsigned>(n)); };
      auto val = [&] { return operands[p(static_cast<int>(std::size(operands)))]; };
      int n = 1 + p(3);
      bool useOr = p(4) == 0;
      for (int i = 0; i < n; ++i) {
        std::string f = std::string(1, "abs"[p(3)]);
        if (p(8) == 0) f = "_id";
        std::string op = ops[p(10)];
        Value::List vs;
        if (op == "$in")
          vs = {val(), val()};
        else if (op == "$between")
          vs = {val(), val()};
        else if (op == "$exists")
          vs = {Value(p(2) == 0)};
        else if (op == "$starts_with")
          vs = {p(3) == 0 ? Value("d1") : Value(p(2) ? "a" : "t")};
        else
          vs = {val()};
        if (i == 0)
          q.WhereValues(f, op, vs);
        else if (useOr)
          q.OrValues(f, op, vs);
        else if (p(5) == 0)
          q.AndNotValues(f, op, vs);
        else
          q.AndValues(f, op, vs);
      }
      // Half the queries sort, some on two fields, some with a limit that cuts the order.
      if (p(2) == 0) {
        q.SortBy(std::string(1, "abs"[p(3)]), static_cast<SortOrder>(p(2)));
        if (p(4) == 0) q.ThenBy("b", static_cast<SortOrder>(p(2)));
        const int64_t limits[] = {0, 3, 10, 40};
        q.Limit(limits[p(4)]);
      }
    };
    auto full = x.find(false);
    build(*full);
    const bool sorted = !dynamic_cast<collectionFinder&>(*full).builder().sortFields.empty();
    auto outcome = [&](Finder& q, std::string* strategy) {
      FinderStats st;
      auto ids = runOrdered(q, &st);
      if (strategy) *strategy = st.Strategy + (st.IndexSorted ? "+sorted" : "");
      if (!sorted) std::sort(ids.begin(), ids.end());
      return ids;
    };
    auto want = outcome(*full, nullptr);
    auto planned = x.find();
    build(*planned);
    std::string strategy;
    auto text = planned->ExportOrvelQL(false);
    EXPECT_EQ(outcome(*planned, &strategy), want) << *text << " via " << strategy;
    strategies.insert(strategy);
    for (const auto& idx : x.indices) {
      auto forced = x.find();
      build(*forced);
      forced->UsingIndex(idx->Name());
      if (!forced->ExplainPlan()) continue;
      std::string how;
      EXPECT_EQ(outcome(*forced, &how), want) << *text << " forced on " << idx->Name() << " via " << how;
      strategies.insert(how);
      ++forcedRuns;
    }
  }
  // The harness must have reached every kind of index plan.
  for (const char* s : {"full_scan", "index_scan", "compound_index_scan", "or_multi_scan", "id_prefix_scan",
                        "sort_index_scan+sorted", "index_scan_sorted+sorted", "compound_index_scan+sorted"})
    EXPECT_TRUE(strategies.contains(s)) << s;
  EXPECT_GT(forcedRuns, 100);
}

// A page sorted by the last component of a compound index walks the index in its order: over
// values whose kinds and lists mix it gives the order of a full scan sorted in memory, and so does
// the window read of a plan with a bound on that component.
TEST(QueryPlanner, CompoundWalkInSortOrder) {
  indexed x;
  std::mt19937 rng(11);
  const std::vector<std::string> bs = {"\"x\"",         "\"xa\"",       "\"y\"",
                                       "\"b\"",         "\"\"",         "3",
                                       "true",          "null",         "[]",
                                       "[\"c\",\"z\"]", "[\"d\",5]",    "[{\"k\":1},\"e\"]",
                                       "{\"k\":2}",     "\"x\\u0001\"", "[\"xb\",\"xa\"]"};
  for (int i = 0; i < 400; ++i) {
    const char* as[] = {"0", "1", "2", "\"p\"", "[1,\"p\"]"};
    std::string body = Sprintf(R"({"_id":"w%d","a":%s)", i, as[rng() % 5]);
    if (rng() % 8 != 0) body += Sprintf(R"(,"b":%s)", bs[rng() % bs.size()]);
    x.put(body + "}");
  }
  // A text equality is decided by the entry keys: the walk reads only the documents it keeps.
  for (const Value& a : {Value(0), Value(1), Value("p")})
    for (SortOrder order : {SortAscending, SortDescending})
      for (int bound : {0, 1})
        for (int64_t limit : {int64_t{0}, int64_t{3}, int64_t{40}}) {
          auto build = [&](QueryBuilder& q) {
            q.Where("a", OpEq, a).SortBy("b", order).Limit(limit);
            if (bound != 0) q.And("b", order == SortDescending ? OpGte : OpLte, std::string("x"));
          };
          auto full = x.find(false);
          build(*full);
          auto planned = x.find();
          build(*planned);
          FinderStats st;
          auto got = runOrdered(*planned, &st);
          auto want = runOrdered(*full);
          std::string name = Sprintf("a=%v order=%d bound=%d limit=%d", a, order, bound, limit);
          EXPECT_EQ(got, want) << name << " via " << st.Strategy;
          EXPECT_EQ(st.Strategy, "compound_index_scan");
          // Keeping a part of the result: the same documents, the whole result counted.
          auto kept = x.find();
          build(*kept);
          kept->KeepDocuments(2, 5);
          FinderStats ks;
          auto part = runOrdered(*kept, &ks);
          std::vector<std::string> wantPart(want.begin() + std::min<std::ptrdiff_t>(2, std::ssize(want)),
                                            want.begin() + std::min<std::ptrdiff_t>(7, std::ssize(want)));
          EXPECT_EQ(part, wantPart) << name;
          EXPECT_EQ(ks.ResultCount, static_cast<int64_t>(want.size())) << name;
        }
}

// While an index has held no list, a bounded walk of a compound index's sort component and a walk
// of a single-field index by its entry keys answer as a full scan does, over values of every kind
// (texts with control bytes, texts on the keys of booleans, numbers and JSON texts, objects,
// nulls, missing fields); once a list is written, the same queries answer right through the
// window read, and the kept part of a result is counted whole either way.
TEST(QueryPlanner, BoundedWalksWhileNoListIsHeld) {
  indexed x;
  std::mt19937 rng(17);
  const std::vector<std::string> vals = {"\"x\"",        "\"xa\"", "\"y\"",     "\"b\"",  "\"\"",
                                         "\"x\\u0001\"", "\"t\"",  "\"5\"",     "\"[a\"", "3",
                                         "true",         "null",   "{\"k\":2}", "\"z\"",  "\"x\\u001fb\""};
  for (int i = 0; i < 300; ++i) {
    std::string body = Sprintf(R"({"_id":"n%03d","a":%s)", i, rng() % 2 != 0 ? "1" : "\"p\"");
    if (rng() % 8 != 0) body += Sprintf(R"(,"b":%s)", vals[rng() % vals.size()]);
    if (rng() % 8 != 0) body += Sprintf(R"(,"s":%s)", vals[rng() % vals.size()]);
    x.put(body + "}");
  }
  auto check = [&](const std::string& phase) {
    for (const char* field : {"b", "s"})
      for (SortOrder order : {SortAscending, SortDescending})
        for (int bound : {0, 1, 2, 3})  // none, a lower one, an upper one, both
          for (int64_t limit : {int64_t{0}, int64_t{3}, int64_t{40}}) {
            auto build = [&](QueryBuilder& q) {
              const std::string f = field;
              bool first = f != "b";
              if (!first) q.Where("a", OpEq, std::string("p"));
              auto cond = [&](std::string_view op, Value v) {
                if (first)
                  q.Where(f, op, std::move(v));
                else
                  q.And(f, op, std::move(v));
                first = false;
              };
              if (bound == 1 || bound == 3) cond(OpGte, Value("x"));
              if (bound == 2) cond(OpLt, Value("y"));
              if (bound == 3) cond(OpLte, Value("xa"));
              q.SortBy(f, order).Limit(limit);
            };
            auto full = x.find(false);
            build(*full);
            auto want = runOrdered(*full);
            auto planned = x.find();
            build(*planned);
            FinderStats st;
            std::string name = Sprintf("%s: %s order=%d bound=%d limit=%d", phase, field, order, bound, limit);
            EXPECT_EQ(runOrdered(*planned, &st), want) << name << " via " << st.Strategy;
            auto kept = x.find();
            build(*kept);
            kept->KeepDocuments(1, 4);
            FinderStats ks;
            auto part = runOrdered(*kept, &ks);
            std::vector<std::string> wantPart(want.begin() + std::min<std::ptrdiff_t>(1, std::ssize(want)),
                                              want.begin() + std::min<std::ptrdiff_t>(5, std::ssize(want)));
            EXPECT_EQ(part, wantPart) << name;
            EXPECT_EQ(ks.ResultCount, static_cast<int64_t>(want.size())) << name;
          }
  };
  auto held = [&](size_t i) { return dynamic_cast<listMarker&>(*x.indices[i]).heldLists(); };
  check("no list");
  EXPECT_FALSE(held(1));
  EXPECT_FALSE(held(2));
  x.put(R"({"_id":"list","a":"p","b":["a","xa0"],"s":["a","xa0"]})");
  EXPECT_TRUE(held(1));
  EXPECT_TRUE(held(2));
  check("a list held");
}

TEST(QueryPlanner, TextEqualityDecidedByItsEntryKey) {
  // An equality on a plain text is answered from its entry keys without the residual: the text
  // itself and a list holding it match; a text that extends it by a control byte (whose entry
  // shares the window), other classes and other texts do not. Full scan, plan and forced index
  // give the same documents, then and after an update moves one of them out.
  indexed x;
  const std::vector<std::pair<std::string, bool>> docs = {
      {R"({"_id":"plain","s":"user7"})", true},
      {R"({"_id":"inlist","s":["x","user7"]})", true},
      {R"({"_id":"ctl","s":"user7\u001fz"})", false},
      {R"({"_id":"ctl2","s":"user7\u0001"})", false},
      {R"({"_id":"longer","s":"user77"})", false},
      {R"({"_id":"upper","s":"USER7"})", false},
      {R"({"_id":"num","s":7})", false},
      {R"({"_id":"obj","s":{"user7":1}})", false},
      {R"({"_id":"none"})", false},
  };
  const IndexPtr& byS = x.indices[1];
  std::vector<std::string> want;
  for (const auto& [body, match] : docs) {
    auto id = x.c->InsertJSON(Context(), body);
    ASSERT_TRUE(id) << body << ": " << ErrorText(id.error());
    Error added = byS->Add(*id, byS->ExtractValue((*x.c->Get(Context(), *id))->Map()));
    ASSERT_FALSE(added) << *id << ": " << ErrorText(added);
    if (match) want.push_back(*id);
  }
  std::sort(want.begin(), want.end());
  auto check = [&](const std::vector<std::string>& expected) {
    for (int way = 0; way < 3; ++way) {
      auto q = x.c->Find();
      dynamic_cast<collectionFinder&>(*q).setIndices(way != 0 ? std::vector<IndexPtr>{byS} : std::vector<IndexPtr>{});
      q->Where("s", OpEq, "user7");
      if (way == 2) q->UsingIndex("byS");
      std::string strategy;
      EXPECT_EQ(run(*q, &strategy), expected) << "way " << way << " " << strategy;
    }
  };
  check(want);
  // The indices of this fixture are kept by hand: the update moves both the document and its entry.
  ASSERT_TRUE(x.c->SetJSON(Context(), NewSetOptions(), R"({"_id":"plain","s":"other"})"));
  ASSERT_FALSE(byS->Remove("plain", Value("user7")));
  ASSERT_FALSE(byS->Add("plain", Value("other")));
  check({"inlist"});
}

TEST(QueryPlanner, PagingAnIndexScanByToken) {
  indexed x;
  for (int i = 0; i < 60; ++i) x.put(Sprintf(R"({"_id":"p%02d","a":%d,"s":["x%d","y"]})", i, i % 3, i % 4));
  for (const auto& build : {std::function<void(QueryBuilder&)>([](auto& q) { q.Where("a", OpEq, 1); }),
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
      EXPECT_EQ(r.Stats->Strategy, "index_scan");
      auto ids = *r.Cursor->AllIDs();
      got.insert(got.end(), ids.begin(), ids.end());
      token = r.Stats->Continuation;
      if (!r.Stats->HasMore) break;
      ASSERT_FALSE(token.empty());
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

// Find takes the collection's declared indices: writes keep them and the planner uses them.
TEST(QueryPlanner, FindUsesDeclaredIndices) {
  TestDB t;
  auto c = t.coll("c");
  ASSERT_TRUE(c->EnsureIndices({IndexDescription{"byA", "a", {}, IndexType::General}}));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->InsertJSON(Context(), Sprintf(R"({"_id":"e%02d","a":%d})", i, i % 4)));
  auto q = c->Find();
  q->Where("a", OpEq, 1);
  auto r = q->Run(Context());
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(r.Stats->Strategy, "index_scan");
  EXPECT_EQ(r.Stats->IndexName, "byA");
  EXPECT_EQ(*r.Cursor->AllIDs(), (std::vector<std::string>{"e01", "e05", "e09", "e13", "e17"}));
}

// sqlOf writes a condition tree as an SQLite condition over the JSON text column "body", with the
// evaluator's rules: a leaf is true or false (never unknown), ranges hold only within one class,
// an empty "$or" or "$not" group matches nothing.
std::string sqlValue(const Value& v) {
  if (const auto* s = v.If<std::string>()) return "'" + *s + "'";
  if (const auto* d = v.If<double>()) return Sprintf("%.17g", *d);
  if (const auto* i = v.If<int64_t>()) return std::to_string(*i);
  return "NULL";
}

std::string sqlLeaf(const ConditionExpression& leaf) {
  const std::string x = "json_extract(body, '$." + leaf.GetField() + "')";
  const std::string t = "json_type(body, '$." + leaf.GetField() + "')";
  const std::string present = "(" + t + " IS NOT NULL AND " + t + " <> 'null')";
  const std::string& op = leaf.GetOperator();
  const Value& v = leaf.GetValue();
  auto classOf = [&](const Value& q) {
    return q.Is<std::string>() ? "(" + t + " = 'text')" : "(" + t + " IN ('integer', 'real'))";
  };
  auto cmp = [&](const Value& q, const char* sqlOp) {
    return "(" + classOf(q) + " AND " + x + " " + sqlOp + " " + sqlValue(q) + ")";
  };
  if (op == OpExists) return v.Is<bool>() && !v.Get<bool>() ? "NOT " + present : present;
  std::string body;
  if (op == OpEq)
    body = cmp(v, "=");
  else if (op == OpGt)
    body = cmp(v, ">");
  else if (op == OpGte)
    body = cmp(v, ">=");
  else if (op == OpLt)
    body = cmp(v, "<");
  else if (op == OpLte)
    body = cmp(v, "<=");
  else if (op == OpIn) {
    body = "(0";
    for (const auto& e : v.Get<Value::List>()) body += " OR " + cmp(e, "=");
    body += ")";
  } else if (op == OpBetween) {
    const auto& l = v.Get<Value::List>();
    body = "(" + cmp(l[0], ">=") + " AND " + cmp(l[1], "<=") + ")";
  } else if (op == OpStartsWith) {
    const auto& q = v.Get<std::string>();
    body = "(" + t + " = 'text' AND substr(" + x + ", 1, " + std::to_string(q.size()) + ") = " + sqlValue(v) + ")";
  } else {
    body = "0";
  }
  return "coalesce((" + present + " AND " + body + "), 0)";
}

std::string sqlOf(const ConditionGroup& g) {
  auto item = [](const ConditionNode* n) -> std::string {
    if (n == nullptr) return "0";
    std::string out = n->AsExpression() ? sqlLeaf(*n->AsExpression()) : sqlOf(*n->AsGroup());
    const auto* r = dynamic_cast<const conditionNegationReporter*>(n);
    return r != nullptr && r->IsNegated() ? "(NOT " + out + ")" : out;
  };
  const auto& op = g.GetOperator();
  const auto& items = g.GetConditions();
  if (items.empty()) return op == OpOr || op == OpNot ? "0" : "1";
  std::string out = "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += op == OpOr || op == OpNot ? " OR " : " AND ";
    out += op == OpNot ? "(NOT " + item(items[i].get()) + ")" : item(items[i].get());
  }
  return out + ")";
}

// On type-clean documents (each field one kind of value, or absent) SQLite with JSON1 gives the
// same matches, and for a sort on one field the same order, as a full scan, the planned query and
// every index forced on it.
TEST(QueryPlanner, TypeCleanDocumentsMatchSQLite) {
  indexed x;
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(lite, "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* texts[] = {"a", "ab", "abc", "b", "ba", "x", "z", "B"};
  for (int i = 0; i < 200; ++i) {
    std::string id = Sprintf("c%03d", (i * 71) % 200);
    std::string body = Sprintf(R"({"_id":"%s")", id);
    if (pick(6) != 0) body += Sprintf(R"(,"a":%g)", (pick(31) - 10) / 2.0);
    if (pick(6) != 0) body += Sprintf(R"(,"s":"%s")", texts[pick(8)]);
    if (pick(6) != 0) body += Sprintf(R"(,"b":%d)", pick(10));
    body += "}";
    x.put(body);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO docs VALUES (?1, json(?2))", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, body.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(lite) << body;
    sqlite3_finalize(st);
  }
  const char* ops[] = {"$eq", "$gt", "$gte", "$lt", "$lte", "$in", "$between", "$exists", "$starts_with"};
  int answered = 0;
  for (int round = 0; round < 200; ++round) {
    auto build = [&, seed = rng()](QueryBuilder& q) {
      std::mt19937 r2(seed);
      auto p = [&](int n) { return static_cast<int>(r2() % static_cast<unsigned>(n)); };
      auto operand = [&](const std::string& f) -> Value {
        if (p(10) == 0) return f == "s" ? Value(2.0) : Value("b");  // another class matches no range
        if (f == "s") return Value(texts[p(8)]);
        return f == "a" ? Value((p(31) - 10) / 2.0) : Value(static_cast<double>(p(10)));
      };
      int n = 1 + p(3);
      bool useOr = p(4) == 0;
      for (int i = 0; i < n; ++i) {
        std::string f(1, "abs"[p(3)]);
        std::string op = ops[p(9)];
        Value::List vs;
        if (op == "$in" || op == "$between")
          vs = {operand(f), operand(f)};
        else if (op == "$exists")
          vs = {Value(p(2) == 0)};
        else if (op == "$starts_with")
          vs = {Value(std::string(texts[p(8)]).substr(0, 1))};
        else
          vs = {operand(f)};
        if (i == 0)
          q.WhereValues(f, op, vs);
        else if (useOr)
          q.OrValues(f, op, vs);
        else if (p(5) == 0)
          q.AndNotValues(f, op, vs);
        else
          q.AndValues(f, op, vs);
      }
      if (p(2) == 0) q.SortBy(std::string(1, "abs"[p(3)]), static_cast<SortOrder>(p(2)));
    };
    auto full = x.find(false);
    build(*full);
    const auto& sort = dynamic_cast<collectionFinder&>(*full).builder().sortFields;
    std::string sql = "SELECT id FROM docs WHERE " + sqlOf(full->GetConditionTree());
    if (sort.empty())
      sql += " ORDER BY id";
    else {
      const char* dir = sort[0].Order == SortDescending ? " DESC" : " ASC";
      sql += std::string(" ORDER BY json_extract(body, '$.") + sort[0].Field + "')" + dir + ", id" + dir;
    }
    std::vector<std::string> want;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(lite);
    while (sqlite3_step(st) == SQLITE_ROW) want.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    answered += want.empty() ? 0 : 1;
    auto text = full->ExportOrvelQL(false);
    auto outcome = [&](Finder& q) {
      auto ids = runOrdered(q);
      if (sort.empty()) std::sort(ids.begin(), ids.end());
      return ids;
    };
    EXPECT_EQ(outcome(*full), want) << *text << "\n" << sql;
    auto planned = x.find();
    build(*planned);
    EXPECT_EQ(outcome(*planned), want) << *text;
    for (const auto& idx : x.indices) {
      auto forced = x.find();
      build(*forced);
      forced->UsingIndex(idx->Name());
      if (!forced->ExplainPlan()) continue;
      EXPECT_EQ(outcome(*forced), want) << *text << " forced on " << idx->Name();
    }
  }
  EXPECT_GT(answered, 100);  // most queries match something
  sqlite3_close(lite);
}

// Sorted plans page by token to exactly their unpaged order, also through keys shared by
// several values (numbers cut at six decimals, values near zero) and texts sharing a number key's
// first bytes.
TEST(QueryPlanner, PagingSortedPlansByToken) {
  indexed x;
  const char* as[] = {"5",  "1",    "1.0000001",    "1.0000003", "1e-7",  "-4e-7", "5e-11", "0",
                      "-2", "null", "\"3 apples\"", "[2,9]",     "\"t\"", "true",  "40"};
  const char* ss[] = {"x", "b", "ba", "B", "x", "abc", "b", "z"};
  for (int i = 0; i < 120; ++i)
    x.put(Sprintf(R"({"_id":"q%03d","a":%s,"s":"%s","b":%d})", (i * 37) % 120, as[i % std::size(as)],
                  ss[i % std::size(ss)], i % 7));
  struct Case {
    const char* name;
    std::function<void(QueryBuilder&)> build;
    const char* strategy;
  } cases[] = {
      {"stream ascending", [](auto& q) { q.SortBy("a", SortAscending); }, "sort_index_scan"},
      {"stream descending", [](auto& q) { q.SortBy("a", SortDescending); }, "sort_index_scan"},
      {"stream with a residual", [](auto& q) { q.Where("b", OpLt, 4).SortBy("a", SortAscending); }, "sort_index_scan"},
      {"text stream descending", [](auto& q) { q.SortBy("s", SortDescending); }, "sort_index_scan"},
      {"window in sort order", [](auto& q) { q.Where("a", OpGt, -10).SortBy("a", SortDescending); },
       "index_scan_sorted"},
      {"text window", [](auto& q) { q.Where("s", OpGte, "b").SortBy("s", SortAscending); }, "index_scan_sorted"},
      {"compound after a prefix", [](auto& q) { q.Where("a", OpEq, 1).SortBy("b", SortAscending); },
       "compound_index_scan"},
      {"compound descending part", [](auto& q) { q.Where("s", OpEq, "x").SortBy("b", SortDescending); },
       "compound_index_scan"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto full = x.find(false);
    cs.build(*full);
    auto want = runOrdered(*full);
    ASSERT_GT(want.size(), 5u);
    auto all = x.find();
    cs.build(*all);
    FinderStats st;
    EXPECT_EQ(runOrdered(*all, &st), want);
    EXPECT_EQ(st.Strategy, cs.strategy);
    EXPECT_TRUE(st.IndexSorted);
    std::vector<std::string> got;
    std::string token;
    for (int page = 0; page < 100; ++page) {
      auto q = x.find();
      cs.build(*q);
      q->Limit(3 + page % 4);
      if (!token.empty()) q->ResumeAfter(token);
      FinderStats ps;
      auto ids = runOrdered(*q, &ps);
      EXPECT_TRUE(ps.IndexSorted);
      got.insert(got.end(), ids.begin(), ids.end());
      token = ps.Continuation;
      if (!ps.HasMore) break;
      ASSERT_FALSE(token.empty()) << "page " << page;
    }
    EXPECT_EQ(got, want);
  }
}

// A stream reads only what its page needs; texts whose keys do not follow their order, and a
// stream that reads its cap, are answered in the same order by other means.
TEST(QueryPlanner, SortStreamsReadTheirPageAndFallBack) {
  TestDB t({testutil::HardLimit(10)});
  auto c = t.coll("c");
  ASSERT_TRUE(c->EnsureIndices(
      {IndexDescription{"byA", "a", {}, IndexType::General}, IndexDescription{"byB", "b", {}, IndexType::General}}));
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(
        c->InsertJSON(Context(), Sprintf(R"({"_id":"r%02d","a":%d,"b":%d,"z":%d})", i, (i * 7) % 40, i % 3, i % 13)));
  auto sortedIDs = [&](std::function<void(QueryBuilder&)> build, FinderStats* st) {
    auto q = c->Find();
    build(*q);
    return runOrdered(*q, st);
  };
  FinderStats st;
  auto first = sortedIDs([](auto& q) { q.SortBy("a", SortAscending).Limit(3); }, &st);
  EXPECT_EQ(first, (std::vector<std::string>{"r00", "r23", "r06"}));  // a = 0, 1, 2
  EXPECT_EQ(st.Strategy, "sort_index_scan");
  EXPECT_LT(st.DocumentsScanned, 10);
  EXPECT_FALSE(st.Continuation.empty());

  // A selective residual: the stream reads its cap of 11 entries and the fallback answers.
  auto fb = sortedIDs([](auto& q) { q.Where("z", OpEq, 5).SortBy("a", SortDescending); }, &st);
  EXPECT_EQ(fb, (std::vector<std::string>{"r05", "r31", "r18"}));  // a = 35, 17, 6
  EXPECT_EQ(st.Strategy, "full_scan");
  ASSERT_EQ(st.PlanWarnings.size(), 1u);
  EXPECT_EQ(st.PlanWarnings[0],
            "sort index scan over 'byA' read its cap of 10 entries without filling the window; answered through the "
            "fallback plan full_scan with an in memory sort");
  EXPECT_TRUE(st.Continuation.empty());

  // Index buckets: an empty one ends the query before any scan; one over the cap is left to the
  // residual with a note.
  auto none = sortedIDs([](auto& q) { q.Where("a", OpEq, 3).And("b", OpEq, 9); }, &st);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(st.DocumentsScanned, 0);
  auto wide = sortedIDs([](auto& q) { q.Where("a", OpEq, 3).And("b", OpEq, 2); }, &st);
  EXPECT_EQ(wide, (std::vector<std::string>{"r29"}));
  ASSERT_EQ(st.PlanWarnings.size(), 1u);
  EXPECT_EQ(
      st.PlanWarnings[0],
      "the bucket of index 'byB' for the condition on field 'b' holds more than the read cap of 10 entries and was "
      "not intersected; the condition is evaluated by the residual filter");

  // Texts that spell a number's key, or hold control bytes, are put in order all the same.
  TestDB u;
  auto d = u.coll("d");
  ASSERT_TRUE(d->EnsureIndices({IndexDescription{"byA", "a", {}, IndexType::General}}));
  for (const char* body : {R"({"_id":"m1","a":1})", R"({"_id":"m2","a":"711"})", R"({"_id":"m3","a":"a"})",
                           "{\"_id\":\"m4\",\"a\":\"a\\u0001\"}", R"({"_id":"m5","a":2})", R"({"_id":"m6","a":"5"})"})
    if (auto r = d->InsertJSON(Context(), body); !r) FAIL() << body << ErrorText(r.error());
  auto q = d->Find();
  q->SortBy("a", SortAscending);
  EXPECT_EQ(runOrdered(*q, &st), (std::vector<std::string>{"m1", "m5", "m6", "m2", "m3", "m4"}));
  EXPECT_TRUE(st.IndexSorted) << st.Strategy << " " << st.IndexName << " " << st.TruncationReason;
}

}  // namespace
}  // namespace vorn::orvel::db
