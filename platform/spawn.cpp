#include "platform/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/file_io.h"
#include "platform/sys_error.h"

namespace vorn::platform {

namespace {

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

Result<int> SpawnDetached(const DetachedSpec& spec) {
  if (spec.argv.empty()) return Unexpected(Error::New("spawn: no program given"));
  std::string prog = FindInPath(spec.argv[0]);
  if (prog.empty()) return Unexpected(SysError("exec", spec.argv[0], ENOENT));
  std::vector<std::string> envs;
  for (const auto& [k, v] : spec.env) envs.push_back(k + "=" + v);

  // Two pipes: the middle child sends the grandchild's pid; the grandchild's close-on-exec pipe
  // carries an exec errno, or closes empty once the program image runs.
  // The parent's ends are owned here; the children leave by _exit.
  int pidPipe[2], errPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
  UniqueFd pidRead(pidPipe[0]), pidWrite(pidPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t mid = ::fork();
  if (mid < 0) return Unexpected(SysError("fork", "", errno));
  if (mid == 0) {
    ::setsid();
    pid_t gc = ::fork();
    if (gc != 0) {
      int v = gc < 0 ? -errno : gc;
      writeFull(pidPipe[1], &v, sizeof v);
      ::_exit(0);
    }
    // The process leads a group of its own, so a stop reaches everything it started, and it
    // keeps none of its starter's descriptors (locks, log files, pipes) past exec.
    ::setpgid(0, 0);
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = spec.outputPath.empty() ? ::open("/dev/null", O_WRONLY)
                                      : ::open(spec.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (!spec.folder.empty() && ::chdir(spec.folder.c_str()) != 0) {
      int e = errno;
      writeFull(errPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    for (auto& e : envs) ::putenv(e.data());
    ::execv(prog.c_str(), argv.data());
    int e = errno;
    writeFull(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // The write ends go first, so the reads below see the end once the children are done with them.
  pidWrite.reset();
  errWrite.reset();
  int v = 0;
  bool got = readFull(pidPipe[0], &v, sizeof v);
  pidRead.reset();
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  bool failed = readFull(errPipe[0], &execErr, sizeof execErr);
  errRead.reset();
  if (!got) return Unexpected(Error::New("spawn: the starter process failed"));
  if (v < 0) return Unexpected(SysError("fork", "", -v));
  if (failed) return Unexpected(SysError("exec", spec.argv[0], execErr));
  return v;
}

}  // namespace vorn::platform
