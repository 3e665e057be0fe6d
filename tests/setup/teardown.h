// Teardown shared by the installer tests: stop the stand-in service a test left behind and remove
// the test's folder once nothing writes into it any more.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/service_manager.h"
#include "tests/support/wait.h"

namespace vorn::testing {

// StopStandinService asks until the service is stopped: one still starting refuses the stop, and one
// stopping may still be writing into the stand-in root.
inline void StopStandinService(const std::string& name = "vornd") {
  auto scm = platform::ConnectServiceManager();
  if (!scm) return;
  (void)testsupport::WaitFor(
      [&] {
        auto st = (*scm)->QueryServiceStatus(name);
        if (!st || st->State == platform::ServiceStopped) return true;
        if (st->State != platform::ServiceStopPending)
          IgnoreError((*scm)->ControlService(name, platform::ServiceControlStop),
                      "clean-up: a service that does not stop is deleted below all the same");
        return false;
      },
      std::chrono::seconds(15));
}

// KillStandinService ends a service that ignores its stop: SIGKILL to its process group, then to its
// process, and waits until the service manager reports it stopped (the killed process stays
// until its supervisor has reaped it), so that a start right after it is not refused as one of a
// running service. A service still starting may have no process yet, and its id then reads 0; a
// signal to group 0 would reach the caller's own group, the test runner and everything that
// started it included. So it waits until the id is known, and signals nothing without one.
inline void KillStandinService(const std::string& name = "vornd") {
  auto scm = platform::ConnectServiceManager();
  if (!scm) return;
  pid_t killed = 0;
  (void)testsupport::WaitFor(
      [&] {
        auto st = (*scm)->QueryServiceStatus(name);
        if (!st || st->State == platform::ServiceStopped) return true;
        // Once per process: a supervisor that restarts it gets its new process ended too.
        if (st->Pid > 0 && static_cast<pid_t>(st->Pid) != killed) {
          killed = static_cast<pid_t>(st->Pid);
          ::kill(-killed, SIGKILL);
          ::kill(killed, SIGKILL);
        }
        return false;
      },
      std::chrono::seconds(15));
}

// RemoveTestDir retries while processes that are ending still hold or fill the folder.
inline std::error_code RemoveTestDir(const std::filesystem::path& dir) {
  std::error_code ec;
  (void)testsupport::WaitFor(
      [&] {
        ec.clear();
        std::filesystem::remove_all(dir, ec);
        return !ec;
      },
      std::chrono::seconds(5));
  return ec;
}

}  // namespace vorn::testing
