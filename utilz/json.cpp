/*
 * Writes and reads JSON text and converts it to and from the generic JsonValue tree. JsonWriter
 * appends to one string and keeps a stack with one flag per open container to place commas;
 * JsonReader walks a text with a single position and does almost no checking of its own. RunDecode
 * therefore validates the whole text before it builds a reader, and the read methods count on
 * that. Both classes record their first error and carry on instead of throwing, so the outcome is
 * known only at the end. RunEncode and RunDecode also turn exceptions into Error values.
 */
#include "utilz/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "utilz/base64.h"
#include "utilz/fault.h"
#include "utilz/utf8.h"

namespace vorn::utilz {

namespace {

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += HexDigit(v >> 12);
  out += HexDigit(v >> 8);
  out += HexDigit(v >> 4);
  out += HexDigit(v);
}

// Writes s as a JSON string with the node's escapes.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    size_t n = 1;
    bool valid = true;
    uint32_t cp = c < 0x80 ? c : DecodeRune(s, i, n, valid);
    // A length of 0 marks an invalid sequence for the branches below.
    if (!valid) n = 0;
    // Valid multi-byte characters stay in the run unchanged. The line and paragraph separators are
    // the exception, since older JavaScript does not accept them raw inside string literals.
    if (c >= 0x80 && n > 0 && cp != 0x2028 && cp != 0x2029) {
      i += n;
      continue;
    }
    out.append(s.substr(start, i - start));
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendU(out, c);
      }
      i += 1;
    } else if (n == 0) {
      out += "\\ufffd";  // an invalid byte becomes the replacement character
      // Only one byte is skipped, so decoding resumes at the very next byte and a valid character
      // after a bad one is kept.
      i += 1;
    } else {
      appendU(out, cp);  // U+2028, U+2029
      i += n;
    }
    start = i;
  }
  out.append(s.substr(start));
  out += '"';
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compacts a valid JSON text: whitespace outside strings removed, the node's escapes applied inside.
void appendCompact(std::string& out, std::string_view s) {
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inStr) {
      if (isWS(c)) continue;
      if (c == '"') inStr = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      // The escaped character is copied together with its backslash, so \" does not end the
      // string. Reading s[++i] without a bounds check relies on the text having been validated.
      out += c;
      out += s[++i];
      continue;
    }
    if (c == '"') inStr = false;
    if (c == '<' || c == '>' || c == '&') {
      appendU(out, static_cast<unsigned char>(c));
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029; the last byte tells them
    // apart.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
      continue;
    }
    out += c;
  }
}

// Raw text that is copied as it stands: no whitespace between tokens, nesting below 64 levels and
// no backslash, "<", ">" or "&". Stored records rely on such bodies keeping their exact bytes, so
// line and paragraph separators inside them are left alone; any other raw text is compacted.
bool alreadyCompact(std::string_view s) {
  // No escape handling is needed to track strings, because a backslash anywhere already returns
  // false. Nesting of 63 levels passes and the 64th is refused.
  bool inStr = false;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' || c == '<' || c == '>' || c == '&') return false;
    if (c == '"') {
      inStr = !inStr;
    } else if (!inStr) {
      if (isWS(c)) return false;
      if ((c == '{' || c == '[') && ++depth >= 64) return false;
      if (c == '}' || c == ']') --depth;
    }
  }
  return true;
}

// The parser's message without its bracketed exception id.
std::string parseMessage(const std::exception& e) {
  // A text such as "[json.exception.parse_error.101] parse error" becomes "json: parse error". A
  // message without the bracketed prefix is kept whole.
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return "json: " + std::string(m);
}

// Nesting deeper than this is refused: the walk over a text recurses once per level.
constexpr int kMaxDepth = 10000;

// Counts open brackets outside strings in a loop, without recursion, so the test itself cannot
// exhaust the stack. Depth 10000 passes and 10001 is refused. An escaped quote inside a string is
// stepped over so that it does not end it.
bool tooDeep(std::string_view s) {
  int depth = 0;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inStr = false;
    } else if (c == '"') {
      inStr = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Returns an empty Error for a valid text of acceptable depth. Syntax errors and excess depth both
// wrap ErrJSONSyntax, so callers can test for one kind.
Error checkJSON(std::string_view text) {
  if (nlohmann::json::accept(text)) {
    if (tooDeep(text)) return Error::Wrap("json: exceeded max depth", ErrJSONSyntax);
    return {};
  }
  // accept gives only yes or no, so a refused text is parsed again just to obtain the message. The
  // final return covers the case where that parse throws nothing.
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    return Error::Wrap(parseMessage(e), ErrJSONSyntax);
  }
  return Error::Wrap("json: invalid JSON text", ErrJSONSyntax);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JsonWriter

void JsonWriter::beforeValue() {
  // A value after a key belongs to the member whose comma Key has already handled, so it only
  // clears the flag. Otherwise the value is an array element, or a top-level value when the stack
  // is empty, and top-level values get no comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

// Gives a display form, not JSON: strings are unquoted and items are separated by spaces. The
// object {"a":[true,null]} becomes map[a:[true <nil>]]. Different values can give the same text,
// so it cannot be read back.
std::string JsonValueText(const JsonValue& v) {
  struct Visit {
    std::string operator()(std::nullptr_t) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const JsonArray& a) const {
      std::string out = "[";
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ' ';
        out += JsonValueText(a[i]);
      }
      return out + "]";
    }
    std::string operator()(const JsonObject& o) const {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += JsonValueText(e);
      }
      return out + "]";
    }
  };
  return std::visit(Visit{}, v.storage());
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest results, the lowest int64_t and the highest uint64_t, take 20 characters each, so
  // 24 bytes always suffice and the error code need not be looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v, bool single) {
  // JSON has no notation for these values. Nothing is written and the error is recorded, which
  // makes RunEncode discard the text.
  if (std::isnan(v) || std::isinf(v)) {
    Fail(Errorf("json: unsupported value: %s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    return;
  }
  beforeValue();
  AppendShortestFloat(out_, v, single);
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

// Embeds ready-made JSON as one value; an empty text counts as null. The check runs before
// beforeValue, so a refused text adds neither a comma nor any bytes.
void JsonWriter::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return;
  }
  if (auto err = checkJSON(json)) {
    Fail(Errorf("json: error calling MarshalJSON for type RawJSON: %w", err));
    return;
  }
  beforeValue();
  if (alreadyCompact(json))
    out_.append(json);
  else
    appendCompact(out_, json);
}

void JsonWriter::Time(TimePoint t) { String(FormatRFC3339Nano(t)); }

void JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
}

// Must be followed by exactly one value. The comma is written here and afterKey_ stops the value
// from adding another: two members give {"a":1,"b":2}.
void JsonWriter::Key(std::string_view k) {
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  appendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
}

// Popping the flag brings back that of the enclosing container, which beforeValue or Key already
// marked as no longer empty when this object began.
void JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

// Keeps the first error, since later ones are often consequences of it.
void JsonWriter::Fail(Error err) {
  if (err_.ok()) err_ = std::move(err);
}

// ---------------------------------------------------------------------------------------------
// JsonReader

void JsonReader::ws() {
  while (p_ < s_.size() && isWS(s_[p_])) ++p_;
}

// Moves past whitespace but not into the value, so it can be called repeatedly. The first
// character settles the kind; in validated text whatever is left over must be a digit or a minus
// sign. The end of the text reports Null.
JsonReader::Kind JsonReader::Peek() {
  ws();
  if (p_ >= s_.size()) return Kind::Null;
  switch (s_[p_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return Kind::Number;
  }
}

// Steps over the four letters without comparing them, so the caller must have seen Kind::Null from
// Peek.
void JsonReader::ReadNull() {
  ws();
  p_ += 4;
}

bool JsonReader::ReadBool() {
  ws();
  bool v = s_[p_] == 't';
  p_ += v ? 4 : 5;
  return v;
}

// Returns a view into the text, not a number; conversion and range checks are left to the Decode
// functions. The characters are not checked for order because validation has done that.
std::string_view JsonReader::ReadNumberText() {
  ws();
  size_t b = p_;
  while (p_ < s_.size()) {
    char c = s_[p_];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')
      ++p_;
    else
      break;
  }
  return s_.substr(b, p_ - b);
}

std::string JsonReader::ReadString() {
  ws();
  ++p_;  // opening quote
  std::string out;
  size_t start = p_;
  // There is no test for the end of the text: validation guarantees a closing quote. As in the
  // writer, unescaped runs are copied in one piece from start.
  while (s_[p_] != '"') {
    if (s_[p_] != '\\') {
      ++p_;
      continue;
    }
    out.append(s_.substr(start, p_ - start));
    char e = s_[p_ + 1];
    p_ += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&](size_t at) {
          uint32_t v = 0;
          for (size_t k = 0; k < 4; ++k) {
            char h = s_[at + k];
            // Setting bit 0x20 folds upper case into lower case: 'F' becomes 'f', and 'f' - 'a' +
            // 10 is 15.
            v = v * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          return v;
        };
        uint32_t cp = hex4(p_);
        p_ += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate needs its low half; alone it is the replacement character.
          if (p_ + 6 <= s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
            uint32_t lo = hex4(p_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p_ += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendRune(out, cp);
        break;
      }
      default:
        out += e;  // \" \\ \/
    }
    start = p_;
  }
  out.append(s_.substr(start, p_ - start));
  ++p_;  // closing quote
  return out;
}

void JsonReader::BeginObject() {
  ws();
  ++p_;
  first_.push_back(true);
}

// Drives a loop after BeginObject: true gives a key with the position just before its value, false
// means the closing brace was consumed. The caller must read or Skip each value before the next
// call, because the character found here is taken to be a comma or a brace.
bool JsonReader::NextMember(std::string& key) {
  ws();
  if (s_[p_] == '}') {
    ++p_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    ++p_;  // ','
  }
  first_.back() = false;
  key = ReadString();
  ws();
  ++p_;  // ':'
  return true;
}

void JsonReader::BeginArray() {
  ws();
  ++p_;
  first_.push_back(true);
}

// Follows the same contract as NextMember: each element must be consumed before the next call, and
// false has already passed the closing bracket.
bool JsonReader::NextElement() {
  ws();
  if (s_[p_] == ']') {
    ++p_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    ++p_;
    ws();
  }
  first_.back() = false;
  return true;
}

void JsonReader::Skip() { (void)RawValue(); }

// Steps over one whole value and returns its exact text, including inner whitespace. The view
// points into the reader's text and lives no longer than that does.
std::string_view JsonReader::RawValue() {
  ws();
  size_t b = p_;
  char c = s_[p_];
  if (c == '"') {
    ++p_;
    while (s_[p_] != '"') p_ += s_[p_] == '\\' ? 2 : 1;
    ++p_;
  } else if (c == '{' || c == '[') {
    int depth = 0;
    // The first pass sees the opening bracket and raises depth to 1, hence the do-while. Strings
    // are skipped whole so that a bracket inside one does not count, as in {"a":"}"}. The shared
    // increment then passes the closing quote.
    do {
      char d = s_[p_];
      if (d == '"') {
        ++p_;
        while (s_[p_] != '"') p_ += s_[p_] == '\\' ? 2 : 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        --depth;
      }
      ++p_;
    } while (depth > 0);
  } else if (c == 't' || c == 'n') {
    p_ += 4;
  } else if (c == 'f') {
    p_ += 5;
  } else {
    (void)ReadNumberText();
  }
  return s_.substr(b, p_ - b);
}

void JsonReader::SetError(Error err) {
  if (err_.ok()) err_ = std::move(err);
}

// Records a message naming the current field, or "value" when field is empty, and wraps
// ErrJSONType. An earlier error is kept and the new text is not even built.
void JsonReader::TypeError(std::string_view what, std::string_view type) {
  if (!err_.ok()) return;
  std::string into = field.empty() ? std::string("value") : "field " + std::string(field);
  err_ = Error::Wrap("json: cannot unmarshal " + std::string(what) + " into " + into + " of type " + std::string(type),
                     ErrJSONType);
}

// Call it before the value is consumed: it peeks at the kind for the message and then skips the
// value, so that decoding can go on with the next member.
void JsonReader::Mismatch(std::string_view type) {
  std::string_view what;
  switch (Peek()) {
    case Kind::Null:
      what = "null";
      break;
    case Kind::Bool:
      what = "bool";
      break;
    case Kind::Number:
      what = "number";
      break;
    case Kind::String:
      what = "string";
      break;
    case Kind::Array:
      what = "array";
      break;
    case Kind::Object:
      what = "object";
      break;
  }
  TypeError(what, type);
  Skip();
}

// ---------------------------------------------------------------------------------------------
// Non-template pieces of the codecs

namespace detail {

// Folds only A to Z; bytes outside ASCII must be identical, so "É" and "é" differ.
bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {
bool isIntegerLiteral(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }
}  // namespace

// The number is consumed even when it is refused, which keeps the reader in step, and out is then
// left unchanged. Fractions and exponents are refused even for whole values such as 1e3. With
// bounds of -128 and 127, 300 parses but fails the range test.
bool DecodeSigned(JsonReader& r, int64_t lo, int64_t hi, std::string_view type, int64_t& out) {
  std::string_view t = r.ReadNumberText();
  int64_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (!isIntegerLiteral(t) || res.ec != std::errc() || res.ptr != t.data() + t.size() || v < lo || v > hi) {
    r.TypeError("number " + std::string(t), type);
    return false;
  }
  out = v;
  return true;
}

bool DecodeUnsigned(JsonReader& r, uint64_t hi, std::string_view type, uint64_t& out) {
  std::string_view t = r.ReadNumberText();
  uint64_t v = 0;
  // Parsing into an unsigned type accepts no minus sign, so -1 is refused here and needs no lower
  // bound.
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (!isIntegerLiteral(t) || res.ec != std::errc() || res.ptr != t.data() + t.size() || v > hi) {
    r.TypeError("number " + std::string(t), type);
    return false;
  }
  out = v;
  return true;
}

bool DecodeDouble(JsonReader& r, bool single, double& out) {
  std::string_view t = r.ReadNumberText();
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // A value beyond double, such as 1e400, fails in from_chars. With single set, 1e39 is also
  // refused: it fits a double but exceeds the largest float, about 3.4e38.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size() ||
      (single && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))) {
    r.TypeError("number " + std::string(t), single ? "float32" : "float64");
    return false;
  }
  out = v;
  return true;
}

// Object keys are strings in JSON, so integer map keys are parsed from the key text. Only si or ui
// is used, as isSigned selects. The whole key must be a number: "12x" stops early and an empty key
// yields no digits, and both clear ok.
void DecodeMapKeyInt(JsonReader& r, std::string_view key, bool isSigned, int64_t& si, uint64_t& ui, bool& ok) {
  const char* b = key.data();
  const char* e = key.data() + key.size();
  std::from_chars_result res = isSigned ? std::from_chars(b, e, si) : std::from_chars(b, e, ui);
  ok = res.ec == std::errc() && res.ptr == e && !key.empty();
  if (!ok) r.TypeError("number " + std::string(key), isSigned ? "int64" : "uint64");
}

void EncodeJsonValue(JsonWriter& w, const JsonValue& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // Each stored type has its own writer call, and if constexpr compiles just the matching
        // one for that type.
        if constexpr (std::is_same_v<X, std::nullptr_t>)
          w.Null();
        else if constexpr (std::is_same_v<X, bool>)
          w.Bool(x);
        else if constexpr (std::is_same_v<X, double>)
          w.Double(x);
        else if constexpr (std::is_same_v<X, std::string>)
          w.String(x);
        else if constexpr (std::is_same_v<X, JsonArray>) {
          w.BeginArray();
          for (const auto& e : x) EncodeJsonValue(w, e);
          w.EndArray();
        } else {
          w.BeginObject();  // std::map keeps its keys in ascending byte order
          for (const auto& [k, e] : x) {
            w.Key(k);
            EncodeJsonValue(w, e);
          }
          w.EndObject();
        }
      },
      v.storage());
}

// Builds the tree by recursion, one call per nesting level, which the depth limit in checkJSON
// bounds.
void DecodeJsonValue(JsonReader& r, JsonValue& v) {
  switch (r.Peek()) {
    case JsonReader::Kind::Null:
      r.ReadNull();
      v = JsonValue();
      return;
    case JsonReader::Kind::Bool:
      v = JsonValue(r.ReadBool());
      return;
    case JsonReader::Kind::String:
      v = JsonValue(r.ReadString());
      return;
    case JsonReader::Kind::Number: {
      double d = 0;
      // On an out-of-range number v keeps its old value, and the recorded error makes the whole
      // decode fail.
      if (DecodeDouble(r, false, d)) v = JsonValue(d);
      return;
    }
    case JsonReader::Kind::Array: {
      JsonArray a;
      r.BeginArray();
      while (r.NextElement()) {
        // The new element starts as a default value and is decoded in place. The reference from
        // back() stays valid because nested calls fill their own arrays.
        a.emplace_back();
        DecodeJsonValue(r, a.back());
      }
      v = JsonValue(std::move(a));
      return;
    }
    case JsonReader::Kind::Object: {
      JsonObject o;
      r.BeginObject();
      // Each key picks its slot through o[key], so a repeated key is decoded into the same slot
      // again and the later value replaces the earlier one.
      std::string key;
      while (r.NextMember(key)) DecodeJsonValue(r, o[key]);
      v = JsonValue(std::move(o));
      return;
    }
  }
}

// Only a string is accepted, so null is a mismatch too. A string that is not a valid time reports
// the time parser's own error, and t changes only on success.
void DecodeTime(JsonReader& r, TimePoint& t) {
  if (r.Peek() != JsonReader::Kind::String) {
    r.Mismatch("time");
    return;
  }
  std::string s = r.ReadString();
  auto parsed = ParseRFC3339(s);
  if (!parsed) {
    r.SetError(parsed.error());
    return;
  }
  t = *parsed;
}

void EncodeBytes(JsonWriter& w, const std::vector<uint8_t>& b) {
  w.String(Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
}

// The bytes travel as a Base64 string. On a wrong kind or bad Base64 the error is recorded and b
// keeps its contents.
void DecodeBytes(JsonReader& r, std::vector<uint8_t>& b) {
  if (r.Peek() != JsonReader::Kind::String) {
    r.Mismatch("[]byte");
    return;
  }
  auto raw = Base64Decode(r.ReadString());
  if (!raw) {
    r.SetError(raw.error());
    return;
  }
  b.assign(raw->begin(), raw->end());
}

// The value arrives as an untyped pointer, so fn must be the encoder for its real type. Partial
// text is dropped when any writer call failed, and an exception from fn becomes an error instead
// of leaving this function.
Result<std::string> RunEncode(EncodeFn fn, const void* value) {
  try {
    JsonWriter w;
    fn(w, value);
    if (w.Failed()) return Unexpected(w.Err());
    return std::move(w.Text());
  } catch (...) {
    return Unexpected(Errorf("JSON encoding panic: %v", ConvertRecoverToError(std::current_exception())));
  }
}

Error RunDecode(std::string_view text, DecodeFn fn, void* target) {
  try {
    // Must come before the reader is built, since JsonReader indexes the text without bounds
    // checks.
    if (auto err = checkJSON(text)) return err;
    JsonReader r(text);
    fn(r, target);
    // Decoders continue after recording an error, so target may already be partly filled when one
    // is returned.
    return r.Err();
  } catch (...) {
    return Errorf("JSON decoding panic: %v", ConvertRecoverToError(std::current_exception()));
  }
}

}  // namespace detail

Error CheckJSON(std::string_view text) {
  try {
    return checkJSON(text);
  } catch (...) {
    return Errorf("JSON decoding panic: %v", ConvertRecoverToError(std::current_exception()));
  }
}

// Changes object in place and recurses only where both sides hold objects; scalars and arrays are
// replaced whole. Merging {"a":{"y":2},"b":null} into {"a":{"x":1}} gives
// {"a":{"x":1,"y":2},"b":null}: a null is stored and does not remove the key, unlike in JSON Merge
// Patch.
void MergePatch(JsonObject& object, const JsonObject& patch) {
  for (const auto& [k, v] : patch) {
    auto it = object.find(k);
    if (v.IsObject() && it != object.end() && it->second.IsObject() && !it->second.AsObject().empty()) {
      MergePatch(it->second.AsObject(), v.AsObject());
      continue;
    }
    object[k] = v;
  }
}

}  // namespace vorn::utilz
