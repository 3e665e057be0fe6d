// protocol_server_internal.h — the link type itself, for the link's own files and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "loglib/logger.h"
#include "utilz/netlist.h"
#include "vorn-lib/server/fs_op.h"
#include "vorn-lib/server/open_handles.h"
#include "vorn-lib/server/options.h"
#include "vorn-lib/server/session_callbacks.h"
#include "vorn-lib/server/transfer_callbacks.h"
#include "vorn-lib/server/transport.h"
#include "vorn-lib/server/worker_pool.h"
#include "vorn-lib/vornlib/interfaces.h"
#include "vorn-lib/vornlib/strict_tls.h"

namespace vorn::proto {
class LinkServiceClient;
}

namespace vorn::server {

using namespace std::chrono_literals;

// The transport modes of automatic TLS.
enum transportMode : int32_t {
  modePlaintext = 0,  // no TLS; the id-key travels in "id-key"
  modeTLS = 1,        // TLS to a head that is not an automatic-TLS head; "id-key" inside TLS
  modeBound = 2,      // automatic-TLS head: the id-key is proved, never sent
};

class headLink final : public vornlib::IServer,
                       public vornlib::IOpenHandleCounter,
                       public vornlib::IVFSHealthReporter,
                       public std::enable_shared_from_this<headLink> {
 public:
  headLink();
  ~headLink() override;

  // IServer
  int64_t HeadParallelLinkCap() override { return headParallelLinkCap.load(); }
  void MarkRetireOnDrop() override { retireOnDrop.store(true); }
  void ReConnectLoop() override;
  Error Shutdown() override;
  vornlib::ConnStatus Status() override;
  // IOpenHandleCounter
  // A handle being closed still counts until the head has its answer, so a stop that waits for
  // the count to reach 0 does not cut the link under that answer.
  int64_t OpenHandleCount() override { return (hmap ? hmap->count() : 0) + closesUnanswered->load(); }
  // IVFSHealthReporter
  Error ReportVFSHealth(const Context& ctx, const vornlib::VFSHealthReport& report) override;

  // Transfer jobs run by the head for the node.
  Result<vornlib::TransferJobEvent> SubmitTransfer(const Context& ctx, const vornlib::TransferSubmitRequest& req);
  Result<vornlib::TransferJobEvent> WatchTransfer(const Context& ctx, const std::string& jobID,
                                                  const std::function<void(const vornlib::TransferJobEvent&)>& fn);
  Result<vornlib::TransferJobEvent> CancelTransfer(const Context& ctx, const std::string& jobID);

  // ---- used by the link's files ----
  Error buildTransportCredentials();
  Error resolveDialMode();
  Result<int32_t> resolveTransportMode(const Context& ctx);
  Result<DialSettings> makeDialSettings();
  Error Link();
  Error verifyHeadAnswer(const std::string& answer, const std::string& spkiHash);
  void setLastError(Error err);
  // setLoopError stores err unless Shutdown has run (its own text then stays).
  void setLoopError(Error err);
  Error lastErr() const;
  void dropConn();
  bool bound() const { return autoTLS && mode.load() == modeBound; }
  // headCallMetadata: the headers of the link call and of every head call.
  Metadata headCallMetadata() const;
  Context submitCtx(const Context* parent) const;
  Result<std::shared_ptr<proto::LinkServiceClient>> linkStub() const;
  void probeAdmissionLoop(std::shared_ptr<linkConn> conn, std::stop_token stop);
  Error probeAdmissionOnce(proto::LinkServiceClient& client);
  void gaugeAdd();
  // recordCutHandles hands the operation callback a failed "Close" record for each handle that the
  // link closed without a Close call (its error says why); the after-callback hears of none.
  void recordCutHandles(std::vector<ClosedHandle> closed);

  // ---- fields ----
  loglib::LoggerPtr log;
  std::string nodeID;
  std::string vfsName;
  std::shared_ptr<vfsz::VirtualFS> vfs;
  std::string dialAddr;
  std::atomic<std::shared_ptr<linkConn>> cc;
  Context shutdownCtx;  // ends at Shutdown; every cut-short wait watches it
  CancelFunc shutdownCancel;
  std::shared_ptr<proto::LinkServiceClient> link;
  mutable std::shared_mutex stubMu;  // guards link
  std::shared_ptr<handleMapper> hmap;
  // Close calls that took their handle out of hmap and have not answered yet; shared so a
  // call's after-answer step can outlive the link.
  std::shared_ptr<std::atomic<int64_t>> closesUnanswered = std::make_shared<std::atomic<int64_t>>(0);
  int rwBufferSize = 0;
  bool useMetrics = false;
  std::chrono::nanoseconds reconnLoopDelay = 1s;
  FsOpCallbackFunc cb;
  FsOpBeforeCallbackFunc cbBefore;
  FsOpAfterCallbackFunc cbAfter;
  FsOpDirFilterCallbackFunc cbDirFilter;
  FsOpCallbacksWaitFunc cbWaits;
  std::shared_ptr<const ScriptCallRunner> scriptRunner;  // runs calls whose only wait is a script
  FsOpDisconnectCallbackFunc cbDisconnect;
  LinkedCallbackFunc cbLinked;
  EstablishSessionCallbackFunc cbEstablishSession;
  RevokeSessionCallbackFunc cbRevokeSession;
  RosterPushCallbackFunc cbPushRoster;
  ProbePermissionsCallbackFunc cbProbePerms;
  ListPrincipalGrantsCallbackFunc cbListGrants;
  RenewSessionsCallbackFunc cbRenewSessions;
  ParallelLinkCallbackFunc cbParallelLink;
  UpdateOfferCallbackFunc cbOfferUpdate;
  RehomeOfferCallbackFunc cbOfferRehome;
  LogAnchorCallbackFunc cbLogAnchors;
  TransferToVFSCallbackFunc cbTransfer;
  CopyRangeCallbackFunc cbCopyRange;
  // The operation-record tasks of every tunnel; the destructor waits for those still running.
  std::shared_ptr<workerPool> recordTasks = std::make_shared<workerPool>();
  std::string agentVersion;
  std::string vfsDisplayName;
  std::string connectorName;
  std::atomic<bool> retireOnDrop{false};
  uint32_t linkIndex = 0;
  std::atomic<int32_t> headParallelLinkCap{0};
  std::chrono::nanoseconds admissionProbeEvery{0};
  std::atomic<bool> linked{false};
  bool enforcedSession = false;
  std::atomic<bool> enforcedSessionActive{false};
  std::string tlsCert, tlsKey, tlsInter, tlsCA;
  vornlib::StrictTLS strictTLS;
  bool strictTLSSet = false;
  std::shared_ptr<ssl_ctx_st> strictCreds;
  bool autoTLS = false;
  bool requireTLS = false;
  std::atomic<int32_t> mode{modePlaintext};
  std::atomic<bool> tlsLatched{false}, boundLatched{false};
  std::chrono::nanoseconds backoffLoopErrLog{0};
  std::chrono::steady_clock::time_point lastLogErrTime{};
  std::string idKey;
  mutable std::mutex lastErrMu;  // guards lastError and shutdownDone
  Error lastError;
  bool shutdownDone = false;

  // Waits after a refused link call; tests shorten them.
  std::chrono::nanoseconds waitNoRoom = 300s;
  std::chrono::nanoseconds waitDeferred = 60s;
  // The admission probe re-checks a single refusal after at most this long.
  std::chrono::nanoseconds probeRecheck = 10s;

  // The connection the current Link call ran on (its peer), and the head's answer headers.
  std::shared_ptr<linkConn> linkCallConn;
};

}  // namespace vorn::server
