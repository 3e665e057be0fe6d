// command.cpp — RunProgram and RunShell over posix_spawn, which is safe in a test that runs threads.
#include "tests/support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/file_io.h"

extern char** environ;

namespace vorn::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// envWith is the test's environment with the entries of add set, in order (a later entry of a name
// wins, as with setenv).
std::vector<std::string> envWith(const std::vector<std::pair<std::string, std::string>>& add) {
  std::map<std::string, std::string> set;
  for (const auto& [k, v] : add) set[k] = v;
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const std::string name(kv.substr(0, kv.find('=')));
    if (!set.contains(name)) out.emplace_back(kv);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> p;
  for (auto& w : words) p.push_back(w.data());
  p.push_back(nullptr);
  return p;
}

bool pipeOf(platform::UniqueFd& r, platform::UniqueFd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.reset(fds[0]);
  w.reset(fds[1]);
  return true;
}

// NoSigpipe keeps a write into a pipe whose reader has gone from ending the test: SIGPIPE is held
// back on this thread while it lives, and one it caused is taken away before it is let through.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!wasPending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace

std::string Ran::line() const {
  std::string s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Ran RunProgram(const std::vector<std::string>& argv, const RunOptions& opts) {
  Ran r;
  if (argv.empty()) {
    r.err = "no program to run";
    return r;
  }
  std::vector<std::string> args = argv, env = envWith(opts.env);
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  platform::UniqueFd inR, inW, outR, outW, errR, errW;
  if (!pipeOf(inR, inW) || !pipeOf(outR, outW) || (opts.err == Stderr::Capture && !pipeOf(errR, errW))) {
    r.err = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  if (opts.err == Stderr::Capture)
    posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  else if (opts.err == Stderr::Merge)
    posix_spawn_file_actions_adddup2(&fa, outW.get(), 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group (so the bound ends whatever it started too), with the signal handling a
  // program expects: the test's blocked or ignored signals are not handed on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  inR.reset();
  outW.reset();
  errW.reset();
  if (spawned != 0) {
    r.err = "cannot start " + argv[0] + ": " + std::strerror(spawned);
    return r;
  }

  NoSigpipe guard;
  const auto end = Clock::now() + opts.bound;
  size_t fed = 0;
  if (opts.input.empty())
    inW.reset();
  else
    ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (inW || outR || errR) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p[3] = {{inW.get(), POLLOUT, 0}, {outR.get(), POLLIN, 0}, {errR.get(), POLLIN, 0}};
    if (::poll(p, 3, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
    if (p[0].revents) {
      const ssize_t n = ::write(inW.get(), opts.input.data() + fed, opts.input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == opts.input.size()) inW.reset();
    }
    for (auto [i, fd, into] : {std::tuple{1, &outR, &r.out}, std::tuple{2, &errR, &r.err}}) {
      if (!p[i].revents) continue;
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0)
        into->append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        fd->reset();
    }
  }
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return r;
    }
    if (w < 0 && errno != EINTR) return r;
    if (Clock::now() >= end) break;
    ::poll(nullptr, 0, 5);  // the output has ended; the program is on its way out
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.err += "killed at the bound of " + std::to_string(opts.bound.count()) + " ms";
  return r;
}

Ran RunShell(const std::string& command, const RunOptions& opts) {
  return RunProgram({"/bin/sh", "-c", command}, opts);
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace vorn::testsupport
