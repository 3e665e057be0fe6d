// url.h — the one reader of target URLs ("s3://", "azblob://", "gs://", "sftp://") and the
// percent-escaping rules shared by the back ends and the cloud REST clients.
//
// ParseURL reads the generic form scheme://[user[:password]@]host[:port]/path[?query][#fragment]:
// the scheme is lower-cased, user name, password and path are percent-decoded, the port must be
// decimal digits. A text it cannot read (bad escape, non-numeric port, control characters) is an
// error, so a caller can ignore the whole URL. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vorn::utilz {

struct URL {
  std::string scheme;  // lower case; empty when the text has none
  bool hasUser = false;
  std::string user;  // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string host;      // host with its port, as written (brackets of IPv6 kept)
  std::string hostname;  // without port and brackets
  std::string port;      // decimal digits, or empty
  std::string path;      // decoded
  std::string rawQuery;  // after "?", undecoded
  // The query pairs in order, query-decoded ("+" is a space).
  std::vector<std::pair<std::string, std::string>> query;

  // QueryValue: the first value of key; nullopt when the key is absent or its first value is empty.
  [[nodiscard]] std::optional<std::string> QueryValue(std::string_view key) const;
};

[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// PathUnescape decodes %XX escapes ("+" stays); QueryUnescape also turns "+" into a space.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// URIEscape escapes every byte outside A-Z a-z 0-9 "-" "_" "." "~" as %XX (upper-case hex);
// with keepSlash "/" stays as it is (object keys in URL paths).
[[nodiscard]] std::string URIEscape(std::string_view s, bool keepSlash = false);

// ---- reading target settings ------------------------------------------------------------------
// URLPrefixPath applies the prefix-path rule to a URL path: nullopt for an empty path (keep the
// setting); "" when the cleaned path is "/", ".", ".." or empty (clear it); otherwise the cleaned
// path with a leading "/".
[[nodiscard]] std::optional<std::string> URLPrefixPath(std::string_view path);
// URLInt reads a decimal integer with an optional sign; nullopt when it is not one.
[[nodiscard]] std::optional<int64_t> URLInt(std::string_view value);
// URLQueryInt: the first value of key read by URLInt; nullopt when absent, empty or not a number.
[[nodiscard]] std::optional<int64_t> URLQueryInt(const URL& u, std::string_view key);
// URLNameAndEndpoint reads the host of the object-store targets: "name@host" sets the name (the
// user part, possibly empty) and the endpoint (the host with its port); a host alone sets only the
// name; no host changes nothing.
void URLNameAndEndpoint(const URL& u, std::string& name, std::string& endpoint);
// URLFlag: exactly "true" is true, any other text false.
[[nodiscard]] inline bool URLFlag(std::string_view value) { return value == "true"; }

}  // namespace vorn::utilz
