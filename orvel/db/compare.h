// compare.h — one total order over document values and query values.
//
// Values are ranked by class first (none, empty list, boolean, number, text, time, other), then
// compared within the class. The same order serves cursor and query sorting, the range and
// equality tests of the condition evaluator and the merging of index range bounds. extractSliceValues
// is the one list test of the database: indices, planner and evaluator all ask it what a list is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvel/condition.h"
#include "orvel/value.h"

namespace vorn::orvel::db {

enum valueClassNumber : int {
  classNone = 0,       // absent, null
  classEmptyList = 1,  // a list without elements
  classBool = 2,
  classNumber = 3,  // every value asNumber accepts
  classText = 4,    // texts and byte strings
  classTime = 5,
  classOther = 6,  // non-empty lists, maps, raw JSON, durations and the rest
};

[[nodiscard]] int valueClass(const Value& v);

// numeric is the common form of a number: a signed integer, an unsigned integer of 2^63 and
// above, or a 64-bit float.
struct numeric {
  enum Kind : uint8_t { Signed = 0, Unsigned = 1, Floating = 2 };
  Kind kind = Signed;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  // compare gives -1, 0 or 1; a floating side makes both floats.
  [[nodiscard]] int compare(const numeric& o) const;
};

// asNumber gives the value's numeric form, or nothing when it is not a number. Texts are never
// numbers, even when they hold digits; a JsonNumber is read as integer first, then float.
[[nodiscard]] std::optional<numeric> asNumber(const Value& v);

// compareValues gives -1, 0 or 1 by the total order.
[[nodiscard]] int compareValues(const Value& a, const Value& b);
// compareEqual: same class and equal; values of class other are equal when their JSON encodings
// are byte for byte equal.
[[nodiscard]] bool compareEqual(const Value& a, const Value& b);
// sortKey: a non-empty list sorts by its least element (descending: its greatest; the first of
// equal candidates wins); every other value by itself. The result refers into v.
[[nodiscard]] const Value& sortKey(const Value& v, SortOrder order);

// extractSliceValues gives the elements when the value is a list, null otherwise. Byte strings
// and maps are not lists.
[[nodiscard]] const Value::List* extractSliceValues(const Value& v);

// renderValue is the plain text form of a value: lists as "[a b]", maps as "map[k:v k2:v2]" in
// ascending key order, null as "<nil>", numbers in their shortest form.
[[nodiscard]] std::string renderValue(const Value& v);

}  // namespace vorn::orvel::db
