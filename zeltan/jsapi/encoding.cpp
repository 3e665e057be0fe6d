/*
 * Turns script texts into data and back: hex and base64 decoding, digests and HMACs, CSV and XML,
 * a TCP connection test and date formatting. CSV and XML parsing come in two layers: ParseCSV and
 * ParseXML return a Result with the error, and parseCSV and parseXMLText turn that error into a
 * debug line and an empty value. The hash functions lower the algorithm name and fall back to
 * SHA-256 when they do not know it. A Digest carries state between calls: it is fed by Update and
 * ended by HexFinal.
 */
#include "zeltan/jsapi/encoding.h"

#include <expat.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "base/format.h"
#include "base/hex.h"
#include "platform/net.h"
#include "utilz/base64.h"

namespace vorn::jsapi {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up are where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> fromHex(std::string_view s) {
  auto r = HexDecode(s);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Signing and checking both come through here, so they choose the algorithm alike. "SHA512" is
// lowered and gives SHA-512; "md5" is logged and computed with SHA-256.
std::string hmacHex(const RunLog& log, std::string_view algorithm, std::string_view key, std::string_view message) {
  std::string n = lower(algorithm);
  const EVP_MD* md = n == "sha512" ? EVP_sha512() : EVP_sha256();
  if (n != "sha256" && n != "sha512")
    log.logDebug("HmacSign", Sprintf("unknown algorithm: %s, using sha256", std::string(algorithm)));
  // The buffer fits the largest digest OpenSSL has, and len tells how much was filled: 32 bytes
  // for SHA-256, hence 64 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

// Takes two digits at a time: "4a" gives 4 * 16 + 10 = 74, the letter J. A bad digit is reported
// before an odd length, so "4g1" names the g and "4a1" the length.
Result<std::string> HexDecode(std::string_view s) {
  auto invalid = [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Only printable ASCII is shown as a character too; for other bytes the message has just the
    // number.
    if (u >= 0x20 && u < 0x7f) return Error::New(Sprintf("encoding/hex: invalid byte: U+%04X '%c'", int{u}, int{u}));
    return Error::New(Sprintf("encoding/hex: invalid byte: U+%04X", int{u}));
  };
  std::string out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int a = HexValue(s[i]), b = HexValue(s[i + 1]);
    if (a < 0) return Unexpected(invalid(s[i]));
    if (b < 0) return Unexpected(invalid(s[i + 1]));
    out.push_back(static_cast<char>(a * 16 + b));
  }
  if (i < s.size()) {
    if (HexValue(s[i]) < 0) return Unexpected(invalid(s[i]));
    return Unexpected(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

void InitCrypto() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

Digest::Digest(const void* md) : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD*>(md), nullptr);
}
Digest::~Digest() {
  if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
// Names must match exactly, in lower case and without hyphens: "sha3256" is SHA3-256, while
// "SHA256" and "sha-256" give nullopt. Callers lower the name first.
std::optional<Digest> Digest::ByName(std::string_view n) {
  const EVP_MD* md = n == "md5"       ? EVP_md5()
                     : n == "sha1"    ? EVP_sha1()
                     : n == "sha256"  ? EVP_sha256()
                     : n == "sha384"  ? EVP_sha384()
                     : n == "sha512"  ? EVP_sha512()
                     : n == "sha3256" ? EVP_sha3_256()
                     : n == "sha3384" ? EVP_sha3_384()
                     : n == "sha3512" ? EVP_sha3_512()
                                      : nullptr;
  if (!md) return std::nullopt;
  return Digest(md);
}
Digest Digest::SHA256() { return Digest(EVP_sha256()); }
// Can be called repeatedly; the pieces are hashed as if they were one text.
void Digest::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Ends the digest: the context takes no more data after this.
std::string Digest::HexFinal() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string base64Decode(const RunLog& log, std::string_view text) {
  auto r = utilz::Base64Decode(text);
  if (!r) {
    log.logDebug("Base64Decode", Sprintf("decode error: %s", r.error().Message()));
    return "";
  }
  return *r;
}

// An unknown name still yields a digest, of SHA-256, so only the log line tells the caller of the
// change.
std::string hashString(const RunLog& log, std::string_view algorithm, std::string_view data) {
  auto d = Digest::ByName(lower(algorithm));
  if (!d) {
    log.logDebug("HashString", Sprintf("unknown algorithm: %s", std::string(algorithm)));
    d.emplace(Digest::SHA256());
  }
  d->Update(data);
  return d->HexFinal();
}

std::string hmacSign(const RunLog& log, std::string_view algorithm, std::string_view key, std::string_view message) {
  return hmacHex(log, algorithm, key, message);
}

// Recomputes the tag and compares bytes, not hex text. A signature that is not hex or has another
// length is false, and the length test must stay ahead of the comparison, which reads tag->size()
// bytes from both.
bool hmacVerify(const RunLog& log, std::string_view algorithm, std::string_view key, std::string_view message,
                std::string_view signature) {
  auto tag = fromHex(hmacHex(log, algorithm, key, message));
  auto sig = fromHex(signature);
  if (!tag || !sig || sig->size() != tag->size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
  // how much of a signature was right.
  return CRYPTO_memcmp(tag->data(), sig->data(), tag->size()) == 0;
}

// ---- CSV --------------------------------------------------------------------------------------

Result<std::vector<CSVRecord>> ParseCSV(std::string_view text, std::string_view sep) {
  // Only the first byte of sep counts, so "||" separates at a single "|". Bytes from 0x80 up are
  // refused, as they would be part of a longer UTF-8 character.
  char comma = sep.empty() ? ',' : sep[0];
  if (comma == '"' || comma == '\r' || comma == '\n' || static_cast<unsigned char>(comma) >= 0x80)
    return Unexpected(Error::New("csv: invalid field or comment delimiter"));
  std::vector<CSVRecord> out;
  size_t i = 0, line = 1;
  auto err = [&](size_t l, size_t col, const char* what) {
    return Unexpected(
        Errorf("parse error on line %d, column %d: %s", static_cast<int64_t>(l), static_cast<int64_t>(col), what));
  };
  while (i < text.size()) {
    // Empty lines are skipped.
    if (text[i] == '\n') {
      ++i;
      ++line;
      continue;
    }
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      i += 2;
      ++line;
      continue;
    }
    CSVRecord rec;
    // Columns in errors are bytes counted from here, starting at 1. Line breaks inside a quoted
    // field move it along with line.
    size_t lineStart = i;
    for (;;) {
      std::string field;
      // A quote opens a quoted field only as its first byte. In `a, "b"` the space comes first, so
      // the quote is an error of the unquoted branch.
      if (i < text.size() && text[i] == '"') {
        // The place of the opening quote is kept because a missing closing one is noticed only at
        // the end of the text, perhaps many lines on.
        size_t qline = line, qcol = i - lineStart + 1;
        ++i;
        for (;;) {
          if (i >= text.size()) return err(qline, qcol, "extraneous or missing \" in quoted-field");
          char c = text[i];
          if (c == '"') {
            // A doubled quote stands for one: `"a""b"` reads as a"b.
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // A CR LF inside quotes is stored as a single LF; a CR without LF stays as it is.
          if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            field.push_back('\n');
            i += 2;
            ++line;
            lineStart = i;
            continue;
          }
          if (c == '\n') {
            ++line;
            lineStart = i + 1;
          }
          field.push_back(c);
          ++i;
        }
        // After the closing quote only a separator, a line end or the end of the text may follow,
        // so `"a"b` is an error.
        if (i < text.size() && text[i] != comma && text[i] != '\n' &&
            !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') &&
            !(text[i] == '\r' && i + 1 == text.size()))
          return err(line, i - lineStart + 1, "extraneous or missing \" in quoted-field");
      } else {
        while (i < text.size() && text[i] != comma && text[i] != '\n') {
          // A CR ends the field only before an LF or at the very end of the text; in "a\rb" it is
          // data.
          if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) break;
          if (text[i] == '"') return err(line, i - lineStart + 1, "bare \" in non-quoted-field");
          field.push_back(text[i]);
          ++i;
        }
      }
      rec.push_back(std::move(field));
      // After a separator another field is always read, even at the end of the text, so "a," gives
      // two fields, the second empty.
      if (i < text.size() && text[i] == comma) {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') {
        ++i;
        ++line;
      }
      break;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::vector<CSVRecord> parseCSV(const RunLog& log, std::string_view text, std::string_view sep) {
  auto r = ParseCSV(text, sep);
  if (!r) {
    log.logDebug("ParseCSV", Sprintf("parse error: %s", r.error().Message()));
    return {};
  }
  return std::move(*r);
}

// A separator that ParseCSV would refuse gives an empty text here, with no error.
std::string FormatCSV(const std::vector<std::optional<CSVRecord>>& rows, std::string_view sep) {
  char comma = sep.empty() ? ',' : sep[0];
  if (comma == '"' || comma == '\r' || comma == '\n' || static_cast<unsigned char>(comma) >= 0x80) return "";
  std::string out;
  for (const auto& row : rows) {
    if (row) {
      for (size_t k = 0; k < row->size(); ++k) {
        const std::string& f = (*row)[k];
        if (k) out.push_back(comma);
        // Quotes go around a field that holds the separator, a quote or a line break, starts with
        // white space, or is exactly `\.`. An empty field stays bare.
        bool quote =
            !f.empty() && (f.find(comma) != std::string::npos || f.find_first_of("\"\r\n") != std::string::npos ||
                           std::isspace(static_cast<unsigned char>(f[0])) || f == "\\.");
        if (!quote) {
          out += f;
          continue;
        }
        out.push_back('"');
        for (char c : f) {
          if (c == '"') out.push_back('"');
          out.push_back(c);
        }
        out.push_back('"');
      }
    }
    // A missing row and a row without fields both come out as a bare line break, which ParseCSV
    // skips.
    out.push_back('\n');
  }
  return out;
}

// ---- XML --------------------------------------------------------------------------------------

namespace {

// Drops a namespace prefix: "soap:Body" becomes "Body". Names that differ only in their prefix are
// therefore the same name in the tree.
std::string localName(const char* name) {
  std::string n(name);
  size_t p = n.find(':');
  return p == std::string::npos ? n : n.substr(p + 1);
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Expat's callbacks build the tree on a stack: onStart pushes an element, onText adds to the top
// one, and onEnd pops it into its parent. Expat pairs starts with ends, so slot 0 is not popped
// and back() has an element throughout.
struct XmlBuild {
  XML_Parser parser = nullptr;
  std::vector<std::pair<std::string, XmlNode>> stack;  // (name, node) of the open elements; [0] the document
  std::string encodingError;
  bool sawElement = false;

  static void onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
    auto* b = static_cast<XmlBuild*>(ud);
    b->sawElement = true;
    XmlNode node;
    // Expat passes names and values in turn up to a null, hence the step of 2. With prefixes
    // dropped names can collide: a:x="1" b:x="2" leaves one x, with the value "2".
    for (size_t k = 0; attrs[k]; k += 2) {
      std::string an = localName(attrs[k]);
      bool replaced = false;
      for (auto& [n, v] : node.attrs)
        if (n == an) {
          v = attrs[k + 1];
          replaced = true;
        }
      if (!replaced) node.attrs.emplace_back(an, attrs[k + 1]);
    }
    b->stack.emplace_back(localName(name), std::move(node));
  }
  static void onEnd(void* ud, const XML_Char*) {
    auto* b = static_cast<XmlBuild*>(ud);
    // The element is moved out before the pop destroys its slot; after it, back() is the parent.
    auto [name, node] = std::move(b->stack.back());
    b->stack.pop_back();
    node.text = trimmed(node.text);
    auto& parent = b->stack.back().second;
    // Children are grouped by name: a, b, a becomes a list of two a and a list of one b, so the
    // order between different names is not kept.
    for (auto& [n, list] : parent.children) {
      if (n == name) {
        list.push_back(std::move(node));
        return;
      }
    }
    parent.children.emplace_back(name, std::vector<XmlNode>{});
    parent.children.back().second.push_back(std::move(node));
  }
  static void onText(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<XmlBuild*>(ud);
    // Expat may deliver one text in several pieces, so they are joined here and trimmed only in
    // onEnd; trimming each piece would lose spaces between words.
    b->stack.back().second.text.append(s, static_cast<size_t>(len));
  }
  static void onDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
    auto* b = static_cast<XmlBuild*>(ud);
    if (!encoding) return;
    std::string e = lower(encoding);
    if (e != "utf-8" && e != "utf8") {
      b->encodingError = Sprintf("xml: encoding %q declared but no reader for it is available", std::string(encoding));
      // Stopping for good makes XML_Parse return an error status, and ParseXML then finds
      // encodingError set.
      XML_StopParser(b->parser, XML_FALSE);
    }
  }
};

}  // namespace

// The node returned stands for the document, with the root element among its children. Empty or
// blank text gives an empty node, not an error.
Result<XmlNode> ParseXML(std::string_view text) {
  XmlBuild b;
  b.parser = XML_ParserCreate(nullptr);
  if (!b.parser) return Unexpected(Error::New("xml: cannot make a parser"));
  // Without this slot for the document, onEnd would find no parent for the root element.
  b.stack.emplace_back("", XmlNode{});
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, XmlBuild::onStart, XmlBuild::onEnd);
  XML_SetCharacterDataHandler(b.parser, XmlBuild::onText);
  XML_SetXmlDeclHandler(b.parser, XmlBuild::onDecl);
  // The parser takes at most an int's worth of bytes per call: longer texts go in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  XML_Status st = XML_STATUS_OK;
  size_t at = 0;
  // The body runs at least once, so even an empty text reaches the parser with the final flag. A
  // text of 1.5 GiB goes as 2^30 bytes, then 2^29 marked last.
  do {
    size_t n = std::min(kPiece, text.size() - at);
    bool last = at + n == text.size();
    st = XML_Parse(b.parser, text.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    at += n;
  } while (st == XML_STATUS_OK && at < text.size());
  Error err;
  if (st != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(b.parser);
    // Looked at first, because after the stop in onDecl expat's own code says only that parsing
    // was aborted.
    if (!b.encodingError.empty()) {
      err = Error::New(b.encodingError);
    } else if (!(code == XML_ERROR_NO_ELEMENTS && !b.sawElement)) {
      err = Errorf("XML syntax error on line %d: %s", static_cast<int64_t>(XML_GetCurrentLineNumber(b.parser)),
                   std::string(XML_ErrorString(code)));
    }
  }
  // Freed only now, since the line number above is read from the parser.
  XML_ParserFree(b.parser);
  if (err) return Unexpected(err);
  if (!b.sawElement) return XmlNode{};
  XmlNode doc = std::move(b.stack.front().second);
  // onEnd does not run for the document slot, so its text is trimmed here.
  doc.text = trimmed(doc.text);
  return doc;
}

std::optional<XmlNode> parseXMLText(const RunLog& log, std::string_view text) {
  auto r = ParseXML(text);
  if (!r) {
    log.logDebug("ParseXML", Sprintf("parse error: %s", r.error().Message()));
    return std::nullopt;
  }
  return std::move(*r);
}

// ---- TCP ---------------------------------------------------------------------------------------

namespace {

// A negative limit counts as 0. Failed lookups get the resolver's own message; other errors pass
// through unchanged.
Error dial(const Context& ctx, const std::string& host, const std::string& port, const std::string& address,
           int64_t limitMs) {
  auto fd = platform::DialTCP(ctx, host, port, std::chrono::milliseconds(std::max<int64_t>(limitMs, 0)));
  if (fd) return {};
  const platform::DialFailure* f = As<platform::DialFailure>(fd.error());
  if (f && f->step == platform::DialStep::Lookup)
    return Errorf("dial tcp %s: lookup %s: %s", address, host, std::string(::gai_strerror(f->code)));
  return fd.error();
}

}  // namespace

bool tcpConnect(const RunLog& log, const Context& ctx, const std::string& host, int64_t port, int64_t limitMs) {
  std::string p = std::to_string(port);
  // Brackets keep the colons of an IPv6 host apart from the port: "::1" and 443 give "[::1]:443".
  // This form is for messages only; dial gets the bare host.
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
  Error e = dial(ctx, host, p, address, limitMs);
  if (e) {
    log.logDebug("TcpConnect", Sprintf("connection failed: %s [%s]", address, e.Message()));
    return false;
  }
  return true;
}

// ---- dates -------------------------------------------------------------------------------------

std::string FormatDateTime(std::string_view pattern, TimePoint t, bool local, int offsetSeconds) {
  // floor rounds down also before 1970: half a second before the epoch is second -1, where
  // truncation would give 0.
  return FormatDateTime(pattern, std::chrono::floor<std::chrono::seconds>(t), local, offsetSeconds);
}

std::string FormatDateTime(std::string_view pattern, std::chrono::sys_seconds t, bool local, int offsetSeconds) {
  std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  if (local) {
    ::localtime_r(&secs, &tm);
  } else {
    // Adding the offset before gmtime_r gives the wall clock of that zone: 23:30 UTC with 3600
    // becomes 00:30 of the next day. With local set, the offset is not used.
    std::time_t shifted = secs + offsetSeconds;
    ::gmtime_r(&shifted, &tm);
  }
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    // Tokens are case-sensitive, MM for the month and mm for minutes. Near the end substr is
    // shorter than the token and does not match, so a cut-off "YYY" is copied as it stands.
    auto at = [&](std::string_view tok) { return pattern.substr(i, tok.size()) == tok; };
    if (at("YYYY")) {
      out += Sprintf("%04d", static_cast<int64_t>(tm.tm_year) + 1900);
      i += 4;
    } else if (at("MM")) {
      out += Sprintf("%02d", static_cast<int64_t>(tm.tm_mon + 1));
      i += 2;
    } else if (at("DD")) {
      out += Sprintf("%02d", static_cast<int64_t>(tm.tm_mday));
      i += 2;
    } else if (at("HH")) {
      out += Sprintf("%02d", static_cast<int64_t>(tm.tm_hour));
      i += 2;
    } else if (at("mm")) {
      out += Sprintf("%02d", static_cast<int64_t>(tm.tm_min));
      i += 2;
    } else if (at("ss")) {
      out += Sprintf("%02d", static_cast<int64_t>(tm.tm_sec));
      i += 2;
    } else {
      out.push_back(pattern[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace vorn::jsapi
