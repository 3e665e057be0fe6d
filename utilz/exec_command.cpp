#include "utilz/exec_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/spawn.h"
#include "platform/sys_error.h"

namespace vorn::utilz {

namespace {

std::string exitText(int code) {
  if (code >= 65536) return Sprintf("exit status 0x%x", static_cast<unsigned>(code));
  return Sprintf("exit status %d", code);
}

}  // namespace

CommandResult ExecuteCommand(std::chrono::nanoseconds timeout, bool /*hideWindow*/, const std::string& program,
                             const std::vector<std::string>& args) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  CommandResult res;
  if (timeout <= std::chrono::nanoseconds::zero()) {
    res.Err = Error::New("context deadline exceeded");
    return res;
  }
  std::string path = platform::FindInPath(program);
  if (path.empty()) {
    res.Err = platform::SysError("exec", program, ENOENT);
    return res;
  }
  std::string folder;
  if (auto slash = program.rfind('/'); slash != std::string::npos) folder = slash == 0 ? "/" : program.substr(0, slash);

  // The parent's ends are owned here; the child leaves by _exit and closes nothing by hand.
  int out[2], errp[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    res.Err = platform::SysError("pipe", "", errno);
    return res;
  }
  platform::UniqueFd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    res.Err = platform::SysError("pipe", "", errno);
    return res;
  }
  platform::UniqueFd errRead(errp[0]), errWrite(errp[1]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    res.Err = platform::SysError("fork", "", errno);
    return res;
  }
  if (pid == 0) {
    // A process group of its own, so a time-out ends the program with everything it started.
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    int e = 0;
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
      e = errno;
    } else {
      ::execv(path.c_str(), argv.data());
      e = errno;
    }
    (void)!::write(errp[1], &e, sizeof e);
    ::_exit(127);
  }
  // The write ends go first, so the reads below see the end once the child is done with them.
  outWrite.reset();
  errWrite.reset();
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(errp[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  errRead.reset();
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    outRead.reset();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    res.Err = platform::SysError("exec", program, execErr);
    return res;
  }

  bool killed = false;
  platform::FdReader output = platform::FdReader::Borrow(outRead.get());
  std::string buf(size_t{32} << 10, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{outRead.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    IOResult got = output.Read(buf);
    if (got.n <= 0) break;  // the program and everything holding its output closed it
    res.Output.append(buf.data(), static_cast<size_t>(got.n));
  }
  outRead.reset();
  int st = 0;
  if (!killed) {
    // Output closed; the program itself may still run until the deadline.
    for (;;) {
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        killed = true;
        break;
      }
      ::usleep(2000);
    }
  }
  if (killed) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    res.ExitCode = 1;  // a forced end leaves exit code 1
  } else if (WIFEXITED(st)) {
    res.ExitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res.ExitCode = 128 + WTERMSIG(st);
  }
  if (res.ExitCode != 0) res.Err = Error::New(exitText(res.ExitCode));
  return res;
}

}  // namespace vorn::utilz
