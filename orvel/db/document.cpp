#include <charconv>

#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"

namespace vorn::orvel::db {

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct StoredRecord {
  DocumentMetadata meta;
  utilz::RawJSON doc;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("meta", &StoredRecord::meta), Field("doc", &StoredRecord::doc));
  }
};

struct RawRecord {
  std::optional<utilz::RawJSON> meta;
  std::optional<utilz::RawJSON> doc;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("meta", &RawRecord::meta), Field("doc", &RawRecord::doc));
  }
};

bool validJSON(std::string_view text) { return !utilz::CheckJSON(text); }

// valueEnd gives the end of the object or array that starts at text[0], or npos when the text is
// not one balanced value. It only tracks nesting and strings, safely for any input.
size_t valueEnd(std::string_view text) {
  if (text.empty() || (text[0] != '{' && text[0] != '[')) return std::string_view::npos;
  int depth = 0;
  bool inStr = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inStr) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inStr = false;
    } else if (c == '"') {
      inStr = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool readInt(std::string_view& text, int64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(p - text.data()));
  return true;
}

bool eat(std::string_view& text, std::string_view lit) {
  if (text.substr(0, lit.size()) != lit) return false;
  text.remove_prefix(lit.size());
  return true;
}

// fastRecord reads a record in the exact form the encoder writes without extended metadata:
// {"meta":{"ts":N[,"exp":N]},"doc":BODY}. Anything else is left to the full decoder.
std::unique_ptr<document> fastRecord(std::string_view record) {
  DocumentMetadata meta;
  if (!eat(record, R"({"meta":{"ts":)") || !readInt(record, meta.Timestamp)) return nullptr;
  if (eat(record, R"(,"exp":)") && !readInt(record, meta.Expiration)) return nullptr;
  if (!eat(record, R"(},"doc":)") || record.size() < 2 || record.back() != '}') return nullptr;
  std::string_view body = record.substr(0, record.size() - 1);
  if (valueEnd(body) != body.size()) return nullptr;
  return std::make_unique<document>(std::move(meta), std::string(body));
}

// The top-level "_id" member of a valid JSON object: its value's kind and text as it stands.
struct IDMember {
  bool isObject = false;
  bool hasMembers = false;
  std::optional<std::pair<utilz::JsonReader::Kind, std::string_view>> value;
};

IDMember findID(std::string_view body) {
  IDMember out;
  if (!validJSON(body)) return out;
  utilz::JsonReader r(body);
  if (r.Peek() != utilz::JsonReader::Kind::Object) return out;
  out.isObject = true;
  r.BeginObject();
  std::string key;
  while (r.NextMember(key)) {
    out.hasMembers = true;
    auto kind = r.Peek();
    auto raw = r.RawValue();
    if (key == "_id" && !out.value) out.value = std::make_pair(kind, raw);
  }
  return out;
}

std::string unquote(std::string_view raw) {
  std::string s;
  if (utilz::DecodeJSON(raw, s)) return {};
  return s;
}

// jsonScan walks a text with the JSON grammar for surelyValidJSON. Every step answers false on
// anything it does not accept for certain.
class jsonScan {
 public:
  explicit jsonScan(std::string_view s) : s_(s) {}

  bool whole() {
    ws();
    if (!value(0)) return false;
    ws();
    return p_ == s_.size();
  }

 private:
  // Deeper nesting is left to the full check, which has its own limit.
  static constexpr int kDepth = 256;
  // A number of more digits, or with an exponent, may not fit a double: left to the full check.
  static constexpr int kDigits = 30;

  bool more() const { return p_ < s_.size(); }
  char at() const { return s_[p_]; }
  void ws() {
    while (more() && (at() == ' ' || at() == '\n' || at() == '\r' || at() == '\t')) ++p_;
  }
  bool word(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  bool value(int depth) {
    if (!more()) return false;
    switch (at()) {
      case '{':
        return members(depth + 1, '}', true);
      case '[':
        return members(depth + 1, ']', false);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  // members reads an object (keyed) or an array up to its closing character.
  bool members(int depth, char close, bool keyed) {
    if (depth > kDepth) return false;
    ++p_;
    ws();
    if (more() && at() == close) return ++p_, true;
    for (;;) {
      if (keyed) {
        if (!more() || at() != '"' || !string()) return false;
        ws();
        if (!more() || at() != ':') return false;
        ++p_;
        ws();
      }
      if (!value(depth)) return false;
      ws();
      if (!more()) return false;
      if (at() == close) return ++p_, true;
      if (at() != ',') return false;
      ++p_;
      ws();
    }
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Plain ASCII text and the escapes; bytes above 0x7F and escaped surrogates go to the full
  // check, which validates UTF-8 and surrogate pairs.
  bool string() {
    ++p_;
    while (more()) {
      auto c = static_cast<unsigned char>(at());
      if (c == '"') return ++p_, true;
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (++p_ >= s_.size()) return false;
      switch (at()) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          continue;
        case 'u': {
          if (p_ + 4 >= s_.size()) return false;
          int code = 0;
          for (size_t i = 1; i <= 4; ++i) {
            int h = hex(s_[p_ + i]);
            if (h < 0) return false;
            code = code * 16 + h;
          }
          if (code >= 0xD800 && code <= 0xDFFF) return false;
          p_ += 5;
          continue;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool digit() const { return more() && at() >= '0' && at() <= '9'; }
  bool number() {
    int digits = 0;
    if (more() && at() == '-') ++p_;
    if (!digit()) return false;
    if (at() == '0') {
      ++p_, ++digits;
    } else {
      while (digit()) ++p_, ++digits;
    }
    if (more() && at() == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_, ++digits;
    }
    if (more() && (at() == 'e' || at() == 'E')) return false;
    return digits <= kDigits;
  }

  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

bool surelyValidJSON(std::string_view text) { return jsonScan(text).whole(); }

bool document::Expired() const { return meta_.Expiration > 0 && meta_.Expiration < nowNanos(); }

namespace {

// compactAsItStands tells whether the encoder would copy a checked JSON text unchanged: no white
// space outside strings, no escapes, none of the characters it escapes, and shallow nesting.
bool compactAsItStands(std::string_view s) {
  bool inStr = false;
  int depth = 0;
  for (char c : s) {
    if (c == '\\' || c == '<' || c == '>' || c == '&') return false;
    if (c == '"') {
      inStr = !inStr;
    } else if (!inStr) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
      if ((c == '{' || c == '[') && ++depth >= 64) return false;
      if (c == '}' || c == ']') --depth;
    }
  }
  return true;
}

}  // namespace

std::string document::Export() const {
  if (bodyChecked_ && !body_.empty() && compactAsItStands(body_)) {
    auto meta = utilz::EncodeJSON(meta_);
    if (meta) {
      std::string out;
      out.reserve(meta->size() + body_.size() + 18);
      out.append(R"({"meta":)").append(*meta).append(R"(,"doc":)").append(body_).push_back('}');
      return out;
    }
  }
  auto text = utilz::EncodeJSON(StoredRecord{meta_, utilz::RawJSON{body_}});
  return text ? *text : std::string();
}

std::string document::ExportPretty() const { return indentJSON(Export()); }
std::string document::JSONPretty() const { return indentJSON(body_); }

std::string indentJSON(std::string_view json) {
  if (json.empty() || !validJSON(json)) return {};
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  auto isWS = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  bool inStr = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inStr) {
      out += c;
      if (c == '\\')
        out += json[++i];
      else if (c == '"')
        inStr = false;
      continue;
    }
    if (isWS(c)) continue;
    switch (c) {
      case '"':
        inStr = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        size_t j = i + 1;
        while (j < json.size() && isWS(json[j])) ++j;
        if (j < json.size() && (json[j] == '}' || json[j] == ']')) {
          out += json[j];
          i = j;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string document::ID() const {
  auto m = findID(body_);
  if (!m.value) return {};
  switch (m.value->first) {
    case utilz::JsonReader::Kind::Null:
      return {};
    case utilz::JsonReader::Kind::String:
      return unquote(m.value->second);
    default:
      return std::string(m.value->second);
  }
}

std::string document::JSONStringOrEllipsis(int n) const {
  if (n > 0 && body_.size() < static_cast<size_t>(n)) return body_;
  if (n <= 0) return "...";
  std::string_view head(body_.data(), static_cast<size_t>(n));
  auto cut = head.find_last_of(" .,:;-");
  if (cut == std::string_view::npos) return std::string(head) + "...";
  return std::string(head.substr(0, cut)) + "...";
}

utilz::JsonObject document::Map() const {
  utilz::JsonObject m;
  if (utilz::DecodeJSON(body_, m)) return {};
  return m;
}

void document::ReTimestamp() { meta_.Timestamp = nowNanos(); }

void document::ReplaceJSON(std::string body) {
  body_ = std::move(body);
  mapCache_.reset();
  bodyChecked_ = false;
}

Error document::SetExtendedJSON(std::string json) {
  if (!validJSON(json)) return wrapErr({}, "invalid JSON");
  meta_.Extended.text = std::move(json);
  return {};
}

Error setIDInBody(std::string& body, const std::string& id) {
  auto m = findID(body);
  // Only an object can carry an "_id"; anything else is refused rather than rewritten.
  if (!m.isObject) return Error::New("the document body is not a JSON object");
  auto quoted = utilz::EncodeJSON(id);
  if (!quoted) return quoted.error();
  if (m.value) {
    size_t at = static_cast<size_t>(m.value->second.data() - body.data());
    body.replace(at, m.value->second.size(), *quoted);
  } else {
    size_t close = body.rfind('}');
    body.insert(close, (m.hasMembers ? ",\"_id\":" : "\"_id\":") + *quoted);
  }
  return {};
}

bool isValidJSON(std::string_view text) { return validJSON(text); }

std::optional<std::string> extractIDFromJSON(std::string_view body) {
  auto m = findID(body);
  if (!m.value || m.value->first != utilz::JsonReader::Kind::String) return std::nullopt;
  std::string id = unquote(m.value->second);
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<preparedBody> prepareBody(std::string_view body) {
  // The quick scan accepts only what the full check accepts too; anything else it leaves to that
  // check, so a body is taken or refused exactly as before.
  if (!surelyValidJSON(body) && !validJSON(body)) return std::nullopt;
  utilz::JsonReader r(body);
  if (r.Peek() != utilz::JsonReader::Kind::Object) return std::nullopt;
  preparedBody out;
  bool seenID = false;
  r.BeginObject();
  std::string key;
  while (r.NextMember(key)) {
    if (key == "_id" && !seenID) {
      // The first "_id" names the document; a later one only replaces the member's value, as in
      // a decoded map.
      seenID = true;
      if (r.Peek() != utilz::JsonReader::Kind::String) return std::nullopt;
      out.id = r.ReadString();
      if (out.id.empty()) return std::nullopt;
      out.members[key] = utilz::JsonValue(out.id);
      continue;
    }
    utilz::detail::DecodeJsonValue(r, out.members[key]);
  }
  if (!seenID || r.Err()) return std::nullopt;
  return out;
}

std::string extractDocumentID(std::string_view key) {
  auto first = key.find(kKeySep);
  if (first == std::string_view::npos) return {};
  auto second = key.find(kKeySep, first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(key.substr(second + 1));
}

Result<std::unique_ptr<document>> wrapInDoc(std::string body, std::chrono::nanoseconds ttl, bool failOnMissingID,
                                            const UIDGenerator& gen) {
  if (!extractIDFromJSON(body)) {
    if (failOnMissingID) return Unexpected(wrapErr({}, "failed to extract _id field from JSON"));
    if (Error e = setIDInBody(body, gen ? gen() : UID()))
      return Unexpected(wrapErr(e, "failed to set _id field in JSON"));
  }
  return stampedDocument(std::move(body), ttl);
}

std::unique_ptr<document> stampedDocument(std::string body, std::chrono::nanoseconds ttl) {
  DocumentMetadata meta;
  meta.Timestamp = nowNanos();
  if (ttl.count() > 0) meta.Expiration = meta.Timestamp + ttl.count();
  return std::make_unique<document>(std::move(meta), std::move(body));
}

Result<std::unique_ptr<document>> wrapJSONInDoc(std::string body, std::chrono::nanoseconds ttl, bool failOnMissingID,
                                                const UIDGenerator& gen) {
  if (!validJSON(body)) return Unexpected(wrapErr({}, "invalid JSON"));
  return wrapInDoc(std::move(body), ttl, failOnMissingID, gen);
}

utilz::JsonObject decodeMembers(std::string_view body, const std::set<std::string, std::less<>>& names) {
  utilz::JsonObject out;
  utilz::JsonReader r(body);
  if (r.Peek() != utilz::JsonReader::Kind::Object) return out;
  r.BeginObject();
  std::string key;
  while (r.NextMember(key)) {
    if (!names.contains(key)) {
      r.Skip();
      continue;
    }
    utilz::JsonValue v;
    utilz::detail::DecodeJsonValue(r, v);
    out.insert_or_assign(key, std::move(v));
  }
  return out;
}

Result<std::unique_ptr<document>> NewDocumentFromRawBytes(std::string_view record) {
  if (auto fast = fastRecord(record)) return fast;
  StoredRecord r;
  if (Error e = utilz::DecodeJSON(record, r)) return Unexpected(wrapErr(e, "failed to decode raw JSON into document"));
  return std::make_unique<document>(std::move(r.meta), std::move(r.doc.text));
}

Result<std::unique_ptr<document>> newDocumentAndMapFromRawBytes(std::string_view record) {
  RawRecord r;
  if (Error e = utilz::DecodeJSON(record, r)) return Unexpected(wrapErr(e, "failed to decode raw JSON into document"));
  if (!r.doc) return Unexpected(wrapErr({}, "missing document body"));
  DocumentMetadata meta;
  if (r.meta)
    if (Error e = utilz::DecodeJSON(r.meta->text, meta))
      return Unexpected(wrapErr(e, "failed to decode raw JSON metadata"));
  utilz::JsonObject m;
  if (Error e = utilz::DecodeJSON(r.doc->text, m))
    return Unexpected(wrapErr(e, "failed to decode raw JSON document body"));
  auto doc = std::make_unique<document>(std::move(meta), std::move(r.doc->text));
  doc->setMapCache(std::move(m));
  return doc;
}

}  // namespace vorn::orvel::db
