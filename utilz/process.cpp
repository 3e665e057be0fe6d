#include "utilz/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/spawn.h"
#include "platform/sys_error.h"

namespace vorn::utilz {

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

  platform::LaunchSpec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.folder = folder;
  spec.stdinFd = nullFd.get();
  spec.outFd = outFd.get();
  spec.handFd = handFd;
  auto got = platform::LaunchDetached(spec);
  if (!got) return Unexpected(got.error());
  switch (got->failed) {
    case platform::LaunchStep::None:
      return got->pid;
    case platform::LaunchStep::Starter:
    case platform::LaunchStep::Fork:
      return Unexpected(Error::New("could not start the detached process"));
    case platform::LaunchStep::Chdir:
      return Unexpected(platform::SysError("chdir", folder, got->err));
    case platform::LaunchStep::Exec:
      break;
  }
  if (got->err == ENOENT && program.find('/') == std::string::npos)
    return Unexpected(Errorf("exec: %q: executable file not found in $PATH", program));
  return Unexpected(platform::SysError("fork/exec", program, got->err));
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
  MutexLock lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds limit) {
  MutexLock lock(mu_);
  return cv_.wait_for(lock.native(), limit, [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool WGWaitWithTimeout(WaitGroup& wg, std::chrono::nanoseconds limit) { return !wg.WaitFor(limit); }

}  // namespace vorn::utilz
