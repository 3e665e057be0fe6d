// umask.h — the process's file-creation mask, read without changing it (umask(2) can only be
// read by setting it, which would race with files other threads create meanwhile).
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace vorn::testsupport {

// CurrentUmask reads the "Umask:" line of /proc/self/status; 022 when it cannot be read.
inline mode_t CurrentUmask() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

}  // namespace vorn::testsupport
