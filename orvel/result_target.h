// result_target.h — the caller's variable that an atomic modifier's result operations fill in
// (AtomicModifier's ...Res calls), and the zoned time that time results receive.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "orvel/value.h"
#include "utilz/json.h"

namespace vorn::orvel {

// A point in time with the zone offset it was written with: what the time results receive.
struct ZonedTime {
  TimePoint time;
  std::chrono::minutes offset{0};
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

class ResultTarget;

// What stores a result into a target, on the database's side (orvel/db/atomic_ops.cpp).
namespace db {
// setResultValue stores a new field value into a target: "result variable pointer is nil" for a
// null pointer, "cannot convert %T to %s" (the value's type, the variable's type) without a
// conversion.
[[nodiscard]] Error setResultValue(const ResultTarget& target, const Value& v);
// setResultTime stores a time with its offset into a time target.
[[nodiscard]] Error setResultTime(const ResultTarget& target, const ZonedTime& t);
}  // namespace db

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
  friend Error db::setResultValue(const ResultTarget& target, const Value& v);
  friend Error db::setResultTime(const ResultTarget& target, const ZonedTime& t);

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

}  // namespace vorn::orvel
