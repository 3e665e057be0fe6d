/*
 * Decides whether a stored layout version lies in the accepted range, and turns enumeration
 * numbers into names. parseSemVer splits a version into numbers and pre-release identifiers, and
 * compare orders the result against the two parsed bounds. The identifiers are views into the
 * parsed text, so a SemVer must not outlive that text.
 */
#include "orvel/layout.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorn::orvel {

namespace {

struct SemVer {
  std::array<uint64_t, 3> nums{};
  std::vector<std::string_view> pre;  // empty: a release
};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool validIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece,
// which the callers' checks then refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::optional<SemVer> parseSemVer(std::string_view s) {
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // Build metadata is cut off before the search for '-', because it may hold a dash itself:
  // "6.0.0+a-b" has no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!validIdent(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  SemVer v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (!validIdent(id)) return std::nullopt;
      // compareIdent relies on this: without leading zeros, a longer number is a larger one.
      if (allDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    s = s.substr(0, dash);
  }
  auto parts = split(s, '.');
  if (parts.size() > 3) return std::nullopt;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto p = parts[i];
    // At most 18 digits keeps n below 10^18, so the uint64_t sum cannot overflow.
    if (!allDigits(p) || (p.size() > 1 && p[0] == '0') || p.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : p) n = n * 10 + uint64_t(c - '0');
    v.nums[i] = n;
  }
  // Missing minor or patch numbers read as 0, but a pre-release needs all three.
  if (!v.pre.empty() && parts.size() != 3) return std::nullopt;
  return v;
}

int compareIdent(std::string_view a, std::string_view b) {
  bool na = allDigits(a), nb = allDigits(b);
  if (na && nb) {
    // Orders numbers of any length without converting them: "9" comes before "10" by size, where a
    // plain text comparison would reverse them.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (na != nb) return na ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare(const SemVer& a, const SemVer& b) {
  for (size_t i = 0; i < 3; ++i)
    if (a.nums[i] != b.nums[i]) return a.nums[i] < b.nums[i] ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    // A release ranks above its own pre-releases, so "6.0.0-rc.1" falls below a lower bound of
    // "6.0.0" and is refused.
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compareIdent(a.pre[i], b.pre[i])) return c;
  if (a.pre.size() == b.pre.size()) return 0;
  // When all shared identifiers are equal the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace

bool IsDataLayoutVersionCompatible(std::string_view version) {
  if (version.empty()) return false;
  auto v = parseSemVer(version);
  if (!v) return false;
  // Both bounds are dereferenced untested below, so the two constants must stay parseable
  // versions.
  auto lo = parseSemVer(kMinDataLayoutVersion);
  auto hi = parseSemVer(kMaxDataLayoutVersion);
  return compare(*v, *lo) >= 0 && compare(*v, *hi) <= 0;
}

std::string_view CountModeName(int mode) {
  switch (mode) {
    case 0:
      return "estimated";
    case 1:
      return "fast";
    case 2:
      return "exact";
    default:
      return "unknown";
  }
}

// The case numbers must stay in step with IndexType, because ToString casts the enum to int.
std::string_view IndexTypeName(int type) {
  switch (type) {
    case 0:
      return "general";
    case 1:
      return "unique";
    case 2:
      return "text";
    default:
      return "unknown";
  }
}

}  // namespace vorn::orvel
