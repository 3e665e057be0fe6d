// svc.cpp — the "svc" command and its subcommands, thin wrappers around the service control of
// vornd/service. Their messages go to standard output, one line each.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <thread>

#include "vornd/cmd/tree.h"
#include "vornd/service/control.h"

namespace vorn::cmd {

namespace {

int failed(const Error& err) {
  std::printf("%s\n", err.Message().c_str());
  return 1;
}

}  // namespace

void addSvcCommands(Tree& t) {
  CLI::App* svc = t.add(t.root(), "svc", "Subcommands to manage the system service",
                        "Subcommands to install, remove, start, stop, query and manage\nthe system service.");
  t.onRun(svc, [] {
    std::printf("svc requires a subcommand, please see --help\n");
    return 0;
  });

  t.onRun(t.add(*svc, "install", "Installs the system service", "Installs the system service."), [] {
    if (Error err = service::InstallService()) return failed(err);
    return 0;
  });
  t.onRun(t.add(*svc, "remove", "Removes the system service", "Removes the system service."), [] {
    if (Error err = service::RemoveService()) return failed(err);
    return 0;
  });
  t.onRun(t.add(*svc, "restart", "Restarts the system service",
                "Restarts the system service. This command is equivalent to\n\"stop\" followed by \"start\"."),
          [] {
            if (Error err = service::StopService()) return failed(err);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (Error err = service::StartService()) return failed(err);
            return 0;
          });
  t.onRun(t.add(*svc, "start", "Starts the system service",
                "Starts the system service. If the service is already running,\nthis command will do nothing."),
          [] { return service::StartService() ? 1 : 0; });
  t.onRun(t.add(*svc, "status", "Queries the status of the system service", "Queries the status of the system service."),
          [] {
            service::StatusResult st = service::ServiceStatus();
            if (st.err) return failed(st.err);
            std::printf("[%u] %s\n", st.code, st.name.c_str());
            return 0;
          });
  t.onRun(t.add(*svc, "stop", "Stops the system service",
                "Stops the system service. If the service is not running,\nthis command will do nothing."),
          [] {
            if (Error err = service::StopService()) return failed(err);
            return 0;
          });
}

}  // namespace vorn::cmd
