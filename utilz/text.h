// text.h — texts shaped for logs, users and decisions: secret fingerprints and scrubbing, one-line
// fields, percent escapes, strict integers, the secure-URL check, semantic-version comparisons and
// small list functions. (Hexadecimal digits are in base/hex.h, for the layers below this one.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/parse_int.h"
#include "base/result.h"

namespace vorn::utilz {

// RedactSecret: "(empty)", or "fp:" and the first 8 lower-case hex digits of the text's SHA-256.
[[nodiscard]] std::string RedactSecret(std::string_view secret);
// ScrubSubstrings replaces every occurrence of each non-empty secret by mask, longest secrets
// first (equal lengths in their given order); later secrets also see the masks already put in.
[[nodiscard]] std::string ScrubSubstrings(std::string_view text, std::string_view mask,
                                          const std::vector<std::string>& secrets);
// SingleLineField folds text into one trimmed line: tab, line feed and carriage return become a
// space, other control and format (Cf) characters go, invalid UTF-8 becomes U+FFFD; with max > 0
// at most max characters are kept, trimmed again.
[[nodiscard]] std::string SingleLineField(std::string_view text, int max);
// TrimSpace removes Unicode white space at both ends.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// ParseByteSize reads a human byte size: a decimal number (digits, "." and "," between digits)
// directly at the start, then optional blanks and a unit in any letter case: none or "B" bytes,
// k/kB, M/MB, G/GB, T/TB, P/PB, E/EB powers of 1000, Ki/KiB ... Ei/EiB powers of 1024; the value is
// cut to whole bytes ("10 MB" = 10000000, "1.5 GiB" = 1610612736). Errors: the number's
// `strconv.ParseFloat: parsing "x": invalid syntax`, "unhandled size name: u", "too large: text".
[[nodiscard]] Result<uint64_t> ParseByteSize(std::string_view text);

// PercentEncode keeps A-Z, a-z, 0-9 and the bytes of keep, and writes every other byte as "%XX"
// (upper-case hex); with spaceAsPlus a blank becomes "+" instead of "%20".
[[nodiscard]] std::string PercentEncode(std::string_view text, std::string_view keep, bool spaceAsPlus = false);
// The unreserved marks that stay in every component: "-" "_" "." "~".
inline constexpr std::string_view kURIUnreserved = "-_.~";
// PercentDecode turns every "%XX" (either case) into its byte; with plusAsSpace "+" becomes a
// blank. A "%" without two hex digits is `invalid URL escape "%zz"` (the bad piece quoted).
[[nodiscard]] Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace = false);

// ParseInt64 and ParseLeadingInt64 (base/parse_int.h), as this library's callers name them.
using vorn::ParseInt64;
using vorn::ParseLeadingInt64;

// CheckSecureURL accepts https with any host and http with a loopback host; otherwise one of
// "%s cannot be empty", "%s is not a valid URL: %w", "%s must be an absolute URL, for example
// https://updates.example.com", "%s must not carry a username or password in the URL itself; a
// credential in a URL is a credential in every log it reaches", "%s must use https (only a
// loopback host may use http)", "%s must use https, not %q" (%s the setting name).
[[nodiscard]] Error CheckSecureURL(std::string_view name, std::string_view url);

// A semantic version read leniently: optional "v", major, optional minor and patch (0 when
// missing), optional "-pre.release" and "+build" (build metadata is ignored in ordering).
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  bool has_minor = false, has_patch = false;
  std::vector<std::string> pre;
  std::string build;
};
[[nodiscard]] Result<SemVer> ParseSemVer(std::string_view text);
// CompareSemVer: -1, 0 or 1 by Semantic Versioning 2.0.0 precedence.
[[nodiscard]] int CompareSemVer(const SemVer& a, const SemVer& b);
// VersionLess: a orders before b. "both versions are required to compare them" when either is
// empty; "parse version %q: %w" for the first that does not parse.
[[nodiscard]] Result<bool> VersionLess(std::string_view a, std::string_view b);
// CompareVersions: version satisfies the constraint op+other ("=", "!=", ">", "<", ">=", "=>",
// "<=", "=<", "~", "~>", "^"); false on any fault. Except for "!=", a pre-release version never
// satisfies a constraint whose version has no pre-release.
[[nodiscard]] bool CompareVersions(std::string_view version, std::string_view op, std::string_view other);

// GetSliceFromCommaDelimited splits at ",", trims each piece, strips leading and trailing double
// and then single quotes, and drops empty pieces.
[[nodiscard]] std::vector<std::string> GetSliceFromCommaDelimited(std::string_view text);
[[nodiscard]] bool IsStringInSlice(std::string_view s, const std::vector<std::string>& list);
[[nodiscard]] std::vector<std::string> TrimAllStrings(const std::vector<std::string>& list);

// RemoveDuplicates keeps the first occurrence of each value, in order.
template <class T>
[[nodiscard]] std::vector<T> RemoveDuplicates(const std::vector<T>& list) {
  std::unordered_set<T> seen;
  std::vector<T> out;
  for (const auto& v : list)
    if (seen.insert(v).second) out.push_back(v);
  return out;
}

}  // namespace vorn::utilz
