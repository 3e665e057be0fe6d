#include "platform/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "platform/file_io.h"
#include "platform/sys_error.h"

namespace vorn::platform {

namespace {

// Reads exactly n bytes; false at the end of the data.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Async-signal-safe: the children's reports to the parent.
void writeFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Every descriptor from first up closes on exec.
void closeFromOnExec(unsigned first) {
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = static_cast<int>(first); fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::string FindInPath(const std::string& name) {
  auto isExec = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return isExec(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (isExec(cand)) return cand;
    start = end + 1;
  }
  return "";
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return false;
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  char st = s[close + 2];
  return st != 'Z' && st != 'X';
}

Result<Launched> LaunchDetached(const LaunchSpec& spec) {
  if (spec.argv.empty()) return Unexpected(Error::New("spawn: no program given"));
  std::vector<std::string> argvStore = spec.argv, envStore = spec.env;
  std::vector<char*> argv, envp;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* envs = spec.env.empty() ? environ : envp.data();

  // Two pipes: the starter sends the program's process id (or its fork's errno, negated); the
  // program's close-on-exec pipe carries the failed step and its errno, or closes empty once the
  // program image runs. The parent's ends are owned here; the children leave by _exit.
  int pidPipe[2], errPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
  UniqueFd pidRead(pidPipe[0]), pidWrite(pidPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  pid_t mid = ::fork();
  if (mid < 0) return Unexpected(SysError("fork", "", errno));
  if (mid == 0) {
    ::close(pidPipe[0]);
    ::close(errPipe[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) {
      int v = child < 0 ? -errno : static_cast<int>(child);
      writeFull(pidPipe[1], &v, sizeof v);
      ::_exit(0);
    }
    if (spec.ownGroup) ::setpgid(0, 0);
    if (spec.defaultSigpipe) ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (spec.stdinFd >= 0) ::dup2(spec.stdinFd, 0);
    if (spec.outFd >= 0) {
      ::dup2(spec.outFd, 1);
      ::dup2(spec.outFd, 2);
    }
    int report = errPipe[1];
    if (spec.handFd >= 0) {
      // The handed descriptor becomes descriptor 3, the one kept open past 2 across the exec; the
      // report pipe moves out of its way first.
      report = ::fcntl(errPipe[1], F_DUPFD_CLOEXEC, 10);
      if (spec.handFd != 3) ::dup2(spec.handFd, 3);
      ::fcntl(3, F_SETFD, 0);
      closeFromOnExec(4);
    } else {
      closeFromOnExec(3);
    }
    if (!spec.folder.empty() && ::chdir(spec.folder.c_str()) != 0) {
      int r[2] = {static_cast<int>(LaunchStep::Chdir), errno};
      writeFull(report, r, sizeof r);
      ::_exit(127);
    }
    ::execvpe(spec.program.c_str(), argv.data(), envs);
    int r[2] = {static_cast<int>(LaunchStep::Exec), errno};
    writeFull(report, r, sizeof r);
    ::_exit(127);
  }
  // The write ends go first, so the reads below see the end once the children are done with them.
  pidWrite.reset();
  errWrite.reset();
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  int v = 0;
  const bool gotPid = readFull(pidRead.get(), &v, sizeof v);
  int r[2] = {0, 0};
  const bool failed = readFull(errRead.get(), r, sizeof r);
  if (!gotPid) return Launched{0, LaunchStep::Starter, 0};
  if (v < 0) return Launched{0, LaunchStep::Fork, -v};
  if (failed) return Launched{0, static_cast<LaunchStep>(r[0]), r[1]};
  return Launched{v};
}

Result<int> SpawnDetached(const DetachedSpec& spec) {
  if (spec.argv.empty()) return Unexpected(Error::New("spawn: no program given"));
  LaunchSpec ls;
  ls.program = FindInPath(spec.argv[0]);
  if (ls.program.empty()) return Unexpected(SysError("exec", spec.argv[0], ENOENT));
  ls.argv = spec.argv;
  ls.folder = spec.folder;
  // The caller's environment, with each variable the caller names set over it.
  if (!spec.env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      const std::string_view key = kv.substr(0, kv.find('='));
      if (std::none_of(spec.env.begin(), spec.env.end(), [&](const auto& p) { return p.first == key; }))
        ls.env.emplace_back(kv);
    }
    for (const auto& [k, v] : spec.env) ls.env.push_back(k + "=" + v);
  }
  // The program leads a group of its own, so a stop reaches everything it started. An output file
  // that cannot be opened leaves the output where the caller's goes.
  ls.ownGroup = true;
  ls.defaultSigpipe = true;
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out(spec.outputPath.empty()
                   ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                   : ::open(spec.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ls.stdinFd = in.get();
  ls.outFd = out.get();
  auto got = LaunchDetached(ls);
  if (!got) return Unexpected(got.error());
  switch (got->failed) {
    case LaunchStep::None:
      return got->pid;
    case LaunchStep::Starter:
      return Unexpected(Error::New("spawn: the starter process failed"));
    case LaunchStep::Fork:
      return Unexpected(SysError("fork", "", got->err));
    case LaunchStep::Chdir:
    case LaunchStep::Exec:
      break;
  }
  return Unexpected(SysError("exec", spec.argv[0], got->err));
}

}  // namespace vorn::platform
