// parse_int.cpp — decimal integers read from text.
#include "base/parse_int.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace vorn {

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  const bool neg = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
  // The magnitude is read unsigned so that the most negative value has room.
  uint64_t v = 0;
  // The digits were checked above, so from_chars can fail only when the magnitude exceeds 64
  // unsigned bits; one that fits is still held to the signed limit.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  if (ec != std::errc() || v > limit)
    return Unexpected(Errorf("strconv.ParseInt: parsing %q: value out of range", text));
  // Negating in unsigned arithmetic keeps the lowest value defined: for v = 2^63, 0 - v is again
  // 2^63, which converts to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int64_t ParseLeadingInt64(std::string_view text, int64_t fallback) {
  size_t from = 0;
  while (from < text.size() && (text[from] == ' ' || (text[from] >= '\t' && text[from] <= '\r'))) ++from;
  size_t end = from;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // An empty, blank or sign-only text leaves no digits in the slice, so ParseInt64 fails and
  // fallback is returned. The text " 12.5" passes on "12" and gives 12.
  auto v = ParseInt64(text.substr(from, end - from));
  return v ? *v : fallback;
}

}  // namespace vorn
