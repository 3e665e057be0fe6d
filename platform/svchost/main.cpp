// main.cpp — "vorn-svchost", the supervisor of one run of a service of the service manager
// stand-in: vorn-svchost <name> [start arguments...]
//
// The stand-in's StartService launches it detached. It makes the service's control pipe, starts
// the registered command line (with the start arguments after it) as its child in a process group
// of its own, and waits for it. A child that ends after reporting stopped, or after a stop was
// sent to it, ends the run. Any other end is a failure: the recovery actions of the registration
// restart the command line after the delay for that failure (first, second, later), and the
// failure count goes back to zero after the reset period without failures. While the supervisor
// waits to restart, the service is stopped; a start, a new supervisor or a deletion in that time
// ends this one.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/parse_int.h"
#include "platform/file_io.h"
#include "platform/service_standin.h"
#include "platform/spawn.h"
#include "platform/state_file.h"

namespace p = vorn::platform;
namespace sd = vorn::platform::standin;

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// groupOf: the control group marker of the runs this supervisor owns; a later start's supervisor
// has a group of its own, so ending this one's leftovers never touches the next run.
std::string groupOf(const std::string& name) { return sd::statusFile(name) + ":" + std::to_string(::getpid()); }

// groupMembers: the processes whose environment carries the group's marker.
std::vector<pid_t> groupMembers(const std::string& marker) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const int64_t pid = vorn::ParseInt64(e->d_name).value_or(0);
    if (pid <= 0 || pid == self) continue;
    // A process that is gone or not ours to read has no environment for us.
    const std::string env = p::ReadFile("/proc/" + std::to_string(pid) + "/environ").value_or(std::string());
    for (size_t at = 0; at < env.size();) {
      size_t z = env.find('\0', at);
      if (z == std::string::npos) z = env.size();
      if (std::string_view(env).substr(at, z - at) == marker) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = z + 1;
    }
  }
  ::closedir(d);
  return out;
}

// killGroup ends every process left in the service's control group, as a service manager whose
// stop takes the whole control group does; asked for with VORN_STANDIN_KILLMODE=control-group.
void killGroup(const std::string& name) {
  const char* mode = std::getenv("VORN_STANDIN_KILLMODE");
  if (mode == nullptr || std::string_view(mode) != "control-group") return;
  const std::string marker = std::string(p::kStandinGroupEnv) + "=" + groupOf(name);
  for (int round = 0; round < 20; ++round) {
    const std::vector<pid_t> left = groupMembers(marker);
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// launch starts the command line as a child in a group of its own with the service's environment.
pid_t launch(const std::string& name, const std::vector<std::string>& cmd) {
  std::string prog = p::FindInPath(cmd[0]);
  if (prog.empty()) prog = cmd[0];
  std::vector<std::string> env = {"VORN_SERVICE_NAME=" + name, "VORN_SERVICE_STATUS=" + sd::statusFile(name),
                                  "VORN_SERVICE_CONTROL=" + sd::controlFile(name),
                                  std::string(p::kStandinGroupEnv) + "=" + groupOf(name)};
  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (auto& e : env) ::putenv(e.data());
  ::execv(prog.c_str(), argv.data());
  std::fprintf(stderr, "vorn-svchost: exec %s: %s\n", prog.c_str(), std::strerror(errno));
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vorn-svchost <service name> [start arguments...]\n", stderr);
    return 2;
  }
  const std::string name = argv[1];
  const std::vector<std::string> startArgs(argv + 2, argv + argc);
  const int self = static_cast<int>(::getpid());
  ::signal(SIGPIPE, SIG_IGN);

  for (;;) {
    pid_t child = -1;
    {
      p::StateLock lock(sd::lockFile());
      if (lock.error()) return 1;
      sd::Record rec = sd::readRecord(name);
      // The start that launched this supervisor records it before letting go of the lock; a
      // record naming another one means a later start owns the service now.
      if (rec.supervisor != self) return 0;
      auto cfg = sd::findService(name);
      if (!cfg || cfg->CommandLine.empty()) {
        rec.state = p::ServiceStopped;
        rec.pid = 0;
        rec.supervisor = 0;
        IgnoreError(sd::writeRecord(name, rec),
                    "the record is informational; the exit code says the service could not run");
        return 1;
      }
      const std::string ctl = sd::controlFile(name);
      ::unlink(ctl.c_str());
      if (::mkfifo(ctl.c_str(), 0600) != 0)
        std::fprintf(stderr, "vorn-svchost: mkfifo %s: %s\n", ctl.c_str(), std::strerror(errno));
      std::vector<std::string> cmd = cfg->CommandLine;
      cmd.insert(cmd.end(), startArgs.begin(), startArgs.end());
      child = launch(name, cmd);
      if (child < 0) return 1;
      rec.state = p::ServiceStartPending;
      rec.pid = child;
      rec.controls = 0;
      rec.pipe = false;
      rec.stopAsked = false;
      IgnoreError(sd::writeRecord(name, rec),
                  "the record is informational; the supervisor goes on running the service");
    }

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const uint32_t code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 1u;
    killGroup(name);

    std::chrono::milliseconds delay{0};
    {
      p::StateLock lock(sd::lockFile());
      if (lock.error()) return 1;
      sd::Record rec = sd::readRecord(name);
      if (rec.supervisor != self) return 0;
      const bool orderly = rec.state == p::ServiceStopped || rec.stopAsked || rec.state == p::ServiceStopPending;
      rec.pid = 0;
      rec.controls = 0;
      if (orderly) {
        if (rec.state != p::ServiceStopped) rec.exitCode = code;
        rec.state = p::ServiceStopped;
        rec.supervisor = 0;
        IgnoreError(sd::writeRecord(name, rec),
                    "the record is informational; the supervisor goes on running the service");
        return 0;
      }
      rec.state = p::ServiceStopped;
      rec.exitCode = code == 0 ? 1 : code;
      auto cfg = sd::findService(name);
      const auto now = nowMs();
      if (cfg && rec.lastFailureMs > 0 && cfg->ResetPeriod.count() > 0 &&
          now - rec.lastFailureMs > cfg->ResetPeriod.count() * 1000)
        rec.failures = 0;
      rec.failures++;
      rec.lastFailureMs = now;
      if (!cfg || cfg->RestartDelays.empty()) {
        rec.supervisor = 0;
        IgnoreError(sd::writeRecord(name, rec),
                    "the record is informational; the supervisor goes on running the service");
        return 0;
      }
      const size_t i = std::min(static_cast<size_t>(rec.failures - 1), cfg->RestartDelays.size() - 1);
      delay = cfg->RestartDelays[i];
      IgnoreError(sd::writeRecord(name, rec),
                  "the record is informational; the supervisor goes on running the service");
      std::fprintf(stderr, "vorn-svchost: %s ended without stopping (exit code %u, failure %d); restart in %lld ms\n",
                   name.c_str(), code, rec.failures, static_cast<long long>(delay.count()));
    }

    // Wait out the delay; a later start or a deletion takes the service out of this run's hands.
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (sd::readRecord(name).supervisor != self || !sd::findService(name)) return 0;
    }
  }
}
