// Stored bytes of index entries, windows and metadata records, checked byte for byte.
#include "orvel/db/index/index_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "orvel/db/compare.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/db_test_support.h"
#include "orvel/db/index/index.h"

namespace vorn::orvel::db {
namespace {

using testutil::K;

// Copies by the view's length and not up to a NUL, so expected texts that begin with a zero byte
// arrive whole.
std::string S(std::string_view s) { return std::string(s); }

// The first character sorts the rows by sign and size: 3 and 4 for negatives, 5 for zero, 6 for
// fractions below one, 7 from one upwards. After 7 comes the count of integer digits, then the
// digits without trailing zeros: 1200 has four, hence "7" "4" "12". After 6 a letter counts down
// from z for each zero behind the point, so 0.5 gives "6z5" and 0.05 gives "6y5".
TEST(IndexKey, NumberTextTable) {
  struct Row {
    Value v;
    const char* want;
  };
  // In negative rows each digit d is written as the letter d places before z, which reverses the
  // order: -42 is "3", x for two digits, v for 4, x for 2. The closing ~ sorts above the letters,
  // so -1 ("3yy~") stays above -1.5 ("3yyu~").
  const Row rows[] = {
      {Value(0), "5"},
      {Value(1), "711"},
      {Value(5), "715"},
      {Value(10), "721"},
      {Value(42), "7242"},
      {Value(1200), "7412"},
      {Value(3.0), "713"},
      {Value(1.5), "7115"},
      {Value(0.5), "6z5"},
      {Value(0.05), "6y5"},
      {Value(1e-11), "6p1"},
      {Value(1e-7), "5"},
      {Value(-0.05), "41u~"},
      {Value(-0.5), "40u~"},
      {Value(-1), "3yy~"},
      {Value(-1.5), "3yyu~"},
      {Value(-5), "3yu~"},
      {Value(-42), "3xvx~"},
      {Value(3.0f), "713"},
      {Value(uint64_t{42}), "7242"},
      {Value(JsonNumber{"3"}), "713"},
      {Value(JsonNumber{"3.000"}), "713"},
      // Exponents are read by their value, so 1e5 sorts with 100000, above 1000.
      {Value(JsonNumber{"1e5"}), "761"},
      {Value(JsonNumber{"2.5E-3"}), "6x25"},
      {Value(100000), "761"},
  };
  for (const auto& r : rows) {
    auto got = lexEncodeNumber(r.v);
    ASSERT_TRUE(got.has_value()) << renderValue(r.v);
    EXPECT_EQ(*got, r.want) << renderValue(r.v);
  }
  // Two separate failures: a string is no number at all, while a JSON number text is accepted by
  // type and fails later, when its digits are parsed.
  auto bad = lexEncodeNumber(Value("x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported numeric type: string");
  auto junk = lexEncodeNumber(Value(JsonNumber{"1.x"}));
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(ErrorMessage(junk.error()), "failed to parse json.Number as float");
}

// Encodes many numbers, sorts by the text alone and then checks that the numbers come out
// ascending. The fixed seed makes each run use the same numbers.
TEST(IndexKey, NumberTextOrderIsNumericOrder) {
  std::mt19937_64 rng(7);
  std::vector<int64_t> nums;
  for (int i = 0; i < 2000; ++i) {
    // The random shift of 0 to 62 bits spreads the magnitudes over many digit counts; unshifted
    // 64-bit values would nearly all be 18 to 20 digits long and leave short texts untested.
    int64_t mag = static_cast<int64_t>(rng() >> (rng() % 63));
    nums.push_back(rng() % 2 ? mag : -mag);
  }
  for (int64_t edge : {INT64_MIN + 1, int64_t{-1}, int64_t{0}, int64_t{1}, INT64_MAX}) nums.push_back(edge);
  std::vector<double> fl = {-1e300, -2.5, -0.001, 0.25, 1e-11, 3.75, 1e20, 1e300};
  std::vector<std::pair<double, std::string>> all;
  for (int64_t n : nums) all.emplace_back(static_cast<double>(n), *lexEncodeNumber(Value(n)));
  for (double d : fl) all.emplace_back(d, *lexEncodeNumber(Value(d)));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Less-or-equal is needed because the sample may repeat a number, and because large neighbouring
  // integers can round to the same double in the first member of the pair.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].first, all[i].first) << all[i].second;
  // The expiry keys of the storage layer use the same text.
  for (int64_t n : {int64_t{1}, int64_t{1765900000000000000}, int64_t{999}})
    EXPECT_EQ(expiryText(n), lexEncodeNumber(n));
}

TEST(IndexKey, SingleFieldValueTexts) {
  struct Row {
    Value v;
    bool text;
    std::string want;
  };
  // The NUL-led rows give their length explicitly: one zero byte plus "NULL" is 5, plus "[]" is 3.
  // That zero byte puts nulls and empty lists below other values. The remaining texts carry no
  // type, so true and the string "t" share one text, as do 42 and the string "7242". Map keys are
  // written sorted, so equal maps give equal bytes.
  const Row rows[] = {
      {Value(), false, S(std::string_view("\0NULL", 5))},
      {Value(Value::List{}), false, S(std::string_view("\0[]", 3))},
      {Value(true), false, "t"},
      {Value(false), false, "f"},
      {Value("Alpha"), false, "Alpha"},
      {Value("ALPHA"), true, "alpha"},
      {Value(Bytes{"AB"}), true, "ab"},
      {Value(Value::Map{{"b", 1}, {"a", "x"}}), false, R"({"a":"x","b":1})"},
      {Value(Value::List{1, "a"}), false, R"([1,"a"])"},
      {Value(42.0), false, "7242"},
  };
  for (const auto& r : rows) EXPECT_EQ(mustEncodeIndexValue(r.v, r.text), r.want) << renderValue(r.v);
  // Times are written in UTC with nine fraction digits: byte order is time order.
  auto t1 = ParseRFC3339("2026-01-02T03:04:05.5Z"), t2 = ParseRFC3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(mustEncodeIndexValue(Value(*t1), false), "2026-01-02T03:04:05.500000000Z");
  // With the fraction left out when it is zero, "05Z" would sort after "05.5Z", because 'Z' is a
  // greater byte than '.'; the fixed nine digits prevent that.
  EXPECT_LT(mustEncodeIndexValue(Value(*t2), false), mustEncodeIndexValue(Value(*t1), false));
}

TEST(IndexKey, CompoundComponentsAndExample) {
  // Worked bytes: 5 is 'n' (6e) followed by its number text "715" (37 31 35). Descending "ab" is
  // 's' 'a' 'b' = 73 61 62 with each byte inverted, 8c 9e 9d, and the null byte 00 becomes ff, so
  // null sorts last there.
  EXPECT_EQ(*encodeCompoundComponentForOrder(Value(5), SortAscending, false), "6e373135");
  EXPECT_EQ(*encodeCompoundComponentForOrder(Value("ab"), SortDescending, false), "8c9e9d");
  EXPECT_EQ(*encodeCompoundComponentForOrder(Value(), SortDescending, false), "ff");
  EXPECT_EQ(*encodeCompoundComponentRaw(Value(true), false), "b1");
  EXPECT_EQ(*encodeCompoundComponentRaw(Value("AbC"), true), "sabc");
  EXPECT_EQ(*encodeCompoundComponentRaw(Value(Value::List{}), false), "j[]");
  // Kind order within a position: null, boolean, JSON text, number, string.
  std::vector<std::string> kinds;
  // The order follows from the tag bytes 0x00 < 'b' < 'j' < 'n' < 's'. Changing a tag would
  // reorder stored entries of mixed kinds.
  for (const Value& v : {Value(), Value(true), Value(Value::Map{}), Value(1), Value("a")})
    kinds.push_back(*encodeCompoundComponentForOrder(v, SortAscending, false));
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));

  std::vector<IndexField> fields = {{"ts", SortAscending}, {"user.id", SortDescending}};
  // Each field part is name length, name and order: "user.id" has 7 characters and is descending,
  // hence "7:user.id:1".
  EXPECT_EQ(makeCompoundIdxIdForEngine("log", "byTime", fields),
            K({"log", "byTime", "@compound", "2:ts:0", "7:user.id:1"}));
  // No engine is passed: the calls on this index only build or take apart keys. The dotted field
  // "user.id" is looked up inside the nested object, and when it is missing it counts as null,
  // which gives "ff" in a descending position.
  compoundIndex idx(nullptr, "log", "byTime", fields, IndexType::General, 3);
  utilz::JsonObject doc{{"ts", 5}, {"user", utilz::JsonObject{{"id", "ab"}}}};
  EXPECT_EQ(idx.entryKeys("k1", doc),
            std::vector<std::string>{K({"ix", "log", "@compound", "byTime", "6e373135", "8c9e9d", "k1"})});
  EXPECT_EQ(idx.entryKeys("k1", utilz::JsonObject{{"ts", 5}}),
            std::vector<std::string>{K({"ix", "log", "@compound", "byTime", "6e373135", "ff", "k1"})});
  // A document ID may itself contain the separator. The hexadecimal components cannot, so with two
  // fields everything behind the second component is the ID.
  EXPECT_EQ(idx.getDocIDFromKey(K({"ix", "log", "@compound", "byTime", "6e373135", "8c9e9d", "a", "b"})),
            K({"a", "b"}));
  // A null inside a list is the null component: the document keeps its entries.
  auto withNull = idx.formatCompoundIndexKeys(Value(Value::List{Value(Value::List{1, Value()}), Value("x")}), "d");
  ASSERT_TRUE(withNull.has_value());
  EXPECT_EQ(withNull->size(), 2u);
  EXPECT_TRUE(idx.formatCompoundIndexKeys(Value(Value::List{1}), "d")->empty());
}

TEST(IndexKey, CompoundTupleLimit) {
  compoundIndex idx(nullptr, "c", "n", {{"a", 0}, {"b", 0}, {"c", 0}}, IndexType::General, 3);
  auto list = [](int n) {
    Value::List l;
    for (int i = 0; i < n; ++i) l.push_back(i);
    return Value(l);
  };
  // Three lists of 4 give 4*4*4 = 64 combinations, exactly kMaxCompoundTuples. Three lists of 5
  // would give 125, so one key is written instead, with each whole list as JSON text; its
  // component starts with the hexadecimal form of "j[".
  EXPECT_EQ(idx.formatCompoundIndexKeys(Value(Value::List{list(4), list(4), list(4)}), "d")->size(), 64u);
  auto whole = idx.formatCompoundIndexKeys(Value(Value::List{list(5), list(5), list(5)}), "d");
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_NE((*whole)[0].find(hexByte('j') + hexByte('[')), std::string::npos);
}

TEST(IndexKey, MetadataRecords) {
  auto single = encodeIndexMeta({0, "byName", "users", "name", {}, 1});
  EXPECT_EQ(*single, R"({"name":"byName","collection":"users","field":"name","index_type":1})");
  auto compound = encodeIndexMeta({3, "byTime", "log", "ts", {{"ts", 0}, {"user.id", 1}}, 0});
  EXPECT_EQ(
      *compound,
      R"({"version":3,"name":"byTime","collection":"log","field":"ts","fields":[{"field":"ts","order":0},{"field":"user.id","order":1}],"index_type":0})");
  // A record listing a single field loads as a plain single-field index, not a compound one; two
  // fields make it compound. A compound record with version 0 is read as version 1.
  auto one = loadIndexFromMetadata(
      nullptr, "x", R"({"name":"a","collection":"c","field":"f","fields":[{"field":"f","order":0}],"index_type":2})");
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(dynamic_cast<orvelIndex*>(one->get()), nullptr);
  EXPECT_EQ((*one)->Type(), IndexType::Text);
  auto old = loadIndexFromMetadata(
      nullptr, "x",
      R"({"version":0,"name":"a","collection":"c","field":"f","fields":[{"field":"f","order":0},{"field":"g","order":1}],"index_type":0})");
  ASSERT_TRUE(old.has_value());
  auto* ci = dynamic_cast<compoundIndex*>(old->get());
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->version(), 1);
  auto bad = loadIndexFromMetadata(nullptr, "x", "{nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ErrorMessage(bad.error()), "failed to decode index metadata");
}

TEST(IndexKey, Windows) {
  orvelIndex idx(nullptr, "c", "n", "f", IndexType::General);
  const std::string p = K({"ix", "c", "f", ""});
  auto open = scanBound{};
  // Entries of 5 are "715", 0x1F and a document ID, so a bound ending in 0x1F 0xFF lies behind
  // them, yet before 5.5 ("7155"). The outer bounds "2" and "8" enclose the number texts, whose
  // first characters run from 3 to 7.
  auto gt5 = idx.keyRangeFor(scanBound{Value(5), false, false}, open, true);
  EXPECT_EQ(gt5->lower, p + "715\x1f\xff");
  EXPECT_EQ(gt5->upper, p + "8");
  auto lt3 = idx.keyRangeFor(open, scanBound{Value(3), false, false}, true);
  EXPECT_EQ(lt3->lower, p + "2");
  EXPECT_EQ(lt3->upper, p + "713\x1f");
  // For strings the open lower end is 0x01, which passes over the null and empty-list entries that
  // begin with 0x00. The upper end includes "m" itself but not "ma".
  auto lteM = idx.keyRangeFor(open, scanBound{Value("m"), true, false}, false);
  EXPECT_EQ(lteM->lower, p + "\x01");
  EXPECT_EQ(lteM->upper, p + "m\x1f\xff");
  EXPECT_EQ(idx.prefixRange("")->lower, p + "\x01");
  // The bound lies behind the null entries but before the empty-list ones, since '[' is a greater
  // byte than 'N'; an empty list therefore stays within the range.
  EXPECT_EQ(idx.fullRange(false).lower, p + std::string("\0NULL\x1f\xff", 7));
  orvelIndex text(nullptr, "c", "n", "f", IndexType::Text);
  EXPECT_EQ(text.prefixRange("ABC")->lower, p + "abc");

  struct Merge {
    std::vector<IndexableCondition> conds;
    bool loOpen, loIncl;
    Value lo;
    bool hiOpen, hiIncl;
    Value hi;
  };
  auto c = [](std::string_view op, Value v) { return IndexableCondition{"f", std::string(op), std::move(v), false}; };
  // The tighter bound wins whatever the order of conditions, and at equal values the exclusive one
  // wins, so >= 5 with > 5 gives > 5. A between list with one element sets no bound at all.
  const Merge merges[] = {
      {{c(OpGte, 5), c(OpGt, 5)}, false, false, 5, true, false, Value()},
      {{c(OpGt, 5), c(OpGte, 5)}, false, false, 5, true, false, Value()},
      {{c(OpLt, 10), c(OpLte, 8)}, true, false, Value(), false, true, 8},
      {{c(OpBetween, Value::List{1, 9}), c(OpGt, 3)}, false, false, 3, false, true, 9},
      {{c(OpBetween, Value::List{1})}, true, false, Value(), true, false, Value()},
  };
  for (const auto& m : merges) {
    auto [lo, hi] = mergeRangeBounds(m.conds);
    EXPECT_EQ(lo.open, m.loOpen);
    EXPECT_EQ(hi.open, m.hiOpen);
    if (!lo.open) {
      EXPECT_EQ(lo.inclusive, m.loIncl);
      EXPECT_EQ(lo.value, m.lo);
    }
    if (!hi.open) {
      EXPECT_EQ(hi.inclusive, m.hiIncl);
      EXPECT_EQ(hi.value, m.hi);
    }
  }

  compoundIndex ci(nullptr, "c", "n", {{"x", SortAscending}, {"y", SortDescending}}, IndexType::General, 3);
  const std::string cp = K({"ix", "c", "@compound", "n", ""});
  const std::string base = cp + *encodeCompoundComponentForOrder(Value("a"), SortAscending, false) + "\x1f";
  // In a descending position the value's lower bound becomes the key's upper bound. The window
  // starts at "91", the inverted tag 'n', so it stays among numbers.
  auto w = ci.keyRangeFor({Value("a")}, scanBound{Value(5), false, false}, open);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->lower, base + "91");
  // Widened past the bound's own key, so that 5.5 (whose text extends 5's) stays inside.
  EXPECT_EQ(w->upper, base + *encodeCompoundComponentForOrder(Value(5), SortDescending, false) + "\xff");
  // Starting at "01" skips the null component "00", while the null range demands exactly "00"
  // followed by the separator.
  EXPECT_EQ(ci.existsRangeAfter({})->lower, cp + "01");
  EXPECT_EQ(ci.nullRange().lower, cp + "00\x1f");
}

}  // namespace
}  // namespace vorn::orvel::db
