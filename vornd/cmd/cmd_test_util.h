// cmd_test_util.h — running the vornd programs of this build as child processes in the tests,
// with their standard output and error collected and no descriptor of the test passed on, and on
// a terminal of their own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/wait.h"

namespace vorn::cmd::testing {

inline std::string binaryDir() {
  const char* bin = std::getenv("VORN_BINARY_DIR");
  return bin ? bin : "build";
}
inline std::string vorndPath() { return binaryDir() + "/bin/vornd"; }
inline std::string testNodePath() { return binaryDir() + "/tests/vornd-testnode"; }

using testsupport::Ran;

// run starts argv (argv[0] a path) with env added to the test's environment, feeds it input on
// standard input, and waits at most bound for its end (testsupport::RunProgram).
inline Ran run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::string& input = "", std::chrono::seconds bound = std::chrono::seconds(60)) {
  return testsupport::RunProgram(argv, {.input = input, .env = env, .bound = bound});
}

}  // namespace vorn::cmd::testing

#include <pty.h>

namespace vorn::cmd::testing {

// A step of a terminal session: wait until the screen shows `expect` (nothing: go on at once),
// then type `send`.
struct Step {
  std::string expect;
  std::string send;
};

// onTerminal runs argv on a new pseudo-terminal (standard input, output and error), with env
// added, plays the steps and gives everything the terminal showed and the exit code.
inline Ran onTerminal(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<Step>& steps, std::chrono::seconds bound = std::chrono::seconds(120)) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  Ran r;
  const auto end = std::chrono::steady_clock::now() + bound;
  bool open = true;
  auto pump = [&](int ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0)
        r.out.append(buf, static_cast<size_t>(n));
      else
        open = false;
    }
  };
  size_t seen = 0;
  for (const auto& s : steps) {
    while (open && !s.expect.empty() && r.out.find(s.expect, seen) == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      pump(50);
    if (!s.expect.empty()) {
      auto at = r.out.find(s.expect, seen);
      if (at == std::string::npos) break;
      seen = at + s.expect.size();
    }
    [[maybe_unused]] ssize_t n = ::write(master, s.send.data(), s.send.size());
  }
  while (open && std::chrono::steady_clock::now() < end) pump(50);
  ::close(master);
  // The terminal closed: the program is ending. One that has not ended after a while is killed.
  int status = 0;
  if (!testsupport::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return r;
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace vorn::cmd::testing
