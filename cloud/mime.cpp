// mime.cpp — the extension table: /etc/mime.types, else a few common types.
#include "cloud/mime.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "cloud/util.h"

namespace vorn::cloud {

namespace {

// Looks up media types in one process-wide map that is filled on the first lookup and only read
// after that, so lookups from several threads need no lock of their own.
const std::map<std::string, std::string>& table() {
  static std::map<std::string, std::string> t;
  static std::once_flag once;
  std::call_once(once, [] {
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ss(line);
      std::string type, ext;
      // The first word is the type and the rest are its extensions; emplace keeps the first type
      // seen for a repeated extension.
      ss >> type;
      while (ss >> ext) t.emplace(ToLower(ext), type);
    }
    // A file that cannot be opened yields no lines, so it ends up here with an empty map too.
    if (!t.empty()) return;
    t = {{"txt", "text/plain"},        {"html", "text/html"},       {"htm", "text/html"},
         {"css", "text/css"},          {"csv", "text/csv"},         {"js", "text/javascript"},
         {"json", "application/json"}, {"xml", "application/xml"},  {"pdf", "application/pdf"},
         {"zip", "application/zip"},   {"gz", "application/gzip"},  {"tar", "application/x-tar"},
         {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
         {"gif", "image/gif"},         {"svg", "image/svg+xml"},    {"mp3", "audio/mpeg"},
         {"mp4", "video/mp4"},         {"wasm", "application/wasm"}};
  });
  return t;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = base.rfind('.');
  // "a.tar.gz" looks up "gz", while "dir.d/readme" and "name." give "".
  if (dot == std::string_view::npos || dot + 1 >= base.size()) return "";
  const auto& t = table();
  auto it = t.find(ToLower(base.substr(dot + 1)));
  return it == t.end() ? std::string() : it->second;
}

}  // namespace vorn::cloud
