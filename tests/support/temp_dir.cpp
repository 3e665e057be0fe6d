// temp_dir.cpp — making, sweeping and removing the scratch folders of test programs.
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/file_io.h"

namespace vorn::testsupport {

namespace fs = std::filesystem;

std::string ScratchBase() {
  // The error_code overload makes a missing /dev/shm answer false instead of throwing, so the
  // fallback is reached.
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return DiskBase();
}

// Trailing slashes are cut so that a joined path has one separator: "/tmp/" gives "/tmp", while
// "/" alone stays as it is.
std::string DiskBase() {
  std::error_code ec;
  std::string p = fs::temp_directory_path(ec).string();
  if (ec || p.empty()) return "/tmp";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

int ScratchOwner(std::string_view name, std::string_view prefix) {
  // The length is checked first, so that reading the character just after the prefix stays inside
  // the name.
  if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) || name[prefix.size()] != '-') return 0;
  std::string_view rest = name.substr(prefix.size() + 1);
  const size_t dash = rest.find('-');
  // With prefix "vorn-test", the name "vorn-test-123-abc123" leaves "123-abc123": the dash is at 3
  // and 10 - 3 - 1 = 6 characters follow it, as mkdtemp's six X's demand.
  if (dash == std::string_view::npos || dash == 0 || rest.size() - dash - 1 != 6) return 0;
  int pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  // The number must fill everything up to the dash, so "12x" is refused, as is a value too large
  // for an int.
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return 0;
  return pid;
}

void SweepStaleScratch(const std::string& base, std::string_view prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    const int pid = ScratchOwner(e.path().filename().string(), prefix);
    if (pid == 0 || pid == ::getpid()) continue;
    // Signal 0 delivers nothing and only asks whether the pid exists; EPERM means it does but
    // belongs to another user.
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;  // the owner, or a process with its pid, lives
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
}

std::string MakeScratchDir(const std::string& prefix, const std::string& base) {
  const std::string where = base.empty() ? ScratchBase() : base;
  {
    static std::mutex mu;  // guards swept
    static std::set<std::string> swept;
    std::scoped_lock lk(mu);
    // insert reports true only for a new pair, so each base and prefix is swept once per process.
    // The lock is held through the sweep, so a second thread waits for it to end.
    if (swept.insert(where + "/" + prefix).second) SweepStaleScratch(where, prefix);
  }
  std::string tmpl = where + "/" + prefix + "-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "cannot make the scratch folder %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  return tmpl;
}

TempDir::TempDir(const std::string& prefix, const std::string& base) : path_(MakeScratchDir(prefix, base)) {}

TempDir::~TempDir() { remove(); }

// A moved-from string has no guaranteed content; clearing it keeps the old handle's destructor
// from removing the folder now owned here.
TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  // Without this check a self-move would delete the handle's own folder.
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(std::string_view name, std::string_view data) const {
  const std::string p = *this / name;
  std::error_code ec;
  // An error here is not looked at, because the open below then fails and ends the program.
  fs::create_directories(fs::path(p).parent_path(), ec);
  platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || platform::WriteAll(fd.get(), data, p)) {
    std::fprintf(stderr, "cannot write the scratch file %s: %s\n", p.c_str(), std::strerror(errno));
    std::abort();
  }
  return p;
}

std::string TempDir::Read(std::string_view name) const {
  return platform::ReadFile(*this / name).value_or(std::string());
}

// remove takes the folder away with everything in it. A test may have left a folder inside without
// the owner's permissions (to provoke a refusal); it gets them back and the removal is tried again.
void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec && fs::exists(path_, ec)) {
    std::error_code walk, perm;
    // The top folder comes first, since the walk cannot open it without these permissions.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, perm);
    // Each folder gets its permissions back when it is reached, before the walk enters it.
    for (auto it = fs::recursive_directory_iterator(path_, walk); !walk && it != fs::recursive_directory_iterator();
         it.increment(walk))
      if (it->is_directory(perm) && !it->is_symlink(perm))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, perm);
    fs::remove_all(path_, ec);
  }
  // The handle lets go even if the removal failed, and an empty path makes a further remove do
  // nothing.
  path_.clear();
}

}  // namespace vorn::testsupport
