// host.cpp — the console run and the service run of the node.
#include "vornd/service/host.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "platform/service_manager.h"
#include "vornd/server/server.h"
#include "vornd/service/control.h"

namespace vorn::service {

namespace {

Mutex gFactoryMu;
NodeFactory gFactory GUARDED_BY(gFactoryMu);

std::shared_ptr<interfaces::Server> newNode() {
  {
    MutexLock lock(gFactoryMu);
    if (gFactory) return gFactory();
  }
  return node::NewServer();
}

std::string requestText(const platform::ChangeRequest& r) {
  const auto& s = r.CurrentStatus;
  return Sprintf("{%d %d %d {%d %d %d %d %d}}", r.Cmd, r.EventType, r.EventData, s.State, s.Accepts, s.CheckPoint,
                 s.WaitHint, s.Win32ExitCode);
}

}  // namespace

void setNodeFactory(NodeFactory f) {
  MutexLock lock(gFactoryMu);
  gFactory = std::move(f);
}

Error stopWithin(const std::shared_ptr<interfaces::Server>& node, std::chrono::nanoseconds limit) {
  // The stop task alone writes the result before its end; a task let go past the limit keeps its
  // own reference to the slot and ends with the process.
  auto result = std::make_shared<Error>();
  TaskGroup stop;
  stop.Go([node, result] { *result = node->HandleStop(); });
  if (stop.StopFor(limit) > 0) return ErrStopTimeout;
  return *result;
}

Error runConsole(const std::shared_ptr<interfaces::Server>& node, const std::function<void()>& waitForStop,
                 std::chrono::nanoseconds stopLimit, const std::function<void(int)>& exitProcess) {
  if (Error err = node->Serve()) return err;
  waitForStop();
  Error err = stopWithin(node, stopLimit);
  if (err && !Is(err, ErrStopTimeout)) {  // a stop that ran out of time prints nothing
    std::printf("%s\n", err.Message().c_str());
    std::fflush(stdout);
  }
  exitProcess(err ? 1 : 0);
  return {};
}

std::pair<bool, uint32_t> svcHandler::Execute(const std::vector<std::string>&, platform::ServiceRequests& requests,
                                              const platform::StatusSink& status) {
  status({platform::ServiceStartPending});
  auto node = newNode();
  if (Error err = node->Serve()) return {false, 1};
  status({platform::ServiceRunning, platform::AcceptStop | platform::AcceptShutdown});
  for (;;) {
    auto r = requests.Next();
    if (!r) break;
    if (r->Cmd == platform::ServiceControlInterrogate) {
      status(r->CurrentStatus);
      std::this_thread::sleep_for(interrogatePause);
      status(r->CurrentStatus);
      continue;
    }
    if (r->Cmd == platform::ServiceControlStop || r->Cmd == platform::ServiceControlShutdown) break;
    std::printf("unexpected control request #%s", requestText(*r).c_str());
    std::fflush(stdout);
  }
  status({platform::ServiceStopPending});
  const uint32_t code = stopWithin(node, stopLimit) ? 1 : 0;
  platform::StatusReport stopped;
  stopped.State = platform::ServiceStopped;
  stopped.Win32ExitCode = code;
  status(stopped);
  return {false, code};
}

Error RunService() {
  if (platform::RunningAsService()) {
    svcHandler h;
    return platform::RunServiceDispatcher(ServiceName, h);
  }
  const int stopFd = platform::StopSignalPipe({SIGINT, SIGTERM, SIGHUP});
  auto node = newNode();
  Error err = runConsole(
      node,
      [stopFd] {
        pollfd p{stopFd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        unsigned char b = 0;
        [[maybe_unused]] ssize_t n = ::read(stopFd, &b, 1);
      },
      std::chrono::seconds(30),
      [](int code) {
        std::fflush(stdout);
        // Tasks of the node may still run: end without running static destructors under them.
        std::_Exit(code);
      });
  // runConsole returns only when the node did not start. The node has taken down what it
  // started and printed why; tasks of its may still be ending, so the process ends here too.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(err ? 1 : 0);
}

}  // namespace vorn::service
