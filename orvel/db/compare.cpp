/*
 * Orders Values by class rank first and, within one class, by a comparison fit for it. Numbers
 * pass through numeric, which brings integers, floats and JSON number texts to one form, and
 * values of class other are ordered by their rendered text. compareEqual shares the classes but
 * settles class other by JSON encoding, so there a 0 from compareValues does not prove equality.
 * sortKey uses the same order to choose the element that stands for a list. The functions keep no
 * state between calls.
 */
#include "orvel/db/compare.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vorn::orvel::db {

namespace {

// from_chars stops at the first character it cannot use, so the end is checked too: "12" passes,
// "12x" and "1.5" do not. A number too large for T fails as well, which lets the caller try a
// wider type.
template <class T>
bool parseWhole(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// Integers are tried before floats so that large ones keep every digit. "9223372036854775807"
// stays signed, "9223372036854775808" fails there and becomes Unsigned, and "1.5" reaches the
// float step.
std::optional<numeric> numberFromText(const std::string& s) {
  numeric n;
  if (s.empty()) return std::nullopt;
  int64_t i;
  if (parseWhole(s, i)) {
    n.i = i;
    return n;
  }
  uint64_t u;
  if (parseWhole(s, u)) {
    if (u < (uint64_t{1} << 63))
      n.i = static_cast<int64_t>(u);
    else
      n.kind = numeric::Unsigned, n.u = u;
    return n;
  }
  double d;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // A range error is let through because from_chars then still moves p past the number but leaves
  // d unset; strtod supplies the value, infinity for "1e999".
  if (p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  if (ec == std::errc::result_out_of_range) d = std::strtod(s.c_str(), nullptr);  // ±Inf or a tiny value
  n.kind = numeric::Floating;
  n.f = d;
  return n;
}

double toDouble(const numeric& n) {
  switch (n.kind) {
    case numeric::Signed:
      return static_cast<double>(n.i);
    case numeric::Unsigned:
      return static_cast<double>(n.u);
    default:
      return n.f;
  }
}

template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// to_chars without a format gives the fewest digits that read back as the same double, well within
// 64 bytes. A float is widened first, so 0.1f comes out as 0.10000000149011612.
void appendShortest(std::string& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void render(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The branches are chosen at compile time, and the last one needs a text member; a new
        // value type without one fails to compile until it gets its own branch.
        if constexpr (std::is_same_v<T, std::monostate>)
          out += "<nil>";
        else if constexpr (std::is_same_v<T, bool>)
          out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
          out += std::to_string(x);
        else if constexpr (std::is_same_v<T, double>)
          appendShortest(out, x);
        else if constexpr (std::is_same_v<T, float>)
          appendShortest(out, static_cast<double>(x));
        else if constexpr (std::is_same_v<T, JsonNumber>)
          out += x.text;
        else if constexpr (std::is_same_v<T, std::string>)
          out += x;
        else if constexpr (std::is_same_v<T, Bytes>)
          out += x.data;
        else if constexpr (std::is_same_v<T, TimePoint>)
          out += FormatRFC3339Nano(x);
        else if constexpr (std::is_same_v<T, Duration>)
          out += FormatDuration(x);
        else if constexpr (std::is_same_v<T, Value::List>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            render(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Value::Map>) {
          out += "map[";
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            render(out, e);
          }
          out += ']';
        } else {
          out += x.text;
        }
      },
      v.storage());
}

// Only for values of classText: whatever is not a string is read as Bytes. The view points into v,
// which has to outlive it.
std::string_view textOf(const Value& v) {
  if (auto s = v.If<std::string>()) return *s;
  return v.Get<Bytes>().data;
}

}  // namespace

int valueClass(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return classNone;
    case Value::Kind::Bool:
      return classBool;
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Double:
    case Value::Kind::Float:
      return classNumber;
    case Value::Kind::Number:
      // A JSON number whose text does not parse goes to classOther. This keeps the rule that
      // asNumber succeeds for every value of classNumber, on which compareValues relies when it
      // dereferences the result.
      return numberFromText(v.Get<JsonNumber>().text) ? classNumber : classOther;
    case Value::Kind::String:
    case Value::Kind::Bytes:
      return classText;
    case Value::Kind::Time:
      return classTime;
    case Value::Kind::List:
      return v.Get<Value::List>().empty() ? classEmptyList : classOther;
    default:
      return classOther;
  }
}

int numeric::compare(const numeric& o) const {
  // With a float on either side both become doubles, so integers beyond 2^53 are rounded:
  // 9007199254740993 equals 9007199254740992.0 here, while two integers are compared exactly.
  if (kind == Floating || o.kind == Floating) {
    double a = toDouble(*this), b = toDouble(o);
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
  }
  if (kind == Unsigned && o.kind == Unsigned) return cmp(u, o.u);
  // Unsigned is used just for 2^63 and above, so it exceeds every signed value and no cast is
  // needed. Code that fills a numeric has to keep to that.
  if (kind == Unsigned) return 1;
  if (o.kind == Unsigned) return -1;
  return cmp(i, o.i);
}

std::optional<numeric> asNumber(const Value& v) {
  numeric n;
  switch (v.kind()) {
    case Value::Kind::Int:
      n.i = v.Get<int64_t>();
      return n;
    case Value::Kind::Uint: {
      uint64_t u = v.Get<uint64_t>();
      // Smaller unsigned values become Signed, so an Int 5 and a Uint 5 meet in the same form and
      // compare equal.
      if (u < (uint64_t{1} << 63))
        n.i = static_cast<int64_t>(u);
      else
        n.kind = numeric::Unsigned, n.u = u;
      return n;
    }
    case Value::Kind::Double:
      n.kind = numeric::Floating, n.f = v.Get<double>();
      return n;
    case Value::Kind::Float:
      n.kind = numeric::Floating, n.f = static_cast<double>(v.Get<float>());
      return n;
    case Value::Kind::Number:
      return numberFromText(v.Get<JsonNumber>().text);
    default:
      return std::nullopt;
  }
}

int compareValues(const Value& a, const Value& b) {
  int ca = valueClass(a), cb = valueClass(b);
  // Different classes never look at the contents: the number 10 comes before the text "9", whereas
  // the texts "10" and "9" are compared byte by byte.
  if (ca != cb) return ca < cb ? -1 : 1;
  switch (ca) {
    case classNone:
    case classEmptyList:
      return 0;
    case classBool:
      return cmp(a.Get<bool>(), b.Get<bool>());
    case classNumber:
      return asNumber(a)->compare(*asNumber(b));
    case classText: {
      int c = textOf(a).compare(textOf(b));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case classTime:
      return cmp(a.Get<TimePoint>(), b.Get<TimePoint>());
    default: {
      int c = renderValue(a).compare(renderValue(b));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

bool compareEqual(const Value& a, const Value& b) {
  int ca = valueClass(a);
  if (ca != valueClass(b)) return false;
  if (ca != classOther) return compareValues(a, b) == 0;
  auto ea = utilz::EncodeJSON(a);
  auto eb = utilz::EncodeJSON(b);
  // A value that cannot be encoded equals nothing, not even itself. The encoding also tells apart
  // what rendering merges: ["a b"] and ["a", "b"] both render as "[a b]".
  return ea && eb && *ea == *eb;
}

const Value& sortKey(const Value& v, SortOrder order) {
  const auto* list = extractSliceValues(v);
  if (list == nullptr || list->empty()) return v;
  const Value* best = &(*list)[0];
  for (size_t i = 1; i < list->size(); ++i) {
    int c = compareValues((*list)[i], *best);
    // The strict tests keep the earlier of two equal elements. For [3, 1, 2] the key is 1
    // ascending and 3 descending.
    if (order == SortDescending ? c > 0 : c < 0) best = &(*list)[i];
  }
  return *best;
}

const Value::List* extractSliceValues(const Value& v) { return v.If<Value::List>(); }

std::string renderValue(const Value& v) {
  std::string out;
  render(out, v);
  return out;
}

}  // namespace vorn::orvel::db
