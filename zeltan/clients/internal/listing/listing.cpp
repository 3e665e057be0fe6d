/*
 * Text-only helpers for two kinds of names. The path functions build on CleanSlash, which resolves
 * "." and ".."; ObjKey, DirKey and JoinKey leave those elements alone, because in an object key
 * they are ordinary characters.
 */
#include "zeltan/clients/internal/listing/listing.h"

#include <vector>

namespace vorn::clients::listing {

std::string CleanSlash(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      // ".." removes a real element, is dropped at the top of a rooted path and kept in a relative
      // one: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string RelName(std::string_view root, std::string_view name) {
  std::string r = CleanSlash(root), n = CleanSlash(name);
  if (r == n) return "";
  if (r == ".") return n;
  if (r == "/") return n.substr(n[0] == '/' ? 1 : 0);
  // The "/" check stops "/in" from matching "/inner/x", which falls through to "x".
  if (n.size() > r.size() + 1 && n.compare(0, r.size(), r) == 0 && n[r.size()] == '/') return n.substr(r.size() + 1);
  return BaseName(n);
}

std::string BaseName(std::string_view key) {
  if (key.empty()) return ".";
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  if (key.empty()) return "/";
  size_t k = key.rfind('/');
  return std::string(k == std::string_view::npos ? key : key.substr(k + 1));
}

std::string JoinSlash(std::string_view folder, std::string_view name) {
  // Without this case an empty folder would turn "a" into "/a".
  if (folder.empty()) return CleanSlash(name);
  return CleanSlash(std::string(folder) + "/" + std::string(name));
}

std::string DirSlash(std::string_view p) {
  std::string c = CleanSlash(p);
  size_t k = c.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return c.substr(0, k);
}

std::string ObjKey(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

std::string DirKey(std::string_view p) {
  std::string k = ObjKey(p);
  if (!k.empty() && k.back() != '/') k += '/';
  return k;
}

// The last part's trailing "/" survives: {"in", "/sub/"} gives "in/sub/".
std::string JoinKey(const std::vector<std::string>& parts) {
  std::string key;
  for (const auto& part : parts) {
    std::string p = ObjKey(part);
    if (p.empty()) continue;
    if (key.empty())
      key = p;
    else
      key += (key.back() == '/' ? "" : "/") + p;
  }
  return key;
}

// Cuts before cleaning, unlike DirSlash: "a/b/" gives "a/b" here and "a" there.
std::string ParentKey(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return CleanSlash(p.substr(0, k));
}

}  // namespace vorn::clients::listing
