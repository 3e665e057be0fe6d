/*
 * Checks the order over database values that sorting rests on. A table of values with hand-given
 * ranks drives two tests: one compares the values pair by pair, the other sorts shuffled copies
 * and looks at the ranks again. Further tests cover equality, sort keys of lists, element
 * extraction and the text form. No test opens a database.
 */
#include "orvel/db/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint{} + 1700000000s;

// Values with their rank in the total order; equal ranks are equal values.
struct Ranked {
  // Only the order of the ranks counts, not their distance; a value added between two others needs
  // the later ranks moved up.
  int rank;
  Value v;
  const char* note;
};

// Neighbours sit where types meet. Max uint64 has rank 13, above max int64; read as a signed
// number it would become -1 and land at rank 6.
std::vector<Ranked> ladder() {
  return {
      {0, Value(), "null"},
      {0, Value(nullptr), "null again"},
      {1, Value(Value::List{}), "empty list"},
      {2, Value(false), "false"},
      {3, Value(true), "true"},
      {4, Value(-1e300), "very negative float"},
      {5, Value(int64_t{INT64_MIN}), "min int64"},
      {6, Value(-1), "-1"},
      {7, Value(0), "0"},
      {7, Value(0.0), "0.0"},
      {8, Value(2), "2"},
      {9, Value(2.5), "2.5 between 2 and 3"},
      {9, Value(2.5f), "2.5 as float"},
      {10, Value(uint8_t{3}), "unsigned 3"},
      {10, Value(3), "signed 3"},
      {10, Value(JsonNumber{"3"}), "number text 3"},
      {11, Value(5), "5"},
      {11, Value(5.0), "5.0"},
      {11, Value(JsonNumber{"5"}), "number text 5"},
      {12, Value(int64_t{INT64_MAX}), "max int64"},
      {13, Value(UINT64_MAX), "max uint64 above max int64"},
      {14, Value(JsonNumber{"1e300"}), "number text 1e300"},
      {15, Value(""), "empty text"},
      {16, Value("123"), "digits are text"},
      {17, Value("B"), "upper B before lower a"},
      {18, Value("a"), "a"},
      {18, Value(Bytes{"a"}), "byte string a"},
      {19, Value("ab"), "prefix first"},
      {20, Value(kT0), "time"},
      {21, Value(kT0 + 1ns), "later time"},
      {22, Value(Value::List{3, 1, 2}), "non-empty list"},
      {23, Value(Value::Map{{"k", 1}}), "object"},
  };
}

// Runs over ordered pairs, each value with itself included, so a comparison that disagrees with
// its own mirror image shows up. The result must be exactly -1, 0 or 1.
TEST(ValueOrder, LadderAgainstRanks) {
  auto vals = ladder();
  for (const auto& a : vals) {
    for (const auto& b : vals) {
      int want = a.rank < b.rank ? -1 : (a.rank > b.rank ? 1 : 0);
      EXPECT_EQ(compareValues(a.v, b.v), want) << a.note << " vs " << b.note;
    }
  }
}

TEST(ValueOrder, ShuffledSortMatchesRanks) {
  auto vals = ladder();
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(vals.begin(), vals.end(), rng);
    auto sorted = vals;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Ranked& a, const Ranked& b) { return compareValues(a.v, b.v) < 0; });
    // Values of equal rank, such as the three forms of 3, keep whatever order the shuffle gave
    // them, so neighbours are only required not to fall in rank.
    for (size_t i = 1; i < sorted.size(); ++i) ASSERT_LE(sorted[i - 1].rank, sorted[i].rank) << sorted[i].note;
  }
}

// The ladder holds just one non-empty list and one object, so equality inside containers is tested
// here: maps match whatever their member order, lists only in the same order.
TEST(ValueOrder, Equality) {
  struct Case {
    Value a, b;
    bool eq;
    const char* note;
  } cases[] = {
      {Value(5), Value(5.0), true, "int and float"},
      {Value(5), Value(JsonNumber{"5"}), true, "int and number text"},
      {Value(uint64_t{3}), Value(3), true, "unsigned and signed"},
      {Value(5), Value("5"), false, "number and digits"},
      {Value(), Value(Value::List{}), false, "null and empty list"},
      {Value(Value::List{}), Value(Value::List{}), true, "two empty lists"},
      {Value(Value::Map{{"a", 1}, {"b", "x"}}), Value::FromJson(utilz::JsonObject{{"b", "x"}, {"a", 1}}), true,
       "same members, other order"},
      {Value(Value::Map{{"a", 1}}), Value(utilz::RawJSON{"{\"a\":1}"}), true, "map and its JSON text"},
      {Value(Value::List{1, 2}), Value(Value::List{1.0, 2.0}), true, "lists by encoding"},
      {Value(Value::List{1, 2}), Value(Value::List{2, 1}), false, "order matters in lists"},
      {Value(Value::List{std::numeric_limits<double>::infinity()}), Value(Value::List{1}), false,
       "unencodable is never equal"},
      {Value(kT0), Value("2023-11-14T22:13:20Z"), false, "time and its text"},
  };
  for (const auto& c : cases) EXPECT_EQ(compareEqual(c.a, c.b), c.eq) << c.note;
}

TEST(ValueOrder, SortKeysAndLists) {
  Value list{3, 1, 2};
  EXPECT_EQ(sortKey(list, SortAscending), Value(1));
  EXPECT_EQ(sortKey(list, SortDescending), Value(3));
  EXPECT_EQ(sortKey(list, 7), Value(1));  // other orders take the least element
  Value mixed{"x", 1, Value()};
  // Null ranks lowest and text above numbers, so the mixed list yields null upward and "x"
  // downward.
  EXPECT_TRUE(sortKey(mixed, SortAscending).IsNull());
  EXPECT_EQ(sortKey(mixed, SortDescending), Value("x"));
  Value empty(Value::List{});
  // An empty list has no element to pick, so sortKey returns a reference to its argument, valid
  // only as long as that value lives.
  EXPECT_EQ(&sortKey(empty, SortDescending), &empty);

  EXPECT_NE(extractSliceValues(Value(std::vector<std::string>{"a"})), nullptr);
  EXPECT_NE(extractSliceValues(Value(std::vector<double>{1.5})), nullptr);
  EXPECT_EQ(extractSliceValues(Value(Bytes{"ab"})), nullptr);
  EXPECT_EQ(extractSliceValues(Value(Value::Map{})), nullptr);
  EXPECT_EQ(extractSliceValues(Value("ab")), nullptr);
}

TEST(ValueOrder, Rendering) {
  EXPECT_EQ(renderValue(Value(Value::List{1, "a", Value(), 2.5})), "[1 a <nil> 2.5]");
  // Keys print in sorted order: b is given first, yet a comes out first.
  EXPECT_EQ(renderValue(Value(Value::Map{{"b", true}, {"a", Value::List{}}})), "map[a:[] b:true]");
}

}  // namespace
}  // namespace vorn::orvel::db
