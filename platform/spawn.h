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

// LaunchSpec: what LaunchDetached runs and how. Everything the children use is made before the
// fork, so after it they make only async-signal-safe calls.
struct LaunchSpec {
  std::string program;            // a path, or a name looked up on PATH when it holds no slash
  std::vector<std::string> argv;  // the program's whole argument list, argv[0] included
  std::vector<std::string> env;   // "KEY=value" each: the program's whole environment; empty: the caller's
  std::string folder;             // working folder; empty keeps the caller's
  int stdinFd = -1;               // becomes descriptor 0; -1 leaves the caller's
  int outFd = -1;                 // becomes descriptors 1 and 2; -1 leaves the caller's
  int handFd = -1;                // handed down as descriptor 3; -1 hands nothing
  bool ownGroup = false;          // the program leads a process group of its own
  bool defaultSigpipe = false;    // SIGPIPE is set back to its default action
};

// LaunchStep: where a launch failed: the starter process sent no process id back (Starter), it
// could not fork the program (Fork), the working folder (Chdir), or the exec (Exec).
enum class LaunchStep { None, Starter, Fork, Chdir, Exec };

// Launched: the program's process id, or the step that failed with its errno (0 for Starter).
struct Launched {
  int pid = 0;
  LaunchStep failed = LaunchStep::None;
  int err = 0;
};

// LaunchDetached starts a program through a starter process that leaves at once, so the program
// is handed to the system's reaper and the caller never waits for it. The program runs in a
// session of its own with every signal unblocked and no descriptor past 2 (3 when one is handed)
// open across the exec. A pipe that closes on the exec tells a failure to run the program apart
// from a start: the answer comes once the program image runs or the launch has failed. The
// caller's descriptors in spec stay the caller's.
[[nodiscard]] Result<Launched> LaunchDetached(const LaunchSpec& spec);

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
