// process.cpp — the process globals: programs started directly (no shell) with an empty standard
// input, bounded by the run's deadline when waited for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "zeltan/jsapi/misc.h"

extern char** environ;

namespace vorn::jsapi {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(2);

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string trimDoubleQuotes(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// A started program: its id (also its process group) and, when captured, the read end of its
// output pipe.
struct Child {
  pid_t pid = -1;
  platform::UniqueFd out;
};

Result<Child> start(const std::vector<std::string>& tokens, bool capture) {
  std::vector<std::string> argv = tokens;
  argv[0] = trimDoubleQuotes(argv[0]);
  for (size_t k = 1; k < argv.size(); ++k) argv[k] = trimDoubleQuotes(argv[k]);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(platform::SysError("pipe", "", errno));
  platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // A group of its own, so that the program and what it starts can be stopped together.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();  // the program holds the only write end now, so its exit ends the reads
  if (rc != 0) return Unexpected(Errorf("exec: %q: %s", argv[0], platform::ErrnoText(rc)));
  return Child{pid, std::move(readEnd)};
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Sprintf("signal: %s", std::string(::strsignal(WTERMSIG(status))));
  return "unknown exit status";
}

// waitEnd waits for the child, reading its output into out when captured, until it ends or the
// run context ends; then the program is stopped. Gives the error of the end, or none for code 0.
Error waitEnd(const Context& ctx, Child& c, std::string* out) {
  constexpr size_t kReadChunk = size_t{64} << 10;
  std::string buf(c.out ? kReadChunk : 0, '\0');
  int status = 0;
  bool exited = false, stopped = false;
  bool killPending = false;
  auto killAt = std::chrono::steady_clock::now();
  for (;;) {
    if (!exited) {
      pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      if (r == c.pid)
        exited = true;
      else if (r < 0 && errno != EINTR)
        return platform::SysError("wait", "", errno);
    }
    if (exited && !c.out) break;
    if (!stopped && ctx.IsDone()) {
      ::kill(-c.pid, SIGTERM);
      stopped = true;
      killPending = true;
      killAt = std::chrono::steady_clock::now() + kStopGrace;
    }
    if (killPending && std::chrono::steady_clock::now() >= killAt) {
      ::kill(-c.pid, SIGKILL);
      killPending = false;
    }
    if (c.out) {
      struct pollfd p {
        c.out.get(), POLLIN, 0
      };
      int n = ::poll(&p, 1, 20);
      if (n > 0) {
        platform::FdReader in = platform::FdReader::Borrow(c.out.get());
        IOResult got = in.Read(buf);
        if (got.n > 0) {
          out->append(buf.data(), static_cast<size_t>(got.n));
        } else if (const auto* se = As<platform::SysErrno>(got.err); !se || se->errnum != EAGAIN) {
          c.out.reset();  // the end of the output, or a pipe that cannot be read
        }
      }
      // Something the program left running may hold the pipe open after it ended; stop reading
      // once the run is over.
      if (exited && stopped) c.out.reset();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (stopped) return Error::New("the run deadline passed; the program was stopped");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Error::New(statusText(status));
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"' || c == '\'') {
      size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) {
        ++i;  // no partner: a separator, dropped
        continue;
      }
      out.emplace_back(line.substr(i, close - i + 1));
      i = close + 1;
      continue;
    }
    if (isSpace(c)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < line.size() && !isSpace(line[j]) && line[j] != '"' && line[j] != '\'') ++j;
    out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool run(const RunLog& log, const Context& runCtx, const std::string& commandLine) {
  log.logTrace("Run", Sprintf("running: %s", commandLine));
  bool ok = false;
  auto tokens = SplitCommandLine(commandLine);
  if (tokens.empty()) {
    log.logError("Run", "failed to run process: no command line specified");
  } else if (auto c = start(tokens, false); !c) {
    log.logError("Run", Sprintf("failed to run process: %s", c.error().Message()));
  } else if (Error e = waitEnd(runCtx, *c, nullptr)) {
    log.logError("Run", Sprintf("failed to run process: %s", e.Message()));
  } else {
    log.logDebug("Run", Sprintf("process successfully run: %s", commandLine));
    ok = true;
  }
  log.logTrace("Run", "process run function exit [done]");
  return ok;
}

bool runAsync(const RunLog& log, const std::string& commandLine) {
  log.logTrace("RunAsync", Sprintf("async running: %s", commandLine));
  bool ok = false;
  auto tokens = SplitCommandLine(commandLine);
  if (tokens.empty()) {
    log.logError("RunAsync", "failed to run async process: no command line specified");
  } else if (auto c = start(tokens, false); !c) {
    log.logError("RunAsync", Sprintf("failed to run async process: %s", c.error().Message()));
  } else {
    pid_t pid = c->pid;
    // The waiter uses only the process id and the run's log; it may outlive the run, and lives as
    // long as the process it reaps (which the script let run on its own).
    std::thread([log, pid] {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        log.logDebug("RunAsync", Sprintf("async process exited with error: %s", platform::ErrnoText(errno)));
      } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        log.logDebug("RunAsync", Sprintf("async process exited with error: %s", statusText(status)));
      }
    }).detach();  // detach: lives as long as the started process, which may outlive every run
    log.logDebug("RunAsync", Sprintf("process run async: %s", commandLine));
    ok = true;
  }
  log.logTrace("RunAsync", "process async run function exit [done]");
  return ok;
}

std::string runCapture(const RunLog& log, const Context& runCtx, const std::string& commandLine) {
  log.logTrace("RunCapture", Sprintf("running with capture: %s", commandLine));
  std::string out;
  auto tokens = SplitCommandLine(commandLine);
  if (tokens.empty()) {
    log.logError("RunCapture", "failed to run process: no command line specified");
  } else if (auto c = start(tokens, true); !c) {
    log.logDebug("RunCapture", Sprintf("process exited with error: %s", c.error().Message()));
  } else {
    Error e = waitEnd(runCtx, *c, &out);
    if (e && runCtx.IsDone())
      log.logError("RunCapture", Sprintf("failed to run process: %s", e.Message()));
    else if (e)
      log.logDebug("RunCapture", Sprintf("process exited with error: %s", e.Message()));
  }
  log.logTrace("RunCapture", "process run-capture function exit [done]");
  return out;
}

}  // namespace vorn::jsapi
