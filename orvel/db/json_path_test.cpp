/*
 * Runs path reads, writes, deletes and the quoting helpers over small literal texts, mostly as
 * tables with one row per case. Results are compared byte for byte, so the uneven spacing in the
 * bodies is part of what is tested: a write that tidied its surroundings would fail. The last test
 * asks a document for fields, to show that it answers the same kind of paths.
 */
#include "orvel/db/json_path.h"

#include <gtest/gtest.h>

#include "orvel/db/document_impl.h"

namespace vorn::orvel::db {
namespace {

using K = JsonPathValue::Kind;

TEST(JsonPath, Reads) {
  // The value of "big" is 2^53 + 1, the first integer a double cannot hold: Int must return it
  // exactly, while Float rounds it to 9007199254740992.
  const std::string body = R"({ "a" : {"b":[10, {"c":"x\"y"}, 2.75]}, "d.e":true, "n":null, "big":9007199254740993,
    "s":"-42", "f":"1.5", "esc":"\u00e9", "a.x":1 })";
  struct Case {
    const char* path;
    K kind;
    const char* raw;
    // Int and Float are expected for each kind of value, found or not: the number 2.75 gives 2 and
    // 2.75, but the text "1.5" gives 0 and 1.5, since Int reads a text only when it is a whole
    // integer.
    int64_t i;
    double f;
  } cases[] = {
      {"a.b.0", K::Number, "10", 10, 10},
      {"a.b.1.c", K::String, R"("x\"y")", 0, 0},
      {"a.b.2", K::Number, "2.75", 2, 2.75},
      {"a.b.3", K::Missing, "", 0, 0},
      {"a.b.x", K::Missing, "", 0, 0},  // a plain key on an array finds nothing
      {"d\\.e", K::True, "true", 1, 1},
      {"d.e", K::Missing, "", 0, 0},
      {"n", K::Null, "null", 0, 0},
      {"big", K::Number, "9007199254740993", 9007199254740993, 9007199254740992.0},
      {"s", K::String, "\"-42\"", -42, -42},
      {"f", K::String, "\"1.5\"", 0, 1.5},
      {"a", K::Object, R"({"b":[10, {"c":"x\"y"}, 2.75]})", 0, 0},
      {"missing.deeper", K::Missing, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto v = jsonPathGet(body, c.path);
    EXPECT_EQ(v.kind, c.kind) << c.path;
    EXPECT_EQ(v.raw, c.raw) << c.path;
    EXPECT_EQ(v.Int(), c.i) << c.path;
    EXPECT_EQ(v.Float(), c.f) << c.path;
    // index has to be an offset into the searched body, so cutting the body there must give raw
    // again.
    if (v.Exists()) {
      EXPECT_EQ(body.substr(v.index, v.raw.size()), v.raw);
    }
  }
  EXPECT_EQ(jsonPathGet(body, "a.b.1.c").String(), "x\"y");
  EXPECT_EQ(jsonPathGet(body, "esc").String(), "\xc3\xa9");
  EXPECT_EQ(jsonPathGet(R"({"k":1,"k":2})", "k").raw, "1");  // the first of repeated keys
  EXPECT_FALSE(jsonPathGet(R"({"a":)", "a").Exists());
  EXPECT_EQ(jsonPathGet(" [1] ", "").kind, K::Array);
}

TEST(JsonPath, WritesKeepOtherBytes) {
  struct Case {
    const char* body;
    const char* path;
    const char* raw;
    const char* want;  // "!" + message for a failure
  } cases[] = {
      {R"({ "a" : 1 ,  "b":"x" })", "a", "[1, 2]", R"({ "a" : [1, 2] ,  "b":"x" })"},
      {R"({ "a" : 1 ,  "b":"x" })", "c", "true", R"({ "a" : 1 ,  "b":"x","c":true })"},
      {"{}", "a.b.c", "1", R"({"a":{"b":{"c":1}}})"},
      {"{ }", "a.2", "1", R"({ "a":[null,null,1]})"},
      {"{}", "a.-1", "1", R"({"a":[1]})"},
      {R"({"a":[1, 2]})", "a.-1", "3", R"({"a":[1, 2,3]})"},
      {R"({"a":[1]})", "a.3", "4", R"({"a":[1,null,null,4]})"},
      {R"({"a":[1, 2]})", "a.0", "9", R"({"a":[9, 2]})"},
      {R"({"a":[{"b":1}]})", "a.0.c", "2", R"({"a":[{"b":1,"c":2}]})"},
      {R"({"a":5})", "a.b", "1", R"({"a":{"b":1}})"},
      {R"({"a.b":1})", "a\\.b", "2", R"({"a.b":2})"},
      {R"({"é":1})", "é", "2", R"({"é":2})"},
      {"", "a", "1", R"({"a":1})"},
      {R"({"a":[1]})", "a.x", "1", "!cannot set array element for non-numeric key 'x'"},
      {"{}", "", "1", "!path cannot be empty"},
      {R"({"a":1,)", "b", "1", "!invalid JSON"},
      {"{}", "a.99999999999", "1", "!array index 99999999999 is too large"},
  };
  // For "a.2" on "{ }" the key a is missing and 2 is numeric, so an array is made with two nulls
  // before the 1, and the space inside the braces stays. An empty body is written to as if it were
  // an empty object, and a number in the middle of a path gives way to an object.
  for (const auto& c : cases) {
    auto out = jsonPathSet(c.body, c.path, c.raw);
    std::string got = out ? *out : "!" + out.error().Message();
    EXPECT_EQ(got, c.want) << c.body << " @ " << c.path;
  }
}

TEST(JsonPath, Deletes) {
  struct Case {
    const char* body;
    const char* path;
    const char* want;
  } cases[] = {
      {R"({"a":1, "b":2, "c":3})", "b", R"({"a":1, "c":3})"},
      {R"({"a":1, "b":2})", "b", R"({"a":1})"},
      {R"({"a":1, "b":2})", "a", R"({"b":2})"},
      {R"({ "a":1 })", "a", R"({  })"},
      {R"({"a":[1,2,3]})", "a.1", R"({"a":[1,3]})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", "a.b.c", R"({"a":{"b":{"d":2}}})"},
      {R"({"a":1})", "x.y", R"({"a":1})"},
      {R"({"a":1})", "a.b", R"({"a":1})"},
      {R"({"a":[1]})", "a.5", R"({"a":[1]})"},
  };
  // The last member goes with the comma before it. The first goes with the comma and space after
  // it, but the spaces around a sole member stay, which leaves two between the braces.
  for (const auto& c : cases) EXPECT_EQ(*jsonPathDelete(c.body, c.path), c.want) << c.path;
  EXPECT_EQ(jsonPathDelete("{}", "").error().Message(), "path cannot be empty");
}

TEST(JsonPath, ElementsAndQuoting) {
  // The comma inside the string and the brackets inside the object must not split an element, and
  // spaces around elements are not part of the views.
  EXPECT_EQ(jsonElements(R"([1, "a,b" ,{"x":[2]}])"), (std::vector<std::string_view>{"1", "\"a,b\"", R"({"x":[2]})"}));
  EXPECT_TRUE(jsonElements("{}").empty());
  EXPECT_EQ(jsonQuote("plain text"), "\"plain text\"");
  EXPECT_EQ(jsonQuote("a\"<\n"), R"("a\"\u003c\n")");
  EXPECT_EQ(splitJsonPath("a\\.b.c"), (std::vector<std::string>{"a.b", "c"}));
}

TEST(JsonPath, DocumentField) {
  document d(DocumentMetadata{}, R"({"_id":"1","a":{"b":[1,"x"]}})");
  EXPECT_EQ(d.Field("a.b.1").String(), "x");
  EXPECT_EQ(d.Field("a.b.0").Int(), 1);
  EXPECT_FALSE(d.Field("a.c").Exists());
}

}  // namespace
}  // namespace vorn::orvel::db
