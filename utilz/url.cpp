// url.cpp — reading generic URLs, the target-setting rules and percent escaping.
#include "utilz/url.h"

#include "base/format.h"
#include "utilz/files.h"
#include "utilz/text.h"

namespace vorn::utilz {

namespace {

// True for an empty text as well, so "host:" is read as a host with an empty port.
bool isDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return PercentDecode(s); }
Result<std::string> QueryUnescape(std::string_view s) { return PercentDecode(s, true); }

std::string URIEscape(std::string_view s, bool keepSlash) {
  return keepSlash ? PercentEncode(s, "-_.~/") : PercentEncode(s, kURIUnreserved);
}

// The first pair with the key decides: for "k=&k=1" the result is nullopt, and the second pair is
// not looked at.
std::optional<std::string> URL::QueryValue(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) {
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// Cuts rest down step by step: scheme, fragment, query, authority, and what remains is the path.
// Decoding comes after the cuts, so an escaped delimiter stays data: "/a%3Fb" is the path "/a?b"
// with no query.
Result<URL> ParseURL(std::string_view raw) {
  auto fail = [&](std::string_view reason) {
    return Unexpected(Error::New("parse " + Quote(raw) + ": " + std::string(reason)));
  };
  // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
  // characters.
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
  URL u;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme may not start with one of these: "1a:b" gets no scheme and is then refused for
      // the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : raw.substr(0, i)) u.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The fragment goes first, since a "?" behind "#" belongs to it and starts no query.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty()) {
    // A relative reference: its first segment may not hold a colon.
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : auth.substr(slash);
    auth = auth.substr(0, slash);
    // The last "@" splits, so "u:p@q@h" has the password "p@q" and the host "h".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      std::string_view info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      std::string_view name = info;
      // The first colon splits, so a password may hold more of them. "user:" sets hasPassword with
      // an empty password, unlike "user".
      if (auto colon = info.find(':'); colon != std::string_view::npos) {
        name = info.substr(0, colon);
        u.hasPassword = true;
        auto pw = PathUnescape(info.substr(colon + 1));
        if (!pw) return fail(pw.error().Message());
        u.password = *pw;
      }
      auto un = PathUnescape(name);
      if (!un) return fail(un.error().Message());
      u.user = *un;
    }
    // Brackets are handled before the search for a port colon because an IPv6 address has colons
    // itself: "[::1]:2222" gives "::1" and "2222".
    if (!auth.empty() && auth[0] == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      u.hostname = std::string(auth.substr(1, close - 1));
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':' || !isDigits(after.substr(1))) return fail("invalid port " + Quote(after) + " after host");
        u.port = std::string(after.substr(1));
      }
    } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      if (!isDigits(port)) return fail("invalid port " + Quote(auth.substr(colon)) + " after host");
      u.port = std::string(port);
      u.hostname = std::string(auth.substr(0, colon));
    } else {
      u.hostname = std::string(auth);
    }
    // The host is kept as written, but an escape in it must still be a whole one.
    if (auto h = PathUnescape(auth); !h) return fail(h.error().Message());
    u.host = std::string(auth);
  }
  auto path = PathUnescape(rest);
  if (!path) return fail(path.error().Message());
  u.path = *path;
  std::string_view q = u.rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Without the npos test, amp + 1 would wrap to 0 and the last pair would be read forever.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    // Only the first "=" splits, so "a=b=c" has the value "b=c"; a key without "=" gets an empty
    // value.
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!k || !v) continue;  // a broken pair is dropped, the rest of the query still counts
    u.query.emplace_back(std::move(*k), std::move(*v));
  }
  return u;
}

std::optional<std::string> URLPrefixPath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string clean = CleanPath(path, PathStyle::Posix);
  if (clean == "/" || clean == "." || clean == ".." || clean.empty()) return std::string();
  // A relative path is anchored at the root: "a/b" becomes "/a/b".
  if (clean[0] != '/') clean.insert(clean.begin(), '/');
  return clean;
}

// The reason of a failure is dropped; stray text and a number too large for 64 bits both give
// nullopt.
std::optional<int64_t> URLInt(std::string_view value) {
  auto v = ParseInt64(value);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

std::optional<int64_t> URLQueryInt(const URL& u, std::string_view key) {
  auto v = u.QueryValue(key);
  return v ? URLInt(*v) : std::nullopt;
}

// "cont@host:10000" gives the name "cont" and the endpoint "host:10000". An output that is not set
// keeps the caller's value, so defaults can be filled in beforehand.
void URLNameAndEndpoint(const URL& u, std::string& name, std::string& endpoint) {
  if (u.host.empty()) return;
  if (u.hasUser) {
    name = u.user;
    endpoint = u.host;
  } else {
    // This is host, not hostname, so a port written after it becomes part of the name.
    name = u.host;
  }
}

}  // namespace vorn::utilz
