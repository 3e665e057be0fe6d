// service_host.cpp — the console run of the node: Serve, wait for SIGINT or SIGTERM, HandleStop
// on a task of its own for at most 30 s.
#include "vornd/cmd/service_host.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/service_manager.h"
#include "vornd/server/server.h"

namespace vorn::cmd {

namespace {

inline const Error ErrNoDispatcher = Error::Sentinel(
    "this process was started by the service manager, but this build runs the node only in a console");

// The stop signals are blocked in every task (threads inherit the mask), so only the waiter
// below takes them; later ones neither hurry nor abort the stop.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Error runConsole(const std::shared_ptr<interfaces::Server>& node, const std::function<void()>& waitForStop,
                 std::chrono::nanoseconds stopLimit, const std::function<void(int)>& exitProcess) {
  if (Error err = node->Serve()) return err;
  waitForStop();
  auto result = std::make_shared<std::promise<Error>>();
  std::future<Error> stopped = result->get_future();
  std::thread([node, result] { result->set_value(node->HandleStop()); }).detach();
  if (stopped.wait_for(stopLimit) != std::future_status::ready) {
    exitProcess(1);  // the stop task is abandoned
    return {};
  }
  if (Error err = stopped.get()) {
    std::printf("%s\n", err.Message().c_str());
    std::fflush(stdout);
    exitProcess(1);
    return {};
  }
  exitProcess(0);
  return {};
}

Error RunService() {
  if (platform::RunningAsService()) return ErrNoDispatcher;
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto node = node::NewServer();
  return runConsole(
      node,
      [set] {
        int sig = 0;
        sigwait(&set, &sig);
      },
      std::chrono::seconds(30),
      [](int code) {
        std::fflush(stdout);
        // Tasks of the node may still run: end without running static destructors under them.
        std::_Exit(code);
      });
}

}  // namespace vorn::cmd
