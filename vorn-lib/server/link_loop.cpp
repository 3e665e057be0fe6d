// The redial loop and the link call.
#include <thread>

#include "base/format.h"
#include "utilz/text.h"
#include "vorn-lib/internal/grpctunnel/reverse_tunnel_server.h"
#include "vorn-lib/proto/link_client.h"
#include "vorn-lib/proto/vorn_service.h"
#include "vorn-lib/server/error_wrapper.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/metrics.h"
#include "vorn-lib/server/protocol_server_internal.h"
#include "vorn-lib/server/service_handler.h"
#include "vorn-lib/server/session_handler.h"
#include "vorn-lib/vornlib/channel_binding.h"

namespace vorn::server {

void headLink::gaugeAdd() {
  if (useMetrics) metrics::AddFailedConnAttempt(vfsName, nodeID);
}

void headLink::recordCutHandles(std::vector<ClosedHandle> closed) {
  for (ClosedHandle& c : closed) {
    log->Wrn().Svc("vorn-srv").Fn("file.Close").Tag("cut").Str("path", c.Path).Str("handle", c.ID).Error(c.Err).Write();
    if (!cb) continue;
    recordTasks->Go([cb = cb, vfsName = vfsName, c = std::move(c)] {
      FsOpRecord r;
      r.TimeStamp = std::chrono::system_clock::now();
      r.Op = "Close";
      r.Sess = c.Sess;
      r.User = c.User;
      r.VfsName = vfsName;
      r.Src = c.Path;
      r.Handle = c.ID;
      r.BytesRecv = c.BytesWritten;
      r.BytesSent = c.BytesRead;
      r.TimeTaken = r.TimeStamp - c.CreatedAt;
      r.Err = c.Err;
      cb(std::move(r));
    });
  }
}

void headLink::ReConnectLoop() {
  auto self = shared_from_this();  // the loop keeps the link alive while it runs
  auto redialDelay = [&] { std::this_thread::sleep_for(reconnLoopDelay); };
  for (;;) {
    // 1. Shutdown is checked without waiting.
    if (shutdownCtx.IsDone()) return;
    // 2. The transport mode.
    if (Error err = resolveDialMode()) {
      setLoopError(err);
      gaugeAdd();
      redialDelay();
      continue;
    }
    // 3. A new connection per attempt.
    auto ds = makeDialSettings();
    Result<std::shared_ptr<linkConn>> conn = ds ? DialLink(shutdownCtx, *ds) : Unexpected(ds.error());
    if (!conn) {
      setLoopError(conn.error());
      gaugeAdd();
      redialDelay();
      continue;
    }
    // 4. Keep it and its stub. A Shutdown that ran meanwhile found no connection to close.
    cc.store(*conn);
    if (shutdownCtx.IsDone()) {
      dropConn();
      return;
    }
    {
      std::unique_lock lk(stubMu);
      link = std::make_shared<proto::LinkServiceClient>((*conn)->Channel());
    }
    linkCallConn = *conn;
    // 5. The link call.
    if (Error err = Link()) {
      setLoopError(err);
      dropConn();
      std::chrono::nanoseconds wait{0};
      if (Is(err, ErrHeadNoRoom))
        wait = waitNoRoom;
      else if (Is(err, ErrHeadDeferred))
        wait = waitDeferred;
      if (wait > std::chrono::nanoseconds::zero()) {
        if (shutdownCtx.WaitFor(wait)) return;
        continue;
      }
      gaugeAdd();
      redialDelay();
      continue;
    }
    // 6. Linked.
    if (useMetrics) metrics::ResetFailedConnAttempts(vfsName, nodeID);
    setLoopError({});
    linked.store(true);
    if (cbLinked) cbLinked(vfsName, nodeID, linkIndex);
    // 7. The reverse tunnel on the same connection, with both services. The handle table is
    // open to this tunnel's opens until its CloseAll below.
    grpctunnel::ReverseTunnelServer tunnel((*conn)->Channel());
    proto::RegisterVornServiceServer(tunnel, newServiceHandler(self, hmap->OpenTunnel()));
    proto::RegisterSessionServiceServer(tunnel, std::make_shared<sessionHandler>(self));
    // 8. The tunnel call's headers.
    Metadata md{{"node_id", nodeID}, {"vfs_name", vfsName}};
    if (linkIndex != 0) md.emplace("link_id", std::to_string(linkIndex));
    Context tctx = WithMetadata(Background(), md);
    // 9. The admission probe while the tunnel is served.
    std::jthread probe;
    if (admissionProbeEvery > std::chrono::nanoseconds::zero())
      probe = std::jthread([this, c = *conn](std::stop_token st) { probeAdmissionLoop(c, st); });
    // 10. Serve until the tunnel ends.
    auto res = tunnel.Serve(tctx);
    Error tunnelErr = res.err;
    if (!res.started && !tunnelErr) tunnelErr = Error::New("the reverse tunnel could not be opened");
    // 11. Drain.
    probe = std::jthread();
    linked.store(false);
    // Files still open were cut off with the tunnel: none of them is committed. A Shutdown (the
    // node stopping, or the link's VFS replaced) cancels before it closes the connection. An open
    // of this tunnel still under way finds the table closed and cuts its own file.
    std::vector<ClosedHandle> cut;
    std::vector<std::string> closed = hmap->CloseAll(shutdownCtx.IsDone() ? ErrLinkShutDown : ErrLinkDropped, &cut);
    recordCutHandles(std::move(cut));
    if (cbDisconnect) cbDisconnect(closed);
    // 12. A retired link stops here.
    if (retireOnDrop.load()) {
      setLoopError(Error::New("link retired after head handover"));
      dropConn();
      log->Inf()
          .Svc("vorn-srv")
          .Fn("ReConnectLoop")
          .Tag("retired")
          .Comment("tunnel dropped after a head handover; not redialing, the parallel link owns this VFS now")
          .Write();
      return;
    }
    // 13/14. Any end of the tunnel is a drop: a head that ends it cleanly (a graceful restart) is
    // dialled again like one that failed, until Shutdown.
    dropConn();
    if (shutdownCtx.IsDone()) return;
    if (tunnelErr) {
      setLoopError(tunnelErr);
      gaugeAdd();
    }
    redialDelay();
  }
}

Error headLink::Link() {
  const bool isBound = bound();
  auto [ctx, cancel] = WithTimeout(WithMetadata(Background(), headCallMetadata()), std::chrono::seconds(5));
  proto::LinkServiceClient::LinkRequest req;
  req.set_client_id(nodeID);
  req.set_enforced_session(enforcedSession);
  req.set_agent_version(agentVersion);
  req.set_vfs_display_name(vfsDisplayName);
  req.set_connector_name(connectorName);
  req.set_link_index(linkIndex);
  Metadata respHeaders;
  proto::CallOptions opts;
  if (isBound) opts.response_headers = &respHeaders;
  std::shared_ptr<proto::LinkServiceClient> stub;
  {
    std::shared_lock lk(stubMu);
    stub = link;
  }
  auto resp = stub->Link(ctx, req, opts);
  cancel();
  if (!resp) {
    Error classified = classifyLinkError(resp.error());
    const auto now = std::chrono::steady_clock::now();
    const bool logNow =
        lastLogErrTime == std::chrono::steady_clock::time_point{} || now - lastLogErrTime > backoffLoopErrLog;
    if (Is(classified, ErrHeadDeferred)) {
      if (logNow) {
        log->Wrn()
            .Svc("vorn-srv")
            .Fn("Link")
            .Error(resp.error())
            .Str("node_id", nodeID)
            .Str("vfs_name", vfsName)
            .Comment("the head deferred this link; retrying later")
            .Write();
        lastLogErrTime = now;
      }
      return classified;
    }
    if (logNow) {
      log->Err()
          .Svc("vorn-srv")
          .Fn("Link")
          .Error(resp.error())
          .Str("node_id", nodeID)
          .Str("id_key_sent", utilz::RedactSecret(idKey))
          .Str("vfs_name", vfsName)
          .Write();
      lastLogErrTime = now;
    }
    return classified;
  }
  if (isBound) {
    // The head's proof, over the key of the connection this call ran on.
    Result<std::string> hash = [&]() -> Result<std::string> {
      if (!linkCallConn)
        return Unexpected(Error::New("gRPC reported no peer for the link call, so the Head's public key is unknown"));
      const ConnInfo& info = linkCallConn->Info();
      Error inner;
      if (!info.tls)
        inner = Error::New("this call is not on a TLS connection, so there is no public key to bind to");
      else if (info.leafDER.empty())
        inner = Error::New("the peer presented no certificate, so there is no public key to bind to");
      if (inner) return Unexpected(Errorf("read the Head's public key: %w", inner));
      return vornlib::SPKIHashOfCertDER(info.leafDER);
    }();
    if (!hash) {
      log->Err()
          .Svc("vorn-srv")
          .Fn("Link")
          .Tag("channelBinding")
          .Error(hash.error())
          .Str("node_id", nodeID)
          .Str("vfs_name", vfsName)
          .Comment("could not establish which public key this link ran under, so the Head's proof cannot be checked")
          .Write();
      return hash.error();
    }
    if (Error err = verifyHeadAnswer(vornlib::FirstMD(respHeaders, vornlib::kBindingConfirmHeader), *hash)) {
      log->Err()
          .Svc("vorn-srv")
          .Fn("Link")
          .Tag("channelBinding")
          .Error(err)
          .Str("node_id", nodeID)
          .Str("vfs_name", vfsName)
          .Comment("refusing this link: the far end did not prove it holds this id-key over the key it served")
          .Write();
      return err;
    }
  }
  enforcedSessionActive.store(enforcedSession && resp->enforced_session());
  headParallelLinkCap.store(static_cast<int32_t>(resp->max_parallel_links()));
  if (linkIndex != 0 && linkIndex >= resp->max_parallel_links()) {
    log->Wrn()
        .Svc("vorn-srv")
        .Fn("Link")
        .Str("node_id", nodeID)
        .Str("vfs_name", vfsName)
        .Num("linkIndex", linkIndex)
        .Num("headCap", resp->max_parallel_links())
        .Comment("the head has no room for this auxiliary link; it stays down and retries later")
        .Write();
    return ErrHeadNoRoom;
  }
  log->Dbg()
      .Svc("vorn-srv")
      .Fn("Link")
      .Tag("linked")
      .Str("node_id", nodeID)
      .Str("vfs_name", vfsName)
      .Bool("enforcedSession", enforcedSessionActive.load())
      .Write();
  return {};
}

Error headLink::verifyHeadAnswer(const std::string& answer, const std::string& spkiHash) {
  if (answer.empty())
    return Error::New(
        "the Head returned no proof that it holds this id-key; refusing the link rather than serving a file system to "
        "an unidentified peer");
  if (!vornlib::VerifyChannelBindingConfirm(answer, idKey, spkiHash))
    return Error::New(
        "the Head's proof did not match this id-key over the public key it served; this connection is being "
        "intercepted, or the Head holds a different key");
  return {};
}

}  // namespace vorn::server
