/*
 * Decides whether a path grants a list of operation codes, and turns codes into names and
 * refusals. A check picks one entry of the table, by glob key or by walking up the folders, and
 * tests every code against that entry alone; entries are not merged. Checks share the lock as
 * readers, while changes to the table take it as writers.
 */
#include "vfsz/vfsz/perms.h"

#include <algorithm>
#include <mutex>

#include "vfsz/vfsz/path.h"

namespace vorn::vfsz {

namespace {
// Indexed by code, as is kPermNames below, so both tables must keep the order of PermCode.
const Error* const kPermErrors[PermCodeCount] = {
    &ErrPermDirList,          &ErrPermDirMake,    &ErrPermDirEditMetadata, &ErrPermDirRename,
    &ErrPermDirDelete,        &ErrPermFileGet,    &ErrPermFilePut,         &ErrPermFileModify,
    &ErrPermFileEditMetadata, &ErrPermFileRename, &ErrPermFileDelete,      &ErrPermSymlink,
};
constexpr std::string_view kPermNames[PermCodeCount] = {
    "DirList", "DirMake",    "DirEditMetadata",  "DirRename",  "DirDelete",  "FileGet",
    "FilePut", "FileModify", "FileEditMetadata", "FileRename", "FileDelete", "Symlink",
};
}  // namespace

const Error& PermError(int code) noexcept {
  if (code < 0 || code >= PermCodeCount) return ErrPermUnknown;
  return *kPermErrors[code];
}

std::string_view PermName(int code) noexcept {
  if (code < 0 || code >= PermCodeCount) return "";
  return kPermNames[code];
}

std::vector<int> PermCodesFromNames(const std::vector<std::string>& names) {
  std::vector<int> out;
  for (const auto& n : names) {
    for (int c = 0; c < PermCodeCount; ++c) {
      if (kPermNames[c] == n) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

bool IsPermissionDenied(const Error& err) noexcept {
  if (Is(err, ErrPermUnknown)) return true;
  for (const Error* e : kPermErrors) {
    if (Is(err, *e)) return true;
  }
  return false;
}

// Dropping the empty key here matches AddPath, so the table never holds one.
permChecker::permChecker(std::map<std::string, std::vector<int>> p) : perms_(std::move(p)) { perms_.erase(""); }

void permChecker::AddPath(const std::string& key, std::vector<int> codes) {
  if (key.empty()) return;
  WriterLock lock(mu_);
  perms_[key] = std::move(codes);
}

void permChecker::RemovePath(const std::string& key) {
  if (key == "/") return;
  WriterLock lock(mu_);
  perms_.erase(key);
}

Error permChecker::CheckPerms(const std::string& path, const std::vector<int>& codes) {
  ReaderLock lock(mu_);
  // This points into perms_, so the lock must be held until the last code is tested.
  const std::vector<int>* granted = nullptr;
  // Glob keys decide first, for the path itself only.
  for (const auto& [key, list] : perms_) {
    if (!HasGlobMeta(key)) continue;
    auto m = Match(key, path);
    if (m && *m) {
      granted = &list;
      break;
    }
  }
  if (!granted) {
    std::string p = path;
    for (;;) {
      auto it = perms_.find(p);
      if (it != perms_.end()) {
        granted = &it->second;
        break;
      }
      // DirOf returns "/" for "/" and "." for ".", so without this stop the walk would not end.
      if (p == "/" || p == "." || p.empty()) break;
      p = DirOf(p);
    }
  }
  for (int c : codes) {
    // Codes are tested in the caller's order, so the first missing one names the refusal. An empty
    // list succeeds even when no entry was found.
    if (!granted || std::find(granted->begin(), granted->end(), c) == granted->end()) return PermError(c);
  }
  return {};
}

Error permChecker::CheckPermsForContainer(const std::string& path, const std::vector<int>& codes) {
  return CheckPerms(containerOf(path), codes);
}

std::string containerOf(const std::string& path) {
  if (path.empty() || path == ".") return "/";
  std::string p = path[0] == '/' ? path : "/" + path;
  // Cleaning comes first so that a trailing slash does not count as a level: "/a/b/" gives "/a",
  // where DirOf alone would give "/a/b".
  return DirOf(CleanPath(p));
}

PermissionCheckerPtr NewPermissionChecker(std::map<std::string, std::vector<int>> perms) {
  return std::make_shared<permChecker>(std::move(perms));
}

std::vector<int> AllPermissions() {
  std::vector<int> v(PermCodeCount);
  for (int i = 0; i < PermCodeCount; ++i) v[i] = i;
  return v;
}

}  // namespace vorn::vfsz
