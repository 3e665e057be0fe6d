/*
 * Turns field values into strings that can be compared bytewise in the store, and builds the index
 * keys and metadata records around them. Numbers are first written as decimal text and then
 * encoded so that text order follows numeric order. Single-field entries use the encoded value
 * without a kind tag, while compound components put a kind letter first and are written in hex,
 * inverted for descending order. The windows in index_bounds.cpp rely on the leading characters
 * chosen here, so both must change together.
 */
#include "orvel/db/index/index_key.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "base/hex.h"
#include "base/timefmt.h"
#include "orvel/db/compare.h"
#include "orvel/db/database_util.h"
#include "orvel/db/text_case.h"

namespace vorn::orvel::db {

namespace {

// A character's position in kAsc is its value from 0 to 35. kDesc is the same alphabet reversed,
// so a larger value gives a smaller character.
constexpr std::string_view kAsc = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDesc = "zyxwvutsrqponmlkjihgfedcba9876543210";

bool significant(char c) { return (c >= '1' && c <= '9') || (c >= 'a' && c <= 'z'); }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

// floatText is the decimal text of a float: fixed notation with 6 fraction digits (20 for tiny
// non-zero values), trailing zeros dropped but one kept after the point.
std::string floatText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  int precision = (x != 0 && std::fabs(x) < 1e-10) ? 20 : 6;
  // The largest double has 309 integer digits; with sign, point and 6 decimals that makes 317
  // characters, so the buffer is big enough.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, precision);
  std::string s = ec == std::errc() ? std::string(buf, end) : Sprintf("%f", x);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s += '0';
  }
  return s;
}

Result<std::string> numberText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return std::to_string(v.Get<int64_t>());
    case Value::Kind::Uint:
      return std::to_string(v.Get<uint64_t>());
    case Value::Kind::Double:
      return floatText(v.Get<double>());
    case Value::Kind::Float:
      return floatText(static_cast<double>(v.Get<float>()));
    case Value::Kind::Number: {
      const std::string& t = v.Get<JsonNumber>().text;
      // A text with an exponent is read by its value: taken digit by digit, "1e5" would sort
      // below 1000.
      bool fractional = t.find('.') != std::string::npos;
      bool exponent = t.find_first_of("eE") != std::string::npos;
      // Plain integer text is passed on untouched, which keeps digits that a double would round
      // away.
      if (!fractional && !exponent) return t;
      char* endp = nullptr;
      // errno has to be cleared first because strtod sets it on a range error but does not reset
      // it on success.
      errno = 0;
      double d = std::strtod(t.c_str(), &endp);
      if (t.empty() || endp != t.c_str() + t.size() || errno == ERANGE)
        return Unexpected(NewError("failed to parse json.Number as float",
                                   NewError(Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", t))));
      return floatText(d);
    }
    default:
      return Unexpected(NewError(Sprintf("unsupported numeric type: %s", v.TypeName())));
  }
}

}  // namespace

bool isNumberValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Double:
    case Value::Kind::Float:
    case Value::Kind::Number:
      return true;
    default:
      return false;
  }
}

// Writes a class character, the magnitude, then the digits without outer zeros. The classes rise
// from '3' for negatives of at least one in size, through '4' for negative fractions, '5' for zero
// and '6' for positive fractions, to '7'. So 123 gives "73123" and 5.5 gives "7155". Both 100 and
// 100.0 give "731", since the magnitude already accounts for the dropped zeros.
std::string lexEncodeDecimal(std::string_view s) {
  if (s.empty()) return {};
  size_t i = std::string_view::npos, b = 0;
  // Finds the first significant digit, i, and the position just past the last one, b.
  for (size_t k = 0; k < s.size(); ++k)
    if (significant(s[k])) {
      if (i == std::string_view::npos) i = k;
      b = k + 1;
    }
  if (i == std::string_view::npos) return "5";
  size_t p = s.find('.');
  bool negative = s[0] == '-';
  bool fraction = p != std::string_view::npos && i > p;
  // The magnitude d counts integer digits, or for a fraction the zeros after the point: 45 has 2,
  // 0.05 has 1 and 0.5 has 0.
  int64_t d;
  if (p == std::string_view::npos)
    d = static_cast<int64_t>(s.size() - i);
  else if (fraction)
    d = static_cast<int64_t>(i - p - 1);
  else
    d = static_cast<int64_t>(p - i);

  std::string out;
  out.reserve(s.size() + 4);
  out += negative ? (fraction ? '4' : '3') : (fraction ? '6' : '7');
  // A longer integer part raises a positive number but lowers a negative one, and leading zeros
  // work the other way round. Hence 0.5 gives "6z5", above "6y5" for 0.05.
  std::string_view alpha = ((!negative && !fraction) || (negative && fraction)) ? kAsc : kDesc;
  // The last character of the alphabet only marks that more follows, so a magnitude of 34 is "y"
  // and 40 is "z6", which still sorts above it.
  while (d > 34) {
    out += alpha[35];
    d -= 34;
  }
  out += alpha[static_cast<size_t>(d)];
  for (size_t k = i; k < b; ++k) {
    char c = s[k];
    if (k == p) continue;
    if (!negative) {
      out += c;
      continue;
    }
    int dv = digitValue(c);
    // Digits of negative numbers are mirrored so that larger ones sort lower: -12 becomes "3xyx~"
    // and -5 becomes "3yu~".
    out += dv < 0 ? c : kDesc[static_cast<size_t>(dv)];
  }
  // The tilde sorts above digits and letters, which places -5, "3yu~", after -5.5, "3yuu~".
  if (negative) out += '~';
  return out;
}

Result<std::string> lexEncodeNumber(const Value& v) {
  auto text = numberText(v);
  if (!text) return Unexpected(text.error());
  return lexEncodeDecimal(*text);
}

std::string lexEncodeNumber(int64_t n) { return lexEncodeDecimal(std::to_string(n)); }

std::string indexTimeText(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t frac = ns % 1000000000;
  // The remainder is negative before the epoch. A quarter second before it gives 750000000 here,
  // and the whole part then falls on the preceding second.
  if (frac < 0) frac += 1000000000;
  TimePoint whole = t - std::chrono::nanoseconds(frac);
  std::string base = FormatRFC3339(whole);  // "...:05Z"
  if (!base.empty() && base.back() == 'Z') base.pop_back();
  // The fraction is padded to nine digits so that texts within the same second compare in time
  // order.
  return base + Sprintf(".%09d", frac) + "Z";
}

// Null and the empty list get a leading zero byte, which lets windows skip them by starting at
// \x01. Strings are stored as they are, or lowercased when text is set.
Result<std::string> encodeIndexValue(const Value& v, bool text) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return std::string("\0NULL", 5);
    case Value::Kind::Bool:
      return std::string(v.Get<bool>() ? "t" : "f");
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Double:
    case Value::Kind::Float:
    case Value::Kind::Number: {
      auto n = lexEncodeNumber(v);
      // A number that cannot be encoded is indexed by its rendered text instead of failing, unlike
      // in a compound component.
      if (!n) return renderValue(v);
      return n;
    }
    case Value::Kind::String:
      return text ? lowerText(v.Get<std::string>()) : v.Get<std::string>();
    case Value::Kind::Bytes:
      return text ? lowerText(v.Get<Bytes>().data) : v.Get<Bytes>().data;
    case Value::Kind::Time:
      return indexTimeText(v.Get<TimePoint>());
    case Value::Kind::List:
      if (v.Get<Value::List>().empty()) return std::string("\0[]", 3);
      [[fallthrough]];
    default: {
      auto j = utilz::EncodeJSON(v);
      if (!j) return Unexpected(j.error());
      return std::move(*j);
    }
  }
}

// Gives a key even when encoding fails, by falling back to the rendered value, so callers get no
// error to handle.
std::string mustEncodeIndexValue(const Value& v, bool text) {
  auto e = encodeIndexValue(v, text);
  return e ? std::move(*e) : renderValue(v);
}

// Has to agree with the first byte written by encodeCompoundComponentRaw, because componentBand
// builds its windows from this tag. Kinds sort as null, 'b', 'j', 'n', 's'.
unsigned char compoundKindTag(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0x00;
    case Value::Kind::Bool:
      return 'b';
    case Value::Kind::String:
    case Value::Kind::Bytes:
      return 's';
    default:
      return isNumberValue(v) ? 'n' : 'j';
  }
}

Result<std::string> encodeCompoundComponentRaw(const Value& v, bool text) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return std::string(1, '\0');
    case Value::Kind::String:
      return "s" + (text ? lowerText(v.Get<std::string>()) : v.Get<std::string>());
    case Value::Kind::Bytes:
      return "s" + (text ? lowerText(v.Get<Bytes>().data) : v.Get<Bytes>().data);
    case Value::Kind::Bool:
      return std::string(v.Get<bool>() ? "b1" : "b0");
    case Value::Kind::Time: {
      // Times go in as a quoted JSON string under 'j', the tag compoundKindTag gives them through
      // its default case.
      auto j = utilz::EncodeJSON(indexTimeText(v.Get<TimePoint>()));
      if (!j) return Unexpected(wrapErr(j.error(), "failed to encode compound component"));
      return "j" + *j;
    }
    default:
      if (isNumberValue(v)) {
        auto n = lexEncodeNumber(v);
        if (!n) return Unexpected(n.error());
        return "n" + *n;
      }
      auto j = utilz::EncodeJSON(v);
      if (!j) return Unexpected(wrapErr(j.error(), "failed to encode compound component"));
      return "j" + *j;
  }
}

std::string hexByte(unsigned char b) { return {HexDigit(b >> 4), HexDigit(b)}; }

// Bytes are inverted before they are written in hex, which reverses their order. True is "b1", so
// it becomes "6231" ascending and "9dce" descending, where false is "9dcf" and follows it.
Result<std::string> encodeCompoundComponentForOrder(const Value& v, SortOrder order, bool text) {
  auto raw = encodeCompoundComponentRaw(v, text);
  if (!raw) return Unexpected(raw.error());
  std::string out;
  out.reserve(raw->size() * 2);
  for (char c : *raw) {
    auto b = static_cast<unsigned char>(c);
    if (order == SortDescending) b = static_cast<unsigned char>(~b);
    out += hexByte(b);
  }
  return out;
}

std::string singleFieldIndexID(std::string_view coll, std::string_view name, std::string_view field) {
  std::string out(coll);
  out += kKeySep;
  out += name;
  out += kKeySep;
  out += field;
  return out;
}

std::string makeCompoundIdxIdForEngine(std::string_view coll, std::string_view name,
                                       const std::vector<IndexField>& fields) {
  std::string out(coll);
  out += kKeySep;
  out += name;
  out += kKeySep;
  out += kCompoundTag;
  for (const auto& f : fields) {
    out += kKeySep;
    // The length in front of the field name keeps the ID unambiguous when the name itself contains
    // a colon.
    out += Sprintf("%d:%s:%d", static_cast<int64_t>(f.Field.size()), f.Field, static_cast<int64_t>(f.Order));
    if (f.Presence) out += ":p";
  }
  return out;
}

// Built from the collection and field without the index name, so indices on the same field share
// one key range. The closing separator keeps field "a" apart from "ab".
std::string singleFieldPrefix(std::string_view coll, std::string_view field) {
  std::string out(kIndexEntryTag);
  out += kKeySep;
  out += coll;
  out += kKeySep;
  out += field;
  out += kKeySep;
  return out;
}

// Includes the index name, so each compound index of a collection has its own range, and the tag
// sets it apart from single-field entries.
std::string compoundPrefix(std::string_view coll, std::string_view name) {
  std::string out(kIndexEntryTag);
  out += kKeySep;
  out += coll;
  out += kKeySep;
  out += kCompoundTag;
  out += kKeySep;
  out += name;
  out += kKeySep;
  return out;
}

std::string indexMetaKey(std::string_view indexID) {
  std::string out(kIndexMetaTag);
  out += kKeySep;
  out += indexID;
  return out;
}

std::string indexListMarkerKey(std::string_view indexID) {
  std::string out(kIndexListTag);
  out += kKeySep;
  out += indexID;
  return out;
}

// The common start of single-field and compound entries across all collections.
std::string indexEntriesStart() {
  std::string out(kIndexEntryTag);
  out += kKeySep;
  return out;
}

namespace {
// The JSON shape of a stored metadata record. The quoted names are the storage format, so renaming
// one would make existing records decode without that value.
struct metaWire {
  int64_t version = 0;
  std::string name, collection, field;
  std::vector<IndexField> fields;
  int64_t index_type = 0;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("version", &metaWire::version, utilz::OmitEmpty), Field("name", &metaWire::name),
                         Field("collection", &metaWire::collection), Field("field", &metaWire::field),
                         Field("fields", &metaWire::fields, utilz::OmitEmpty),
                         Field("index_type", &metaWire::index_type));
  }
};
}  // namespace

Result<std::string> encodeIndexMeta(const indexMetaRecord& rec) {
  // The values are matched by position, and three neighbours are strings, so a changed member
  // order would compile and swap them silently.
  metaWire w{rec.version, rec.name, rec.collection, rec.field, rec.fields, rec.indexType};
  return utilz::EncodeJSON(w);
}

// A record without a version or field list keeps the defaults, version 0 and an empty list,
// matching what encoding leaves out.
Result<indexMetaRecord> decodeIndexMeta(std::string_view text) {
  metaWire w;
  if (Error e = utilz::DecodeJSON(text, w)) return Unexpected(e);
  return indexMetaRecord{w.version, w.name, w.collection, w.field, w.fields, w.index_type};
}

}  // namespace vorn::orvel::db
