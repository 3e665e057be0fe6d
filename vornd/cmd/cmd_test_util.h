// cmd_test_util.h — running the vornd programs of this build as child processes in the tests,
// with their standard output and error collected and no descriptor of the test passed on.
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

namespace vorn::cmd::testing {

inline std::string binaryDir() {
  const char* bin = std::getenv("VORN_BINARY_DIR");
  return bin ? bin : "build";
}
inline std::string vorndPath() { return binaryDir() + "/bin/vornd"; }
inline std::string testNodePath() { return binaryDir() + "/tests/vornd-testnode"; }

struct Ran {
  std::string out, err;
  int code = -1;  // -1: killed after the bound
};

// run starts argv (argv[0] a path) with env added to the test's environment, feeds it input on
// standard input, and waits at most bound for its end.
inline Ran run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::string& input = "", std::chrono::seconds bound = std::chrono::seconds(60)) {
  int out[2], err[2], in[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(in) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  if (!input.empty()) [[maybe_unused]]
    ssize_t n = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Ran r;
  const auto end = std::chrono::steady_clock::now() + bound;
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < end) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    char buf[4096];
    if (fds[0].revents) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0)
        r.out.append(buf, static_cast<size_t>(n));
      else
        outOpen = false;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n > 0)
        r.err.append(buf, static_cast<size_t>(n));
      else
        errOpen = false;
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return r;
}

// waitFor polls cond until it holds; the bound is only a guard against a hang.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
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
  const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= grace) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace vorn::cmd::testing
