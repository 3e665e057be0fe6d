/*
 * Builds a Value from decoded JSON, names its kind and writes it back out as JSON. FromJson and
 * Encode both visit the variant and call themselves for nested lists and maps, so they recurse as
 * deep as the data. Decode goes through an untyped JsonValue and FromJson, so a value may come
 * back as another kind: bytes written as base64 text return as a string, a duration as a double.
 */
#include "orvel/value.h"

#include "utilz/base64.h"

namespace vorn::orvel {

Value Value::FromJson(const utilz::JsonValue& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return Value();
        } else if constexpr (std::is_same_v<T, utilz::JsonArray>) {
          List l;
          l.reserve(x.size());
          for (const auto& e : x) l.push_back(FromJson(e));
          return Value(std::move(l));
        } else if constexpr (std::is_same_v<T, utilz::JsonObject>) {
          Map m;
          for (const auto& [k, e] : x) m.emplace(k, FromJson(e));
          return Value(std::move(m));
        } else {
          // The remaining alternatives are scalars, and the type of x picks the Value constructor:
          // a double gives Kind::Double, a text Kind::String.
          return Value(x);
        }
      },
      v.storage());
}

std::string_view Value::TypeName() const noexcept {
  // Indexed by the variant's position, so the entries must follow Storage order: a Duration is
  // alternative 10, and names[10] is "duration".
  static constexpr std::string_view names[] = {"null",   "bool",  "int64", "uint64",   "float64", "float32", "number",
                                               "string", "bytes", "time",  "duration", "list",    "map",     "json"};
  return names[v_.index()];
}

}  // namespace vorn::orvel

namespace vorn::utilz {

void JsonCodec<orvel::Value>::Encode(JsonWriter& w, const orvel::Value& v) {
  using orvel::Value;
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          w.Null();
        else if constexpr (std::is_same_v<T, bool>)
          w.Bool(x);
        else if constexpr (std::is_same_v<T, int64_t>)
          w.Int(x);
        else if constexpr (std::is_same_v<T, uint64_t>)
          w.Uint(x);
        else if constexpr (std::is_same_v<T, double>)
          w.Double(x);
        else if constexpr (std::is_same_v<T, float>)
          w.Double(static_cast<double>(x), true);
        else if constexpr (std::is_same_v<T, orvel::JsonNumber>)
          w.Raw(x.text);
        else if constexpr (std::is_same_v<T, std::string>)
          w.String(x);
        else if constexpr (std::is_same_v<T, orvel::Bytes>)
          w.String(Base64Encode(x.data));
        else if constexpr (std::is_same_v<T, TimePoint>)
          w.Time(x);
        else if constexpr (std::is_same_v<T, orvel::Duration>)
          w.Int(x.count());
        else if constexpr (std::is_same_v<T, Value::List>) {
          w.BeginArray();
          for (const auto& e : x) Encode(w, e);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, Value::Map>) {
          w.BeginObject();  // std::map keeps its keys in ascending byte order
          for (const auto& [k, e] : x) {
            w.Key(k);
            Encode(w, e);
          }
          w.EndObject();
        } else {
          // Reached by the one alternative not matched above, RawJSON. Its text goes out unquoted,
          // so it must already be JSON.
          w.Raw(x.text);
        }
      },
      v.storage());
}

void JsonCodec<orvel::Value>::Decode(JsonReader& r, orvel::Value& v) {
  JsonValue j;
  detail::DecodeJsonValue(r, j);
  v = orvel::Value::FromJson(j);
}

}  // namespace vorn::utilz
