/*
 * Checks the field operations on literal JSON bodies, comparing whole output texts so that a
 * change to bytes outside the path shows up as well. A small helper folds success and failure into
 * one string, which lets a table hold both kinds of row. Separate tests cover what result targets
 * receive, also when the operation fails, and the arithmetic of the operand helpers at the ends of
 * the integer range.
 */
#include "orvel/db/atomic_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvel/db/compare.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;

// Gives the new body, or "!" and the message on failure; a JSON object starts with a brace, so the
// two cannot be confused.
std::string apply(std::string_view body, std::string_view field, atomicOpType op, const Value& v,
                  const ResultTarget* target = nullptr) {
  // No divisor is passed, so a division here is a plain multiplication by the inverse: 10 by
  // invertValue(3) gives 3.333333333333333 and not the correctly rounded 3.3333333333333335.
  auto out = applyOperation(body, field, op, v, target);
  return out ? *out : "!" + out.error().Message();
}

// Rows come in groups: numbers, times, arrays, then set and unset. A row that subtracts or divides
// passes its operand through negateValue or invertValue, as the modifier does when it queues one.
TEST(AtomicOps, FieldOperations) {
  // Infinity reaches two different refusals: the factor check of the multiplication, and the JSON
  // encoding of an appended element.
  const Value inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* body;
    const char* field;
    atomicOpType op;
    Value operand;
    const char* want;  // "!" + message for a failure
  } cases[] = {
      {R"({"a":1})", "m", atomicAdd, 5, R"({"a":1,"m":5})"},
      {R"({"a":1})", "m", atomicAdd, negateValue(5), R"({"a":1,"m":-5})"},
      {R"({"a":1})", "m", atomicAdd, "x", R"({"a":1,"m":"x"})"},
      {R"({"a":1})", "m", atomicMultiply, 3, R"({"a":1,"m":0})"},
      {R"({"a":1})", "m", atomicMultiply, invertValue(3), R"({"a":1,"m":0})"},
      {R"({"f":"7"})", "f", atomicAdd, 1, R"({"f":8})"},
      {R"({"f":true})", "f", atomicAdd, 1, R"({"f":2})"},
      {R"({"f":{"x":1}})", "f", atomicAdd, 1, R"({"f":1})"},
      {R"({"f":2})", "f", atomicAdd, 0.5, R"({"f":2.5})"},
      {R"({"f":2.5})", "f", atomicAdd, 1, R"({"f":3.5})"},  // the fraction is kept
      {R"({"f":"2.5"})", "f", atomicAdd, 1, R"({"f":3.5})"},
      {R"({"f":2})", "f", atomicAdd, true, "!unsupported increment type for field f"},
      {R"({"f":2})", "f", atomicMultiply, "x", "!unsupported multiplication type for field f"},
      {R"({"f":200})", "f", atomicAdd, negateValue(uint8_t{200}), R"({"f":0})"},
      {R"({"f":1})", "f", atomicAdd, negateValue(UINT64_MAX), R"({"f":-18446744073709551616})"},
      {R"({"f":9223372036854775807})", "f", atomicAdd, 1, R"({"f":-9223372036854775808})"},  // wraps
      {R"({"f":9007199254740993})", "f", atomicAdd, 1, R"({"f":9007199254740994})"},
      {R"({"f":10})", "f", atomicMultiply, invertValue(4), R"({"f":2.5})"},
      {R"({"f":10})", "f", atomicMultiply, invertValue(3), R"({"f":3.333333333333333})"},
      {R"({"f":10})", "f", atomicMultiply, invertValue(0), R"({"f":0})"},
      {R"({"f":10.5})", "f", atomicMultiply, invertValue(0.0f), R"({"f":0})"},
      {R"({"f":10})", "f", atomicMultiply, inf,
       "!failed to multiply field f: division by zero or a factor that is not a finite number"},
      {R"({"f":1e300})", "f", atomicMultiply, 1e10, "!failed to multiply field f: json: unsupported value: +Inf"},
      {R"({"f":3})", "f", atomicMultiply, 0, R"({"f":0})"},
      {R"({"f":1e-7})", "f", atomicMultiply, 1.0, R"({"f":0.0000001})"},
      {R"({"t":"2024-01-01T10:00:00.5+02:00"})", "t", atomicAddTime, Value(1h),
       R"({"t":"2024-01-01T11:00:00.5+02:00"})"},
      {R"({"t":"2024-01-01T00:30:00Z"})", "t", atomicAddTime, Value(-1h), R"({"t":"2023-12-31T23:30:00Z"})"},
      {R"({"t":"2024-01-01T00:00:00.250-05:30"})", "t", atomicAddTime, Value(250ms),
       R"({"t":"2024-01-01T00:00:00.5-05:30"})"},
      {R"({"t":5})", "t", atomicAddTime, Value(1h), "!field t does not contain a valid time value: not a time text"},
      {R"({})", "t", atomicAddTime, Value(1h), "!cannot add time to non-existent field t"},
      {R"({"l":[1,2.50, {"b":1,"a":2}]})", "l", atomicAppend, 4, R"({"l":[1,2.50,{"b":1,"a":2},4]})"},
      {R"({"l":[1,2.50]})", "l", atomicPrepend, 0, R"({"l":[0,1,2.50]})"},
      {R"({})", "l", atomicAppend, 4, R"({"l":[4]})"},
      {R"({"l":[]})", "l", atomicAppend, "é", R"({"l":["é"]})"},
      {R"({"l":{}})", "l", atomicAppend, 4, "!field l is not an array"},
      {R"({"l":[1]})", "l", atomicAppend, inf, "!failed to append to field l: json: unsupported value: +Inf"},
      {R"({"l":[1,2,2,3]})", "l", atomicRemoveValue, 2, R"({"l":[1,3]})"},
      {R"({"l":[1,"1",true,null,1.0]})", "l", atomicRemoveValue, uint64_t{1}, R"({"l":["1",true,null]})"},
      {R"({"l":[1,"1",true,null]})", "l", atomicRemoveValue, Value(), R"({"l":[1,"1",true]})"},
      {R"({"l":[0.1]})", "l", atomicRemoveValue, 0.1f, R"({"l":[0.1]})"},
      {R"({"l":[1,2]})", "l", atomicRemoveValue, 9, R"({"l":[1,2]})"},
      {R"({"l":[1]})", "l", atomicRemoveValue, 1, R"({"l":null})"},
      {R"({"a":1})", "l", atomicRemoveValue, 1, R"({"a":1})"},
      {R"({"l":5})", "l", atomicRemoveValue, 1, "!field l is not an array"},
      {R"({"a":1})", "l", atomicRemoveValueRes, 1, R"({"a":1,"l":[]})"},
      {R"({"a":1})", "a", atomicSet, Value(), R"({"a":null})"},
      {R"({})", "a.b.c", atomicSet, 1, R"({"a":{"b":{"c":1}}})"},
      {R"({})", "a.2", atomicSet, 1, R"({"a":[null,null,1]})"},
      {R"({})", "a", atomicSet, Value(Value::Map{{"z", "<"}, {"b", Value::List{1.5f}}}),
       R"({"a":{"b":[1.5],"z":"\u003c"}})"},
      {R"({})", "a", atomicSet, 0.1f, R"({"a":0.10000000149011612})"},
      {R"({})", "a", atomicSet, std::nan(""), "!failed to set field a: json: unsupported value: NaN"},
      {R"({})", "", atomicSet, 1, "!failed to set field : path cannot be empty"},
      {R"({"a":1,"b":2})", "a", atomicUnset, Value(), R"({"b":2})"},
      {R"({"a":1})", "x", atomicUnset, Value(), R"({"a":1})"},
      {R"({"a":[1]})", "a.x", atomicSet, 1,
       "!failed to set field a.x: cannot set array element for non-numeric key 'x'"},
  };
  // The body and the operation number are printed on a mismatch, which identifies the row; EXPECT
  // lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(apply(c.body, c.field, c.op, c.operand), c.want) << c.body << " " << c.op;
}

// Each target is bound to a local variable, so the checks read that variable to see what the
// operation delivered, next to the body it returned.
TEST(AtomicOps, ResultTargets) {
  int32_t small = 0;
  auto t32 = ResultTarget::Of(&small);
  // The sum is a 64-bit integer and is converted to the target's 32-bit type on delivery.
  EXPECT_EQ(apply(R"({"n":40})", "n", atomicAddRes, 2, &t32), R"({"n":42})");
  EXPECT_EQ(small, 42);
  double d = 0;
  auto td = ResultTarget::Of(&d);
  // The inverse of 4 is 0.25, so 10 * 0.25 reaches both the double and the body as 2.5.
  EXPECT_EQ(apply(R"({"n":10})", "n", atomicMultiplyRes, invertValue(4), &td), R"({"n":2.5})");
  EXPECT_EQ(d, 2.5);

  std::vector<std::string> texts;
  auto tt = ResultTarget::Of(&texts);
  EXPECT_EQ(tt.TypeName(), "*[]string");
  // The appended list holds numbers, which a list of texts cannot take. The conversion fails
  // before the write, so the caller gets an error and no new body.
  EXPECT_EQ(apply(R"({"l":[1]})", "l", atomicAppendRes, 2, &tt),
            "!failed to set result for field l: cannot convert list to []string");
  Value::List list;
  auto tl = ResultTarget::Of(&list);
  EXPECT_EQ(apply(R"({"l":[1,"a"]})", "l", atomicPrependRes, 0, &tl), R"({"l":[0,1,"a"]})");
  // The delivered list is decoded from the array's text, so its numbers are doubles, although the
  // body still shows 0 and 1 without a fraction.
  EXPECT_EQ(Value(list), (Value{0.0, 1.0, "a"}));
  // Both elements equal to 1 go, the first and the last, and the same target is overwritten with
  // what remains.
  EXPECT_EQ(apply(R"({"l":[1,"a",1]})", "l", atomicRemoveValueRes, 1, &tl), R"({"l":["a"]})");
  EXPECT_EQ(Value(list), (Value{"a"}));
  // A missing field still delivers a result: the list from the step before is replaced by an empty
  // one, and the body gains [].
  EXPECT_EQ(apply(R"({})", "l", atomicRemoveValueRes, 1, &tl), R"({"l":[]})");
  EXPECT_TRUE(list.empty());
  Value any;
  auto ta = ResultTarget::Of(&any);
  // Adding to a missing field stores the operand itself, so even a text passes, and a Value target
  // receives it unconverted.
  EXPECT_EQ(apply(R"({})", "s", atomicAddRes, "x", &ta), R"({"s":"x"})");
  EXPECT_EQ(any, Value("x"));

  ZonedTime zt;
  auto tz = ResultTarget::Of(&zt);
  EXPECT_EQ(apply(R"({"t":"2024-01-01T10:00:00.5+02:00"})", "t", atomicAddTimeRes, Value(1h), &tz),
            R"({"t":"2024-01-01T11:00:00.5+02:00"})");
  EXPECT_EQ(zt.offset, 120min);
  // 10:00:00.5 at +02:00 plus one hour is 11:00:00.5 local time, which is 09:00:00.5 in UTC; the
  // target holds that instant and the 120-minute offset separately.
  EXPECT_EQ(FormatRFC3339Nano(zt.time), "2024-01-01T09:00:00.5Z");
  // The target's type is checked before anything is stored, so the int32 is refused by name.
  EXPECT_EQ(apply(R"({"t":"2024-01-01T10:00:00Z"})", "t", atomicAddTimeRes, Value(1h), &t32),
            "!result variable for time operation must be *time.Time, got *int32");
  ZonedTime* none = nullptr;
  auto tnull = ResultTarget::Of(none);
  // A null pointer to a time passes the type check, which looks at the type alone, and is caught
  // when the value is to be stored.
  EXPECT_EQ(apply(R"({"t":"2024-01-01T10:00:00Z"})", "t", atomicAddTimeRes, Value(1h), &tnull),
            "!failed to set result for field t: result variable pointer is nil");
  int32_t* nullInt = nullptr;
  auto tni = ResultTarget::Of(nullInt);
  EXPECT_EQ(apply(R"({"n":1})", "n", atomicAddRes, 1, &tni),
            "!failed to set result for field n: result variable pointer is nil");

  // A target made from a plain value reports that it is no pointer, which is what the modifier
  // checks before it locks anything.
  auto notPtr = ResultTarget::Of(int64_t{3});
  EXPECT_FALSE(notPtr.isPointer());
  EXPECT_EQ(notPtr.TypeName(), "int64");
  EXPECT_TRUE(t32.isPointer());
  // A failed write leaves the result in place.
  small = 0;
  // The path n.x does not exist, so the sum is the operand 1 and is delivered first; the write
  // then fails because x is no array index. The first 24 characters suffice to tell which step
  // failed.
  EXPECT_EQ(apply(R"({"n":[1]})", "n.x", atomicAddRes, 1, &t32).substr(0, 24), "!failed to increment fie");
  EXPECT_EQ(small, 1);
}

TEST(AtomicOps, NegateInvertEqual) {
  // The negation of INT64_MIN does not fit in 64 signed bits and wraps onto itself.
  EXPECT_EQ(negateValue(int64_t{INT64_MIN}), Value(int64_t{INT64_MIN}));
  // 2^63 is the last unsigned value that still gives an integer; a larger one would give a double.
  EXPECT_EQ(negateValue(uint64_t{1} << 63), Value(int64_t{INT64_MIN}));
  EXPECT_EQ(negateValue(2.5), Value(-2.5));
  EXPECT_EQ(negateValue(1.5f), Value(-1.5f));
  // Values that are not numbers pass through both helpers unchanged, which leaves the type error
  // to applyOperation.
  EXPECT_EQ(negateValue("x"), Value("x"));
  EXPECT_EQ(invertValue(4), Value(0.25));
  // A 32-bit divisor gives a 32-bit inverse, unlike the integer above it, which gives a double.
  EXPECT_EQ(invertValue(2.0f), Value(0.5f));
  EXPECT_EQ(invertValue("x"), Value("x"));
  // Zeros come back as they are, in their own kind, so the multiplication that follows stores 0.
  EXPECT_EQ(invertValue(0), Value(0));
  EXPECT_EQ(invertValue(0.0f), Value(0.0f));

  // Numbers match across kinds when they are equal as doubles: 1.0 equals 1.0f, but 0.1 differs
  // from 0.1f, which is 0.10000000149011612 at that width. A bool or null does not match a number.
  struct Case {
    Value elem, operand;
    bool eq;
  } cases[] = {
      {1.0, 1, true},           {1.0, uint64_t{1}, true}, {1.0, 1.0f, true},          {0.1, 0.1f, false},
      {"a", "a", true},         {"1", 1, false},          {true, true, true},         {true, 1, false},
      {Value(), Value(), true}, {Value(), 0, false},      {Value{1}, Value{1}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(valuesEqual(c.elem, c.operand), c.eq) << renderValue(c.elem);
}

}  // namespace
}  // namespace vorn::orvel::db
