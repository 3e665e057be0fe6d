// server.h — the node daemon (nodeDaemon): start-up, stop, and the entry points through which
// the REST handlers reach the connection controller.
//
// Serve brings the node up in a fixed order (configuration and logger, settings copy and allow
// lists, metrics, the connection controller with its retry loop, health reporter and a first
// reconciliation, the script module registry, the admin web server, the update machinery) and
// returns once the node serves. HandleStop takes it down inside one 25 s budget: each step gets
// the smaller of its cap and what is left minus a margin.
//
// The daemon object is also the node as the admin web server sees it (interfaces::WebNode): the
// web server it owns reads the allow lists, refreshes the settings copy and reconciles the links
// through it.
//
// Threading: Serve and HandleStop run once each, on the service host's tasks. The web server
// serves every request on a task of its own; the forwarding operations may be called by any
// number of tasks, and the controller serialises them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task_group.h"
#include "utilz/netlist.h"
#include "utilz/process.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/interfaces/server.h"
#include "vornd/interfaces/web_node.h"
#include "vornd/server/conn_controller.h"
#include "vornd/server/pending_waiter.h"
#include "vornd/server/update_manager.h"
#include "vornd/server/web/web_server.h"
#include "vornd/update/ops.h"
#include "vornd/update/relz/channel.h"

namespace vorn::node {

class nodeDaemon final : public interfaces::Server, public interfaces::WebNode, public interfaces::UpdateControl {
 public:
  nodeDaemon(std::shared_ptr<utilz::IPNetList> metricsAL, std::shared_ptr<utilz::IPNetList> generalAL);
  ~nodeDaemon() override;

  [[nodiscard]] Error HandleStop() override;
  [[nodiscard]] loglib::LoggerPtr Log() override;
  [[nodiscard]] Error Serve() override;

  // refreshAndGetAtomicCfgAndLists reloads the settings copy and refills both allow lists.
  cfg::SrvConfig refreshAndGetAtomicCfgAndLists() override;
  [[nodiscard]] std::shared_ptr<utilz::IPNetList> MetricsAllowList() override { return metricsAL; }
  [[nodiscard]] std::shared_ptr<utilz::IPNetList> GeneralAllowList() override { return generalAL; }

  // The controller as the REST handlers reach it (none before Serve made it), and the back-end
  // construction of the links for the web server's own probes.
  [[nodiscard]] std::shared_ptr<interfaces::ConnControl> Controller() override;
  [[nodiscard]] vfsprobe::BuilderPtr ProbeBuilder() override;
  // CheckScript: the script engine's compile of the code, with no run.
  [[nodiscard]] Result<std::string> CheckScript(const std::string& name, const std::string& code) override;
  // WakePendingWaiter: a settings change may end an update's wait for its window.
  void WakePendingWaiter() override {
    if (pending) pending->kickNow();
  }

  // Forwarding into the controller; each does nothing while there is none.
  [[nodiscard]] Error ReconcileConns() override;
  // Updates: this object's update manager, as the update resources reach it (not owning).
  [[nodiscard]] std::shared_ptr<interfaces::UpdateControl> Updates() override {
    return std::shared_ptr<interfaces::UpdateControl>(std::shared_ptr<void>{},
                                                      static_cast<interfaces::UpdateControl*>(this));
  }
  [[nodiscard]] Error ReconcileVFSConns(const std::string& vfsID);
  [[nodiscard]] Error AddVFSToConns(const std::string& vfsID);
  [[nodiscard]] Error ReconcileRemoteEndpointConns(const std::string& endpointID);
  void RemoveVFSFromConns(const std::string& vfsID);
  void RemoveRemoteEndpointFromConns(const std::string& endpointID);

  // The admin web server's steps: makeRouter creates the web server (e) and assembles its router
  // from the settings; initRevokedJWTCache starts its revoked-token cache; buildTLSConfigWithSNI
  // loads the usable certificates (an error when none can be used).
  [[nodiscard]] Error makeRouter(const cfg::SrvConfig& settings);
  void initRevokedJWTCache(const loglib::LoggerPtr& log);
  [[nodiscard]] Result<web::TLSConfigPtr> buildTLSConfigWithSNI();
  void initModuleRegistry(const std::string& folder);
  // The update machinery (update_manager.cpp): the health writer, the scheduled check and the
  // pending waiter, started by Serve in this order and stopped by HandleStop.
  void startHealthWriter();
  void startUpdateCheck();
  void startPendingWaiter();

  // The update manager's operations, as the REST resources call them.
  [[nodiscard]] Result<relz::ChannelRelease> CheckUpdate(const std::string& baseOverride,
                                                         const std::string& source) override;
  // ApplyUpdate gives the executor's process id and the version.
  [[nodiscard]] Result<std::pair<int, std::string>> ApplyUpdate(const applyRequest& req) override;
  [[nodiscard]] Result<std::string> ApplyUpdateWhenIdle(const applyRequest& req) override;
  bool CancelPendingUpdate() override;
  [[nodiscard]] Error setPendingUpdate(const upgrade::PendingUpdate& p);
  [[nodiscard]] cfg::UpdatePolicy effectivePolicy() override;
  [[nodiscard]] std::string resolveUpdateBase(const std::string& override) override;
  [[nodiscard]] std::string updateDataDir() override;
  [[nodiscard]] bool inContainer() const override;
  // stageRelease refuses a second staging while one runs (stageBusy) and reuses a staged file.
  [[nodiscard]] Result<update::StageResult> stageRelease(const std::string& base, const std::string& version,
                                                         bool force);
  void autoStageIfDue(const relz::ChannelRelease* release);
  // updateCheckOnce runs one scheduled check and gives the wait until the next.
  std::chrono::nanoseconds updateCheckOnce();
  [[nodiscard]] upgrade::Activity activitySnapshot() override;
  void writeHealth();

  // Fields, as the service host, the web server and the update machinery use them.
  std::unique_ptr<web::WebServer> e;
  std::shared_ptr<utilz::IPNetList> metricsAL;
  std::shared_ptr<utilz::IPNetList> generalAL;
  connControllerPtr connCrtl;
  std::string dataDir;
  int pid = 0;
  std::atomic<bool> stageBusy{false};
  std::shared_ptr<pendingWaiter> pending;
  std::shared_ptr<stopSignal> healthStop;
  std::shared_ptr<stopSignal> updateCheckStop;
  // updSeam: the update machinery's clock and timing (tests shorten them).
  updateSeams updSeam;

  // controllerSeam edits the controller's options before the controller is made (tests shorten
  // its timing and replace its functions through it).
  std::function<void(ConnControllerOptions&)> controllerSeam;
  // stopBudget is the whole stop's deadline (25 s).
  std::chrono::nanoseconds stopBudget = std::chrono::seconds(25);

  // boundPort: the port the web server listens on (0 before it listens).
  [[nodiscard]] int boundPort();

 private:
  // listen starts the web server on "bindTo": HTTPS with the certificates chosen by server name
  // when asked and possible, else plain HTTP; the error is the listener's.
  [[nodiscard]] Error listen(const cfg::SrvConfig& settings);
  // adminURL_: the admin app's address as the listener serves it (https or http, after a
  // fallback), for the console line at start.
  std::string adminURL_;
  [[nodiscard]] TimePoint updateNow() const;
  [[nodiscard]] std::string runningVersion() const;
  [[nodiscard]] upgrade::Activity controllerActivity();
  // stopUpdateTasks closes the waiter and the stop signals (HandleStop); joinUpdateTasks waits for
  // the check task and automatic stagings (the destructor).
  void stopUpdateTasks();
  void joinUpdateTasks();

  std::thread healthTask_;
  std::thread checkTask_;
  TaskGroup updateTasks_;  // automatic stagings in flight
  TaskGroup bootTasks_;    // the first reconcile, which Serve starts and HandleStop joins
};

// NewServer makes the server record with two new, empty allow lists.
[[nodiscard]] std::shared_ptr<nodeDaemon> NewServer();

}  // namespace vorn::node
