// conn_controller.h — the connection controller: one link set toward each head for every VFS and
// every remote endpoint the VFS names, kept in line with the configuration.
//
// The controller coordinates four parts: the reconciler (reconciler.h: what the configuration
// wants, each wish stamped with the epoch at which it became wanted, against the installed, running
// link sets), the retry loop (retry_loop.h), the file-operation dispatcher every link calls back
// (fs_op_dispatch.h) and the health reporter (health_reporter.h). Full, per-VFS and per-endpoint
// reconciliations change the wishes and build what is missing; the retry loop's passes rebuild
// failed and stale sets under the back-off of the health tracker and re-probe installed back ends;
// the health reporter tells each head which back ends fail. A build remembers the epoch and the
// set it started from and installs its result only when both still hold, so a slow build never
// overwrites a newer decision.
//
// Locking: `mu` (a read-write lock) guards the reconciler and closed. It is taken before the
// tracker's mutex, never after, and never held across a build, a probe or a configuration read.
// Link starts and shutdowns run with the write lock held. The link's own callbacks never take the
// write lock. identityErr is an atomic read without it.
//
// Threads: the link loops, Close's shutdowns, the retry loop and the reporter's tasks run in task
// groups the controller owns; each is joined when the controller goes, none is detached.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/timefmt.h"
#include "loglib/logger.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/server/fs_op.h"
#include "vorn-lib/server/options.h"
#include "vorn-lib/vornlib/interfaces.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/server/backend_tracker.h"
#include "vornd/server/fs_op_dispatch.h"
#include "vornd/server/reconciler.h"
#include "vornd/server/retry_loop.h"

namespace vorn::node {

inline const Error ErrControllerClosed = Error::Sentinel("connection controller is closed");
inline const Error ErrSuperseded = Error::Sentinel("superseded while building: a later change owns the outcome");
inline const Error ErrIdentityNotConfigured =
    Error::Sentinel("VORN identity is not properly configured, please check your configuration");
inline const Error ErrEmptyRemoteEndpointID = Error::Sentinel("remote endpoint ID cannot be empty");

// clampLinks: 0 or less counts as 1, more than 8 as 8.
[[nodiscard]] int clampLinks(int64_t n);

namespace detail {
// stopLinks shuts down a set's links that never ran (or did) and detaches their back ends,
// ignoring errors and leaving the link-count gauge alone.
void stopLinks(const linkSet& set);
}  // namespace detail

// connStore: the controller's only way into the configuration.
class connStore {
 public:
  virtual ~connStore() = default;
  [[nodiscard]] virtual Result<std::vector<cfg::VFSConfig>> LoadAllVFS() = 0;
  [[nodiscard]] virtual Result<cfg::RemoteEndpoint> LoadRemote(const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::map<std::string, cfg::RemoteEndpoint>> LoadRemotes() = 0;
  [[nodiscard]] virtual Result<cfg::VFSConfig> LoadVFS(const std::string& id) = 0;
};

// cfgStore forwards to the configuration model.
class cfgStore final : public connStore {
 public:
  Result<std::vector<cfg::VFSConfig>> LoadAllVFS() override;
  Result<cfg::RemoteEndpoint> LoadRemote(const std::string& id) override;
  Result<std::map<std::string, cfg::RemoteEndpoint>> LoadRemotes() override;
  Result<cfg::VFSConfig> LoadVFS(const std::string& id) override;
};

// vornIdentity: the node's link credentials for one reconciliation or retry pass. Holds secrets
// in plain text: never logged or stored.
struct vornIdentity {
  bool canUseTLS = false;
  std::string cliApiKey;
  std::string cliCrt;
  std::string cliKey;
  std::string interCrt;
  std::string caCrt;
  bool requireEncryption = false;
  // appendAuthOptions adds the credential options to the end of the list.
  void appendAuthOptions(std::vector<server::Option>& opts) const;
  // authOptionNames: the names of the options appendAuthOptions adds, in order.
  [[nodiscard]] std::vector<std::string> authOptionNames() const;
};
[[nodiscard]] Result<vornIdentity> resolveVornIdentity(const cfg::SrvConfig& settings);

// The connector name: the machine's host name, read once for the life of the process.
[[nodiscard]] const std::string& connectorName();

// Activity: the node's activity as the update machinery reads it.
struct Activity {
  int64_t OpenHandles = 0;
  int64_t Links = 0;
  int64_t LinksLinked = 0;
  TimePoint LastActivity{};
  bool Idle = false;
  int64_t IdleForSeconds = 0;
  [[nodiscard]] bool Busy() const { return OpenHandles > 0; }
};

// dashboardConn: one row of the dashboard's connection list.
struct dashboardConn {
  vornlib::ConnStatus status;
  bool backendFailed = false;
  std::string backendState;
  std::string backendPhase;
  std::string backendReason;
  TimePoint backendSince{};
  int64_t backendAttempts = 0;
  TimePoint nextRetryAt{};
  bool synthesized = false;
  [[nodiscard]] std::string JSON() const;
};
// EncodeDashboardConns writes the rows as one JSON array ("[]" for none).
[[nodiscard]] std::string EncodeDashboardConns(const std::vector<dashboardConn>& rows);

class healthReporter;

// doneSignal: a one-time signal with a wait.
class doneSignal {
 public:
  void close();
  [[nodiscard]] bool waitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

// ConnControllerOptions: the controller's timing and the functions through which it reaches the
// configuration, the back ends and the links. The defaults are the node's own; an empty function or
// pointer takes the default. Tests shorten the timing and replace the functions here, before the
// controller exists.
struct ConnControllerOptions {
  using BuildFn = std::function<Result<vfsz::VirtualFSPtr>(const cfg::VFSConfig&)>;
  using ProbeFn = std::function<Error(const Context&, vfsz::VirtualFS&)>;
  using NewServerFn =
      std::function<Result<IServerPtr>(const cfg::VFSConfig&, const std::string&, const cfg::RemoteEndpoint&,
                                       const vornIdentity&, uint32_t, vfsz::VirtualFSPtr)>;
  using StartFn = std::function<void(IServerPtr)>;

  int64_t reconnDelayMs = 0;  // the links' delay before they dial again
  std::chrono::nanoseconds retryEvery = std::chrono::seconds(15);
  std::chrono::nanoseconds passBudget = std::chrono::seconds(60);
  std::chrono::nanoseconds reprobeEvery = std::chrono::seconds(300);
  int withdrawAfter = 0;
  int width = 4;  // VFSs built at once in one batch
  std::chrono::nanoseconds buildLimit = std::chrono::seconds(30);
  std::chrono::nanoseconds probeLimit = std::chrono::seconds(15);
  std::chrono::nanoseconds reprobePassBudget = std::chrono::seconds(60);
  std::chrono::nanoseconds drainPoll = std::chrono::milliseconds(250);
  std::chrono::nanoseconds backoffErrLog = std::chrono::seconds(60);
  std::string agentVersion;  // empty: this build's version
  // The health reporter's debounce after a change and its heartbeat.
  std::chrono::nanoseconds reportDebounce = std::chrono::seconds(2);
  std::chrono::nanoseconds reportHeartbeat = std::chrono::seconds(300);

  std::shared_ptr<connStore> store;        // default: the configuration model
  std::function<cfg::SrvConfig()> config;  // default: the in-memory settings
  BuildFn build;                           // default: the VFS builder, logging to the controller's log
  ProbeFn probe;                           // default: the root probe
  NewServerFn newServer;                   // default: defaultNewServer
  StartFn start;                           // default: the link's loop on a task of the controller
  std::function<TimePoint()> healthClock;  // default: the system clock
  std::shared_ptr<eventRunner> events;     // none: no script runs
};

class connControllerTestPeer;

class connController : public std::enable_shared_from_this<connController> {
 public:
  ~connController();
  connController(const connController&) = delete;
  connController& operator=(const connController&) = delete;

  // ---- reconciliation -------------------------------------------------------------------------
  [[nodiscard]] Error Reconcile();
  [[nodiscard]] Error ReconcileVFS(const std::string& vfsID);
  [[nodiscard]] Error AddVFS(const std::string& vfsID) { return ReconcileVFS(vfsID); }
  [[nodiscard]] Error ReconcileRemoteEndpoint(const std::string& endpointID);
  void RemoveVFS(const std::string& vfsID);
  void RemoveRemoteEndpoint(const std::string& endpointID);
  [[nodiscard]] std::pair<IServerPtr, bool> PrimaryFor(const std::string& headID);
  [[nodiscard]] std::vector<std::string> headIDs();
  void beginStop();
  void Close(std::chrono::nanoseconds limit);

  // ---- credentials and link creation ---------------------------------------------------------
  [[nodiscard]] Result<vornIdentity> resolveIdentity(const std::string& op, const cfg::SrvConfig& settings);
  [[nodiscard]] std::string IdentityError() const;
  [[nodiscard]] Result<IServerPtr> defaultNewServer(const cfg::VFSConfig& def, const std::string& nodeID,
                                                    const cfg::RemoteEndpoint& endpoint, const vornIdentity& id,
                                                    uint32_t linkIndex, vfsz::VirtualFSPtr backend);
  // linkOptionNames: the names of the options defaultNewServer passes, in order.
  [[nodiscard]] std::vector<std::string> linkOptionNames(const vornIdentity& id, uint32_t linkIndex) const;
  void logFunc(vfsz::Severity sev, std::string_view svc, std::string_view fn, std::string_view tag, const Error& err,
               TimePoint start, int64_t bytesRecv, int64_t bytesSent, const vfsz::LogKVs& kvs);
  [[nodiscard]] const loglib::LoggerPtr& logger() const { return log_; }

  // ---- dashboard ------------------------------------------------------------------------------
  [[nodiscard]] std::vector<dashboardConn> GetForDashboard();
  [[nodiscard]] std::pair<BackendHealth, bool> BackendHealthOf(const std::string& vfsID) { return health_.get(vfsID); }
  [[nodiscard]] std::vector<BackendHealth> AllBackendHealth() { return health_.all(); }
  [[nodiscard]] int64_t BackendFailedCount();

  // ---- retry loop and re-probes ---------------------------------------------------------------
  void StartRetryLoop();
  void retryPass(const Context& ctx);
  void reprobePass(const Context& ctx);
  [[nodiscard]] Error ReprobeVFS(const Context& ctx, const std::string& vfsID);

  // ---- activity and drain ---------------------------------------------------------------------
  [[nodiscard]] int64_t OpenHandles();
  [[nodiscard]] std::pair<int64_t, int64_t> LinkCounts();
  [[nodiscard]] Activity GetActivity();
  void drainForStop(const Context& ctx, std::chrono::nanoseconds bound);

  // ---- health reports -------------------------------------------------------------------------
  void StartHealthReporter();
  [[nodiscard]] vornlib::VFSHealthReport snapshotHealth();
  // KickHealthReport wakes the health reporter; never blocks.
  void KickHealthReport();
  [[nodiscard]] healthReporter& Reporter() { return *reporter_; }

  // ---- file-operation callbacks ---------------------------------------------------------------
  // Dispatch: the callbacks every link carries (they hold it weakly).
  [[nodiscard]] fsOpDispatcher& Dispatch() { return *dispatch_; }

 private:
  friend std::shared_ptr<connController> newConnController(loglib::LoggerPtr log, ConnControllerOptions opts);
  friend class connControllerTestPeer;
  connController(loglib::LoggerPtr log, ConnControllerOptions opts);

  struct buildOutcome {
    linkSetPtr set;
    std::optional<cfg::VFSConfig> def;
    Error err;
  };
  [[nodiscard]] Error reconcileKeys(const Context& ctx, const std::string& vfsID, const std::vector<connSpec>& specs,
                                    bool replaceAll, const vornIdentity& id);
  [[nodiscard]] buildOutcome buildSet(const Context& ctx, const connSpec& spec, const vornIdentity& id);
  void buildBatch(const Context& ctx, std::vector<buildCandidate> cands, TimePoint deadline, const vornIdentity& id);
  bool finishBuild(const buildOutcome& out, std::chrono::nanoseconds taken, const buildCandidate& cand);
  void release(const std::vector<buildCandidate>& cands);
  void startSet(const linkSetPtr& set);
  void shutdownSet(const std::string& op, const linkSetPtr& set);
  void forgetUnwantedHealthLocked();
  // shutdownWhereLocked shuts down and takes out every installed set whose spec matches.
  void shutdownWhereLocked(const std::string& op, const std::function<bool(const connSpec&)>& match);
  // withheldLine: the warning of a build failure the tracker recorded.
  void withheldLine(const std::string& fn, const std::string& vfsID, const std::string& reID, vfsprobe::Phase phase,
                    const std::string& reason, const BackendHealth& rec);

  void waitRetryLoop(std::chrono::nanoseconds wait);
  [[nodiscard]] Error reprobeSet(const Context& ctx, const std::string& key, const std::string& vfsID,
                                 const linkSetPtr& ls);

  void cancelHealthReporter();
  void waitHealthReporter(std::chrono::nanoseconds limit);

  // builds: running reconciliations and the retry loop.
  void addBuild();
  void doneBuild();
  [[nodiscard]] bool waitBuilds(std::chrono::nanoseconds d);

  const loglib::LoggerPtr log_;
  ConnControllerOptions opt_;  // every function filled by the constructor; not changed after

  mutable std::shared_mutex mu_;  // guards reconciler_ and closed_
  linkReconciler reconciler_;     // wanted against installed, the builds in flight
  bool closed_ = false;
  backendTracker health_;
  std::unique_ptr<healthReporter> reporter_;

  std::shared_ptr<fsOpDispatcher> dispatch_;
  std::atomic<std::shared_ptr<const std::string>> identityErr_;

  std::mutex buildsMu_;  // guards buildsCount_
  std::condition_variable buildsCv_;
  int buildsCount_ = 0;
  // The threads the controller starts, each group joined when the controller goes: the link
  // loops (Close waits for them briefly), the link shutdowns of Close, and the retry loop (last, so
  // it is stopped and joined before anything its passes reach).
  TaskGroup linkLoops_;
  TaskGroup shutdowns_;
  retryLoop retry_;
};
using connControllerPtr = std::shared_ptr<connController>;

// newConnController makes the controller with the options; nothing is started.
[[nodiscard]] connControllerPtr newConnController(loglib::LoggerPtr log, ConnControllerOptions opts = {});

}  // namespace vorn::node
