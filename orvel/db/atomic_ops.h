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

// A point in time with the zone offset it was written with: what the time results receive.
struct ZonedTime {
  TimePoint time;
  std::chrono::minutes offset{0};
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// ResultTarget refers to a caller's variable that receives a field's new value. Of(&v) makes a
// target of a pointer; Of(v) of anything else makes a target that isPointer refuses. Supported
// variables: every arithmetic type, bool, std::string, Value, std::vector<Value>, ZonedTime and
// TimePoint. The caller keeps the variable alive until Do returns.
class ResultTarget {
 public:
  ResultTarget() = default;

  template <class T>
  static ResultTarget Of(T target) {
    ResultTarget r;
    if constexpr (std::is_pointer_v<T>) {
      using E = std::remove_cv_t<std::remove_pointer_t<T>>;
      r.ptr_ = const_cast<E*>(target);
      r.pointer_ = true;
      r.elemName_ = typeNameOf<E>();
      r.set_ = [](void* p, const Value& v) { return assign(*static_cast<E*>(p), v); };
      if constexpr (std::is_same_v<E, ZonedTime>) {
        r.setTime_ = [](void* p, const ZonedTime& t) { *static_cast<ZonedTime*>(p) = t; };
      } else if constexpr (std::is_same_v<E, TimePoint>) {
        r.setTime_ = [](void* p, const ZonedTime& t) { *static_cast<TimePoint*>(p) = t.time; };
      }
    } else {
      r.elemName_ = typeNameOf<T>();
    }
    return r;
  }

  // isPointer: the target refers to a variable (its type name begins with "*").
  [[nodiscard]] bool isPointer() const { return pointer_; }
  [[nodiscard]] bool isNull() const { return ptr_ == nullptr; }
  // TypeName: "*int64", "*[]string", ... for pointers; the plain type name otherwise.
  [[nodiscard]] std::string TypeName() const { return (pointer_ ? "*" : "") + elemName_; }
  [[nodiscard]] const std::string& elemName() const { return elemName_; }
  // isTime: the target refers to a time variable (ZonedTime or TimePoint).
  [[nodiscard]] bool isTime() const { return setTime_ != nullptr; }

 private:
  friend Error setResultValue(const ResultTarget& target, const Value& v);
  friend Error setResultTime(const ResultTarget& target, const ZonedTime& t);

  template <class T>
  static std::string typeNameOf() {
    if constexpr (std::is_same_v<T, Value>)
      return "Value";
    else if constexpr (std::is_same_v<T, ZonedTime>)
      return "ZonedTime";
    else if constexpr (std::is_same_v<T, TimePoint>)
      return "TimePoint";
    else if constexpr (std::is_same_v<T, std::string>)
      return "string";
    else if constexpr (std::is_arithmetic_v<T>)
      return std::string(utilz::detail::TypeName<T>());
    else if constexpr (utilz::detail::IsVector<T>::value)
      return "[]" + typeNameOf<typename T::value_type>();
    else if constexpr (std::is_pointer_v<T>)
      return "*" + typeNameOf<std::remove_pointer_t<T>>();
    else
      return "object";
  }

  // assign converts v into the variable; false when there is no conversion.
  template <class E>
  static bool assign(E& out, const Value& v) {
    if constexpr (std::is_same_v<E, Value>) {
      out = v;
      return true;
    } else if constexpr (std::is_same_v<E, bool>) {
      if (!v.Is<bool>()) return false;
      out = v.Get<bool>();
      return true;
    } else if constexpr (std::is_arithmetic_v<E>) {
      return numericCast(v, out);
    } else if constexpr (std::is_same_v<E, std::string>) {
      if (!v.Is<std::string>()) return false;
      out = v.Get<std::string>();
      return true;
    } else if constexpr (std::is_same_v<E, Value::List>) {
      if (!v.Is<Value::List>()) return false;
      out = v.Get<Value::List>();
      return true;
    } else if constexpr (std::is_same_v<E, ZonedTime>) {
      if (!v.Is<TimePoint>()) return false;
      out = ZonedTime{v.Get<TimePoint>(), std::chrono::minutes(0)};
      return true;
    } else if constexpr (std::is_same_v<E, TimePoint>) {
      if (!v.Is<TimePoint>()) return false;
      out = v.Get<TimePoint>();
      return true;
    } else {
      return false;
    }
  }

  // numericCast converts any numeric Value the way a numeric cast does (truncation, wrap-around).
  template <class E>
  static bool numericCast(const Value& v, E& out) {
    if (const auto* i = v.If<int64_t>())
      out = static_cast<E>(*i);
    else if (const auto* u = v.If<uint64_t>())
      out = static_cast<E>(*u);
    else if (const auto* d = v.If<double>())
      out = fromFloat<E>(*d);
    else if (const auto* f = v.If<float>())
      out = fromFloat<E>(static_cast<double>(*f));
    else
      return false;
    return true;
  }
  template <class E>
  static E fromFloat(double d) {
    if constexpr (std::is_floating_point_v<E>) {
      return static_cast<E>(d);
    } else {
      if (!(d == d)) return E{};  // NaN
      if (d >= 9223372036854775807.0) return static_cast<E>(INT64_MAX);
      if (d <= -9223372036854775808.0) return static_cast<E>(INT64_MIN);
      return static_cast<E>(static_cast<int64_t>(d));
    }
  }

  void* ptr_ = nullptr;
  bool pointer_ = false;
  std::string elemName_;
  bool (*set_)(void*, const Value&) = nullptr;
  void (*setTime_)(void*, const ZonedTime&) = nullptr;
};

// setResultValue stores a new field value into a target: "result variable pointer is nil" for a
// null pointer, "cannot convert %T to %s" (the value's type, the variable's type) without a
// conversion.
[[nodiscard]] Error setResultValue(const ResultTarget& target, const Value& v);
// setResultTime stores a time with its offset into a time target.
[[nodiscard]] Error setResultTime(const ResultTarget& target, const ZonedTime& t);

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
