// conn_controller.h — the connection controller: one link set toward each head for every VFS and
// every remote endpoint the VFS names, kept in line with the configuration.
//
// Two pictures side by side: `wanted` (what the configuration asks for, each entry stamped with
// the epoch at which it became wanted) and `conns` (the installed, running link sets). Full,
// per-VFS and per-endpoint reconciliations change the first and build what is missing; the
// retry loop rebuilds failed and stale sets under the back-off of the health tracker and
// re-probes installed back ends; the health reporter tells each head which back ends fail. A
// build remembers the epoch and the set it started from and installs its result only when both
// still hold, so a slow build never overwrites a newer decision.
//
// Locking: `mu` (a read-write lock) guards conns, wanted, building, epoch and closed. It is taken
// before the tracker's mutex, never after, and never held across a build, a probe or a
// configuration read. Link starts and shutdowns run with the write lock held. The link's own
// callbacks never take the write lock. identityErr and lastActivity are atomics read without it.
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

namespace vorn::node {

inline const Error ErrControllerClosed = Error::Sentinel("connection controller is closed");
inline const Error ErrSuperseded = Error::Sentinel("superseded while building: a later change owns the outcome");
inline const Error ErrIdentityNotConfigured =
    Error::Sentinel("VORN identity is not properly configured, please check your configuration");
inline const Error ErrEmptyRemoteEndpointID = Error::Sentinel("remote endpoint ID cannot be empty");

using IServerPtr = std::shared_ptr<vornlib::IServer>;

// connSpec: one wanted connection (a VFS toward one head).
struct connSpec {
  std::string VfsID;
  std::string ReID;
  std::string DialAddr;
  int Links = 1;
  // key: VFS id, the unit separator (0x1F), endpoint id.
  [[nodiscard]] std::string key() const { return VfsID + '\x1f' + ReID; }
  friend bool operator==(const connSpec&, const connSpec&) = default;
};
// clampLinks: 0 or less counts as 1, more than 8 as 8.
[[nodiscard]] int clampLinks(int64_t n);

struct wantedSet {
  connSpec spec;
  uint64_t epoch = 0;
};

// linkSet: one installed connection. Every link has a back end of its own (backends, in link
// order); `backend` is link 0's, the one that passed the root probe.
struct linkSet {
  connSpec spec;
  std::vector<IServerPtr> servers;
  vfsz::VirtualFSPtr backend;
  std::vector<vfsz::VirtualFSPtr> backends;
  uint64_t epoch = 0;
};
using linkSetPtr = std::shared_ptr<linkSet>;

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
[[nodiscard]] std::pair<vornIdentity, Error> resolveVornIdentity(const cfg::SrvConfig& settings);

// The connector name: the machine's host name, read once for the life of the process.
[[nodiscard]] const std::string& connectorName();

// What one script event carries.
struct scriptEventContext {
  std::string Event;
  std::string VfsName;
  std::string Src;
  std::string Dst;
  std::string Sess;
  std::string User;
  vfsz::VirtualFSPtr Vfs;
};

// eventRunner runs the event-handler scripts of an event; none installed runs nothing.
class eventRunner {
 public:
  virtual ~eventRunner() = default;
  [[nodiscard]] virtual Error dispatchScriptEvent(const Context& ctx, const scriptEventContext& ev) = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> dispatchDirFilterEvent(const Context& ctx,
                                                                                const scriptEventContext& ev) = 0;
};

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

// A build candidate: one pending build.
struct buildCandidate {
  std::string key;
  connSpec spec;
  uint64_t epoch = 0;
  linkSetPtr orig;
};

struct reprobeCandidate {
  std::string key;
  std::string vfsID;
  linkSetPtr ls;
};

// A one-time signal with a wait.
class doneSignal {
 public:
  void close();
  [[nodiscard]] bool waitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu;  // guards closed
  std::condition_variable cv;
  bool closed = false;
};

class connController : public std::enable_shared_from_this<connController> {
 public:
  ~connController();

  // ---- reconciliation -------------------------------------------------------------------------
  [[nodiscard]] Error Reconcile();
  [[nodiscard]] Error ReconcileVFS(const std::string& vfsID);
  [[nodiscard]] Error AddVFS(const std::string& vfsID) { return ReconcileVFS(vfsID); }
  [[nodiscard]] Error ReconcileRemoteEndpoint(const std::string& endpointID);
  void RemoveVFS(const std::string& vfsID);
  void RemoveRemoteEndpoint(const std::string& endpointID);
  [[nodiscard]] Error reconcileKeys(const Context& ctx, const std::string& vfsID, const std::vector<connSpec>& specs,
                                    bool replaceAll, const vornIdentity& id);
  [[nodiscard]] std::pair<IServerPtr, bool> PrimaryFor(const std::string& headID);
  [[nodiscard]] std::vector<std::string> headIDs();
  void beginStop();
  void Close(std::chrono::nanoseconds limit);

  // ---- credentials and link creation ---------------------------------------------------------
  [[nodiscard]] std::pair<vornIdentity, Error> resolveIdentity(const std::string& op, const cfg::SrvConfig& settings);
  [[nodiscard]] std::string IdentityError() const;
  [[nodiscard]] Result<IServerPtr> defaultNewServer(const cfg::VFSConfig& def, const std::string& nodeID,
                                                    const cfg::RemoteEndpoint& endpoint, const vornIdentity& id,
                                                    uint32_t linkIndex, vfsz::VirtualFSPtr backend);
  // linkOptionNames: the names of the options defaultNewServer passes, in order.
  [[nodiscard]] std::vector<std::string> linkOptionNames(const vornIdentity& id, uint32_t linkIndex) const;
  void logFunc(vfsz::Severity sev, std::string_view svc, std::string_view fn, std::string_view tag, const Error& err,
               TimePoint start, int64_t bytesRecv, int64_t bytesSent, const vfsz::LogKVs& kvs);

  // ---- dashboard ------------------------------------------------------------------------------
  [[nodiscard]] std::vector<dashboardConn> GetForDashboard();
  [[nodiscard]] std::pair<BackendHealth, bool> BackendHealthOf(const std::string& vfsID) { return health.get(vfsID); }
  [[nodiscard]] std::vector<BackendHealth> AllBackendHealth() { return health.all(); }
  [[nodiscard]] int64_t BackendFailedCount();

  // ---- link sets ------------------------------------------------------------------------------
  struct buildOutcome {
    linkSetPtr set;
    std::optional<cfg::VFSConfig> def;
    Error err;
  };
  [[nodiscard]] buildOutcome buildSet(const Context& ctx, const connSpec& spec, const vornIdentity& id);
  void buildBatch(const Context& ctx, std::vector<buildCandidate> cands, TimePoint deadline, const vornIdentity& id);
  bool finishBuild(const buildOutcome& out, std::chrono::nanoseconds taken, const buildCandidate& cand);
  [[nodiscard]] std::vector<buildCandidate> collectMissingLocked(bool stale);
  void release(const std::vector<buildCandidate>& cands);
  void startSet(const linkSetPtr& set);
  void shutdownSet(const std::string& op, const linkSetPtr& set);
  void forgetUnwantedHealthLocked();
  // shutdownWhereLocked shuts down and takes out every installed set whose spec matches.
  void shutdownWhereLocked(const std::string& op, const std::function<bool(const connSpec&)>& match);
  // withheldLine: the warning of a build failure the tracker recorded.
  void withheldLine(const std::string& fn, const std::string& vfsID, const std::string& reID, const std::string& phase,
                    const std::string& reason, const BackendHealth& rec);

  // ---- retry loop and re-probes ---------------------------------------------------------------
  void StartRetryLoop();
  void cancelRetryLoop();
  void waitRetryLoop(std::chrono::nanoseconds wait);
  void retryPass(const Context& ctx);
  void reprobePass(const Context& ctx);
  [[nodiscard]] std::vector<reprobeCandidate> collectReprobeLocked();
  [[nodiscard]] Error reprobeSet(const Context& ctx, const std::string& key, const std::string& vfsID,
                                 const linkSetPtr& ls);
  [[nodiscard]] Error ReprobeVFS(const Context& ctx, const std::string& vfsID);

  // ---- activity and drain ---------------------------------------------------------------------
  void touch();
  [[nodiscard]] int64_t OpenHandles();
  [[nodiscard]] std::pair<int64_t, int64_t> LinkCounts();
  [[nodiscard]] Activity GetActivity();
  void drainForStop(const Context& ctx, std::chrono::nanoseconds bound);

  // ---- health reports -------------------------------------------------------------------------
  void StartHealthReporter();
  void cancelHealthReporter();
  void waitHealthReporter(std::chrono::nanoseconds limit);
  [[nodiscard]] vornlib::VFSHealthReport snapshotHealth();
  // KickHealthReport wakes the health reporter; never blocks.
  void KickHealthReport();
  [[nodiscard]] healthReporter& Reporter() { return *reporter; }

  // ---- file-operation callbacks ---------------------------------------------------------------
  void opLogCallback(server::FsOpRecord rec);
  [[nodiscard]] Error dispatchBefore(const server::FsOpBeforeRecord& rec);
  void dispatchAfterScripts(const server::FsOpAfterRecord& rec);
  [[nodiscard]] Result<std::vector<std::string>> dispatchDirFilter(const server::FsOpBeforeRecord& rec);
  void onDisconnect(const std::vector<std::string>& ids);
  // openHandleIsWrite: whether the handle is recorded, and opened for writing.
  [[nodiscard]] std::pair<bool, bool> openHandleIsWrite(const std::string& id);

  // ---- fields ---------------------------------------------------------------------------------
  mutable std::shared_mutex mu;  // guards conns, wanted, building, epoch, closed, the loop handles
  loglib::LoggerPtr log;
  int64_t reconnDelay = 0;
  std::map<std::string, linkSetPtr> conns;
  std::map<std::string, wantedSet> wanted;
  uint64_t epoch = 0;
  std::map<std::string, int> building;
  bool closed = false;
  backendTracker health;
  std::unique_ptr<healthReporter> reporter;
  std::shared_ptr<connStore> store;
  std::function<cfg::SrvConfig()> config;
  std::function<Result<vfsz::VirtualFSPtr>(const cfg::VFSConfig&)> build;
  std::function<Error(const Context&, vfsz::VirtualFS&)> probe;
  std::function<Result<IServerPtr>(const cfg::VFSConfig&, const std::string&, const cfg::RemoteEndpoint&,
                                   const vornIdentity&, uint32_t, vfsz::VirtualFSPtr)>
      newServer;
  std::function<void(IServerPtr)> start;
  std::chrono::nanoseconds retryEvery = std::chrono::seconds(15);
  std::chrono::nanoseconds passBudget = std::chrono::seconds(60);
  std::chrono::nanoseconds reprobeEvery = std::chrono::seconds(300);
  int withdrawAfter = 0;
  int width = 4;
  // Timing of single steps; tests shorten them.
  std::chrono::nanoseconds buildLimit = std::chrono::seconds(30);
  std::chrono::nanoseconds probeLimit = std::chrono::seconds(15);
  std::chrono::nanoseconds reprobePassBudget = std::chrono::seconds(60);
  std::chrono::nanoseconds drainPoll = std::chrono::milliseconds(250);
  std::chrono::nanoseconds backoffErrLog = std::chrono::seconds(60);
  std::string agentVersion;
  std::shared_ptr<eventRunner> events;  // set before the first link starts; none runs no script

  std::shared_ptr<doneSignal> retryDone;
  CancelFunc retryCancel;
  std::once_flag retryStartOnce, retryStopOnce;

  std::mutex handlesMu;                            // guards openHandles
  std::unordered_map<std::string, bool> openHandles;  // handle id → opened for writing
  std::atomic<std::shared_ptr<const std::string>> identityErr;
  std::atomic<int64_t> lastActivity{0};

  // builds: running reconciliations and the retry loop.
  void addBuild();
  void doneBuild();
  [[nodiscard]] bool waitBuilds(std::chrono::nanoseconds d);

 private:
  friend std::shared_ptr<connController> newConnController(loglib::LoggerPtr log, int64_t reconnDelayMs);
  connController() = default;
  void runRetryLoop(Context ctx, std::shared_ptr<doneSignal> done);
  Error reconcileFor(const std::string& vfsID, const cfg::VFSConfig& def, const std::vector<connSpec>& specs,
                     const vornIdentity& id);

  std::mutex buildsMu;  // guards buildsCount
  std::condition_variable buildsCv;
  int buildsCount = 0;
  // Running link loops, counted so Close can wait for them briefly.
  struct loopCount {
    std::mutex mu;  // guards n
    std::condition_variable cv;
    int n = 0;
  };
  std::shared_ptr<loopCount> loops = std::make_shared<loopCount>();
};
using connControllerPtr = std::shared_ptr<connController>;

// newConnController makes the controller with its defaults; nothing is started.
[[nodiscard]] connControllerPtr newConnController(loglib::LoggerPtr log, int64_t reconnDelayMs);

}  // namespace vorn::node
