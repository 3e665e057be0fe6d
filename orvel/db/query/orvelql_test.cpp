/*
 * Tests the query text form in both directions against the builder in query_builder.h. Table tests
 * pin the exact tree, error text or written text for fixed inputs, using typed and typedTree to
 * turn a condition tree into one comparable string. Two seeded random tests follow: one writes
 * built queries, reads them back and compares the second writing with the first, and one feeds
 * damaged texts to the text and JSON readers. The tests work on the concrete queryBuilder, so they
 * can also look at its settings after a read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvel/db/query/query_builder.h"
#include "orvel/db/query/query_plan.h"
#include "orvel/errors.h"

namespace vorn::orvel::db {
namespace {

// typed renders a tree with each operand's kind, so that 5 and "5" differ.
std::string typed(const Value& v) {
  // A list shows the kind of each element rather than one kind for the whole, so [1, 'x'] becomes
  // [int64:1,string:"x"] and a wrongly read element stands out.
  if (const auto* l = v.If<Value::List>()) {
    std::string out = "[";
    for (size_t i = 0; i < l->size(); ++i) out += (i ? "," : "") + typed((*l)[i]);
    return out + "]";
  }
  return std::string(v.TypeName()) + ":" + formatValue(v);
}

// Walks the tree depth first and writes each group as operator[items]. A leaf is field, operator
// and typed operand, so where(age >= 18) gives $and[age $gte int64:18], and a negated leaf gets a
// leading "!".
std::string typedTree(const ConditionGroup& g) {
  std::string out = g.GetOperator() + "[";
  bool first = true;
  for (const auto& item : g.GetConditions()) {
    out += first ? "" : ", ";
    first = false;
    // A group is tried first and a leaf second; an item that is neither leaves only its separator
    // in the output.
    if (const auto* sub = item->AsGroup())
      out += typedTree(*sub);
    else if (const auto* c = item->AsExpression())
      out += std::string(isNegatedNode(*item) ? "!" : "") + c->GetField() + " " + c->GetOperator() + " " +
             typed(c->GetValue());
  }
  return out + "]";
}

// Each row runs on a builder of its own. An empty err means the read must succeed, and a null tree
// means the tree is not compared; a row may set both, which checks what is left in the builder
// after a refusal.
TEST(OrvelQLReader, Cases) {
  struct Case {
    const char* text;
    const char* tree;  // expected tree, or nullptr when the error is the point
    const char* err;   // expected error text, or ""
  } cases[] = {
      {"", "$and[]", ""},
      {"   ", "$and[]", ""},
      {"where(age >= 18).limit(10)", "$and[age $gte int64:18]", ""},
      {"where(age >= 18)\n    .limit(10)", "$and[age $gte int64:18]", ""},
      {"..where(age >= 18)..", "$and[age $gte int64:18]", ""},
      {"where(name = 'John')", "$and[name $eq string:\"John\"]", ""},
      {"where(name = John)", "$and[name $eq string:\"John\"]", ""},
      {"where(n = 1.5)", "$and[n $eq float64:1.5]", ""},
      {"where(n = null)", "$and[n $eq null:null]", ""},
      {"where(age != 5)", nullptr,
       "error parsing condition: age != 5: unsupported operator \"!=\" in condition \"age != 5\"; use "
       "whereNot/andNot/orNot for inequality"},
      {"where(name = 'a != b')", "$and[name $eq string:\"a != b\"]", ""},
      {"where(a in [1, 'x', \"y\"])", "$and[a $in [int64:1,string:\"x\",string:\"y\"]]", ""},
      {"where(a in ['5'])", "$and[a $in [int64:5]]", ""},
      {"where(a in [])", "$and[]", "invalid number of values for operator $in"},
      {"where(a in 1,2)", nullptr, "error parsing condition: a in 1,2: invalid array format for IN operator: 1,2"},
      {"where(a in [1, 2)", nullptr,
       "error parsing condition: a in [1, 2: missing closing bracket for IN operator array: [1, 2"},
      {"where(age between 18 and 65)", "$and[age $between [int64:18,int64:65]]", ""},
      {"where(age between 18)", nullptr,
       "error parsing condition: age between 18: invalid expression, no operator found: age between 18"},
      {"where(deleted exists)", "$and[deleted $exists bool:true]", ""},
      {"where(deleted exists false)", "$and[deleted $exists bool:false]", ""},
      {"where(deleted exists maybe)", nullptr,
       "error parsing condition: deleted exists maybe: invalid value for EXISTS operator: maybe"},
      {"where(title = 'x in y')", nullptr,
       "error parsing condition: title = 'x in y': invalid array format for IN operator: y'"},
      {"where(a = 1 or b = 2).and(c = 3)", "$and[$or[a $eq int64:1, b $eq int64:2, $and[c $eq int64:3]]]", ""},
      {"where(a = 1 AND b = 2)", "$and[$and[a $eq int64:1, b $eq int64:2]]", ""},
      {"where(a BETWEEN 1 AND 5)", nullptr,
       "error parsing condition: a BETWEEN 1 AND 5: invalid expression, no operator found: a BETWEEN 1 AND 5"},
      {"where(a = 1 and b = 2 or c = 3)", nullptr,
       "error parsing condition: a = 1 and b = 2 or c = 3: \"and\" and \"or\" are mixed at one level; put one side "
       "in a group of its own"},
      {"where(x = 0).or(a = 1 and b = 2)", "$and[x $eq int64:0, $or[$and[a $eq int64:1, b $eq int64:2]]]", ""},
      {"where(a between 1 and 5 and b = 2)", "$and[$and[a $between [int64:1,int64:5], b $eq int64:2]]", ""},
      {"where(x = 1).andNot(a = 1 or b = 2)", "$and[x $eq int64:1, $or[$not[a $eq int64:1, b $eq int64:2]]]", ""},
      {"sortBy(name  desc)", nullptr, "error parsing method sortBy: invalid sort format: name  desc"},
      {"sortBy(name down)", nullptr, "error parsing method sortBy: invalid sort order: down"},
      {"skip( 5)", "$and[]", ""},
      {"skip(5 )", nullptr, "error parsing method skip: invalid skip value: 5 "},
      {"limit(x)", nullptr, "error parsing method limit: invalid limit value: x"},
      {"usingIndex('')", nullptr, "error parsing method usingIndex: index name cannot be empty"},
      {"endGroup().where(a = 1)", "$and[]", "already at root level, cannot end group"},
      {"Where(a = 1)", nullptr, "unknown method: Where"},
      {"where", nullptr, "invalid method call format at token: where"},
      {"where(a = 1", nullptr, "missing closing parenthesis in method call: where(a = 1"},
      {"whereNot(x = 1)", "$and[!x $eq int64:1]", ""},
      {"where(n = 0x1p-2).and(m = inf)", "$and[n $eq float64:0.25, m $eq float64:+Inf]", ""},
      {"where('my field' = 2)", "$and[my field $eq int64:2]", ""},
  };
  for (const auto& c : cases) {
    // Adds the query text to any failure below, since the assertions themselves don't show which
    // row was running.
    SCOPED_TRACE(c.text);
    queryBuilder b;
    Error e = b.ImportOrvelQL(c.text);
    // The first character decides: an empty string is false here and selects the success branch.
    if (*c.err) {
      // A failed ASSERT leaves the whole test, so the later rows don't run; the EXPECT lines let
      // the loop go on.
      ASSERT_TRUE(e);
      EXPECT_EQ(ErrorText(e), c.err);
      EXPECT_TRUE(IsDbError(e));
    } else {
      EXPECT_FALSE(e) << ErrorText(e);
    }
    // Runs after errors too. For endGroup().where(a = 1) the tree must stay $and[], because leaf
    // adds nothing once an error is recorded.
    if (c.tree) {
      EXPECT_EQ(typedTree(b.GetConditionTree()), c.tree);
    }
  }
}

// Reading text must drop the earlier conditions and the earlier error but keep failOnTruncation,
// which reset() doesn't touch.
TEST(OrvelQLReader, SettingsAndReset) {
  queryBuilder b;
  // EndGroup at the root records an error on purpose, so the import below succeeds only if it
  // clears that error first.
  b.FailOnTruncation(true).Where("old", OpEq, 1).EndGroup();
  ASSERT_FALSE(b.ImportOrvelQL("sortBy(name desc).thenBy(age).usingIndex('byName').skip(2).limit(3)"));
  ASSERT_EQ(b.sortFields.size(), 2u);
  EXPECT_EQ(b.sortFields[0].Order, SortDescending);
  // thenBy(age) names no order, and the missing order reads as ascending.
  EXPECT_EQ(b.sortFields[1].Order, SortAscending);
  EXPECT_EQ(b.usingIndex, "byName");
  EXPECT_EQ(b.skip, 2);
  EXPECT_EQ(b.limit, 3);
  EXPECT_TRUE(b.failOnTruncation);
  // The imported text has no where call, so an empty root shows that the "old" condition is gone.
  EXPECT_EQ(typedTree(b.GetConditionTree()), "$and[]");
}

// Pins the written text exactly, first for one query in flat and pretty form, then for a table of
// small queries.
TEST(OrvelQLWriter, Forms) {
  queryBuilder b;
  // Or inside the $or group simply appends, so the tree is a root $and holding two leaves and one
  // $or of two leaves; EndGroup brings the builder back to the root before the settings are added.
  b.Where("age", OpGte, 18).And("score", OpLt, 2.5).OrGroup().Where("level", OpEq, 1).Or("level", OpEq, 2).EndGroup();
  b.Skip(10).Limit(5).SortBy("name", SortDescending);
  EXPECT_EQ(*b.ExportOrvelQL(false),
            ".where(age >= 18).and(score < 2.5).orGroup().where(level = 1).or(level = 2).endGroup().skip(10).limit(5)"
            ".sortBy(name desc)");
  // Pretty form starts each call on a new line, apart from the first one and endGroup(), which
  // stays on the line of the last item. Items inside a group are indented by two blanks.
  EXPECT_EQ(*b.ExportOrvelQL(true),
            ".where(age >= 18)\n.and(score < 2.5)\n.orGroup()\n  .where(level = 1)\n  .or(level = 2).endGroup()\n"
            ".skip(10)\n.limit(5)\n.sortBy(name desc)");

  // build applies the calls to a fresh builder and want is the flat text. The same NotGroup call
  // is written as notGroup() when it comes first and as andNotGroup() after another condition.
  struct Case {
    std::function<void(queryBuilder&)> build;
    const char* want;
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& q) { q.Limit(10); }, ".limit(10)"},
      {[](auto& q) { q.WhereNot("x", OpEq, 1); }, ".whereNot(x = 1)"},
      {[](auto& q) { q.Where("x", OpEq, 1).NotGroup().Where("y", OpEq, 2); },
       ".where(x = 1).andNotGroup().where(y = 2).endGroup()"},
      {[](auto& q) { q.NotGroup().Where("y", OpEq, 2); }, ".notGroup().where(y = 2).endGroup()"},
      {[](auto& q) { q.Where("x", OpEq, 1).And("s", OpEq, "abc").And("t", OpEq, true).And("n", OpEq, nullptr); },
       ".where(x = 1).and(s = \"abc\").and(t = true).and(n = null)"},
      {[](auto& q) { q.Where("x", OpIn, 1, 2, 3).And("y", OpIn, "a", "b"); },
       ".where(x in [1, 2, 3]).and(y in [\"a\", \"b\"])"},
      {[](auto& q) { q.Where("x", OpBetween, 1, 9).And("d", OpExists); },
       ".where(x between 1 and 9).and(d exists true)"},
      {[](auto& q) { q.SortBy("name", SortDescending).ThenBy("age", SortAscending); },
       ".sortBy(name desc).thenBy(age asc)"},
      {[](auto& q) { q.Where("f", OpEq, 1e6).And("g", OpEq, 1.5e-7).And("h", OpEq, 0.0001).And("i", OpEq, 123456.0); },
       ".where(f = 1e+06).and(g = 1.5e-07).and(h = 0.0001).and(i = 123456)"},
      {[](auto& q) { q.Where("f", OpEq, INFINITY).And("g", OpEq, -INFINITY).And("h", OpEq, NAN); },
       ".where(f = +Inf).and(g = -Inf).and(h = NaN)"},
      {[](auto& q) { q.Where("x", "$near", 1).UsingIndex("byX"); }, ".where().usingIndex(byX)"},
  };
  for (const auto& c : cases) {
    queryBuilder q;
    c.build(q);
    EXPECT_EQ(*q.ExportOrvelQL(false), c.want);
  }
  // A group at depth one holding a group indents the inner items by four blanks.
  queryBuilder p;
  // Both groups are left open here, yet the text must end with two endGroup() calls.
  p.Where("a", OpEq, 1).OrGroup().Where("b", OpEq, 2).AndGroup().Where("c", OpEq, 3);
  EXPECT_EQ(*p.ExportOrvelQL(true),
            ".where(a = 1)\n.orGroup()\n  .where(b = 2)\n  .andGroup()\n    .where(c = 3).endGroup().endGroup()");
  // EndGroup returns the builder for chaining and can't report a failure itself, so the recorded
  // error shows up as a failed export.
  queryBuilder bad;
  bad.EndGroup();
  EXPECT_FALSE(bad.ExportOrvelQL(false));
}

// Written text reads back to the same tree for the shapes the writer and the reader agree on.
TEST(OrvelQL, RoundTripOfRandomQueries) {
  // The fixed seed makes a failing round come back when the same build runs again.
  std::mt19937 rng(7);
  // Gives a number from 0 to n - 1; n must be above zero because it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto value = [&]() -> Value {
    switch (pick(5)) {
      case 0:
        return Value(static_cast<int64_t>(pick(200)) - 100);
      case 1:
        // The half keeps a fraction in every float, from 0.5 to 49.5. A whole float such as
        // 123456.0 is written as 123456, without a mark that it was a float.
        return Value(0.5 + pick(50));
      case 2:
        return Value(pick(2) == 1);
      case 3:
        return Value();
      default:
        // The leading "w" keeps an unquoted or quoted word from looking like a number, which the
        // reader would turn into one, as it does with '5' in a list.
        return Value("w" + std::to_string(pick(9)));
    }
  };
  const char* ops[] = {"$eq",       "$gt",          "$gte",       "$lt",           "$lte",
                       "$contains", "$starts_with", "$ends_with", "$has_substring"};
  for (int round = 0; round < 300; ++round) {
    queryBuilder a;
    // One to five steps per query. The first one also goes through an And form or a group, which
    // works on an empty root because the root starts as $and.
    int n = 1 + pick(5);
    for (int i = 0; i < n; ++i) {
      // Only four field names, so the same field often occurs several times in one query.
      std::string f = "f" + std::to_string(pick(4));
      switch (pick(7)) {
        case 0:
          // Braced values are evaluated from left to right, so the two draws have a fixed order.
          a.AndValues(f, OpIn, {value(), value()});
          break;
        case 1:
          a.AndValues(f, OpBetween, {value(), value()});
          break;
        case 2:
          a.AndValues(f, OpExists, {Value(pick(2) == 1)});
          break;
        case 3:
          // EndGroup matters here: without it the next step would land inside the $or group
          // instead of beside it.
          a.OrGroup().WhereValues(f, ops[pick(9)], {value()}).OrValues(f, ops[pick(9)], {value()}).EndGroup();
          break;
        case 4:
          a.AndNotValues(f, ops[pick(9)], {value()});
          break;
        case 5:
          a.NotGroup().WhereValues(f, ops[pick(9)], {value()}).EndGroup();
          break;
        default:
          a.AndValues(f, ops[pick(9)], {value()});
      }
    }
    // The added one keeps both numbers above zero, the value that stands for "not set" in the
    // builder.
    if (pick(2)) a.Skip(pick(5) + 1).Limit(pick(5) + 1);
    // The layout is drawn at random, so line breaks and indentation are read back as well.
    auto text = a.ExportOrvelQL(pick(2) == 1);
    ASSERT_TRUE(text);
    queryBuilder b;
    ASSERT_FALSE(b.ImportOrvelQL(*text)) << *text;
    // Both sides are written flat, which takes the layout of the text out of the comparison. What
    // is compared is the written form, not the trees themselves.
    EXPECT_EQ(*b.ExportOrvelQL(false), *a.ExportOrvelQL(false)) << *text;
  }
}

// Random and mutated texts never crash the reader or the JSON import.
TEST(OrvelQL, SeededFuzz) {
  std::mt19937 rng(11);
  // Two query texts and one JSON text. Each mutated text goes to both readers below, so each
  // reader also gets input meant for the other.
  const std::string seeds[] = {
      ".where(age >= 18).and(score < 2.5).orGroup().where(level = 1).or(level = 2).endGroup().skip(10)",
      "where(a in [1, 'x', \"y\"]).andNotGroup().where(b between 1 and 2).endGroup().sortBy(x desc)",
      R"({"group":{"operator":"$or","conditions":[{"field":"a","operator":"$in","value":[1,2]}]},"options":{"limit":3}})",
  };
  // Brackets, quotes, operators and letters of the keywords, so that many edits touch the syntax
  // rather than plain names.
  const std::string alphabet = "().[]'\"\\ ,=<>!andorbetweenexistsin01.5{}:$";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % 3];
    int edits = 1 + static_cast<int>(rng() % 8);
    // An erase can empty the string, and the remainder by s.size() would then divide by zero, so
    // the loop stops there.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          // Removes one to three characters; erase stops at the end of the string by itself when
          // fewer are left.
          s.erase(at, 1 + rng() % 3);
          break;
        default:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    queryBuilder b;
    IgnoreError(b.ImportOrvelQL(s), "the test looks for crashes on bad input; a refusal is a valid outcome");
    // The exports run whether or not the import succeeded, so they also meet a builder that a
    // refused text has left behind.
    IgnoreError(b.ExportOrvelQL(true), "the test looks for crashes on bad input; a refusal is a valid outcome");
    IgnoreError(b.ExportJSON(), "the test looks for crashes on bad input; a refusal is a valid outcome");
    (void)normalizeQuery(&b.GetConditionTree());
    // A second builder, so the JSON import doesn't start from the state or the error left by the
    // text import.
    queryBuilder j;
    IgnoreError(j.ImportJSON(s), "the test looks for crashes on bad input; a refusal is a valid outcome");
    IgnoreError(j.ExportOrvelQL(false), "the test looks for crashes on bad input; a refusal is a valid outcome");
  }
}

}  // namespace
}  // namespace vorn::orvel::db
