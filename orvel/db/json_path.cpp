/*
 * Reads, sets and deletes values inside JSON text by a dotted path, working on the text itself
 * instead of a parsed tree, so that bytes outside the edited spot stay as they are. A path is
 * split into keys, and each key moves an offset one level down: walkContainer lists the entries of
 * the container there, with scanValue finding where each value ends. Reading ends in describe,
 * which tells the kind of value from its first character. Edits build the new piece and splice it
 * into a copy. An offset of npos stands for a missing value or malformed text.
 */
#include "orvel/db/json_path.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "utilz/json.h"

namespace vorn::orvel::db {

namespace {

constexpr size_t npos = std::string_view::npos;
// Writing at an index pads the array with nulls up to it; an index beyond this is refused so that
// a stray path cannot blow a document up.
constexpr uint64_t kMaxPadIndex = 1u << 20;

size_t ws(std::string_view s, size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  return p;
}

// scanString: s[p] is '"'; gives the index after the closing quote.
size_t scanString(std::string_view s, size_t p) {
  // A backslash skips the character after it, so an escaped quote does not end the string.
  for (++p; p < s.size(); ++p) {
    if (s[p] == '\\')
      ++p;
    else if (s[p] == '"')
      return p + 1;
  }
  return npos;
}

// scanValue gives the index after the value that starts at p, or npos when there is none.
size_t scanValue(std::string_view s, size_t p) {
  if (p >= s.size()) return npos;
  char c = s[p];
  if (c == '"') return scanString(s, p);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (p < s.size()) {
      char d = s[p];
      // Strings are skipped whole, since a bracket inside one must not change the depth.
      if (d == '"') {
        p = scanString(s, p);
        if (p == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[')
        ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return npos;
  }
  for (std::string_view lit : {"true", "false", "null"})
    if (s.substr(p, lit.size()) == lit) return p + lit.size();
  if (c == '-' || (c >= '0' && c <= '9')) {
    // Takes the run of characters that can occur in a number; whether they form one is not checked
    // here.
    size_t q = p + 1;
    while (q < s.size() &&
           ((s[q] >= '0' && s[q] <= '9') || s[q] == '.' || s[q] == 'e' || s[q] == 'E' || s[q] == '+' || s[q] == '-'))
      ++q;
    return q;
  }
  return npos;
}

// Takes the key with its quotes. Keys without a backslash need no decoding; if decoding reports an
// error, the text between the quotes is used as it stands.
std::string unescapeKey(std::string_view quoted) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == npos) return std::string(inner);
  std::string out;
  if (utilz::DecodeJSON(quoted, out)) return std::string(inner);
  return out;
}

struct entry {
  size_t keyStart;  // the key's quote for members, the value's start for elements
  size_t valStart;
  size_t valEnd;
  std::string key;
};

// walkContainer lists the members or elements of the container at p; close is the index of its
// closing bracket. False for malformed text.
bool walkContainer(std::string_view s, size_t p, std::vector<entry>& out, size_t& close) {
  bool object = s[p] == '{';
  char end = object ? '}' : ']';
  p = ws(s, p + 1);
  // The empty container is handled first, because the loop below demands an entry at each turn.
  if (p < s.size() && s[p] == end) {
    close = p;
    return true;
  }
  while (p < s.size()) {
    // For an element keyStart stays at the value; for a member it stays at the key's quote while p
    // moves on. Deletion relies on it to cut key and value together.
    entry e{p, p, p, {}};
    if (object) {
      if (s[p] != '"') return false;
      size_t k = scanString(s, p);
      if (k == npos) return false;
      e.key = unescapeKey(s.substr(p, k - p));
      p = ws(s, k);
      if (p >= s.size() || s[p] != ':') return false;
      p = ws(s, p + 1);
    }
    e.valStart = p;
    size_t v = scanValue(s, p);
    if (v == npos) return false;
    e.valEnd = v;
    out.push_back(std::move(e));
    p = ws(s, v);
    if (p >= s.size()) return false;
    if (s[p] == end) {
      close = p;
      return true;
    }
    if (s[p] != ',') return false;
    // Another entry has to follow a comma, so [1,] is refused: no value starts at the closing
    // bracket.
    p = ws(s, p + 1);
  }
  return false;
}

bool digitsOnly(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (c < '0' || c > '9') return false;
  return true;
}

// True for any run of digits, even one too long to fit, so such a key still counts as an index and
// is then turned down as out of range. A sign is not accepted, so "-1" is no index here.
bool parseIndex(std::string_view k, uint64_t& idx) {
  if (!digitsOnly(k)) return false;
  auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
  if (ec != std::errc()) idx = UINT64_MAX;  // too many digits: an index beyond every array
  return true;
}

// child finds the value under one key of the container at p; npos when there is none.
size_t child(std::string_view s, size_t p, const std::string& key) {
  if (p >= s.size() || (s[p] != '{' && s[p] != '[')) return npos;
  std::vector<entry> es;
  size_t close;
  if (!walkContainer(s, p, es, close)) return npos;
  if (s[p] == '{') {
    // With duplicate keys the first one wins; jsonPathSet and jsonPathDelete choose the same one.
    for (const auto& e : es)
      if (e.key == key) return e.valStart;
    return npos;
  }
  uint64_t idx;
  if (!parseIndex(key, idx) || idx >= es.size()) return npos;
  return es[idx].valStart;
}

// Builds the structure for the keys from i on, innermost first, around the raw value. The keys a
// and 2 with the raw value 5 give {"a":[null,null,5]}.
Result<std::string> build(const std::vector<std::string>& keys, size_t i, std::string_view raw) {
  if (i == keys.size()) return std::string(raw);
  auto inner = build(keys, i + 1, raw);
  if (!inner) return inner;
  const std::string& k = keys[i];
  // "-1" means append, and in a new array that is the first element.
  if (k == "-1") return "[" + *inner + "]";
  uint64_t idx;
  if (parseIndex(k, idx)) {
    if (idx > kMaxPadIndex) return Unexpected(Error::New("array index " + k + " is too large"));
    std::string out = "[";
    for (uint64_t n = 0; n < idx; ++n) out += "null,";
    return out + *inner + "]";
  }
  return "{" + jsonQuote(k) + ":" + *inner + "}";
}

// Replaces the stretch between the two offsets. Equal offsets make it an insertion, an empty
// replacement a deletion.
std::string splice(std::string_view s, size_t from, size_t to, std::string_view with) {
  std::string out;
  out.reserve(s.size() - (to - from) + with.size());
  out.append(s.substr(0, from));
  out.append(with);
  out.append(s.substr(to));
  return out;
}

const Error& invalidJSON() {
  static const Error e = Error::New("invalid JSON");
  return e;
}

JsonPathValue describe(std::string_view s, size_t p) {
  JsonPathValue v;
  size_t end = scanValue(s, p);
  if (end == npos) return v;
  v.raw = s.substr(p, end - p);
  v.index = p;
  // scanValue has accepted the value by now, so its first character is enough to tell the kind.
  switch (s[p]) {
    case '"':
      v.kind = JsonPathValue::Kind::String;
      break;
    case '{':
      v.kind = JsonPathValue::Kind::Object;
      break;
    case '[':
      v.kind = JsonPathValue::Kind::Array;
      break;
    case 't':
      v.kind = JsonPathValue::Kind::True;
      break;
    case 'f':
      v.kind = JsonPathValue::Kind::False;
      break;
    case 'n':
      v.kind = JsonPathValue::Kind::Null;
      break;
    default:
      v.kind = JsonPathValue::Kind::Number;
  }
  return v;
}

// Digits with at most a leading minus, and within 64 bits: 12.0 and 1e3 are turned down although
// their values are whole.
bool integerText(std::string_view t, int64_t& out) {
  std::string_view digits = t.substr(!t.empty() && t[0] == '-' ? 1 : 0);
  if (!digitsOnly(digits)) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

bool floatText(std::string_view t, double& out) {
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (p != t.data() + t.size()) return false;
  // On a range error from_chars leaves the output unset, so strtod supplies the value: infinity
  // for 1e999.
  if (ec == std::errc::result_out_of_range)
    out = std::strtod(std::string(t).c_str(), nullptr);
  else if (ec != std::errc())
    return false;
  return true;
}

// Converting a double outside the range of int64_t is undefined, so such values are clamped first.
// The upper constant rounds to 2^63 as a double, hence the test with >=. Fractions are cut toward
// zero: -1.9 gives -1.
int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace

std::string JsonPathValue::String() const {
  if (kind != Kind::String) return std::string(raw);
  std::string out;
  if (utilz::DecodeJSON(raw, out)) return std::string(raw.substr(1, raw.size() - 2));
  return out;
}

bool JsonPathValue::IsInteger() const {
  int64_t ignored;
  return kind == Kind::Number && integerText(raw, ignored);
}

int64_t JsonPathValue::Int() const {
  switch (kind) {
    case Kind::True:
      return 1;
    case Kind::Number: {
      double d = 0;
      floatText(raw, d);
      // Up to this size a double holds whole numbers exactly, so 3.7 simply becomes 3. Beyond it
      // the digits are parsed directly: 9007199254740993 would lose its last unit as a double.
      // What is not integer text, such as 1e20, is clamped.
      if (std::fabs(d) <= 9007199254740991.0) return truncated(d);
      int64_t i;
      if (integerText(raw, i)) return i;
      return truncated(d);
    }
    case Kind::String: {
      int64_t i;
      // The whole string has to be an integer: "12" gives 12, while "1.5" gives 0.
      return integerText(String(), i) ? i : 0;
    }
    default:
      return 0;
  }
}

double JsonPathValue::Float() const {
  double d = 0;
  switch (kind) {
    case Kind::True:
      return 1;
    case Kind::Number:
      return floatText(raw, d) ? d : 0;
    case Kind::String:
      return floatText(String(), d) ? d : 0;
    default:
      return 0;
  }
}

std::vector<std::string> splitJsonPath(std::string_view path) {
  // Starts with one empty key, so the result holds at least one key even for an empty path.
  std::vector<std::string> keys(1);
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // A backslash takes the next character literally, so a\.b.c gives the keys a.b and c. A lone
    // backslash at the end is kept.
    if (c == '\\' && i + 1 < path.size())
      keys.back() += path[++i];
    else if (c == '.')
      keys.emplace_back();
    else
      keys.back() += c;
  }
  return keys;
}

JsonPathValue jsonPathGet(std::string_view json, std::string_view path) {
  size_t p = ws(json, 0);
  // An empty path means the whole document.
  if (!path.empty()) {
    for (const auto& key : splitJsonPath(path)) {
      p = child(json, p, key);
      if (p == npos) return {};
    }
  }
  return describe(json, p);
}

Result<std::string> jsonPathSet(std::string_view json, std::string_view path, std::string_view raw) {
  if (path.empty()) return Unexpected(Error::New("path cannot be empty"));
  auto keys = splitJsonPath(path);
  size_t p = ws(json, 0);
  // Blank text counts as no document yet, so the whole structure is built from the path.
  if (p == json.size()) return build(keys, 0, raw);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    char c = json[p];
    if (c != '{' && c != '[') {  // a value in the way is replaced by the structure the path needs
      size_t end = scanValue(json, p);
      if (end == npos) return Unexpected(invalidJSON());
      // Builds from key i, not i + 1, since the replaced value is itself the place where the
      // container for key i belongs.
      auto made = build(keys, i, raw);
      if (!made) return made;
      return splice(json, p, end, *made);
    }
    std::vector<entry> es;
    size_t close;
    if (!walkContainer(json, p, es, close)) return Unexpected(invalidJSON());
    // New entries go right after the last value, or before the closing bracket when there is none,
    // and need a comma just in the first case.
    size_t at = es.empty() ? close : es.back().valEnd;
    std::string sep = es.empty() ? "" : ",";
    if (c == '{') {
      const entry* found = nullptr;
      for (const auto& e : es)
        if (e.key == k) {
          found = &e;
          break;
        }
      if (found) {
        p = found->valStart;
        continue;
      }
      auto made = build(keys, i + 1, raw);
      if (!made) return made;
      return splice(json, at, at, sep + jsonQuote(k) + ":" + *made);
    }
    uint64_t idx;
    if (k == "-1") {
      idx = es.size();
    } else if (!parseIndex(k, idx)) {
      return Unexpected(Error::New("cannot set array element for non-numeric key '" + k + "'"));
    }
    // Tested before the size limit, so an element that exists can be reached at any index.
    if (idx < es.size()) {
      p = es[idx].valStart;
      continue;
    }
    if (idx > kMaxPadIndex) return Unexpected(Error::New("array index " + k + " is too large"));
    auto made = build(keys, i + 1, raw);
    if (!made) return made;
    std::string add = sep;
    // Fills the gap up to the index: setting index 3 in [1] adds two nulls, and the new value
    // becomes the fourth element.
    for (uint64_t n = es.size(); n < idx; ++n) add += "null,";
    return splice(json, at, at, add + *made);
  }
  // All keys were found, so the value at p is replaced. The raw text goes in as given.
  size_t end = scanValue(json, p);
  if (end == npos) return Unexpected(invalidJSON());
  return splice(json, p, end, raw);
}

Result<std::string> jsonPathDelete(std::string_view json, std::string_view path) {
  if (path.empty()) return Unexpected(Error::New("path cannot be empty"));
  auto keys = splitJsonPath(path);
  size_t p = ws(json, 0);
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    p = child(json, p, keys[i]);
    // A path that leads nowhere is no error: the text comes back unchanged.
    if (p == npos) return std::string(json);
  }
  if (p >= json.size() || (json[p] != '{' && json[p] != '[')) return std::string(json);
  std::vector<entry> es;
  size_t close;
  if (!walkContainer(json, p, es, close)) return Unexpected(invalidJSON());
  const std::string& last = keys.back();
  // The entry count serves as the mark for not found.
  size_t k = es.size();
  if (json[p] == '{') {
    for (size_t i = 0; i < es.size(); ++i)
      if (es[i].key == last) {
        k = i;
        break;
      }
  } else {
    uint64_t idx;
    if (parseIndex(last, idx) && idx < es.size()) k = idx;
  }
  if (k == es.size()) return std::string(json);
  // A sole entry has no comma to remove with it.
  if (es.size() == 1) return splice(json, es[0].keyStart, es[0].valEnd, "");
  // Cutting up to the start of the next entry takes the comma along: {"a":1,"b":2} without a is
  // {"b":2}.
  if (k + 1 < es.size()) return splice(json, es[k].keyStart, es[k + 1].keyStart, "");
  // The last entry is cut from the end of the one before, which removes the comma in front of it.
  return splice(json, es[k - 1].valEnd, es[k].valEnd, "");
}

// The results are views into the given text, which has to outlive them. Text that is no array or
// is malformed gives an empty list.
std::vector<std::string_view> jsonElements(std::string_view array) {
  std::vector<std::string_view> out;
  size_t p = ws(array, 0);
  if (p >= array.size() || array[p] != '[') return out;
  std::vector<entry> es;
  size_t close;
  if (!walkContainer(array, p, es, close)) return out;
  for (const auto& e : es) out.push_back(array.substr(e.valStart, e.valEnd - e.valStart));
  return out;
}

// Printable ASCII without quotes or backslashes is wrapped directly; the rest goes through the
// encoder. Bytes above 0x7f fail the test whether char is signed or not, as they are then negative
// or too large.
std::string jsonQuote(std::string_view s) {
  bool plain = true;
  for (char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  if (plain) return "\"" + std::string(s) + "\"";
  auto enc = utilz::EncodeJSON(std::string(s));
  return enc ? *enc : std::string("\"\"");
}

}  // namespace vorn::orvel::db
