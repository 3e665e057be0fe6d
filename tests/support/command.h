// command.h — running a program from a test to its end and collecting what it wrote.
//
// RunProgram starts an argument vector directly (no shell, so no quoting); RunShell hands one command
// line to /bin/sh for the callers that need pipes or redirections. The program reads the given
// input (then end of file), its output and errors are collected apart or together, it inherits the
// test's environment (with the mark of testservers::GuardTestProcess, when set) plus what the
// options add, and no other descriptor of the test. It runs in a process group of its own; at the
// bound the group is killed, so a hung program cannot hold the test. Safe to call from several
// threads at once.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vorn::testsupport {

// Where a program's standard error goes.
enum class Stderr {
  Capture,  // into Ran::err
  Merge,    // into Ran::out, in the order written (as "2>&1")
  Discard,  // to /dev/null
};

struct RunOptions {
  std::string input{};                                     // standard input: these bytes, then end of file
  std::vector<std::pair<std::string, std::string>> env{};  // set in the program's environment, in order
  std::string folder{};                                    // working folder; empty keeps the test's
  Stderr err = Stderr::Capture;
  std::chrono::milliseconds bound = std::chrono::minutes(2);  // a guard against a hang, not a timing
};

struct Ran {
  std::string out, err;
  // The exit code; 128+N when signal N ended the program; -1 when it did not start (err says
  // why) or was killed at the bound.
  int code = -1;
  [[nodiscard]] bool ok() const { return code == 0; }
  // line: out without the line ends it finishes with.
  [[nodiscard]] std::string line() const;
};

// RunProgram runs argv[0] (a path, or a name looked up on PATH) with the rest of argv as its arguments.
Ran RunProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});
// RunShell runs the command line with /bin/sh -c.
Ran RunShell(const std::string& command, const RunOptions& opts = {});

// ShellQuote gives s as one word of a shell command line.
[[nodiscard]] std::string ShellQuote(const std::string& s);

}  // namespace vorn::testsupport
