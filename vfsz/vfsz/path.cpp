/*
 * Reduces slash paths to a canonical form by text alone and matches names against path patterns.
 * Matching runs in stages: the pattern is parsed into tokens first, so a malformed one is refused
 * before the name is looked at, then the name is decoded into characters and run through the
 * tokens with a table of reachable positions. Pattern and name share one decoder, so characters
 * compare by value and not byte by byte.
 */
#include "vfsz/vfsz/path.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "utilz/files.h"
#include "vfsz/vfsz/errors.h"

namespace vorn::vfsz {

std::string CleanPath(std::string_view p) { return utilz::CleanPath(p, utilz::PathStyle::Posix); }

std::string DirOf(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash stays in the piece that is cleaned, so "/a" yields "/" and not an empty text, which
  // would clean to ".". For "/a/b/" the piece is the whole text and the result is "/a/b".
  return CleanPath(p.substr(0, k + 1));
}

std::string BaseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string CleanVFSPath(std::string_view p) {
  std::string s;
  // The slash must go on before cleaning: "../b" becomes "/../b" and cleans to "/b", while
  // cleaning first would keep the "..".
  if (p.empty() || p[0] != '/') s = "/";
  s += p;
  s = CleanPath(s);
  if (s == "." || s.empty()) return "/";
  return s;
}

bool HasGlobMeta(std::string_view s) noexcept { return s.find_first_of("*?") != std::string_view::npos; }
bool HasListMeta(std::string_view s) noexcept { return s.find_first_of("*?[") != std::string_view::npos; }

// ---- pattern matching ------------------------------------------------------------------------
namespace {

// Decodes one UTF-8 character at s[i]; an invalid byte counts as one character of its own.
char32_t decode(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return c;
  }
  char32_t r = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh:
      // 0xC3 followed by "a" gives two characters.
      ++i;
      return c;
    }
    // Each continuation byte adds six bits: for 0xC3 0xA9 the lead leaves 3, and 3 << 6 | 0x29 is
    // 0xE9.
    r = (r << 6) | (d & 0x3F);
  }
  i += len;
  return r;
}

struct Token {
  enum Kind { Lit, Any, Star, Set } kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Reads one possibly escaped character of a set; false for a malformed one.
bool setChar(std::string_view p, size_t& i, char32_t& out) {
  // The test comes before the backslash step, so "-" and "]" can be set members only when escaped.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  out = decode(p, i);
  return true;
}

bool parse(std::string_view p, std::vector<Token>& toks) {
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      ++i;
      if (toks.empty() || toks.back().kind != Token::Star) toks.push_back(Token{Token::Star, 0, false, {}});
    } else if (c == '?') {
      ++i;
      toks.push_back(Token{Token::Any, 0, false, {}});
    } else if (c == '\\') {
      ++i;
      if (i >= p.size()) return false;
      Token t{Token::Lit, 0, false, {}};
      t.ch = decode(p, i);
      toks.push_back(t);
    } else if (c == '[') {
      ++i;
      Token t{Token::Set, 0, false, {}};
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        // At the end of the pattern this test fails and setChar returns false, which is how an
        // unclosed "[abc" leaves the loop.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0, hi = 0;
        if (!setChar(p, i, lo)) return false;
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!setChar(p, i, hi)) return false;
          if (hi < lo) return false;
        }
        t.ranges.emplace_back(lo, hi);
      }
      toks.push_back(std::move(t));
    } else {
      Token t{Token::Lit, 0, false, {}};
      t.ch = decode(p, i);
      toks.push_back(t);
    }
  }
  return true;
}

bool matchOne(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Lit:
      return c == t.ch;
    case Token::Any:
      return c != U'/';
    case Token::Set: {
      bool in = false;
      for (auto [lo, hi] : t.ranges) {
        if (c >= lo && c <= hi) {
          in = true;
          break;
        }
      }
      // A negated set matches whatever is outside its ranges, "/" included.
      return in != t.negated;
    }
    case Token::Star:
      return false;
  }
  return false;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  std::vector<Token> toks;
  if (!parse(pattern, toks)) return Unexpected(ErrBadPattern);
  std::vector<char32_t> s;
  for (size_t i = 0; i < name.size();) s.push_back(decode(name, i));
  // cur[k]: the first si characters can be matched by the first k tokens. A star extends over
  // any character but "/".
  const size_t m = toks.size();
  std::vector<char> cur(m + 1, 0), next(m + 1, 0);
  cur[0] = 1;
  // A leading star may match nothing, so for "*" the start row is {1, 1} and an empty name already
  // matches.
  for (size_t k = 0; k < m && toks[k].kind == Token::Star; ++k) cur[k + 1] = 1;
  for (char32_t c : s) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t k = 0; k < m; ++k) {
      if (toks[k].kind == Token::Star) {
        // The position after the star stays reachable, which means the star takes in one more
        // character; a "/" drops it.
        if (cur[k + 1] && c != U'/') next[k + 1] = 1;
      } else if (cur[k] && matchOne(toks[k], c)) {
        next[k + 1] = 1;
      }
    }
    // A star may also match the empty run after what came before it.
    for (size_t k = 0; k < m; ++k) {
      // This needs the row filled by the loop above: for "a*" and the name "a", that loop sets
      // next[1] and this one carries it to next[2].
      if (toks[k].kind == Token::Star && next[k]) next[k + 1] = 1;
    }
    cur.swap(next);
  }
  // Only the position after the last token counts: "abc" against "abcd" has no position left after
  // "d", so the result is false.
  return cur[m] != 0;
}

}  // namespace vorn::vfsz
