// json.h — the one JSON encoding layer of the node: records, maps, lists, times and raw members.
//
// EncodeJSON writes compact JSON: record fields in declaration order, map keys in ascending byte
// order (equal values give equal bytes), "<", ">", "&", U+2028 and U+2029 inside strings escaped as
// \u003c, \u003e, \u0026, \u2028, \u2029, control bytes as \u00XX, invalid UTF-8 as U+FFFD, times
// as RFC 3339 with up to nine fractional digits ("Z"), floats in their shortest form ("1", "0.5",
// "1e+21", "1e-7"). DecodeJSON fills a target: object keys match record fields exactly or else
// without regard to ASCII case, unknown keys are ignored, missing ones keep their value, a wrongly
// typed value is an error but the rest of the text is still decoded, untyped values (JsonValue)
// receive numbers as double. An exception raised inside either becomes the error
// "JSON encoding panic: %v" / "JSON decoding panic: %v".
//
// Declaring a record: give the type a static member function (or an ADL-found free function
// `JsonFields(const T*)`) that lists its fields in order:
//
//   struct Disk {
//     std::string name;
//     int64_t size = 0;
//     std::optional<std::string> note;
//     utilz::RawJSON payload;
//     static auto JsonFields() {
//       using utilz::Field;
//       return utilz::Fields(Field("name", &Disk::name), Field("size", &Disk::size, utilz::OmitEmpty),
//                            Field("note", &Disk::note, utilz::OmitEmpty), Field("payload", &Disk::payload));
//     }
//   };
//
// A type with its own JSON form specialises `utilz::JsonCodec<T>` with
// `static void Encode(JsonWriter&, const T&)` and `static void Decode(JsonReader&, T&)`.
//
// Why this shape: the per-type code is a thin template layer that only calls the non-template
// JsonWriter / JsonReader declared here, so including this header costs what <map>, <vector>,
// <variant> and <chrono> cost, not nlohmann/json's 3 s. nlohmann/json lives in json.cpp only: it
// checks every input text before our reader walks it (its parse errors are the decoder's errors)
// and checks raw members before they are written. The walk itself is ours because raw members must
// receive their text byte for byte and the output must follow the rules above exactly, which a
// DOM round trip through nlohmann would not give (it reorders keys and rewrites numbers).
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace vorn::utilz {

// Causes of decoding failures, reachable through Is: malformed text, and a value whose JSON kind
// or range does not fit its target.
inline const Error ErrJSONSyntax = Error::Sentinel(ErrorCode::Invalid, "malformed JSON text");
inline const Error ErrJSONType = Error::Sentinel(ErrorCode::Invalid, "JSON value does not fit its target");

// ---------------------------------------------------------------------------------------------
// Value types

// RawJSON holds a JSON text as it stands. Encoding checks and compacts it ("null" when empty);
// decoding stores the member's text byte for byte.
struct RawJSON {
  std::string text;
  bool empty() const noexcept { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// JsonValue is an untyped JSON value: null, boolean, number (double), text, list or object.
class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

class JsonValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject>;

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}
  JsonValue(bool b) : v_(b) {}
  template <class N>
    requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
  JsonValue(N n) : v_(static_cast<double>(n)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  bool IsNull() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  bool IsBool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool IsNumber() const noexcept { return std::holds_alternative<double>(v_); }
  bool IsString() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool IsArray() const noexcept { return std::holds_alternative<JsonArray>(v_); }
  bool IsObject() const noexcept { return std::holds_alternative<JsonObject>(v_); }

  // Accessors; calling the wrong one is a programming error (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  double AsNumber() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const JsonArray& AsArray() const { return std::get<JsonArray>(v_); }
  JsonArray& AsArray() { return std::get<JsonArray>(v_); }
  const JsonObject& AsObject() const { return std::get<JsonObject>(v_); }
  JsonObject& AsObject() { return std::get<JsonObject>(v_); }

  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

// The %v text of an untyped value, as messages print it: <nil>, true, 2.5, text, [a b], map[k:v].
std::string JsonValueText(const JsonValue& v);

// ---------------------------------------------------------------------------------------------
// Writer and reader (implemented in json.cpp)

// JsonWriter appends compact JSON text; commas and colons are placed by it. The first failure is
// kept and ends the encoding with no bytes.
class JsonWriter {
 public:
  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v, bool single = false);
  void String(std::string_view s);
  void Raw(std::string_view json);  // checked and compacted; empty writes null
  void Time(TimePoint t);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();

  void Fail(Error err);
  bool Failed() const noexcept { return !err_.ok(); }
  const Error& Err() const noexcept { return err_; }
  std::string& Text() noexcept { return out_; }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
  Error err_;
};

// JsonReader walks a text that has already been checked as valid JSON. Type mismatches are kept as
// the first error (later values are still decoded); syntax never fails here.
class JsonReader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  explicit JsonReader(std::string_view text) : s_(text) {}

  Kind Peek();
  void ReadNull();
  bool ReadBool();
  std::string_view ReadNumberText();
  std::string ReadString();
  // Object: BeginObject, then NextMember until it returns false (it consumed "}").
  void BeginObject();
  bool NextMember(std::string& key);
  // Array: BeginArray, then NextElement until it returns false (it consumed "]").
  void BeginArray();
  bool NextElement();
  void Skip();
  std::string_view RawValue();  // the next value's text as it stands, consumed

  // Records "json: cannot unmarshal <what> into <field> of type <type>" unless an error is kept.
  void TypeError(std::string_view what, std::string_view type);
  // Skips the next value after a mismatch of its kind against the target type.
  void Mismatch(std::string_view type);
  void SetError(Error err);
  const Error& Err() const noexcept { return err_; }

  // The field being decoded, for messages; kept by the record decoder.
  std::string_view field;

 private:
  void ws();
  std::string_view s_;
  size_t p_ = 0;
  std::vector<bool> first_;
  Error err_;
};

// ---------------------------------------------------------------------------------------------
// Record field declarations

enum FieldFlag : unsigned {
  kNoFlags = 0,
  OmitEmpty = 1,  // left out when false, 0, empty text/list/map, empty optional, empty raw, zero time
};

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*ptr;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*ptr, unsigned flags = kNoFlags) {
  return {name, ptr, flags};
}

template <class... F>
constexpr auto Fields(F... f) {
  return std::tuple<F...>(f...);
}

// A type with its own JSON form specialises this with static Encode and Decode.
template <class T>
struct JsonCodec;

namespace detail {

template <class T>
concept HasCodec = requires(JsonWriter& w, JsonReader& r, const T& c, T& m) {
  JsonCodec<T>::Encode(w, c);
  JsonCodec<T>::Decode(r, m);
};
template <class T>
concept HasMemberFields = requires { T::JsonFields(); };
template <class T>
concept HasFreeFields = requires(const T* p) { JsonFields(p); };
template <class T>
concept IsRecord = HasMemberFields<T> || HasFreeFields<T>;

template <class T>
auto RecordFields() {
  if constexpr (HasMemberFields<T>) {
    return T::JsonFields();
  } else {
    return JsonFields(static_cast<const T*>(nullptr));
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsTimePoint : std::false_type {};
template <class D>
struct IsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Non-template pieces in json.cpp.
void EncodeJsonValue(JsonWriter& w, const JsonValue& v);
void DecodeJsonValue(JsonReader& r, JsonValue& v);
void DecodeTime(JsonReader& r, TimePoint& t);
void EncodeBytes(JsonWriter& w, const std::vector<uint8_t>& b);
void DecodeBytes(JsonReader& r, std::vector<uint8_t>& b);
// Reads a number token into an integer of the given range; false (error kept) when it does not fit.
bool DecodeSigned(JsonReader& r, int64_t lo, int64_t hi, std::string_view type, int64_t& out);
bool DecodeUnsigned(JsonReader& r, uint64_t hi, std::string_view type, uint64_t& out);
bool DecodeDouble(JsonReader& r, bool single, double& out);
bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept;
void DecodeMapKeyInt(JsonReader& r, std::string_view key, bool isSigned, int64_t& si, uint64_t& ui, bool& ok);

using EncodeFn = void (*)(JsonWriter&, const void*);
using DecodeFn = void (*)(JsonReader&, void*);
Result<std::string> RunEncode(EncodeFn fn, const void* value);
Error RunDecode(std::string_view text, DecodeFn fn, void* target);

template <class T>
constexpr std::string_view TypeName() {
  using D = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<D, bool>)
    return "bool";
  else if constexpr (std::is_same_v<D, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<D, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<D, int32_t>)
    return "int32";
  else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>)
    return "int64";
  else if constexpr (std::is_same_v<D, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<D, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<D, uint32_t>)
    return "uint32";
  else if constexpr (std::is_integral_v<D>)
    return "uint64";
  else if constexpr (std::is_same_v<D, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<D>)
    return "float64";
  else if constexpr (std::is_same_v<D, std::string>)
    return "string";
  else if constexpr (IsVector<D>::value)
    return "array";
  else if constexpr (IsMap<D>::value)
    return "map";
  else if constexpr (IsTimePoint<D>::value)
    return "time";
  else if constexpr (IsDuration<D>::value)
    return "duration";
  else
    return "object";
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_enum_v<T>)
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>)
    return v.empty();
  else if constexpr (IsVector<T>::value || IsMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value)
    return !v;
  else if constexpr (IsTimePoint<T>::value)
    return v.time_since_epoch().count() == 0;
  else if constexpr (IsDuration<T>::value)
    return v.count() == 0;
  else if constexpr (std::is_same_v<T, JsonValue>)
    return v.IsNull();
  else
    return false;
}

template <class T>
void Encode(JsonWriter& w, const T& v);
template <class T>
void Decode(JsonReader& r, T& v);

template <class K>
std::string MapKey(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>)
    return std::string(std::string_view(k));
  else
    return std::to_string(k);
}

template <class T>
void Encode(JsonWriter& w, const T& v) {
  if (w.Failed()) return;
  if constexpr (HasCodec<T>) {
    JsonCodec<T>::Encode(w, v);
  } else if constexpr (IsRecord<T>) {
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.ptr);
                if ((f.flags & OmitEmpty) && IsEmptyValue(m)) return;
                w.Key(f.name);
                Encode(w, m);
              }(),
              ...);
        },
        RecordFields<T>());
    w.EndObject();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v), std::is_same_v<T, float>);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    EncodeJsonValue(w, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    EncodeBytes(w, v);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, e] : v) items.emplace_back(MapKey(k), &e);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, e] : items) {
      w.Key(k);
      Encode(w, *e);
    }
    w.EndObject();
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (v)
      Encode(w, *v);
    else
      w.Null();
  } else if constexpr (IsTimePoint<T>::value) {
    w.Time(std::chrono::time_point_cast<TimePoint::duration>(v));
  } else if constexpr (IsDuration<T>::value) {
    w.Int(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare JsonFields or specialise JsonCodec");
  }
}

template <class T>
void Decode(JsonReader& r, T& v) {
  using K = JsonReader::Kind;
  if constexpr (HasCodec<T>) {
    JsonCodec<T>::Decode(r, v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    v.text = std::string(r.RawValue());
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    DecodeJsonValue(r, v);
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (r.Peek() == K::Null) {
      r.ReadNull();
      v.reset();
      return;
    }
    if constexpr (IsOptional<T>::value) {
      if (!v) v.emplace();
    } else if constexpr (std::is_same_v<T, std::shared_ptr<typename T::element_type>>) {
      if (!v) v = std::make_shared<typename T::element_type>();
    } else {
      if (!v) v = std::make_unique<typename T::element_type>();
    }
    Decode(r, *v);
  } else {
    if (r.Peek() == K::Null) {  // null leaves plain values as they are; lists and maps become empty
      r.ReadNull();
      if constexpr (IsVector<T>::value || IsMap<T>::value) v.clear();
      return;
    }
    if constexpr (IsRecord<T>) {
      if (r.Peek() != K::Object) return r.Mismatch(TypeName<T>());
      auto fields = RecordFields<T>();
      std::string_view outer = r.field;
      r.BeginObject();
      std::string key;
      while (r.NextMember(key)) {
        bool done = false;
        auto tryMatch = [&](bool fold) {
          std::apply(
              [&](const auto&... f) {
                (
                    [&] {
                      if (done) return;
                      if (fold ? !EqualFoldASCII(f.name, key) : f.name != key) return;
                      done = true;
                      r.field = f.name;
                      Decode(r, v.*(f.ptr));
                    }(),
                    ...);
              },
              fields);
        };
        tryMatch(false);
        if (!done) tryMatch(true);
        if (!done) r.Skip();
      }
      r.field = outer;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (r.Peek() != K::Bool) return r.Mismatch("bool");
      v = r.ReadBool();
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      Decode(r, u);
      v = static_cast<T>(u);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      if (r.Peek() != K::Number) return r.Mismatch(TypeName<T>());
      int64_t out;
      if (DecodeSigned(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), TypeName<T>(), out))
        v = static_cast<T>(out);
    } else if constexpr (std::is_integral_v<T>) {
      if (r.Peek() != K::Number) return r.Mismatch(TypeName<T>());
      uint64_t out;
      if (DecodeUnsigned(r, std::numeric_limits<T>::max(), TypeName<T>(), out)) v = static_cast<T>(out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (r.Peek() != K::Number) return r.Mismatch(TypeName<T>());
      double out;
      if (DecodeDouble(r, std::is_same_v<T, float>, out)) v = static_cast<T>(out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (r.Peek() != K::String) return r.Mismatch("string");
      v = r.ReadString();
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      DecodeBytes(r, v);
    } else if constexpr (IsVector<T>::value) {
      if (r.Peek() != K::Array) return r.Mismatch("array");
      v.clear();
      r.BeginArray();
      while (r.NextElement()) {
        v.emplace_back();
        Decode(r, v.back());
      }
    } else if constexpr (IsMap<T>::value) {
      if (r.Peek() != K::Object) return r.Mismatch("map");
      using Key = typename T::key_type;
      r.BeginObject();
      std::string key;
      while (r.NextMember(key)) {
        if constexpr (std::is_same_v<Key, std::string>) {
          Decode(r, v[key]);
        } else {
          static_assert(std::is_integral_v<Key>, "map keys must be text or integers");
          int64_t si = 0;
          uint64_t ui = 0;
          bool ok = false;
          DecodeMapKeyInt(r, key, std::is_signed_v<Key>, si, ui, ok);
          if (!ok) {
            r.Skip();
            continue;
          }
          Key k = std::is_signed_v<Key> ? static_cast<Key>(si) : static_cast<Key>(ui);
          Decode(r, v[k]);
        }
      }
    } else if constexpr (IsTimePoint<T>::value) {
      TimePoint t;
      DecodeTime(r, t);
      if (r.Err().ok()) v = std::chrono::time_point_cast<typename T::duration>(t);
    } else if constexpr (IsDuration<T>::value) {
      int64_t ns = 0;
      if (r.Peek() != K::Number) return r.Mismatch("duration");
      if (DecodeSigned(r, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "duration", ns))
        v = std::chrono::duration_cast<T>(std::chrono::nanoseconds(ns));
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form: declare JsonFields or specialise JsonCodec");
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The API

// EncodeJSON gives the value's compact JSON text, or the first failure with no text.
template <class T>
[[nodiscard]] Result<std::string> EncodeJSON(const T& value) {
  return detail::RunEncode([](JsonWriter& w, const void* p) { detail::Encode(w, *static_cast<const T*>(p)); }, &value);
}

// DecodeJSON fills target from the JSON text; on a type mismatch the target may be partly filled.
template <class T>
[[nodiscard]] Error DecodeJSON(std::string_view text, T& target) {
  return detail::RunDecode(
      text, [](JsonReader& r, void* p) { detail::Decode(r, *static_cast<T*>(p)); }, &target);
}

// CheckJSON tells whether a text is one valid JSON value the decoder accepts (the decoder's error
// otherwise), without building anything.
[[nodiscard]] Error CheckJSON(std::string_view text);

// MergePatch merges patch into object by the rules of ApplyPatchMap (null sets null, an object
// merges into a non-empty object member, everything else replaces).
void MergePatch(JsonObject& object, const JsonObject& patch);

// ApplyPatchMap merges a partial change into a record through its JSON form: the record is
// encoded, decoded as an object, merged with the patch and decoded back into the record in place.
// A missing patch (nullptr, not an empty table) fails with "patch map cannot be nil".
template <class T>
[[nodiscard]] Error ApplyPatchMap(T& target, const JsonObject* patch) {
  if (patch == nullptr) return Error::New("patch map cannot be nil");
  auto text = EncodeJSON(target);
  if (!text) return text.error();
  JsonObject object;
  if (auto err = DecodeJSON(*text, object)) return err;
  MergePatch(object, *patch);
  auto merged = EncodeJSON(object);
  if (!merged) return merged.error();
  return DecodeJSON(*merged, target);
}

}  // namespace vorn::utilz

// Sprintf names an untyped value "interface {}" (so an untyped object is "map[string]interface {}")
// and prints it with JsonValueText.
namespace vorn {
template <>
struct FormatTraits<utilz::JsonValue> {
  static std::string Name() { return "interface {}"; }
  static std::string Text(const utilz::JsonValue& v) { return utilz::JsonValueText(v); }
};
}  // namespace vorn
