// server.h — the node daemon's server object: start-up, stop, and the entry points through which
// the REST handlers reach the connection controller.
//
// Serve brings the node up in a fixed order (configuration and logger, settings copy and allow
// lists, metrics, the connection controller with its retry loop, health reporter and a first
// reconciliation, the script module registry, the admin web server, the update machinery) and
// returns once the node serves. HandleStop takes it down inside one 25 s budget: each step gets
// the smaller of its cap and what is left minus a margin.
//
// Threading: Serve and HandleStop run once each, on the service host's tasks. The listener task
// writes hs and the listener result under listenMu. The six forwarding operations may be called
// by any number of tasks; the controller serialises them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "utilz/netlist.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/interfaces/server.h"
#include "vornd/server/conn_controller.h"

namespace vorn::node {

// webRouter: the routes and middleware of the admin web server (web_router.h); none answer 404.
struct webRouter;
// httpServer: the running web server (the listener task's).
struct httpServer;

class server final : public interfaces::Server {
 public:
  server(std::shared_ptr<utilz::IPNetList> metricsAL, std::shared_ptr<utilz::IPNetList> generalAL);
  ~server() override;

  [[nodiscard]] Error HandleStop() override;
  [[nodiscard]] loglib::LoggerPtr Log() override;
  [[nodiscard]] Error Serve() override;

  // refreshAndGetAtomicCfgAndLists reloads the settings copy and refills both allow lists.
  cfg::SrvConfig refreshAndGetAtomicCfgAndLists();

  // Forwarding into the controller; each does nothing while there is none.
  [[nodiscard]] Error ReconcileConns();
  [[nodiscard]] Error ReconcileVFSConns(const std::string& vfsID);
  [[nodiscard]] Error AddVFSToConns(const std::string& vfsID);
  [[nodiscard]] Error ReconcileRemoteEndpointConns(const std::string& endpointID);
  void RemoveVFSFromConns(const std::string& vfsID);
  void RemoveRemoteEndpointFromConns(const std::string& endpointID);

  // The web server's pieces, filled by the web server's own code.
  [[nodiscard]] Error makeRouter(const cfg::SrvConfig& settings);
  void initRevokedJWTCache(const loglib::LoggerPtr& log);
  // buildTLSConfigWithSNI: the HTTPS configuration from the stored certificates; until the web
  // server chooses certificates by server name it finds none.
  [[nodiscard]] Error buildTLSConfigWithSNI();
  void initModuleRegistry(const std::string& folder);
  void startHealthWriter();
  void startUpdateCheck();
  void startPendingWaiter();

  // Fields, as the service host, the web server and the update machinery use them.
  std::shared_ptr<webRouter> e;
  std::shared_ptr<utilz::IPNetList> metricsAL;
  std::shared_ptr<utilz::IPNetList> generalAL;
  connControllerPtr connCrtl;
  std::string dataDir;
  int pid = 0;
  std::atomic<bool> stageBusy{false};

  // controllerSeam runs on the new controller before anything starts it (tests shorten its
  // timing and replace its functions through it).
  std::function<void(connController&)> controllerSeam;
  // stopBudget is the whole stop's deadline (25 s).
  std::chrono::nanoseconds stopBudget = std::chrono::seconds(25);

  // listenerResult: what the web server's serve call ended with (none while it runs).
  [[nodiscard]] Error listenerResult();
  // boundPort: the port the web server listens on (0 before it listens).
  [[nodiscard]] int boundPort();

 private:
  void listen(cfg::SrvConfig settings);

  std::mutex listenMu;  // guards hs, listenResult_, boundPort_
  std::shared_ptr<httpServer> hs;
  Error listenResult_;
  int boundPort_ = 0;
  std::thread listener_;
};

// NewServer makes the server record with two new, empty allow lists.
[[nodiscard]] std::shared_ptr<server> NewServer();

}  // namespace vorn::node
