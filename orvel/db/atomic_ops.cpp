/*
 * Applies one field operation to the JSON text of a document and gives back the new text. Set and
 * unset act on the path at once; the other operations look up the stored value, compute the next
 * one, hand it to the result target when the operation has one, and then write its JSON text at
 * the path. That order matters: a target already holds the new value when the write after it
 * fails. negateValue and invertValue prepare operands beforehand, so that subtraction and division
 * run through the add and multiply branches. Nothing is shared between calls.
 */
#include "orvel/db/atomic_ops.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "orvel/db/json_path.h"

namespace vorn::orvel::db {

namespace {

using Kind = JsonPathValue::Kind;

// A bool is neither integer nor floating here, so adding true to a stored number ends in the
// unsupported-type error.
bool isInteger(const Value& v) { return v.Is<int64_t>() || v.Is<uint64_t>(); }
bool isFloating(const Value& v) { return v.Is<double>() || v.Is<float>(); }

// The operand as the 64-bit pattern added or multiplied: signed values sign-extended, unsigned
// ones bit for bit.
uint64_t intBits(const Value& v) {
  // Working on bit patterns lets signed and unsigned operands share one addition: -5 becomes 2^64
  // - 5, and 1 plus that, read back as signed, is -4.
  if (const auto* i = v.If<int64_t>()) return static_cast<uint64_t>(*i);
  return v.Get<uint64_t>();
}
// The last line takes whatever is left as unsigned, so callers must have checked isInteger or
// isFloating first.
double floatOf(const Value& v) {
  if (const auto* d = v.If<double>()) return *d;
  if (const auto* f = v.If<float>()) return static_cast<double>(*f);
  if (const auto* i = v.If<int64_t>()) return static_cast<double>(*i);
  return static_cast<double>(v.Get<uint64_t>());
}

// A stored number or numeric text with a fraction or an exponent: integer arithmetic would drop
// its fraction, so such a value is worked on as a float.
bool storedHasFraction(const JsonPathValue& found) {
  if (found.kind == Kind::Number) return !found.IsInteger();
  if (found.kind != Kind::String) return false;
  // Text counts as an integer when from_chars consumes it whole: "7" does, "2.5" stops at the
  // point. Digits beyond the signed 64-bit range fail to parse and are therefore worked on as a
  // float.
  std::string s = found.String();
  int64_t i;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && p == s.data() + s.size()) return false;
  // Text such as "0.0" is zero with no digit from 1 to 9, so it stays on the integer path with
  // nothing to lose.
  return found.Float() != 0 || s.find_first_of("123456789") != std::string::npos;
}

// Gives the shortest digits that read back as the same double, without an exponent: 1e-7 becomes
// 0.0000001. The buffer has room for the extremes, since the largest double has 309 digits and
// 5e-324 takes 326 characters.
std::string shortestPlain(double d) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

Error notFinite(double d) {
  return Error::New(Sprintf("json: unsupported value: %s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
}

// The value of one array element, as a dynamic value (numbers as 64-bit floats).
Value elementValue(std::string_view raw) {
  utilz::JsonValue j;
  // DecodeJSON returns an error that tests true on failure, so an element that does not decode
  // counts as null.
  if (utilz::DecodeJSON(raw, j)) return Value();
  return Value::FromJson(j);
}

// Joins the raw element texts, so 2.50 stays 2.50; only the blanks between elements are lost.
std::string joinArray(const std::vector<std::string_view>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out.append(parts[i]);
  }
  out += ']';
  return out;
}

Value::List elementValues(const std::vector<std::string_view>& raws) {
  Value::List out;
  out.reserve(raws.size());
  for (auto r : raws) out.push_back(elementValue(r));
  return out;
}

// A missing target is no error: the operation then just writes the field.
Error storeResult(const ResultTarget* target, const Value& v, std::string_view field) {
  if (target == nullptr) return {};
  if (Error e = setResultValue(*target, v)) return Errorf("failed to set result for field %s: %w", field, e);
  return {};
}

// The failure argument is a format that takes the field name and then the cause. The value is
// encoded before the path is touched, so a float that is not finite is reported ahead of a bad
// path.
Result<std::string> writeAt(std::string_view body, std::string_view field, const Value& v, std::string_view failure) {
  auto raw = writeValue(v);
  if (!raw) return Unexpected(Errorf(failure, field, raw.error()));
  auto out = jsonPathSet(body, field, *raw);
  if (!out) return Unexpected(Errorf(failure, field, out.error()));
  return out;
}

// A stored RFC 3339 text: the instant and the offset it was written with.
Result<ZonedTime> parseZoned(const JsonPathValue& found) {
  if (found.kind != Kind::String) return Unexpected(Error::New("not a time text"));
  std::string s = found.String();
  // The parse must succeed before the offset is read below, because the digit arithmetic there
  // relies on the last six characters being a sign, hours, a colon and minutes.
  auto t = ParseRFC3339(s);
  if (!t) return Unexpected(t.error());
  ZonedTime z{*t, std::chrono::minutes(0)};
  char last = s.back();
  if (last != 'Z' && last != 'z' && s.size() >= 6) {
    std::string_view off = std::string_view(s).substr(s.size() - 6);
    int h = (off[1] - '0') * 10 + (off[2] - '0');
    int m = (off[4] - '0') * 10 + (off[5] - '0');
    // For "-05:30" this gives (5 * 60 + 30) * -1 = -330 minutes.
    z.offset = std::chrono::minutes((h * 60 + m) * (off[0] == '-' ? -1 : 1));
  }
  return z;
}

// formatZoned writes RFC 3339 at the time's own offset, with the fraction of a second it holds
// (trailing zeros dropped), "Z" for offset zero.
std::string formatZoned(const ZonedTime& z) {
  using namespace std::chrono;
  auto local = z.time + z.offset;
  // floor, unlike a cast, rounds down for times before 1970 too, so the time of day below is not
  // negative.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto ns = duration_cast<nanoseconds>(local - day).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  std::string out =
      Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
              static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  if (frac) {
    // A fraction of 250000000 ns keeps its nine digits until the trailing zeros go, which leaves
    // ".25"; without the padding, 5000000 ns would read as ".5" instead of ".005".
    std::string f = Sprintf("%09d", frac);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  int64_t off = z.offset.count();
  if (off == 0) return out + "Z";
  // Dividing the absolute value keeps the sign out of both fields: -330 gives 330 / 60 = 5 and 330
  // % 60 = 30, written "-05:30".
  int64_t a = off < 0 ? -off : off;
  return out + Sprintf("%s%02d:%02d", off < 0 ? "-" : "+", a / 60, a % 60);
}

}  // namespace

Error setResultValue(const ResultTarget& target, const Value& v) {
  if (target.ptr_ == nullptr) return Error::New("result variable pointer is nil");
  // set_ reports with false that the value does not fit the target's type; the message then names
  // both types.
  if (!target.set_(target.ptr_, v))
    return Error::New(Sprintf("cannot convert %s to %s", v.TypeName(), target.elemName()));
  return {};
}

Error setResultTime(const ResultTarget& target, const ZonedTime& t) {
  if (target.ptr_ == nullptr) return Error::New("result variable pointer is nil");
  // A target without a time setter cannot take a ZonedTime, which is an error and not a silent
  // skip.
  if (target.setTime_ == nullptr) return Error::New(Sprintf("cannot convert ZonedTime to %s", target.elemName()));
  target.setTime_(target.ptr_, t);
  return {};
}

Result<std::string> writeValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return std::string("null");
    case Value::Kind::Bool:
      return std::string(v.Get<bool>() ? "true" : "false");
    case Value::Kind::Int:
      return std::to_string(v.Get<int64_t>());
    case Value::Kind::Uint:
      return std::to_string(v.Get<uint64_t>());
    case Value::Kind::Double:
    case Value::Kind::Float: {
      // A 32-bit float is widened before it is written, so 0.1f comes out as 0.10000000149011612.
      double d = floatOf(v);
      if (!std::isfinite(d)) return Unexpected(notFinite(d));
      return shortestPlain(d);
    }
    case Value::Kind::String:
      return jsonQuote(v.Get<std::string>());
    case Value::Kind::Bytes:
      return jsonQuote(v.Get<Bytes>().data);
    default:
      return utilz::EncodeJSON(v);
  }
}

Value negateValue(const Value& v) {
  // The subtraction is done unsigned because negating INT64_MIN as a signed value would overflow;
  // here it gives INT64_MIN again.
  if (const auto* i = v.If<int64_t>()) return Value(static_cast<int64_t>(0 - static_cast<uint64_t>(*i)));
  if (const auto* u = v.If<uint64_t>()) {
    // 2^63 is the largest unsigned value whose negation fits, as INT64_MIN. UINT64_MAX goes on to
    // the next line and becomes the double -18446744073709551616.
    if (*u <= (uint64_t{1} << 63)) return Value(static_cast<int64_t>(0 - *u));
    return Value(-static_cast<double>(*u));
  }
  if (const auto* d = v.If<double>()) return Value(-*d);
  if (const auto* f = v.If<float>()) return Value(-*f);
  return v;
}

Value invertValue(const Value& v) {
  // A zero is not inverted: the multiplication by it stores 0.
  if (const auto* f = v.If<float>()) return *f == 0 ? v : Value(1.0f / *f);
  // An integer divisor gives a double, 4 becoming 0.25, which sends the later multiplication down
  // the float branch even for a stored integer. A zero keeps its own kind.
  if (isInteger(v) || v.Is<double>()) return floatOf(v) == 0 ? v : Value(1.0 / floatOf(v));
  return v;
}

// Elements decoded from JSON hold numbers as doubles, so an integer operand 1 matches both 1 and
// 1.0, while the text "1" and true match no number.
bool valuesEqual(const Value& element, const Value& operand) {
  if (element.kind() == operand.kind() && element == operand) return true;
  if (const auto* d = element.If<double>()) {
    if (isInteger(operand) || isFloating(operand)) return *d == floatOf(operand);
    return false;
  }
  // Widening the element to a double makes the second call end in the branch above, so the
  // recursion is one level deep.
  if (isInteger(element) || element.Is<float>()) return valuesEqual(Value(floatOf(element)), operand);
  return false;
}

Result<std::string> applyOperation(std::string_view body, std::string_view field, atomicOpType op, const Value& operand,
                                   const ResultTarget* target, const Value* divisor) {
  if (op == atomicSet) return writeAt(body, field, operand, "failed to set field %s: %w");
  if (op == atomicUnset) {
    auto out = jsonPathDelete(body, field);
    if (!out) return Unexpected(Errorf("failed to unset field %s: %w", field, out.error()));
    return out;
  }
  JsonPathValue found = jsonPathGet(body, field);
  switch (op) {
    case atomicAdd:
    case atomicAddRes:
    case atomicMultiply:
    case atomicMultiplyRes: {
      bool add = op == atomicAdd || op == atomicAddRes;
      Value next;
      if (!found.Exists()) {
        // On a missing field, an addition stores the operand as it is, whatever its type, and a
        // multiplication stores 0. The type checks below apply to existing fields.
        next = add ? operand : Value(int64_t{0});
      } else if (isFloating(operand) || (isInteger(operand) && storedHasFraction(found))) {
        double o = floatOf(operand);
        // Only multiplication checks its factor here; a sum that is not finite is refused later by
        // writeValue.
        if (!add && !std::isfinite(o))
          return Unexpected(Errorf("failed to multiply field %s: %w", field,
                                   Error::New("division by zero or a factor that is not a finite number")));
        // A division by a 64-bit divisor divides, so the stored quotient is the correctly rounded
        // one (10 / 3 is 3.3333333333333335, where 10 times the inverse of 3 is one unit below).
        bool divide =
            !add && divisor != nullptr && (isInteger(*divisor) || divisor->Is<double>()) && floatOf(*divisor) != 0;
        next = add ? o + found.Float() : divide ? found.Float() / floatOf(*divisor) : o * found.Float();
      } else if (isInteger(operand)) {
        // Unsigned arithmetic wraps where signed overflow would be undefined: 9223372036854775807
        // + 1 is stored as -9223372036854775808. Staying off doubles also keeps 9007199254740993 +
        // 1 exact.
        uint64_t a = static_cast<uint64_t>(found.Int()), b = intBits(operand);
        next = static_cast<int64_t>(add ? a + b : a * b);
      } else {
        return Unexpected(Errorf(
            add ? "unsupported increment type for field %s" : "unsupported multiplication type for field %s", field));
      }
      if (op == atomicAddRes || op == atomicMultiplyRes)
        if (Error e = storeResult(target, next, field)) return Unexpected(e);
      return writeAt(body, field, next, add ? "failed to increment field %s: %w" : "failed to multiply field %s: %w");
    }
    case atomicAddTime:
    case atomicAddTimeRes: {
      if (!found.Exists()) return Unexpected(Errorf("cannot add time to non-existent field %s", field));
      auto z = parseZoned(found);
      if (!z) return Unexpected(Errorf("field %s does not contain a valid time value: %w", field, z.error()));
      Duration d = operand.Is<Duration>() ? operand.Get<Duration>() : Duration(0);
      // An integer operand counts in Duration's own ticks; an operand that is neither kind adds
      // nothing.
      if (operand.Is<int64_t>()) d = Duration(operand.Get<int64_t>());
      // The instant moves but the offset stays, so a text written at +02:00 is written back at
      // +02:00.
      ZonedTime next{z->time + d, z->offset};
      if (op == atomicAddTimeRes && target != nullptr) {
        if (!target->isTime())
          return Unexpected(
              Errorf("result variable for time operation must be *time.Time, got %s", target->TypeName()));
        if (Error e = setResultTime(*target, next))
          return Unexpected(Errorf("failed to set result for field %s: %w", field, e));
      }
      auto out = jsonPathSet(body, field, jsonQuote(formatZoned(next)));
      if (!out) return Unexpected(Errorf("failed to add time to field %s: %w", field, out.error()));
      return out;
    }
    case atomicAppend:
    case atomicAppendRes:
    case atomicPrepend:
    case atomicPrependRes: {
      bool append = op == atomicAppend || op == atomicAppendRes;
      const char* failure = append ? "failed to append to field %s: %w" : "failed to prepend to field %s: %w";
      if (found.Exists() && !found.IsArray()) return Unexpected(Errorf("field %s is not an array", field));
      auto raw = writeValue(operand);
      if (!raw) return Unexpected(Errorf(failure, field, raw.error()));
      // The parts are views, so the encoded operand and the looked-up value must stay alive until
      // joinArray has copied them.
      std::vector<std::string_view> parts = found.Exists() ? jsonElements(found.raw) : std::vector<std::string_view>{};
      if (append)
        parts.push_back(*raw);
      else
        parts.insert(parts.begin(), *raw);
      if (op == atomicAppendRes || op == atomicPrependRes)
        if (Error e = storeResult(target, Value(elementValues(parts)), field)) return Unexpected(e);
      auto out = jsonPathSet(body, field, joinArray(parts));
      if (!out) return Unexpected(Errorf(failure, field, out.error()));
      return out;
    }
    case atomicRemoveValue:
    case atomicRemoveValueRes: {
      bool res = op == atomicRemoveValueRes;
      // Without a target there is nothing to remove or report; with one, a missing field goes on,
      // yields an empty list and is written as [].
      if (!found.Exists() && !res) return std::string(body);
      if (found.Exists() && !found.IsArray()) return Unexpected(Errorf("field %s is not an array", field));
      std::vector<std::string_view> kept;
      Value::List keptValues;
      if (found.Exists()) {
        for (auto raw : jsonElements(found.raw)) {
          Value e = elementValue(raw);
          // The loop does not stop at a match, so removing 2 from [1,2,2,3] leaves [1,3].
          if (valuesEqual(e, operand)) continue;
          kept.push_back(raw);
          keptValues.push_back(std::move(e));
        }
      }
      if (res)
        if (Error e = storeResult(target, Value(std::move(keptValues)), field)) return Unexpected(e);
      // When no element is left, the plain form writes null and the form with a result writes [].
      std::string text = kept.empty() && !res ? std::string("null") : joinArray(kept);
      auto out = jsonPathSet(body, field, text);
      if (!out) return Unexpected(Errorf("failed to remove from field %s: %w", field, out.error()));
      return out;
    }
    // Set and unset have returned above, so what arrives here is a number outside the enum, and
    // the body comes back unchanged.
    default:
      return std::string(body);
  }
}

}  // namespace vorn::orvel::db
