// value.h — the database's dynamic value: what query conditions, sort keys and field operations
// carry, beside the decoded JSON of documents.
//
// A Value is absent (null), a boolean, a signed or unsigned integer, a 64- or 32-bit float, a JSON
// number kept as its decimal text, a text, a byte string, a time point, a duration, a list, a map
// from text to values, or a JSON text taken as it stands (how a record with a JSON form travels).
// Integers keep their sign class: every signed width is held as int64_t, every unsigned width as
// uint64_t, so a value above 2^63 stays exact. Values are plain data: copy them freely; they may be
// read from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/timefmt.h"
#include "utilz/json.h"

namespace vorn::orvel {

// JsonNumber is a JSON number kept as its decimal text, so that no digit is lost.
struct JsonNumber {
  std::string text;
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

// Bytes is a byte string; it orders and matches as the text of its bytes.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

using Duration = std::chrono::nanoseconds;

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, float, JsonNumber, std::string, Bytes,
                               TimePoint, Duration, List, Map, utilz::RawJSON>;

  // The alternatives in Storage order.
  enum class Kind { Null, Bool, Int, Uint, Double, Float, Number, String, Bytes, Time, Duration, List, Map, Raw };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>)
      v_ = static_cast<int64_t>(i);
    else
      v_ = static_cast<uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(f) {}
  Value(JsonNumber n) : v_(std::move(n)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  template <class D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : v_(std::chrono::time_point_cast<TimePoint::duration>(t)) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(utilz::RawJSON raw) : v_(std::move(raw)) {}
  // A native list of any element type that converts to a Value is a list.
  template <class T>
    requires(!std::is_same_v<T, Value> && std::is_constructible_v<Value, const T&>)
  Value(const std::vector<T>& l) : v_(List(l.begin(), l.end())) {}
  Value(std::initializer_list<Value> l) : v_(List(l)) {}

  // FromJson converts a decoded JSON value (numbers are doubles there).
  [[nodiscard]] static Value FromJson(const utilz::JsonValue& v);
  // FromRecord carries any value with a JSON form as its JSON text; a failed encoding gives null.
  template <class T>
  [[nodiscard]] static Value FromRecord(const T& record) {
    auto text = utilz::EncodeJSON(record);
    if (!text) return Value();
    return Value(utilz::RawJSON{std::move(*text)});
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool IsNull() const noexcept { return kind() == Kind::Null; }
  template <class T>
  [[nodiscard]] bool Is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  // Get reads one alternative; the wrong one is a programming error (std::bad_variant_access).
  template <class T>
  [[nodiscard]] const T& Get() const {
    return std::get<T>(v_);
  }
  template <class T>
  [[nodiscard]] const T* If() const noexcept {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] const Storage& storage() const noexcept { return v_; }

  // TypeName names the value's kind in messages: "null", "bool", "int64", "uint64", "float64",
  // "float32", "number", "string", "bytes", "time", "duration", "list", "map", "json".
  [[nodiscard]] std::string_view TypeName() const noexcept;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

}  // namespace vorn::orvel

namespace vorn::utilz {
// A Value encodes as its JSON form: times as RFC 3339 text, durations as nanoseconds, byte strings
// as base64 text, raw JSON as it stands; a float that is not finite fails the encoding. Decoding
// gives numbers as doubles, as the untyped JSON decoder does.
template <>
struct JsonCodec<orvel::Value> {
  static void Encode(JsonWriter& w, const orvel::Value& v);
  static void Decode(JsonReader& r, orvel::Value& v);
};
}  // namespace vorn::utilz
