// atomic_ops.h — what one queued field operation of the atomic modifier does to a document body.
//
// Contract with the modifier:
//   - The modifier queues (collection, ID, field path, atomicOpType, operand Value, ResultTarget).
//     Subtract and SubtractRes queue atomicAdd/atomicAddRes with negateValue(operand); Divide and
//     DivideRes queue atomicMultiply/atomicMultiplyRes with invertValue(divisor); SubtractTime and
//     SubtractTimeRes queue atomicAddTime/atomicAddTimeRes with the negated Duration. Both are
//     computed when the operation is queued.
//   - Before locking anything, Do checks every target with isPointer and fails with
//     "operation %d: result variable must be a pointer, got %T" (TypeName() gives the %T text).
//   - For each document, Do applies its operations in queue order with applyOperation, each to
//     the text the previous one gave, and writes the final text back only when it differs.
// applyOperation reads and writes only the value at the path (json_path.h); every other byte of the
// body stays as it stood, the untouched elements of an array included. It fails without changing
// anything; a result target is written before the field, so it keeps its value when the write fails.
// None of these functions locks or logs; they may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "orvel/result_target.h"
#include "orvel/value.h"

namespace vorn::orvel::db {

enum atomicOpType : int {
  atomicSet = 0,
  atomicUnset = 1,
  atomicAdd = 2,
  atomicMultiply = 3,
  atomicAddTime = 4,
  atomicAppend = 5,
  atomicPrepend = 6,
  atomicRemoveValue = 7,
  atomicAddRes = 8,
  atomicMultiplyRes = 9,
  atomicAddTimeRes = 10,
  atomicAppendRes = 11,
  atomicPrependRes = 12,
  atomicRemoveValueRes = 13,
};

// setResultValue and setResultTime, which store into a target, are declared with ResultTarget
// (orvel/result_target.h).

// applyOperation gives the body with one operation applied at the field path, or the error; the
// collection and the ID only name the document for the caller and are not used. divisor is the
// operand of a Divide before its inversion, when the multiplication came from one.
[[nodiscard]] Result<std::string> applyOperation(std::string_view body, std::string_view field, atomicOpType op,
                                                 const Value& operand, const ResultTarget* target,
                                                 const Value* divisor = nullptr);

// negateValue: integers give their negation as a signed 64-bit integer (an unsigned value above
// 2^63 as a float; never a wrap into a small positive number), floats flip their sign, anything
// else stays. invertValue: 1/x as a 64-bit float (32-bit for a 32-bit float); a zero and anything
// else stays, so dividing by zero stores 0.
[[nodiscard]] Value negateValue(const Value& v);
[[nodiscard]] Value invertValue(const Value& v);

// valuesEqual compares an array element with a RemoveValue operand: the same kind and value, or
// numbers equal as 64-bit floats (a 32-bit float operand is not widened).
[[nodiscard]] bool valuesEqual(const Value& element, const Value& operand);

// writeValue gives the JSON text a value is written as ("json: unsupported value: ..." for a float
// that is not finite).
[[nodiscard]] Result<std::string> writeValue(const Value& v);

}  // namespace vorn::orvel::db
