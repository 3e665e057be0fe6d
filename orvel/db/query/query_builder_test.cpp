/*
 * Checks the query builder by comparing text: each chain of calls is run on a builder and its
 * condition tree, JSON or error message is compared with a literal. The tree and JSON tests cover
 * how conditions are placed, which operand counts are accepted, how errors stick and what an
 * import replaces. The later tests hand finished trees to the planner's helpers, which flatten
 * them into conditions and look for an _id prefix, and also cover the paging token and the
 * fingerprint. No database is opened.
 */
#include "orvel/db/query/query_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "orvel/db/query/query_plan.h"
#include "orvel/errors.h"

namespace vorn::orvel::db {
namespace {

// tree renders a builder's condition tree compactly: groups as op[items], leaves as field op value,
// a negated leaf with a leading "!".
std::string tree(const ConditionGroup& g) {
  std::string out = g.GetOperator() + "[";
  bool first = true;
  for (const auto& item : g.GetConditions()) {
    if (!first) out += ", ";
    first = false;
    if (const auto* sub = item->AsGroup()) {
      out += tree(*sub);
    } else if (const auto* c = item->AsExpression()) {
      // Negation is marked here for leaves alone; a negated group shows through its own operator,
      // as in "$not[z $eq 3]".
      if (isNegatedNode(*item)) out += "!";
      out += c->GetField() + " " + c->GetOperator() + " " + formatValue(c->GetValue());
    }
  }
  return out + "]";
}

// One row of the placement table. The tree is compared in failing rows too, so it must state what
// is left after the refused call.
struct BuilderCase {
  const char* name;
  std::function<void(queryBuilder&)> build;
  const char* want;     // the tree
  const char* wantErr;  // the recorded error, or empty
};

// Pins how a call lands in the tree. After a single condition, Or yields one flat "$or"; after
// two, the pair is kept as one item, so x, And y, Or z reads as (x and y) or z. An And under an
// "$or" opens a nested "$and" instead of joining the last item. Inside an open group the same
// rules apply to that group's items and leave the outer ones alone.
TEST(QueryBuilder, PlacementAndValueRules) {
  const BuilderCase cases[] = {
      {"second Where replaces", [](auto& b) { b.Where("a", OpEq, 1).Where("b", OpEq, 2); }, "$and[b $eq 2]", ""},
      {"Where then Or, Or", [](auto& b) { b.Where("x", OpEq, 1).Or("y", OpEq, 2).Or("z", OpEq, 3); },
       "$or[x $eq 1, y $eq 2, z $eq 3]", ""},
      {"And then Or wraps the conjunction", [](auto& b) { b.Where("x", OpEq, 1).And("y", OpEq, 2).Or("z", OpEq, 3); },
       "$or[$and[x $eq 1, y $eq 2], z $eq 3]", ""},
      {"Or then And opens a group", [](auto& b) { b.Where("x", OpEq, 1).Or("y", OpEq, 2).And("z", OpEq, 3); },
       "$or[x $eq 1, y $eq 2, $and[z $eq 3]]", ""},
      {"OrNot then Or", [](auto& b) { b.Where("x", OpEq, 1).OrNot("y", OpEq, 2).Or("z", OpEq, 3); },
       "$and[x $eq 1, $or[!y $eq 2, z $eq 3]]", ""},
      {"Or first", [](auto& b) { b.Or("x", OpEq, 1); }, "$or[x $eq 1]", ""},
      {"Or inside a group with two items",
       [](auto& b) { b.Where("r", OpEq, 0).AndGroup().Where("x", OpEq, 1).And("y", OpEq, 2).Or("z", OpEq, 3); },
       "$and[r $eq 0, $or[$and[x $eq 1, y $eq 2], z $eq 3]]", ""},
      {"Or inside a group with one item",
       [](auto& b) { b.Where("r", OpEq, 0).AndGroup().Where("x", OpEq, 1).Or("z", OpEq, 3); },
       "$and[r $eq 0, $or[x $eq 1, z $eq 3]]", ""},
      {"Where in a group replaces only its items",
       [](auto& b) { b.Where("r", OpEq, 0).AndGroup().Where("x", OpEq, 1).Where("y", OpEq, 2); },
       "$and[r $eq 0, $and[y $eq 2]]", ""},
      {"AndNotGroup wraps under $or",
       [](auto& b) { b.Where("x", OpEq, 1).Or("y", OpEq, 2).AndNotGroup().Where("z", OpEq, 3); },
       "$or[x $eq 1, y $eq 2, $and[$not[z $eq 3]]]", ""},
      {"OrNotGroup under $or", [](auto& b) { b.Where("x", OpEq, 1).Or("y", OpEq, 2).OrNotGroup().Where("z", OpEq, 3); },
       "$or[x $eq 1, y $eq 2, $not[z $eq 3]]", ""},
      {"two EndGroups leave the wrapper",
       [](auto& b) { b.AndNotGroup().Where("z", OpEq, 3).EndGroup().And("w", OpEq, 4); },
       "$and[$not[z $eq 3], w $eq 4]", ""},
      {"exists without value", [](auto& b) { b.Where("d", OpExists); }, "$and[d $exists true]", ""},
      {"exists with two values", [](auto& b) { b.Where("d", OpExists, true, false); }, "$and[]",
       "invalid number of values for operator $exists"},
      {"in without value", [](auto& b) { b.Where("a", OpIn); }, "$and[]", "invalid number of values for operator $in"},
      {"in with one list",
       [](auto& b) {
         // A single list argument is taken as the operand itself, so this row and the next, which
         // passes 1 and 2 separately, end with the same [1, 2] and not a list within a list.
         b.Where("a", OpIn, Value::List{1, 2});
       },
       "$and[a $in [1, 2]]", ""},
      {"in with two values", [](auto& b) { b.Where("a", OpIn, 1, 2); }, "$and[a $in [1, 2]]", ""},
      {"between with one value", [](auto& b) { b.Where("a", OpBetween, 1); }, "$and[]",
       "invalid number of values for operator $between"},
      {"between with two", [](auto& b) { b.Where("a", OpBetween, 1, 9); }, "$and[a $between [1, 9]]", ""},
      {"EndGroup at root, first error wins", [](auto& b) { b.EndGroup().Where("a", OpEq, 1).Where("a", OpIn); },
       "$and[]", "already at root level, cannot end group"},
      {"UsingIndex with empty name overwrites", [](auto& b) { b.EndGroup().UsingIndex(""); }, "$and[]",
       "index name cannot be empty"},
      {"unknown operator without value", [](auto& b) { b.Where("a", "$near"); }, "$and[a $near null]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queryBuilder b;
    c.build(b);
    // This runs before the error check, so failing rows also prove that nothing was added. In the
    // "first error wins" row EndGroup records its error at the root, the valid Where that follows
    // adds nothing, and the bad $in cannot replace the first message.
    EXPECT_EQ(tree(b.GetConditionTree()), c.want);
    if (*c.wantErr) {
      ASSERT_TRUE(b.err);
      EXPECT_EQ(b.err.Message(), c.wantErr);
      // Export must hand back the recorded error itself; otherwise a caller who never looked at
      // the builder's error would get the text of a half-built query.
      auto exported = b.ExportJSON();
      ASSERT_FALSE(exported);
      EXPECT_EQ(exported.error(), b.err);
    } else {
      EXPECT_FALSE(b.err) << b.err.Message();
    }
  }
}

TEST(QueryBuilder, SettingsAndOwnRunAndEval) {
  queryBuilder b;
  // ThenBy without a SortBy starts the sort list. SortBy then discards the list and starts again,
  // so [b] becomes [a] and not [b, a].
  b.ThenBy("b", SortDescending);
  ASSERT_EQ(b.sortFields.size(), 1u);
  EXPECT_EQ(b.sortFields[0].Field, "b");
  b.SortBy("a", SortAscending);
  ASSERT_EQ(b.sortFields.size(), 1u);
  EXPECT_EQ(b.sortFields[0].Field, "a");
  // Running and evaluating belong to the finder. The builder still has to implement both, and
  // reports the refusal through the result's error, with the exact wording fixed here.
  EXPECT_EQ(b.Run(Context()).Err.Message(), "queryBuilderEx cannot execute queries directly; use a finderEx instead");
  EXPECT_EQ(b.Eval().error().Message(), "queryBuilderEx cannot evaluate query plans; use a finderEx instead");
}

TEST(QueryBuilder, NestingIsBounded) {
  queryBuilder b;
  // The bound has to hold while building, since trees are walked recursively and unlimited nesting
  // could exhaust the stack. Calls after the refused one change nothing, so the loop may run on.
  for (int i = 0; i < 10000; ++i) b.AndGroup();
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.err.Message(), "condition groups are nested too deeply");
}

// Fixes key order and omissions byte for byte. Zero, empty and false settings are left out, so a
// fresh builder writes "options":{}, and "negated" appears only when true. Sort entries have
// capitalised keys, with 1 for descending, and the index name stands beside the options, not
// inside them.
TEST(QueryJSON, ExactBytes) {
  struct Case {
    const char* name;
    std::function<void(queryBuilder&)> build;
    const char* want;
  } cases[] = {
      {"fresh", [](auto&) {}, R"({"group":{"operator":"$and","conditions":[]},"options":{}})"},
      {"one leaf", [](auto& b) { b.Where("age", OpGte, 18); },
       R"({"group":{"operator":"$and","conditions":[{"field":"age","operator":"$gte","value":18}]},"options":{}})"},
      {"negated", [](auto& b) { b.WhereNot("age", OpGte, 18); },
       R"({"group":{"operator":"$and","conditions":[{"field":"age","operator":"$gte","value":18,"negated":true}]},"options":{}})"},
      {"options", [](auto& b) { b.Skip(10).Limit(5).SortBy("name", SortDescending); },
       R"({"group":{"operator":"$and","conditions":[]},"options":{"skip":10,"limit":5,"sortFields":[{"Field":"name","Order":1}]}})"},
      {"exists and index", [](auto& b) { b.Where("d", OpExists).UsingIndex("byD"); },
       R"({"group":{"operator":"$and","conditions":[{"field":"d","operator":"$exists","value":true}]},"options":{},"using_index":"byD"})"},
      {"flags", [](auto& b) { b.FailOnTruncation(true).ResumeAfter("tok"); },
       R"({"group":{"operator":"$and","conditions":[]},"options":{"failOnTruncation":true,"resumeAfter":"tok"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queryBuilder b;
    c.build(b);
    auto text = b.ExportJSON();
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(QueryJSON, RoundTripAndImportRules) {
  queryBuilder a;
  a.Where("age", OpGte, 18).AndNot("name", OpStartsWith, "x").OrGroup().Where("l", OpIn, 1, 2).Or("m", OpExists);
  a.Skip(3).Limit(7).SortBy("age", SortDescending).ThenBy("name", SortAscending).UsingIndex("byAge");
  auto text = a.ExportJSON();
  ASSERT_TRUE(text);
  queryBuilder b;
  ASSERT_FALSE(b.ImportJSON(*text));
  // The integer 18 is a double after the import, yet the second export must equal the first, so
  // whole doubles have to be written without a fraction.
  EXPECT_EQ(*b.ExportJSON(), *text);
  EXPECT_EQ(tree(b.GetConditionTree()), tree(a.GetConditionTree()));
  // Numbers come back as floating-point numbers.
  const auto* leaf = b.GetConditionTree().GetConditions()[0]->AsExpression();
  EXPECT_TRUE(leaf->GetValue().Is<double>());

  // {} keeps the settings; {"options":{}} resets them.
  queryBuilder c;
  c.Skip(2).Limit(3).SortBy("x", SortAscending).Where("a", OpEq, 1);
  // The tree is not among the settings that survive: a text without a group leaves an empty
  // "$and", and the condition on "a" is gone.
  ASSERT_FALSE(c.ImportJSON("{}"));
  EXPECT_EQ(tree(c.GetConditionTree()), "$and[]");
  EXPECT_EQ(c.skip, 2);
  EXPECT_EQ(c.sortFields.size(), 1u);
  ASSERT_FALSE(c.ImportJSON(R"({"options":{}})"));
  EXPECT_EQ(c.skip, 0);
  EXPECT_EQ(c.limit, 0);
  EXPECT_TRUE(c.sortFields.empty());

  // A "$not" root of two leaves.
  ASSERT_FALSE(c.ImportJSON(
      R"({"group":{"operator":"$not","conditions":[{"field":"a","operator":"$eq","value":1},{"field":"b","operator":"$eq","value":2}]}})"));
  EXPECT_EQ(tree(c.GetConditionTree()), "$not[a $eq 1, b $eq 2]");
}

// The tree column shows how far an import got, as a failed one is not rolled back. When the text
// or its options cannot be read, the old x condition is still there. When a condition fails, the
// old tree is already gone and the items before the bad one remain, such as a in the second row.
TEST(QueryJSON, ImportFailures) {
  struct Case {
    const char* text;
    const char* want;
    const char* treeAfter;
  } cases[] = {
      {"not json", "failed to deserialize query: ", "$and[x $eq 1]"},
      {R"({"group":{"operator":"$and","conditions":[{"field":"a","operator":"$eq","value":1},{"field":"b"}]}})",
       "invalid condition format: missing operator", "$and[a $eq 1]"},
      {R"({"group":{"operator":"$and","conditions":[5]}})", "failed to decode condition: ", "$and[]"},
      {R"({"group":{"operator":"$and","conditions":[{"operator":"$or","conditions":7}]}})",
       "failed to parse query group: ", "$and[]"},
      {R"({"group":{"operator":"$and","conditions":[{"operator":"$eq","field":3}]}})",
       "failed to parse query condition: ", "$and[]"},
      {R"({"options":{"skip":"x"}})", "failed to deserialize query: ", "$and[x $eq 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    queryBuilder b;
    b.Where("x", OpEq, 1);
    Error e = b.ImportJSON(c.text);
    ASSERT_TRUE(e);
    // Searching backwards from position 0 is a prefix test; the wording after the prefix is left
    // open.
    EXPECT_EQ(ErrorText(e).rfind(c.want, 0), 0u) << ErrorText(e);
    EXPECT_EQ(tree(b.GetConditionTree()), c.treeAfter);
  }
  // Deep nesting is refused, not followed.
  std::string deep;
  // These groups are never closed, so the text is malformed as well as deep. Only a clean refusal
  // is asked for, whatever the message.
  for (int i = 0; i < 100000; ++i) deep += R"({"operator":"$and","conditions":[)";
  queryBuilder b;
  EXPECT_TRUE(b.ImportJSON(R"({"group":)" + deep));
  std::string nested = R"({"group":{"operator":"$and","conditions":[)";
  // This text is well formed, so the depth limit alone can refuse it: 100 nested groups against a
  // kMaxQueryDepth of 64. The last "]}}" closes the root group and the outer object.
  for (int i = 0; i < 100; ++i) nested += R"({"operator":"$and","conditions":[)";
  for (int i = 0; i < 100; ++i) nested += "]}";
  nested += "]}}";
  Error e = b.ImportJSON(nested);
  ASSERT_TRUE(e);
  EXPECT_NE(ErrorText(e).find("too deeply"), std::string::npos) << ErrorText(e);
}

TEST(QueryFingerprint, TokenFormAndRefusals) {
  // The key literal is split because a hex escape takes every hex digit that follows: "\x1fc"
  // would be read as one escape, swallowing the c.
  continuationToken t{"full_scan", "",
                      std::string("d\x1f"
                                  "c\x1f"
                                  "id1"),
                      true, "0123456789abcdef"};
  std::string text = encodeContinuation(t);
  EXPECT_EQ(text.find('='), std::string::npos);
  auto back = decodeContinuation(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Key, t.Key);
  EXPECT_TRUE(back->Reverse);
  EXPECT_TRUE(back->Index.empty());

  // The encoder accepts empty members and the decoder refuses them. The first, third and last must
  // be filled, while the index may be empty, as in the token above. Every refusal carries the same
  // error, so callers need to test for just one.
  for (const std::string& bad :
       {std::string("!!!"), std::string("e30"), text + "=", encodeContinuation({"", "", "k", false, "q"}),
        encodeContinuation({"s", "", "", false, "q"}), encodeContinuation({"s", "", "k", false, ""})}) {
    SCOPED_TRACE(bad);
    auto r = decodeContinuation(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrContinuationMismatch));
  }
  // The fingerprint is the first 8 of the digest's 32 bytes, written as 16 hex digits.
  EXPECT_EQ(fingerprintOf("abc").size(), 16u);
  EXPECT_EQ(fingerprintOf("abc"), "ba7816bf8f01cfea");  // SHA-256 of "abc" begins ba7816bf8f01cfea
}

// A condition is required when no match can do without it, so items under an "$or" lack the r, and
// so do negated leaves. A negated $exists is folded instead: not exists true becomes a required e0
// without the n. A non-boolean $exists operand counts as true.
TEST(QueryNormalisation, Table) {
  struct Case {
    const char* name;
    std::function<void(queryBuilder&)> build;
    bool plainAnd, flatOr;
    const char* want;  // per condition: field, n (negated), r (required), e=exists
  } cases[] = {
      {"nested $and", [](auto& b) { b.Where("a", OpEq, 1).AndGroup().Where("b", OpEq, 2).And("c", OpEq, 3); }, true,
       false, "a:r b:r c:r"},
      {"an $or group", [](auto& b) { b.Where("a", OpEq, 1).OrGroup().Where("b", OpEq, 2).Or("c", OpEq, 3); }, false,
       false, "a:r b: c:"},
      {"flat $or", [](auto& b) { b.Where("a", OpEq, 1).Or("b", OpEq, 2).Or("c", OpEq, 3); }, false, true, "a: b: c:"},
      {"$or with a negated item", [](auto& b) { b.Where("a", OpEq, 1).Or("b", OpEq, 2).OrNot("c", OpEq, 3); }, false,
       false, "a: b: c:n"},
      {"negated leaf", [](auto& b) { b.WhereNot("a", OpEq, 1); }, true, false, "a:n"},
      {"negated exists", [](auto& b) { b.WhereNot("a", OpExists, true); }, true, false, "a:re0"},
      {"exists non-boolean", [](auto& b) { b.Where("a", OpExists, "x"); }, true, false, "a:re1"},
      {"not group", [](auto& b) { b.NotGroup().Where("a", OpEq, 1).And("b", OpEq, 2); }, false, false, "a:n b:n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queryBuilder b;
    c.build(b);
    auto nq = normalizeQuery(&b.GetConditionTree());
    EXPECT_EQ(nq.rootIsPlainAnd, c.plainAnd);
    EXPECT_EQ(nq.rootIsFlatOr, c.flatOr);
    std::string got;
    for (const auto& n : nq.conditions) {
      if (!got.empty()) got += " ";
      got += n.field + ":" + (n.negated ? "n" : "") + (n.required ? "r" : "");
      if (n.op == OpExists) got += n.exists ? "e1" : "e0";
    }
    EXPECT_EQ(got, c.want);
  }
  // A null tree stands for a query without conditions and is treated like an empty "$and".
  auto none = normalizeQuery(nullptr);
  EXPECT_TRUE(none.rootIsPlainAnd);
  EXPECT_TRUE(none.conditions.empty());
  queryBuilder in;
  in.Where("a", OpIn, "one");
  auto nq = normalizeQuery(&in.GetConditionTree());
  // A lone $in value must arrive as a one-element list, so that code reading $in operands can rely
  // on a list.
  ASSERT_TRUE(nq.conditions[0].value.Is<Value::List>());
}

TEST(QueryPlanHints, IDPrefix) {
  queryBuilder b;
  b.Where("_id", OpStartsWith, "ab").And("_id", OpStartsWith, "abc").And("x", OpStartsWith, "abcdef");
  // The longest required _id prefix wins, as it is the narrowest: "abc" over "ab". The longer
  // "abcdef" is on another field and does not count.
  EXPECT_EQ(extractIDStartsWithPrefixFromRequiredGroup(&b.GetConditionTree()), "abc");
  queryBuilder o;
  o.Where("y", OpEq, 1).OrGroup().Where("_id", OpStartsWith, "ab");
  // A condition under an "$or" is not treated as required, even when it is the group's sole item.
  EXPECT_EQ(extractIDStartsWithPrefixFromRequiredGroup(&o.GetConditionTree()), "");
  queryBuilder n;
  n.AndGroup().Where("_id", OpStartsWith, "ab").EndGroup().And("_id", OpStartsWith, 5);
  // Nested "$and" groups are searched too, and the prefix operand 5, not being a string, is passed
  // over without spoiling "ab".
  EXPECT_EQ(extractIDStartsWithPrefixFromRequiredGroup(&n.GetConditionTree()), "ab");
}

}  // namespace
}  // namespace vorn::orvel::db
