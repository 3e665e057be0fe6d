#include "platform/win_path.h"

#include <cctype>

namespace vorn::platform {

namespace {
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the next element of p starting at i (up to a separator or the end).
size_t elementEnd(std::string_view p, size_t i) {
  while (i < p.size() && !IsPathSeparator(p[i])) ++i;
  return i;
}

bool equalFoldPrefix(std::string_view p, size_t at, std::string_view word) {
  if (p.size() < at + word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(p[at + k])) != std::toupper(static_cast<unsigned char>(word[k])))
      return false;
  }
  return true;
}
}  // namespace

std::string VolumeName(std::string_view p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return std::string(p.substr(0, 2));
  if (p.size() < 2 || !IsPathSeparator(p[0]) || !IsPathSeparator(p[1])) return "";
  // Device paths: \\.\name and \\?\name, with \\?\UNC\host\share as the long form of a share.
  if (p.size() >= 4 && (p[2] == '.' || p[2] == '?') && IsPathSeparator(p[3])) {
    size_t start = 4;
    if (p[2] == '?' && equalFoldPrefix(p, 4, "UNC") && (p.size() == 7 || IsPathSeparator(p[7]))) {
      if (p.size() == 7) return std::string(p);
      size_t host = elementEnd(p, 8);
      if (host == p.size()) return std::string(p);
      return std::string(p.substr(0, elementEnd(p, host + 1)));
    }
    return std::string(p.substr(0, elementEnd(p, start)));
  }
  // \\host\share: both elements must be present and the host must not be empty.
  if (p.size() > 2 && IsPathSeparator(p[2])) return "";
  size_t host = elementEnd(p, 2);
  if (host == p.size()) return "";
  size_t share = elementEnd(p, host + 1);
  if (share == host + 1) return "";
  return std::string(p.substr(0, share));
}

}  // namespace vorn::platform
