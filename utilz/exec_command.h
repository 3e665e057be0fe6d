// exec_command.h — running another program to its end under a time limit, collecting what it
// writes to its standard output (the installer runs the node program and the firewall tool so).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorn::utilz {

struct CommandResult {
  std::string Output;  // everything the program wrote to standard output before it ended
  int ExitCode = -1;   // the ended program's exit code; -1 when it never ran to an end
  Error Err;           // empty only when the program started and ended with exit code 0
};

// ExecuteCommand runs program (a path, or a bare name looked up on PATH) with args, each passed
// as one argument, in the folder that holds the program (the current folder for a bare name),
// with the caller's environment, standard input from /dev/null and standard error discarded.
// When timeout passes first the program and everything it started are killed; the exit code is
// then 1. Errors: the start failure ("exec <program>: <text>"; exit code -1), or "exit status N"
// for a non-zero exit code (N in hexadecimal with "0x" from 65536 on). hideWindow has no effect on
// this machine: programs started here get no window of their own.
[[nodiscard]] CommandResult ExecuteCommand(std::chrono::nanoseconds timeout, bool hideWindow,
                                           const std::string& program, const std::vector<std::string>& args);

}  // namespace vorn::utilz
