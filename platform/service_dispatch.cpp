#include "platform/service_dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "base/parse_int.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "platform/systemd_unit.h"

namespace vorn::platform {

namespace {

// Process-wide because a signal handler gets no context argument; StopSignalPipe fills it before
// it installs a handler.
int gSignalPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  // The handler may interrupt code that is about to read errno, so the value is put back after
  // write.
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

// requestQueue hands requests from the reader task to Execute, with the last reported status.
class requestQueue final : public ServiceRequests {
 public:
  std::optional<ChangeRequest> Next() override {
    MutexLock lock(mu_);
    // The predicate covers a push that came before the wait. Requests still queued at closing are
    // delivered first; nullopt comes once the queue is empty.
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return closed_ || !cmds_.empty(); });
    if (cmds_.empty()) return std::nullopt;
    ChangeRequest r;
    r.Cmd = cmds_.front();
    cmds_.pop_front();
    // The status is taken at delivery, not when the request was queued, so it includes reports
    // made in between.
    r.CurrentStatus = last_;
    return r;
  }
  void push(uint32_t cmd) {
    {
      MutexLock lock(mu_);
      cmds_.push_back(cmd);
    }
    cv_.notify_all();
  }
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void setLast(const StatusReport& r) {
    MutexLock lock(mu_);
    last_ = r;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> cmds_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  StatusReport last_ GUARDED_BY(mu_);
};

// readRequests turns control-pipe lines and stop signals into requests until wakeFd is readable.
void readRequests(requestQueue& q, int ctlFd, int sigFd, int wakeFd) {
  std::string buf;
  for (;;) {
    pollfd fds[3] = {{wakeFd, POLLIN, 0}, {sigFd, POLLIN, 0}, {ctlFd, POLLIN, 0}};
    const nfds_t n = ctlFd >= 0 ? 3 : 2;
    if (::poll(fds, n, -1) < 0) {
      // poll is not resumed after a signal even with SA_RESTART, so an interrupted wait simply
      // starts again.
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so once the dispatcher has asked for the end, input still waiting is left
    // unread.
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      unsigned char b[16];
      // One read takes up to 16 signal bytes and makes one stop, so three quick SIGTERMs can
      // arrive as a single request.
      if (::read(sigFd, b, sizeof b) > 0) q.push(ServiceControlStop);
    }
    if (n == 3 && (fds[2].revents & POLLIN)) {
      char chunk[256];
      ssize_t got = ::read(ctlFd, chunk, sizeof chunk);
      if (got > 0) buf.append(chunk, static_cast<size_t>(got));
      // A read may end in the middle of a line. With "128\n12" in buf, 128 is queued and "12"
      // waits for its newline.
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (const int64_t v = ParseLeadingInt64(line, -1); v >= 0) q.push(static_cast<uint32_t>(v));
      }
    }
  }
}

const char* stateText(uint32_t s) {
  switch (s) {
    case ServiceStartPending:
      return "Starting";
    case ServiceRunning:
      return "Running";
    case ServiceStopPending:
      return "Stopping";
    default:
      return "Stopped";
  }
}

}  // namespace

int StopSignalPipe(const std::vector<int>& signals) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Non-blocking, so a full pipe drops a byte instead of hanging the signal handler.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  });
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
  return gSignalPipe[0];
}

Error RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  const bool standin = !CurrentServiceName().empty();
  UniqueFd ctlPipe;
  if (standin) {
    if (CurrentServiceName() != name)
      return Errorf("the process was started as service %s, not %s", CurrentServiceName(), name);
    const char* ctl = std::getenv("VORN_SERVICE_CONTROL");
    if (!ctl || !*ctl) return Error::New("the service manager gave this service no control pipe");
    // Read and write: the pipe never reads as ended while this process holds it.
    ctlPipe.reset(::open(ctl, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!ctlPipe) return SysError("open", ctl, errno);
  } else if (!RunningAsService()) {
    return Error::New("the process was not started by the service manager");
  }

  requestQueue q;
  StatusSink sink = [&](const StatusReport& r) {
    // Remembered before it is passed on, so even a report that cannot be recorded shows up as
    // CurrentStatus in the next request.
    q.setLast(r);
    if (standin) {
      // The final true marks the service as reading its pipe, which makes ControlService write to
      // the pipe instead of sending SIGTERM.
      IgnoreError(ReportServiceStatusEx(r.State, r.Accepts, r.Win32ExitCode, true),
                  "a status that cannot be recorded leaves the last one; the service goes on");
      return;
    }
    std::string msg;
    if (r.State == ServiceRunning) msg = "READY=1\n";
    if (r.State == ServiceStopPending) msg = "STOPPING=1\n";
    // A running report becomes "READY=1\nSTATUS=Running"; a start pending one carries the STATUS
    // line alone.
    msg += std::string("STATUS=") + stateText(r.State);
    IgnoreError(SdNotify(msg), "best effort: without a service manager listening nobody needs the status");
  };

  // Installed before Execute starts, so a SIGTERM during the service's startup is queued as a stop
  // rather than ending the process.
  const int sigFd = StopSignalPipe({SIGTERM});
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return SysError("pipe", "", errno);
  UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
  std::thread reader([&] { readRequests(q, ctlPipe.get(), sigFd, wake[0]); });
  std::pair<bool, uint32_t> result{false, 0};
  std::thread exec([&] { result = handler.Execute({std::string(name)}, q, sink); });
  // After the join result can be read without a lock, and the handler can no longer report, so the
  // stopped state below is the last one.
  exec.join();
  StatusReport last;
  last.State = ServiceStopped;
  last.Win32ExitCode = result.second;
  sink(last);
  [[maybe_unused]] ssize_t w = ::write(wake[1], "x", 1);
  reader.join();
  q.close();
  if (result.second != 0) return Errorf("the service stopped with exit code %d", result.second);
  return {};
}

}  // namespace vorn::platform
