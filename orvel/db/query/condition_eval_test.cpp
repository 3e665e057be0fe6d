#include "orvel/db/query/condition_eval.h"

#include <gtest/gtest.h>

#include "orvel/db/condition_impl.h"
#include "orvel/db/condition_test_util.h"
#include "orvel/db/cursor_impl.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/text_case.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;

utilz::JsonObject body(std::string_view json) {
  utilz::JsonObject m;
  EXPECT_FALSE(utilz::DecodeJSON(json, m)) << json;
  return m;
}

using testutil::group;
using testutil::leaf;

TEST(ConditionEval, LeafTable) {
  auto doc = body(R"({"tags":["a","b"],"n":5,"s":"hello","nul":null,"t":"2024-01-01T00:00:00Z",
                      "a":[{"b":1}],"o":{"p":{"q":2}},"e":[],"mixed":[1,"x"]})");
  conditionEvaluator ev;
  struct Case {
    const char* field;
    std::string_view op;
    Value q;
    bool want;
  } cases[] = {
      {"tags", OpEq, "b", true},
      {"tags", OpEq, Value{"a", "b"}, true},
      {"tags", OpEq, Value{"b", "a"}, false},
      {"tags", OpContains, "a", true},
      {"tags", OpContains, "c", false},
      {"tags", OpIn, Value{"b", "c"}, true},
      {"tags", OpGt, "a", true},
      {"s", OpContains, "hello", false},  // a text field never contains
      {"absent", OpEq, Value(), true},
      {"absent", OpExists, false, true},
      {"absent", OpExists, true, false},
      {"absent", OpLt, 3, false},
      {"absent", OpEq, 1, false},
      {"nul", OpExists, true, false},
      {"nul", OpExists, "anything", false},
      {"n", OpExists, "anything", true},
      {"nul", OpEq, Value(), true},
      {"n", OpGt, "4", false},  // different classes never order
      {"n", OpEq, 5.0, true},
      {"n", OpEq, uint64_t{5}, true},
      {"n", OpIn, 5, true},  // a single value stands for a list of one
      {"n", OpBetween, Value{1, 5}, true},
      {"n", OpBetween, Value{5, 10}, true},
      {"n", OpBetween, Value{6, 10}, false},
      {"n", OpBetween, Value{1}, false},
      {"n", OpBetween, Value{"a", 10}, false},
      {"n", OpLte, 5, true},
      {"n", OpLt, 5, false},
      {"n", OpGte, 5.5, false},
      {"t", OpEq, Value(TimePoint{} + 1704067200s), false},  // stored times are texts
      {"t", OpGt, Value(TimePoint{}), false},
      {"s", OpStartsWith, "he", true},
      {"s", OpStartsWith, "HE", false},
      {"s", OpEndsWith, "llo", true},
      {"s", OpHasSubstring, "ell", true},
      {"n", OpStartsWith, "5", false},
      {"s", OpStartsWith, Bytes{"hel"}, true},
      {"a.b", OpEq, 1, false},  // no descent into lists
      {"o.p.q", OpEq, 2, true},
      {"o.p", OpEq, Value(Value::Map{{"q", 2}}), true},
      {"e", OpEq, Value(Value::List{}), true},
      {"e", OpExists, true, true},
      {"mixed", OpLt, 2, true},
      {"n", "$ne", 4, false},  // an unknown operator matches nothing
  };
  for (const auto& c : cases) {
    auto g = group(OpAnd, {leaf(c.field, c.op, c.q)});
    EXPECT_EQ(ev.Matches(doc, g.get()), c.want) << c.field << " " << c.op;
  }
}

TEST(ConditionEval, GroupsAndNegation) {
  auto doc = body(R"({"x":1,"y":2})");
  conditionEvaluator ev;
  auto yes = [] { return leaf("x", OpEq, 1); };
  auto no = [] { return leaf("y", OpEq, 1); };
  struct Case {
    std::shared_ptr<conditionGroup> g;
    bool want;
    const char* note;
  } cases[] = {
      {group(OpAnd, {}), true, "empty and"},
      {group(OpOr, {}), false, "empty or"},
      {group(OpNot, {}), false, "empty not"},
      {group(OpAnd, {yes(), no()}), false, "and"},
      {group(OpOr, {no(), yes()}), true, "or"},
      {group(OpNot, {yes(), no()}), true, "not: one item fails"},
      {group(OpNot, {yes()}), false, "not: every item holds"},
      {group("$xor", {yes(), no()}), false, "unknown reads as and"},
      {group(OpAnd, {leaf("y", OpEq, 1, true)}), true, "negated leaf"},
      {group(OpAnd, {yes(), nullptr}), false, "an empty item matches nothing"},
      {group(OpOr, {group(OpAnd, {yes(), no()}), group(OpAnd, {yes()})}), true, "nested"},
  };
  for (const auto& c : cases) EXPECT_EQ(ev.Matches(doc, c.g.get()), c.want) << c.note;
  EXPECT_TRUE(ev.Matches(doc, nullptr));
}

TEST(ConditionEval, TextFieldsFoldCase) {
  auto doc = body(R"({"title":"Hello World","tags":["Straße","ÉTÉ"],"n":1})");
  conditionEvaluator plain;
  conditionEvaluator folded({"title", "tags"});
  struct Case {
    const char* field;
    std::string_view op;
    Value q;
    bool plainWant, foldedWant;
  } cases[] = {
      {"title", OpEq, "hello world", false, true},
      {"title", OpStartsWith, "HELLO", false, true},
      {"title", OpIn, Value{"x", "HELLO WORLD"}, false, true},
      {"tags", OpContains, "été", false, true},
      {"tags", OpEq, "STRASSE", false, false},  // one character to one character
      {"tags", OpEq, "STRAßE", false, true},
  };
  for (const auto& c : cases) {
    auto g = group(OpAnd, {leaf(c.field, c.op, c.q)});
    EXPECT_EQ(plain.Matches(doc, g.get()), c.plainWant) << c.field << " " << c.op;
    EXPECT_EQ(folded.Matches(doc, g.get()), c.foldedWant) << c.field << " " << c.op;
  }
  EXPECT_EQ(lowerText("ÀÉÎ ΣΑΣ İ Ǆ abc\xff"), "àéî σασ i ǆ abc\xff");
  EXPECT_EQ(lowerQueryValue(Value{"AB", 1, Value::List{"C"}}), (Value{"ab", 1, Value::List{"C"}}));
}

TEST(ConditionEval, FiltersACursorLikeAQuery) {
  // The residual filter over a cursor, then the in-memory sort and a page: the executor's road.
  std::vector<DocumentPtr> docs;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    std::string id = "k" + std::to_string(i);
    ids.push_back(id);
    docs.push_back(std::make_shared<document>(
        DocumentMetadata{},
        "{\"_id\":\"" + id + "\",\"n\":" + std::to_string(i % 10) + ",\"even\":" + (i % 2 ? "false" : "true") + "}"));
  }
  auto c = NewCursor(docs, ids, nullptr, nullptr);
  conditionEvaluator ev;
  auto cond = group(OpAnd, {leaf("even", OpEq, true), group(OpOr, {leaf("n", OpLt, 3), leaf("n", OpEq, 8)})});
  auto kept = *c->Filter([&](const DocumentPtr& d) -> Result<bool> { return ev.Matches(d->Map(), cond.get()); });
  // Even i with i % 10 in {0, 2, 8}: 12 documents.
  EXPECT_EQ(*kept->Count(), 12);
  auto page = *(*(*kept->SortBy("n", SortDescending))->Skip(2))->Limit(3);
  struct Row {
    std::string _id;
    int64_t n = 0;
    static auto JsonFields() { return utilz::Fields(utilz::Field("_id", &Row::_id), utilz::Field("n", &Row::n)); }
  };
  std::vector<Row> rows;
  ASSERT_FALSE(page->Export()->Decode(rows));
  ASSERT_EQ(rows.size(), 3u);
  // n = 8 for k8, k18, k28, k38 (stable), so the page after two is k28, k38, then the first n = 2.
  EXPECT_EQ(rows[0]._id, "k28");
  EXPECT_EQ(rows[1]._id, "k38");
  EXPECT_EQ(rows[2]._id, "k2");
  EXPECT_EQ(rows[2].n, 2);
}

}  // namespace
}  // namespace vorn::orvel::db
