// server.cpp — Serve, HandleStop, the settings refresh and the forwarding operations.
#include "vornd/server/server.h"

#include <unistd.h>

#include <cstdio>

#include "base/format.h"
#include "vorn-lib/server/metrics.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/state.h"
#include "vornd/server/memory_metrics.h"
#include "vornd/server/metrics.h"
#include "vornd/server/script_events.h"
#include "vornd/server/web_control.h"
#include "zeltan/zeltan.h"

namespace vorn::node {

namespace {

loglib::LogEntry srv(loglib::LogEntry&& e, std::string_view fn) {
  e.Svc("vornd-web-rest").Fn(fn);
  return std::move(e);
}

loglib::LoggerPtr logger() {
  auto l = cfg::GetLogger();
  return l ? l : loglib::NewDiscard();
}

std::vector<std::string> texts(const cfg::IPNetList& list) {
  std::vector<std::string> out;
  out.reserve(list.items.size());
  for (const auto& i : list.items) out.push_back(i.ipOrNetwork);
  return out;
}

}  // namespace

std::shared_ptr<nodeDaemon> NewServer() {
  return std::make_shared<nodeDaemon>(std::make_shared<utilz::IPNetList>(), std::make_shared<utilz::IPNetList>());
}

nodeDaemon::nodeDaemon(std::shared_ptr<utilz::IPNetList> m, std::shared_ptr<utilz::IPNetList> g)
    : metricsAL(std::move(m)), generalAL(std::move(g)) {}

nodeDaemon::~nodeDaemon() {
  stopUpdateTasks();
  joinUpdateTasks();
}

loglib::LoggerPtr nodeDaemon::Log() { return cfg::GetLogger(); }

cfg::SrvConfig nodeDaemon::refreshAndGetAtomicCfgAndLists() {
  cfg::SrvConfig settings = cfg::RefreshAndGetAtomicConfig();
  metricsAL->AtomicReset(texts(settings.metricsAllowList));
  generalAL->AtomicReset(texts(settings.generalAllowList));
  return settings;
}

std::shared_ptr<interfaces::ConnControl> nodeDaemon::Controller() {
  return connCrtl ? NewWebConnControl(connCrtl) : nullptr;
}
vfsprobe::BuilderPtr nodeDaemon::ProbeBuilder() { return NewProbeBuilder(connCrtl); }

Result<std::string> nodeDaemon::CheckScript(const std::string& name, const std::string& code) {
  // The save waits this long for a free script worker; busy workers make it fail, not hang.
  constexpr auto kWorkerWait = std::chrono::seconds(5);
  auto limit = WithTimeout(Background(), kWorkerWait);
  auto problem = zeltan::CheckSyntax(limit.first, name, code);
  limit.second();
  if (!problem) return Unexpected(problem.error());
  if (!*problem) return std::string();
  return Sprintf("%s (line %d, column %d)", (*problem)->Message, (*problem)->Line, (*problem)->Column);
}

Error nodeDaemon::ReconcileConns() { return connCrtl ? connCrtl->Reconcile() : Error{}; }
Error nodeDaemon::ReconcileVFSConns(const std::string& id) { return connCrtl ? connCrtl->ReconcileVFS(id) : Error{}; }
Error nodeDaemon::AddVFSToConns(const std::string& id) { return connCrtl ? connCrtl->AddVFS(id) : Error{}; }
Error nodeDaemon::ReconcileRemoteEndpointConns(const std::string& id) {
  return connCrtl ? connCrtl->ReconcileRemoteEndpoint(id) : Error{};
}
void nodeDaemon::RemoveVFSFromConns(const std::string& id) {
  if (connCrtl) connCrtl->RemoveVFS(id);
}
void nodeDaemon::RemoveRemoteEndpointFromConns(const std::string& id) {
  if (connCrtl) connCrtl->RemoveRemoteEndpoint(id);
}

// ---- the admin web server ------------------------------------------------------------------------

Error nodeDaemon::makeRouter(const cfg::SrvConfig& settings) {
  // The web server reaches the node through this object, which owns it and outlives it: the
  // handle it gets does not own the node.
  std::shared_ptr<interfaces::WebNode> self(std::shared_ptr<void>{}, static_cast<interfaces::WebNode*>(this));
  e = std::make_unique<web::WebServer>(std::move(self), logger());
  return e->makeRouter(settings);
}
void nodeDaemon::initRevokedJWTCache(const loglib::LoggerPtr& log) {
  if (e) e->initRevokedJWTCache(log);
}
Result<web::TLSConfigPtr> nodeDaemon::buildTLSConfigWithSNI() {
  if (!e) return Unexpected(Error::New("the web server has not been assembled"));
  return e->buildTLSConfigWithSNI();
}
void nodeDaemon::initModuleRegistry(const std::string& folder) { node::initModuleRegistry(folder); }

int nodeDaemon::boundPort() { return e ? e->Port() : 0; }

// ---- start-up -------------------------------------------------------------------------------------

Error nodeDaemon::Serve() {
  if (Error err = cfg::Open()) {
    std::printf("Error opening configuration: %s\n", err.Message().c_str());
    std::fflush(stdout);
    return err;
  }
  loglib::LoggerPtr log = logger();
  srv(log->Trc(), "Serve").Tag("+entry").Write();
  auto exit = [&](Error err) {
    srv(log->Trc(), "Serve").Tag("-exit").Write();
    if (err) {
      // What started is taken down in reverse order before the error goes back, so the process
      // can end without a task or a database outliving what it uses.
      stopUpdateTasks();
      if (e) {
        e->Shutdown();
        e.reset();
      }
      if (connCrtl) {
        connCrtl->beginStop();
        connCrtl->Close(std::chrono::seconds(5));
        // The first reconcile ends with the controller; one still in a build is let go.
        bootTasks_.StopFor(std::chrono::seconds(2));
      }
      if (Error closed = cfg::Close()) srv(log->Trc(), "Serve").Tag("cfg.Close").Error(closed).Write();
      log->Flush();
      std::printf("Error starting the node: %s\n", err.Message().c_str());
      std::fflush(stdout);
    }
    return err;
  };
  cfg::SrvConfig settings = refreshAndGetAtomicCfgAndLists();
  RegisterConnCtrlGauge();
  RegisterMemoryMetrics();
  vorn::server::InitVornLibMetrics();
  ConnControllerOptions ccOpts;
  ccOpts.reconnDelayMs = settings.reconnectDelayMsec;
  ccOpts.events = std::make_shared<scriptDispatcher>(log);
  // The interpreter and one script worker start now, so the first event script does not pay for it.
  zeltan::WarmUp();
  if (controllerSeam) controllerSeam(ccOpts);
  connCrtl = newConnController(log, std::move(ccOpts));
  connCrtl->StartRetryLoop();
  connCrtl->StartHealthReporter();
  bootTasks_.Go([c = connCrtl, log] {
    if (Error err = c->Reconcile()) {
      srv(log->Err(), "Serve")
          .Tag("Reconcile")
          .Error(err)
          .Comment("boot reconcile failed; the retry loop keeps trying")
          .Write();
    }
  });
  auto folder = cfg::GetConfigFolder();
  if (!folder) {
    srv(log->Err(), "Serve")
        .Error(folder.error())
        .Comment("could not determine config folder for module registry")
        .Write();
    return exit(folder.error());
  }
  initModuleRegistry(*folder);
  dataDir = *folder;
  pid = static_cast<int>(::getpid());
  if (Error err = makeRouter(settings)) {
    srv(log->Dbg(), "Serve").Tag("makeRouter").Error(err).Write();
    return exit(err);
  }
  initRevokedJWTCache(log);
  // The listener binds before it returns, so a failure to listen is known here; the web server
  // then serves on a task of its own.
  if (Error err = listen(settings)) {
    srv(log->Err(), "Serve").Tag("e.Start").Error(err).Write();
    return exit(err);
  }
  srv(log->Inf(), "Serve").Tag("e.Start").Comment("Server started.").Write();
  // The console of a node run in the foreground says where it is; the log goes to a file.
  std::printf("Server started. Admin app: %s\n", adminURL_.c_str());
  std::fflush(stdout);
  if (const std::string code = e->SetupCode(); !code.empty()) {
    // The console is where the operator who started the node looks; the log never holds the code.
    std::printf(
        "Set-up code: %s\n"
        "  The node has no administrator yet: the set-up page of the admin app asks for this code once, to create\n"
        "  the first administrator. It is also in %s/%s (readable only by this account).\n",
        code.c_str(), dataDir.c_str(), std::string(web::kSetupCodeFile).c_str());
    std::fflush(stdout);
  }
  startHealthWriter();
  startUpdateCheck();
  startPendingWaiter();
  return exit({});
}

// ---- stop -----------------------------------------------------------------------------------------

Error nodeDaemon::HandleStop() {
  loglib::LoggerPtr log = logger();
  srv(log->Trc(), "HandleStop").Tag("+entry").Write();
  const auto deadline = std::chrono::steady_clock::now() + stopBudget;
  auto left = [&](std::chrono::nanoseconds margin) {
    auto l = deadline - std::chrono::steady_clock::now() - margin;
    return l < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero()
                                                : std::chrono::duration_cast<std::chrono::nanoseconds>(l);
  };
  // The pending waiter, the update check and the health writer stop first; a check or an
  // automatic staging in progress finishes on its own. The token cache's expiry task stops with
  // the web server.
  stopUpdateTasks();
  if (connCrtl) {
    connCrtl->beginStop();
    const auto bound = std::min<std::chrono::nanoseconds>(left(std::chrono::seconds(8)), std::chrono::seconds(15));
    auto [dctx, cancel] = WithTimeout(Background(), bound);
    connCrtl->drainForStop(dctx, bound);
    cancel();
    connCrtl->Close(std::min<std::chrono::nanoseconds>(left(std::chrono::seconds(4)), std::chrono::seconds(5)));
    // The first reconcile sees the closed controller and ends; one still waiting on a build past
    // the bound is let go (it discards what it builds).
    if (bootTasks_.StopFor(std::min<std::chrono::nanoseconds>(left(std::chrono::seconds(3)), std::chrono::seconds(1))) >
        0) {
      srv(log->Trc(), "HandleStop").Tag("Reconcile").Error(ErrDeadlineExceeded).Write();
    }
  }
  if (e) {
    const auto bound = std::min<std::chrono::nanoseconds>(left(std::chrono::seconds(1)), std::chrono::seconds(4));
    // Shutdown closes the listening socket, waits for the requests in progress and stops the
    // token cache's expiry task. One that outlives the bound is left to finish on its own (the
    // web server object is then kept alive by that task).
    std::shared_ptr<web::WebServer> web(std::move(e));
    TaskGroup shutdown;
    shutdown.Go([web] { web->Shutdown(); });
    if (shutdown.StopFor(bound) > 0) {
      srv(log->Trc(), "HandleStop").Tag("e.Shutdown").Error(ErrDeadlineExceeded).Write();
    }
  }
  srv(log->Inf(), "HandleStop").Tag("e.Shutdown").Comment("Server stopped.").Write();
  std::printf("Server stopped.\n");
  std::fflush(stdout);
  if (Error err = cfg::Close()) srv(log->Trc(), "HandleStop").Tag("cfg.Close").Error(err).Write();
  srv(log->Trc(), "HandleStop").Tag("-exit").Write();
  log->Flush();
  return {};
}

}  // namespace vorn::node
