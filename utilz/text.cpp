/*
 * Small text functions for logs, settings and version checks; they keep no state between calls and
 * work only on their arguments. Decoding goes through nextRune, and TrimSpace builds on it to
 * serve the field, URL, constraint, list and byte-size functions. Version texts pass through
 * ParseSemVer into a SemVer, and CompareSemVer gives the order that both VersionLess and
 * CompareVersions turn into an answer. Bad input comes back as an Error or a failed Result, except
 * in CompareVersions, which answers false.
 */
#include "utilz/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/format.h"
#include "base/hex.h"
#include "utilz/crypto.h"
#include "utilz/netlist.h"
#include "utilz/url.h"
#include "utilz/utf8.h"

namespace vorn::utilz {

namespace {

// Decodes one code point at s[i]; an invalid byte gives U+FFFD with length 1.
uint32_t nextRune(std::string_view s, size_t i, size_t& len) {
  // Callers here need just the rune and its length, so the validity flag is dropped; a bad byte
  // then looks the same as a real U+FFFD in the text.
  bool valid;
  return DecodeRune(s, i, len, valid);
}

// U+200B is not counted as a space: TrimSpace stops at it, while SingleLineField drops it as a
// format character.
bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The Unicode format characters (category Cf).
bool isFormatRune(uint32_t r) {
  // Inclusive low and high bounds; a single character has both the same. The scan visits the
  // ranges one by one, so it does not depend on their order.
  static constexpr uint32_t kCf[][2] = {{0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
                                        {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
                                        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
                                        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
                                        {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
                                        {0xE0020, 0xE007F}};
  for (const auto& [lo, hi] : kCf)
    if (r >= lo && r <= hi) return true;
  return false;
}

}  // namespace

// Returns a view into s, so the caller's storage must outlive the result. A text of nothing but
// blanks gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    uint32_t r = nextRune(s, b, len);
    if (!isSpaceRune(r)) break;
    b += len;
  }
  size_t e = s.size();
  // UTF-8 can't be decoded backwards, so each round steps over continuation bytes (10xxxxxx) to a
  // possible lead byte, at most four bytes from e, and decodes forward from there. U+3000, the
  // bytes E3 80 80, is found from its last byte this way.
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t len;
    uint32_t r = nextRune(s, start, len);
    // The decoded character must end exactly at e. In "a \x80" the step back lands on the blank,
    // which has length 1; without this check the stray byte would be cut off along with it. It is
    // treated as U+FFFD instead, which ends the trimming.
    if (start + len != e) {
      start = e - 1;
      r = 0xFFFD;
    }
    if (!isSpaceRune(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string RedactSecret(std::string_view secret) {
  if (secret.empty()) return "(empty)";
  // Four raw hash bytes make the eight hex digits. Equal secrets give equal fingerprints, so log
  // entries can be matched without showing the text.
  return "fp:" + HexEncode(std::string_view(GetHash32(secret)).substr(0, 4));
}

// Works byte by byte, so a two-byte character such as C3 BC becomes "%C3%BC". The keep set is
// tested first: a blank listed there stays a blank even with spaceAsPlus. For PercentDecode to
// restore the text, keep must not hold "%", nor "+" when blanks become "+".
std::string PercentEncode(std::string_view text, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += HexDigit(c >> 4, HexUpper);
      // The low digit is passed unmasked, which relies on HexDigit using just the low four bits of
      // its argument.
      out += HexDigit(c, HexUpper);
    }
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // The length test must come first, because it keeps the two digit reads inside the text. For
      // "%2" at i = 0, i + 2 equals the size 2 and the escape is refused.
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        std::string_view bad = text.substr(i, std::min<size_t>(3, text.size() - i));
        return Unexpected(Errorf("invalid URL escape %q", bad));
      }
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      // Only a literal "+" gets here. An escaped "%2B" was decoded above and stays a plus sign.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string ScrubSubstrings(std::string_view text, std::string_view mask, const std::vector<std::string>& secrets) {
  std::string out(text);
  if (text.empty() || secrets.empty()) return out;
  // These views point into secrets, not into out, so they stay valid while out is replaced in each
  // pass. Empty secrets must be left out: find would match them at pos without moving on, and the
  // loop below would not end.
  std::vector<std::string_view> keep;
  for (const auto& s : secrets)
    if (!s.empty()) keep.push_back(s);
  // Longest first, so that a short secret can't break up a longer one: with "ab" before "abc",
  // "xabcx" would keep the "c".
  std::stable_sort(keep.begin(), keep.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (auto secret : keep) {
    std::string next;
    size_t pos = 0;
    for (;;) {
      // The search resumes behind the match in the old text, and masks go into next. So "aaaa"
      // with "aa" gives two masks, and a mask that contains the secret can't make this pass run
      // forever.
      size_t hit = out.find(secret, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next.append(mask);
      pos = hit + secret.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string SingleLineField(std::string_view text, int max) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    uint32_t r = nextRune(text, i, len);
    i += len;
    // Must be tested before the control range below, which would otherwise drop these three. Each
    // becomes its own space; runs are not merged.
    if (r == '\t' || r == '\n' || r == '\r') {
      out += ' ';
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || isFormatRune(r)) {
      continue;
    } else {
      AppendRune(out, r);
    }
  }
  // Trimming waits until the filter is done, since dropping a character can leave blanks at the
  // ends.
  std::string trimmed(TrimSpace(out));
  if (max <= 0) return trimmed;
  // The limit counts code points, not bytes, so a cut never splits a character: three two-byte
  // letters with max 2 keep four bytes.
  size_t count = 0, cut = 0;
  while (cut < trimmed.size() && count < static_cast<size_t>(max)) {
    size_t len;
    (void)nextRune(trimmed, cut, len);
    cut += len;
    ++count;
  }
  if (cut >= trimmed.size()) return trimmed;
  // The cut may end on a blank: "abcd efg" with max 5 gives "abcd " and, trimmed, "abcd".
  return std::string(TrimSpace(std::string_view(trimmed).substr(0, cut)));
}

// ---------------------------------------------------------------------------------------------
// Secure URLs

Error CheckSecureURL(std::string_view name, std::string_view url) {
  // Only this view is trimmed; the caller's own text keeps its blanks.
  std::string_view u = TrimSpace(url);
  if (u.empty()) return Errorf("%s cannot be empty", name);
  auto parsed = ParseURL(u);
  if (!parsed) return Errorf("%s is not a valid URL: %w", name, parsed.error());
  if (parsed->host.empty()) return Errorf("%s must be an absolute URL, for example https://updates.example.com", name);
  // Stands before the scheme tests, so user data is refused for https and loopback hosts as well.
  if (parsed->hasUser)
    return Errorf(
        "%s must not carry a username or password in the URL itself; a credential in a URL is a credential in "
        "every log it reaches",
        name);
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http") {
    if (IsLoopbackHost(parsed->hostname)) return {};
    return Errorf("%s must use https (only a loopback host may use http)", name);
  }
  return Errorf("%s must use https, not %q", name, parsed->scheme);
}

// ---------------------------------------------------------------------------------------------
// Versions

namespace {

bool isIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool isNumeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at points and checks each identifier; "a..b" and a trailing point fail because a piece is
// empty. With a null out it only checks. On false, out may already hold the identifiers before the
// bad one.
bool splitIdents(std::string_view s, std::vector<std::string>* out) {
  if (s.empty()) return false;
  size_t b = 0;
  for (;;) {
    size_t e = s.find('.', b);
    std::string_view id = s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    if (id.empty() || !std::all_of(id.begin(), id.end(), isIdentChar)) return false;
    if (out) out->emplace_back(id);
    if (e == std::string_view::npos) return true;
    b = e + 1;
  }
}

}  // namespace

Result<SemVer> ParseSemVer(std::string_view text) {
  const Error bad = Error::New("invalid semantic version");
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  SemVer v;
  // Takes a run of digits off the front of s. It fails when there are none or when the value
  // doesn't fit 64 bits, as from_chars reports; leading zeros are accepted.
  auto number = [&](uint64_t& out) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return false;
    auto r = std::from_chars(s.data(), s.data() + n, out);
    if (r.ec != std::errc()) return false;
    s.remove_prefix(n);
    return true;
  };
  if (!number(v.major)) return Unexpected(bad);
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (!number(v.minor)) return Unexpected(bad);
    // The flags tell "1" from "1.0": both hold minor 0, but "~" and "^" give them different upper
    // bounds.
    v.has_minor = true;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      if (!number(v.patch)) return Unexpected(bad);
      v.has_patch = true;
    }
  }
  // The build part is split off first because it may contain "-" itself, as in "-rc.1+b-2".
  size_t plus = s.find('+');
  std::string_view build = plus == std::string_view::npos ? std::string_view() : s.substr(plus + 1);
  std::string_view head = s.substr(0, plus);
  if (plus != std::string_view::npos && !splitIdents(build, nullptr)) return Unexpected(bad);
  if (!head.empty()) {
    if (head[0] != '-' || !splitIdents(head.substr(1), &v.pre)) return Unexpected(bad);
  }
  v.build = std::string(build);
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers, a version without a pre-release is the higher one: 1.0.0-rc.1 < 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = isNumeric(x), ny = isNumeric(y);
    if (nx && ny) {
      if (x.size() != y.size() || x != y) {
        // Numeric identifiers compare by value: strip leading zeros, then longer is larger.
        std::string_view sx = x, sy = y;
        while (sx.size() > 1 && sx[0] == '0') sx.remove_prefix(1);
        while (sy.size() > 1 && sy[0] == '0') sy.remove_prefix(1);
        // Comparing length and then digits avoids conversion, so identifiers of any length work.
        // "2" sorts below "11" by length, and "007" equals "7".
        if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
        if (int c = sx.compare(sy)) return c < 0 ? -1 : 1;
      }
    } else if (nx != ny) {
      // A numeric identifier sorts below one with letters: alpha.1 < alpha.beta.
      return nx ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list is higher: alpha < alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

Result<bool> VersionLess(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return Unexpected(Error::New("both versions are required to compare them"));
  auto va = ParseSemVer(a);
  if (!va) return Unexpected(Errorf("parse version %q: %w", a, va.error()));
  auto vb = ParseSemVer(b);
  if (!vb) return Unexpected(Errorf("parse version %q: %w", b, vb.error()));
  return CompareSemVer(*va, *vb) < 0;
}

bool CompareVersions(std::string_view version, std::string_view op, std::string_view other) {
  if (version.empty() || op.empty() || other.empty()) return false;
  std::string constraint = std::string(op) + std::string(other);
  // Two-character operators must come before their one-character prefixes. Otherwise ">=3.1.2"
  // would match ">" and leave "=3.1.2", which does not parse.
  static const char* kOps[] = {"!=", ">=", "=>", "<=", "=<", "~>", "=", ">", "<", "~", "^"};
  std::string_view cop, cver;
  for (const char* o : kOps) {
    std::string_view ov = o;
    if (constraint.compare(0, ov.size(), ov) == 0) {
      cop = ov;
      cver = std::string_view(constraint).substr(ov.size());
      break;
    }
  }
  if (cop.empty()) return false;
  auto c = ParseSemVer(TrimSpace(cver));
  auto v = ParseSemVer(version);
  if (!c || !v) return false;
  int cmp = CompareSemVer(*v, *c);
  // Decided before the pre-release rule below, so 3.1.2-rc.1 does satisfy "!=3.1.2".
  if (cop == "!=") return cmp != 0;
  if (!v->pre.empty() && c->pre.empty()) return false;
  if (cop == "=") return cmp == 0;
  if (cop == ">") return cmp > 0;
  if (cop == "<") return cmp < 0;
  if (cop == ">=" || cop == "=>") return cmp >= 0;
  if (cop == "<=" || cop == "=<") return cmp <= 0;
  SemVer upper;
  if (cop == "~" || cop == "~>") {
    // ~1.2.3 and ~1.2: below the next minor; ~1: below the next major.
    if (c->has_minor)
      upper.major = c->major, upper.minor = c->minor + 1;
    else
      upper.major = c->major + 1;
  } else {  // "^": below the next change of the leftmost non-zero part
    // ^1.2.3 ends below 2.0.0, ^0.2.3 below 0.3.0 and ^0.0.3 below 0.0.4. Missing parts widen the
    // range: ^0 ends below 1.0.0 and ^0.0 below 0.1.0.
    if (c->major > 0 || !c->has_minor)
      upper.major = c->major + 1;
    else if (c->minor > 0 || !c->has_patch)
      upper.minor = c->minor + 1;
    else
      upper.patch = c->patch + 1;
  }
  // The bound excludes the pre-releases of the upper version itself.
  upper.pre = {"0"};
  // "0" is the lowest pre-release identifier, so for ~1.2.3-rc.1 the bound is 1.3.0-0 and
  // 1.3.0-alpha falls outside.
  return cmp >= 0 && CompareSemVer(*v, upper) < 0;
}

// ---------------------------------------------------------------------------------------------
// Lists

std::vector<std::string> GetSliceFromCommaDelimited(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t b = 0;
  for (;;) {
    size_t e = text.find(',', b);
    // Blanks are trimmed before the quotes go, so blanks inside quotes survive. Quotes don't
    // protect a comma: the split has already happened.
    std::string_view piece = TrimSpace(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    for (char q : {'"', '\''}) {
      while (!piece.empty() && piece.front() == q) piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == q) piece.remove_suffix(1);
    }
    if (!piece.empty()) out.emplace_back(piece);
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

bool IsStringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Empty results are kept, so each entry stays at its index.
std::vector<std::string> TrimAllStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(TrimSpace(s));
  return out;
}

}  // namespace vorn::utilz

namespace vorn::utilz {

Result<uint64_t> ParseByteSize(std::string_view text) {
  size_t end = 0;
  bool comma = false;
  // The scan starts at the first byte, so a leading blank yields an empty number and an error. An
  // exponent isn't read: in "1e3" the unit becomes "e3", which is unknown.
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ',')) {
    comma = comma || text[end] == ',';
    ++end;
  }
  std::string num(text.substr(0, end));
  // strtod would stop at a comma, so "1,000" must become "1000" first.
  if (comma) num.erase(std::remove(num.begin(), num.end(), ','), num.end());
  // A number is digits with at most one point and at least one digit.
  bool digit = false;
  int points = 0;
  for (char c : num) {
    if (c == '.')
      ++points;
    else
      digit = true;
  }
  if (!digit || points > 1)
    return Unexpected(Error::New("strconv.ParseFloat: parsing " + Quote(num) + ": invalid syntax"));
  double f = std::strtod(num.c_str(), nullptr);
  std::string unit(TrimSpace(text.substr(end)));
  for (auto& c : unit)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr struct {
    std::string_view name;
    double mult;
  } kUnits[] = {
      {"", 1},
      {"b", 1},
      {"k", 1e3},
      {"kb", 1e3},
      {"m", 1e6},
      {"mb", 1e6},
      {"g", 1e9},
      {"gb", 1e9},
      {"t", 1e12},
      {"tb", 1e12},
      {"p", 1e15},
      {"pb", 1e15},
      {"e", 1e18},
      {"eb", 1e18},
      {"ki", 1024.0},
      {"kib", 1024.0},
      {"mi", 1048576.0},
      {"mib", 1048576.0},
      {"gi", 1073741824.0},
      {"gib", 1073741824.0},
      {"ti", 1099511627776.0},
      {"tib", 1099511627776.0},
      {"pi", 1125899906842624.0},
      {"pib", 1125899906842624.0},
      {"ei", 1152921504606846976.0},
      {"eib", 1152921504606846976.0},
  };
  for (const auto& u : kUnits) {
    if (u.name != unit) continue;
    f *= u.mult;
    // As a double this limit rounds to 2^64. Values from there on must be refused before the cast,
    // which is undefined for a double outside the target's range; 20 EiB is 20 * 2^60, above 16 *
    // 2^60.
    if (f >= 18446744073709551615.0) return Unexpected(Error::New("too large: " + std::string(text)));
    return static_cast<uint64_t>(f);
  }
  return Unexpected(Error::New("unhandled size name: " + unit));
}

}  // namespace vorn::utilz
