// modules.cpp — the file and folder module registries.
#include "zeltan/modules.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/files.h"

namespace vorn::zeltan::internal {
namespace {

namespace fs = std::filesystem;

// Works on the text alone: "a/b.js" gives "a", "/b.js" gives "/" and a bare "b.js" gives ".".
std::string folderOf(const std::string& id) {
  size_t p = id.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return id.substr(0, p);
}

// A relative path is taken from the process's current directory at the time of the call, so an
// empty one stands for that directory itself.
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return utilz::CleanPath(p, utilz::PathStyle::Posix);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return utilz::CleanPath(cwd.string() + "/" + p, utilz::PathStyle::Posix);
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts. A folder does not, so a folder "lib"
  // never hides "lib.js".
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::optional<ModuleSource>> load(const std::string& path) {
  // The exact name goes first: "a/util" tries "a/util", "a/util.js", then "a/util.json". The first
  // regular file decides; if it cannot be read, the search ends with that error.
  for (const char* ext : {"", ".js", ".json"}) {
    std::string candidate = path + ext;
    if (!isRegularFile(candidate)) continue;
    auto text = platform::ReadFile(candidate);
    if (!text) {
      // Scripts see which step failed, in the words they always had.
      const auto* se = As<platform::SysErrno>(text.error());
      const char* step = se && se->op == "open" ? "open" : "read";
      return Unexpected(Errorf("%s %s: cannot read the file", step, candidate));
    }
    return std::optional<ModuleSource>(ModuleSource{candidate, std::move(*text)});
  }
  return std::optional<ModuleSource>();
}

class FileRegistry final : public ModuleRegistry {
 public:
  Result<std::optional<ModuleSource>> Find(std::string_view name, std::string_view from) override {
    if (name.empty()) return std::optional<ModuleSource>();
    std::string n(name);
    std::string path = n[0] == '/' ? n : (from.empty() ? n : folderOf(std::string(from)) + "/" + n);
    return load(absolute(path));
  }
};

class FolderRegistry final : public ModuleRegistry {
 public:
  // Made absolute once, so a later change of the working directory does not move the root.
  explicit FolderRegistry(std::string root) : root_(absolute(root)) {}
  Result<std::optional<ModuleSource>> Find(std::string_view name, std::string_view from) override {
    if (name.empty()) return std::optional<ModuleSource>();
    std::string n(name);
    std::string base = from.empty() ? root_ : folderOf(std::string(from));
    // A leading slash means the registry's root, not the disk's: under root "/srv/js", "/lib/x"
    // becomes "/srv/js/lib/x".
    std::string path = n[0] == '/' ? root_ + n : base + "/" + n;
    path = utilz::CleanPath(path, utilz::PathStyle::Posix);
    // Checked after cleaning, when ".." steps are folded away. A path outside the root answers as
    // not found, not as an error.
    if (!utilz::IsPathInsideRoot(root_, path, utilz::PathStyle::Posix)) return std::optional<ModuleSource>();
    auto found = load(path);
    if (!found || !found->has_value()) return found;
    // A link inside the folder must not lead out of it.
    std::error_code ec;
    fs::path real = fs::weakly_canonical((*found)->id, ec);
    // The root may itself be a link: with "/srv/js" pointing to "/data/js", the real file
    // "/data/js/a.js" lies inside only the resolved root.
    fs::path realRoot = fs::weakly_canonical(root_, ec);
    if (ec || !utilz::IsPathInsideRoot(realRoot.string(), real.string(), utilz::PathStyle::Posix))
      return std::optional<ModuleSource>();
    return found;
  }

 private:
  std::string root_;
};

}  // namespace
}  // namespace vorn::zeltan::internal

namespace vorn::zeltan {

ModuleRegistryPtr NewFileRegistry() { return std::make_shared<internal::FileRegistry>(); }
ModuleRegistryPtr NewFolderRegistry(std::string root) {
  return std::make_shared<internal::FolderRegistry>(std::move(root));
}

}  // namespace vorn::zeltan
