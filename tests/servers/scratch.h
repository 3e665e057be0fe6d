// scratch.h — scratch folders of test programs, named after the process that owns them, so that
// the folders of a test program that was killed, timed out or crashed are found and removed by
// the next one. Header only, so any test program can use it without linking the peers.
//
// A folder is <base>/<prefix>-<pid>-XXXXXX, base being /dev/shm where the machine has it (the
// engine's many small synchronous commits are slow on a disk), else the system's temporary
// folder. The first folder a process makes with a prefix removes the folders of that prefix whose
// owner process is gone; a folder whose pid is alive (its owner, or a process that reuses the pid)
// is kept.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vorn::testservers {

// ScratchBase: /dev/shm when it is a folder, else the system's temporary folder.
[[nodiscard]] inline std::string ScratchBase() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path(ec).string();
}

// ScratchOwner: the pid in a scratch folder's name "<prefix>-<pid>-XXXXXX"; 0 when the name is
// not of that form.
[[nodiscard]] inline int ScratchOwner(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) || name[prefix.size()] != '-') return 0;
  std::string_view rest = name.substr(prefix.size() + 1);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || rest.size() - dash - 1 != 6) return 0;
  int pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return 0;
  return pid;
}

// SweepStaleScratch removes base's folders of prefix whose owner process is gone.
inline void SweepStaleScratch(const std::string& base, std::string_view prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const int pid = ScratchOwner(e.path().filename().string(), prefix);
    if (pid == 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;  // the owner, or a process with its pid, lives
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
  }
}

// MakeScratchDir makes a new scratch folder of prefix for this process and gives its path (the
// unfilled template when it could not be made, so a caller's paths still lie under base); the
// first call for a prefix sweeps the stale folders of that prefix.
[[nodiscard]] inline std::string MakeScratchDir(const std::string& prefix) {
  const std::string base = ScratchBase();
  {
    static std::mutex mu;  // guards swept
    static std::set<std::string> swept;
    std::scoped_lock lk(mu);
    if (swept.insert(prefix).second) SweepStaleScratch(base, prefix);
  }
  std::string tmpl = base + "/" + prefix + "-" + std::to_string(::getpid()) + "-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  return p ? std::string(p) : tmpl;
}

}  // namespace vorn::testservers
