// spawn.h — starting a program detached from the caller, for the stand-ins that launch programs
// the way the Windows facilities do (the service manager's start, the shell's URL handler).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vorn::platform {

// kStandinGroupEnv marks the service manager stand-in's control group of a process: the
// supervisor gives each service run its own, every process started from it inherits it, and a
// supervisor that stops its service the way a control-group kill does ends every process
// carrying it.
inline constexpr const char* kStandinGroupEnv = "VORN_STANDIN_CGROUP";

struct DetachedSpec {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up on PATH
  std::string folder;             // working folder; empty keeps the caller's
  std::string outputPath;         // file for standard output and error (appended); empty: /dev/null
  std::vector<std::pair<std::string, std::string>> env;  // added to the caller's environment
};

// SpawnDetached starts the program in a session of its own with standard input from /dev/null and
// returns its process id once the program image runs. The child is not the caller's child (it is
// handed to the system's reaper), so the caller never waits for it. An exec failure is returned
// as the host error ("exec <program>: <text>").
[[nodiscard]] Result<int> SpawnDetached(const DetachedSpec& spec);

// ProcessAlive: the process exists and has not ended (an ended process waiting to be reaped is
// not alive).
[[nodiscard]] bool ProcessAlive(int pid);

// FindInPath: the first executable file of that name in PATH; empty when there is none. A name
// holding a slash is returned as it is when it names an executable file.
[[nodiscard]] std::string FindInPath(const std::string& name);

}  // namespace vorn::platform
