#include "utilz/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/spawn.h"
#include "platform/sys_error.h"

namespace vorn::utilz {

namespace {

// What the grandchild reports back through the status pipe when it cannot run the program.
enum Stage : int { kChdir = 1, kExec = 2 };

bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes; false at end of data.
bool readAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

namespace {

// startDetached: handFd >= 0 is handed down as descriptor 3; env, when not empty, is the child's
// whole environment instead of the caller's.
Result<int> startDetached(const std::string& folder, const std::string& log_path, const std::string& program,
                          const std::vector<std::string>& args, int handFd, std::vector<std::string> env = {}) {
  platform::UniqueFd outFd;
  if (!log_path.empty()) {
    outFd.reset(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!outFd) {
      return Unexpected(
          Errorf("open detached process log %s: %w", log_path, platform::SysError("open", log_path, errno)));
    }
  }
  platform::UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd) return Unexpected(platform::SysError("open", "/dev/null", errno));
  if (!outFd) outFd.reset(::dup(nullFd.get()));
  const int out = outFd.get(), null = nullFd.get();

  // Everything the children need is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool ownEnv = !env.empty();

  // Two pipes: the intermediate child reports the real child's id on one, the real child reports
  // a failure to run the program on the other (closed on a successful exec).
  // The parent's ends are owned here; the children close theirs by hand (they leave by _exit).
  int pidfd[2], pipefd[2];
  if (::pipe2(pidfd, O_CLOEXEC) != 0) return Unexpected(platform::SysError("pipe", "", errno));
  platform::UniqueFd pidRead(pidfd[0]), pidWrite(pidfd[1]);
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Unexpected(platform::SysError("pipe", "", errno));
  platform::UniqueFd reportRead(pipefd[0]), reportWrite(pipefd[1]);

  pid_t mid = ::fork();
  if (mid < 0) return Unexpected(platform::SysError("fork", "", errno));
  if (mid == 0) {
    // Intermediate child: new session, then the real child, then exit so that the real child is
    // adopted by the system's reaper and the caller never has to wait for it.
    ::close(pipefd[0]);
    ::close(pidfd[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) _exit(1);
    if (child > 0) {
      int pid = static_cast<int>(child);
      (void)writeAll(pidfd[1], &pid, sizeof pid);
      _exit(0);
    }
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int reportFd = pipefd[1];
    if (handFd >= 0) {
      // The handed descriptor becomes descriptor 3, the one thing kept open across the exec; the
      // report pipe moves out of its way first.
      reportFd = ::fcntl(pipefd[1], F_DUPFD_CLOEXEC, 10);
      if (handFd != 3) ::dup2(handFd, 3);
      ::fcntl(3, F_SETFD, 0);
      ::syscall(SYS_close_range, 4u, ~0u, CLOSE_RANGE_CLOEXEC);
    } else {
      ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    }
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
      int report[2] = {kChdir, errno};
      (void)writeAll(reportFd, report, sizeof report);
      _exit(127);
    }
    if (ownEnv)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execvp(argv[0], argv.data());
    int report[2] = {kExec, errno};
    (void)writeAll(reportFd, report, sizeof report);
    _exit(127);
  }

  // The write ends go first, so the reads below see the end once the children are done with them.
  reportWrite.reset();
  pidWrite.reset();
  outFd.reset();
  nullFd.reset();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int pid = 0;
  bool gotPid = readAll(pidRead.get(), &pid, sizeof pid);
  pidRead.reset();
  if (!gotPid) return Unexpected(Error::New("could not start the detached process"));
  int report[2] = {0, 0};
  bool failed = readAll(reportRead.get(), report, sizeof report);
  reportRead.reset();
  if (failed) {
    if (report[0] == kChdir) return Unexpected(platform::SysError("chdir", folder, report[1]));
    if (report[1] == ENOENT && program.find('/') == std::string::npos)
      return Unexpected(Errorf("exec: %q: executable file not found in $PATH", program));
    return Unexpected(platform::SysError("fork/exec", program, report[1]));
  }
  return pid;
}

}  // namespace

Result<int> StartDetachedWith(const std::string& folder, const std::string& log_path, const std::string& program,
                              const std::vector<std::string>& args) {
  return startDetached(folder, log_path, program, args, -1);
}

Result<int> StartDetachedHanding(int fd, const std::string& log_path, const std::string& program,
                                 const std::vector<std::string>& args) {
  return startDetached("", log_path, program, args, fd);
}

Result<int> StartDetached(const std::string& log_path, const std::string& program,
                          const std::vector<std::string>& args) {
  return StartDetachedWith("", log_path, program, args);
}

namespace {

// underSystemdUnit: systemd is the machine's service manager (the test its own tools use) and this
// process runs in one of its units (systemd gives every unit's processes INVOCATION_ID).
bool underSystemdUnit() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0' && ::access("/run/systemd/system", F_OK) == 0;
}

}  // namespace

Result<int> StartDetachedScope(const std::string& scope, int handFd, const std::string& log_path,
                               const std::string& program, const std::vector<std::string>& args) {
  const std::string unit = scope + "-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  if (underSystemdUnit()) {
    // systemd-run moves itself into a new scope unit and then runs the program in place.
    const std::string runner = platform::FindInPath("systemd-run");
    if (!runner.empty()) {
      std::vector<std::string> a = {"--scope", "--quiet", "--unit", unit, "--", program};
      a.insert(a.end(), args.begin(), args.end());
      return startDetached("", log_path, runner, a, handFd);
    }
  }
  // Under the service manager stand-in a process belongs to the group its marker names, which
  // everything it starts inherits; the program gets a group of its own.
  const char* group = std::getenv(platform::kStandinGroupEnv);
  if (group == nullptr || *group == '\0') return startDetached("", log_path, program, args, handFd);
  std::vector<std::string> env;
  const std::string key = std::string(platform::kStandinGroupEnv) + "=";
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind(key, 0) != 0) env.emplace_back(*e);
  env.push_back(key + unit + ".scope");
  return startDetached("", log_path, program, args, handFd, std::move(env));
}

void WaitGroup::Add(int n) {
  std::scoped_lock lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return count_ == 0; });
}

bool WGWaitWithTimeout(WaitGroup& wg, std::chrono::nanoseconds limit) { return !wg.WaitFor(limit); }

}  // namespace vorn::utilz
