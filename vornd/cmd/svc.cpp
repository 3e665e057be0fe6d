// svc.cpp — the "svc" command and its subcommands, thin wrappers around the service control of
// vornd/service. Their messages go to standard output, one line each.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "loglib/logger.h"
#include "vornd/cmd/tree.h"
#include "vornd/service/control.h"

namespace vorn::cmd {

namespace {

// Gives the exit code as well as printing, so an action can end with "return failed(err)";
// Tree::run passes that 1 on as its own result.
int failed(const Error& err) {
  std::printf("%s\n", err.Message().c_str());
  return 1;
}

// installLog: the service installation's own trace log, "vornd-install.jsonl" in the system
// temporary folder; a log that cannot be made discards.
loglib::LoggerPtr installLog() {
  // The error_code overload reports a missing or unusable temporary folder through ec instead of
  // throwing, so the installation goes on with /tmp.
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec) tmp = "/tmp";
  loglib::FileOptions fo;
  fo.LogDir = tmp;
  auto l = loglib::New("vornd-install", {loglib::OptSeverity(loglib::SeverityTrace),
                                         loglib::OptDestination(loglib::DstFile), loglib::OptFileOptions(fo)});
  // Callers get a logger either way and can write to it without checking whether the file was
  // opened.
  return l ? *l : loglib::NewDiscard();
}

}  // namespace

void addSvcCommands(Tree& t) {
  CLI::App* svc = t.add(t.root(), "svc", "Subcommands to manage the system service",
                        "Subcommands to install, remove, start, stop, query and manage\nthe system service.");
  // Without this action Tree::run would print the group's help. A mistyped subcommand does not get
  // here: Tree::run refuses it first as an unknown command.
  t.onRun(svc, [] {
    std::printf("svc requires a subcommand, please see --help\n");
    return 0;
  });

  t.onRun(t.add(*svc, "install", "Installs the system service", "Installs the system service."), [] {
    loglib::LoggerPtr log = installLog();
    log->Trc().Svc("install").Fn("svc install").Comment("installing the system service").Write();
    // The error is held rather than returned at once, so that the outcome is logged and flushed
    // before the command ends.
    Error err = service::InstallService();
    if (err)
      log->Err().Svc("install").Fn("svc install").Error(err).Comment("service installation failed").Write();
    else
      log->Inf().Svc("install").Fn("svc install").Comment("system service installed").Write();
    log->Flush();
    if (err) return failed(err);
    return 0;
  });
  t.onRun(t.add(*svc, "remove", "Removes the system service", "Removes the system service."), [] {
    if (Error err = service::RemoveService()) return failed(err);
    return 0;
  });
  t.onRun(t.add(*svc, "restart", "Restarts the system service",
                "Restarts the system service. This command is equivalent to\n\"stop\" followed by \"start\"."),
          [] {
            // A failed stop ends the command with 1 and no start is tried. If the start below
            // fails instead, the service stays stopped.
            if (Error err = service::StopService()) return failed(err);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (Error err = service::StartService()) return failed(err);
            return 0;
          });
  // A failed start shows only in the exit code 1; its message is not printed.
  t.onRun(t.add(*svc, "start", "Starts the system service",
                "Starts the system service. If the service is already running,\nthis command will do nothing."),
          [] { return service::StartService() ? 1 : 0; });
  t.onRun(
      t.add(*svc, "status", "Queries the status of the system service", "Queries the status of the system service."),
      [] {
        service::StatusResult st = service::ServiceStatus();
        // An unregistered service takes this way too: its error prints as "[9] non-existent" and
        // the exit code is 1, while a stopped one prints "[1] stopped" below and gives 0.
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
