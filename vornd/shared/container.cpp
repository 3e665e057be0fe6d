#include "vornd/shared/container.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "platform/folders.h"

namespace vorn::shared {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool envSaysContainer() {
  const char* raw = std::getenv("VORN_CONTAINER");
  if (raw == nullptr) return false;
  std::string_view v = raw;
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return false;
  v = v.substr(b, v.find_last_not_of(ws) - b + 1);
  if (v == "0") return false;
  if (v.size() == 5) {
    std::string lower(v);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "false") return false;
  }
  return true;
}

}  // namespace

bool InContainerAt(const std::string& root) {
  if (envSaysContainer()) return true;
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return exists(base + "/.dockerenv") || exists(base + "/run/.containerenv");
}

// The marker files are system files: with the stand-ins' root set (tests) they are looked for
// under it, as every other system path of this machine is.
bool InContainer() {
  const std::string root = platform::StandinRoot();
  return InContainerAt(root.empty() ? "/" : root);
}

}  // namespace vorn::shared
