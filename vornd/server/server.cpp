// server.cpp — Serve, HandleStop, the settings refresh and the forwarding operations.
#include "vornd/server/server.h"

#include <unistd.h>

#include <cstdio>
#include <future>

#include "base/format.h"
#include "vorn-lib/server/metrics.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/state.h"
#include "vornd/server/metrics.h"
#include "vornd/server/web_router.h"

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

std::shared_ptr<server> NewServer() {
  return std::make_shared<server>(std::make_shared<utilz::IPNetList>(), std::make_shared<utilz::IPNetList>());
}

server::server(std::shared_ptr<utilz::IPNetList> m, std::shared_ptr<utilz::IPNetList> g)
    : metricsAL(std::move(m)), generalAL(std::move(g)) {}

server::~server() {
  if (listener_.joinable()) listener_.detach();
}

loglib::LoggerPtr server::Log() { return cfg::GetLogger(); }

cfg::SrvConfig server::refreshAndGetAtomicCfgAndLists() {
  cfg::SrvConfig settings = cfg::RefreshAndGetAtomicConfig();
  metricsAL->AtomicReset(texts(settings.metricsAllowList));
  generalAL->AtomicReset(texts(settings.generalAllowList));
  return settings;
}

Error server::ReconcileConns() { return connCrtl ? connCrtl->Reconcile() : Error{}; }
Error server::ReconcileVFSConns(const std::string& id) { return connCrtl ? connCrtl->ReconcileVFS(id) : Error{}; }
Error server::AddVFSToConns(const std::string& id) { return connCrtl ? connCrtl->AddVFS(id) : Error{}; }
Error server::ReconcileRemoteEndpointConns(const std::string& id) {
  return connCrtl ? connCrtl->ReconcileRemoteEndpoint(id) : Error{};
}
void server::RemoveVFSFromConns(const std::string& id) {
  if (connCrtl) connCrtl->RemoveVFS(id);
}
void server::RemoveRemoteEndpointFromConns(const std::string& id) {
  if (connCrtl) connCrtl->RemoveRemoteEndpoint(id);
}

// ---- the web server's slots (filled by the web server) ---------------------------------------------

Error server::makeRouter(const cfg::SrvConfig&) {
  e = std::make_shared<webRouter>();
  return {};
}
void server::initRevokedJWTCache(const loglib::LoggerPtr&) {}
Error server::buildTLSConfigWithSNI() { return Error::New("no usable certificates found"); }
void server::initModuleRegistry(const std::string&) {}
void server::startHealthWriter() {}
void server::startUpdateCheck() {}
void server::startPendingWaiter() {}

Error server::listenerResult() {
  std::scoped_lock lk(listenMu);
  return listenResult_;
}

int server::boundPort() {
  std::scoped_lock lk(listenMu);
  return boundPort_;
}

// ---- start-up -------------------------------------------------------------------------------------

Error server::Serve() {
  if (Error err = cfg::Open()) {
    std::printf("Error opening configuration: %s\n", err.Message().c_str());
    std::fflush(stdout);
    return err;
  }
  loglib::LoggerPtr log = logger();
  srv(log->Trc(), "Serve").Tag("+entry").Write();
  auto exit = [&](Error err) {
    srv(log->Trc(), "Serve").Tag("-exit").Write();
    return err;
  };
  cfg::SrvConfig settings = refreshAndGetAtomicCfgAndLists();
  RegisterConnCtrlGauge();
  vorn::server::InitVornLibMetrics();
  connCrtl = newConnController(log, settings.reconnectDelayMsec);
  if (controllerSeam) controllerSeam(*connCrtl);
  connCrtl->StartRetryLoop();
  connCrtl->StartHealthReporter();
  std::thread([c = connCrtl, log] {
    if (Error err = c->Reconcile()) {
      srv(log->Err(), "Serve")
          .Tag("Reconcile")
          .Error(err)
          .Comment("boot reconcile failed; the retry loop keeps trying")
          .Write();
    }
  }).detach();
  auto folder = cfg::GetConfigFolder();
  if (!folder) {
    srv(log->Err(), "Serve").Error(folder.error()).Comment("could not determine config folder for module registry").Write();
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
  listener_ = std::thread([this, settings] { listen(settings); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (Error err = listenerResult()) {
    srv(log->Err(), "Serve").Tag("e.Start").Error(err).Write();
    return exit(err);
  }
  srv(log->Inf(), "Serve").Tag("e.Start").Comment("Server started.").Write();
  startHealthWriter();
  startUpdateCheck();
  startPendingWaiter();
  return exit({});
}

// ---- stop -----------------------------------------------------------------------------------------

Error server::HandleStop() {
  loglib::LoggerPtr log = logger();
  srv(log->Trc(), "HandleStop").Tag("+entry").Write();
  const auto deadline = std::chrono::steady_clock::now() + stopBudget;
  auto left = [&](std::chrono::nanoseconds margin) {
    auto l = deadline - std::chrono::steady_clock::now() - margin;
    return l < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero()
                                                : std::chrono::duration_cast<std::chrono::nanoseconds>(l);
  };
  // The pending waiter, the update check, the health writer and the token cache's expiry task
  // are not running in this build: nothing to close for them.
  if (connCrtl) {
    connCrtl->beginStop();
    const auto bound = std::min<std::chrono::nanoseconds>(left(std::chrono::seconds(8)), std::chrono::seconds(15));
    auto [dctx, cancel] = WithTimeout(Background(), bound);
    connCrtl->drainForStop(dctx, bound);
    cancel();
    connCrtl->Close(std::min<std::chrono::nanoseconds>(left(std::chrono::seconds(4)), std::chrono::seconds(5)));
  }
  std::shared_ptr<httpServer> h;
  {
    std::scoped_lock lk(listenMu);
    h = hs;
  }
  if (h) {
    const auto bound = std::min<std::chrono::nanoseconds>(left(std::chrono::seconds(1)), std::chrono::seconds(4));
    // stop() closes the listening socket and waits for the requests in progress.
    auto stopped = std::async(std::launch::async, [h] { h->srv.stop(); });
    if (stopped.wait_for(bound) != std::future_status::ready) {
      srv(log->Trc(), "HandleStop").Tag("e.Shutdown").Error(ErrDeadlineExceeded).Write();
      std::thread([f = std::move(stopped)]() mutable { f.wait(); }).detach();
    } else if (listener_.joinable()) {
      listener_.join();
    }
  }
  srv(log->Inf(), "HandleStop").Tag("e.Shutdown").Comment("Server stopped.").Write();
  if (Error err = cfg::Close()) srv(log->Trc(), "HandleStop").Tag("cfg.Close").Error(err).Write();
  srv(log->Trc(), "HandleStop").Tag("-exit").Write();
  log->Flush();
  return {};
}

}  // namespace vorn::node
