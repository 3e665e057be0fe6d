// Calls the link makes to the head on its own connection: the VFS health report, transfer jobs
// and the admission probe.
#include <condition_variable>

#include "base/format.h"
#include "vorn-lib/proto/link_client.h"
#include "vorn-lib/proto/status.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/protocol_server_internal.h"

namespace vorn::server {

namespace v = ::com::quorvelle::vorn;

namespace {
// The default TimePoint counts as not set and becomes 0. Other times are rounded down to whole
// seconds, toward the past: 1700000000.999 s gives 1700000000, and half a second before the epoch
// gives -1, not 0.
int64_t unixSecondsOrZero(TimePoint t) {
  if (t == TimePoint{}) return 0;
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Submit, watch and cancel all turn the head's job into the library's event here. A field added to
// the event has to be copied here too, or callers see its default value.
vornlib::TransferJobEvent transferEventFromProto(const v::TransferJobEvent& e) {
  vornlib::TransferJobEvent o;
  o.JobID = e.job_id();
  o.State = e.state();
  o.Op = e.op();
  o.BytesDone = e.bytes_done();
  o.BytesTotal = e.bytes_total();
  o.FilesDone = e.files_done();
  o.FilesTotal = e.files_total();
  o.CurrentPath = e.current_path();
  o.Error = e.error();
  o.Done = e.done();
  o.Phase = e.phase();
  o.PlannedCopies = e.planned_copies();
  o.PlannedDeletes = e.planned_deletes();
  o.Copied = e.copied();
  o.Deleted = e.deleted();
  o.Skipped = e.skipped();
  o.Conflicts = e.conflicts();
  o.Failed = e.failed();
  o.TimesPreserved = e.times_preserved();
  o.Warning = e.warning();
  return o;
}

// Translates an error only when it carries a status payload. A failure without one, or with
// another code, goes back unchanged, so the caller still sees the real cause.
Error mapSubmitError(const Error& err) {
  const auto* st = As<proto::StatusPayload>(err);
  if (!st) return err;
  switch (st->code) {
    case proto::Code::NotFound:
      return ErrUnknownTransferJob;
    case proto::Code::PermissionDenied:
      // The join keeps both parts: Is finds ErrTransferRefused, and the head's own reason, such as
      // "quota exceeded", follows on the next line of the message.
      return Error::Join({ErrTransferRefused, Error::New(st->message)});
    case proto::Code::Unimplemented:
      return ErrTransfersUnsupported;
    default:
      return err;
  }
}
}  // namespace

// ReConnectLoop stores the stub before it makes the link call, so a stub alone does not prove that
// the head accepted the link; the linked flag is checked first for that reason. The caller gets
// its own shared_ptr and can go on using the stub after the lock is released, even if a redial
// replaces link meanwhile.
Result<std::shared_ptr<proto::LinkServiceClient>> headLink::linkStub() const {
  if (!linked.load()) return Unexpected(ErrLinkNotUp);
  std::shared_lock lk(stubMu);
  if (!link) return Unexpected(ErrLinkNotUp);
  return link;
}

Context headLink::submitCtx(const Context* parent) const {
  return WithMetadata(parent ? *parent : Background(), headCallMetadata());
}

Error headLink::ReportVFSHealth(const Context& ctx, const vornlib::VFSHealthReport& report) {
  auto stub = linkStub();
  if (!stub) return stub.error();
  auto [cctx, cancel] = WithTimeout(submitCtx(&ctx), std::chrono::seconds(15));
  v::ReportVFSHealthRequest req;
  // The id sent is this link's nodeID. A ClientID set in the report is not used.
  req.set_client_id(nodeID);
  req.set_connector_name(report.ConnectorName.empty() ? connectorName : report.ConnectorName);
  req.set_agent_version(report.AgentVersion.empty() ? agentVersion : report.AgentVersion);
  int64_t at = unixSecondsOrZero(report.ReportedAt);
  // A report without a time is stamped with the current one, so reported_at does not go out as 0
  // for an unset ReportedAt.
  req.set_reported_at(at != 0 ? at : unixSecondsOrZero(std::chrono::system_clock::now()));
  for (const auto& e : report.Failed) {
    auto* w = req.add_failed();
    w->set_vfs_name(e.VFSName);
    w->set_display_name(e.DisplayName);
    w->set_state(e.State);
    w->set_phase(e.Phase);
    w->set_reason(e.Reason);
    w->set_since(unixSecondsOrZero(e.Since));
    w->set_checked_at(unixSecondsOrZero(e.CheckedAt));
    w->set_next_retry_at(unixSecondsOrZero(e.NextRetryAt));
    w->set_attempts(static_cast<uint32_t>(e.Attempts));
    w->set_grants_truncated(e.GrantsTruncated);
    for (const auto& g : e.Grants) {
      auto* wg = w->add_grants();
      wg->set_principal_id(g.PrincipalID);
      wg->set_granted_on(unixSecondsOrZero(g.GrantedOn));
    }
  }
  auto resp = (*stub)->ReportVFSHealth(cctx, req);
  cancel();
  if (resp) return {};
  if (proto::CodeOf(resp.error()) == proto::Code::Unimplemented && As<proto::StatusPayload>(resp.error()))
    return ErrVFSHealthUnsupported;
  return resp.error();
}

Result<vornlib::TransferJobEvent> headLink::SubmitTransfer(const Context& ctx,
                                                           const vornlib::TransferSubmitRequest& r) {
  auto stub = linkStub();
  if (!stub) return Unexpected(stub.error());
  auto [cctx, cancel] = WithTimeout(submitCtx(&ctx), std::chrono::seconds(30));
  v::SubmitTransferRequest req;
  req.set_client_id(nodeID);
  req.set_as_username(r.AsUsername);
  req.set_op(r.Op);
  req.set_src_dir(r.SrcDir);
  req.set_dst_dir(r.DstDir);
  for (const auto& e : r.Entries) {
    auto* w = req.add_entries();
    w->set_name(e.Name);
    w->set_is_dir(e.IsDir);
  }
  req.set_request_id(r.RequestID);
  req.set_mode(r.Mode);
  req.set_conflict(r.Conflict);
  req.set_dry_run(r.DryRun);
  req.set_max_delete(r.MaxDelete);
  req.set_allow_empty_source(r.AllowEmptySource);
  auto resp = (*stub)->SubmitTransfer(cctx, req);
  cancel();
  if (!resp) {
    // The raw error is logged before the mapping, because mapSubmitError replaces NotFound and
    // Unimplemented with fixed errors and the head's text would be lost.
    log->Wrn().Svc("vorn-srv").Fn("SubmitTransfer").Str("as", r.AsUsername).Error(resp.error()).Write();
    return Unexpected(mapSubmitError(resp.error()));
  }
  auto ev = transferEventFromProto(resp->job());
  log->Inf()
      .Svc("vorn-srv")
      .Fn("SubmitTransfer")
      .Str("as", r.AsUsername)
      .Str("job", ev.JobID)
      .Str("op", ev.Op)
      .Tag("submitted")
      .Write();
  return ev;
}

Result<vornlib::TransferJobEvent> headLink::WatchTransfer(
    const Context& ctx, const std::string& jobID, const std::function<void(const vornlib::TransferJobEvent&)>& fn) {
  auto stub = linkStub();
  if (!stub) return Unexpected(stub.error());
  v::WatchTransferRequest req;
  req.set_job_id(jobID);
  vornlib::TransferJobEvent last;
  // Unlike the other head calls this one sets no time limit of its own, since a job may run long;
  // the caller's context governs it. Each event overwrites last, and returning false at the event
  // marked done ends the watch. If the stream ends without an error before that, the latest event
  // is returned, with Done still false.
  Error err = (*stub)->WatchTransfer(submitCtx(&ctx), req, [&](const v::TransferJobEvent& e) {
    last = transferEventFromProto(e);
    if (fn) fn(last);
    return !last.Done;
  });
  if (err) return Unexpected(mapSubmitError(err));
  return last;
}

Result<vornlib::TransferJobEvent> headLink::CancelTransfer(const Context& ctx, const std::string& jobID) {
  auto stub = linkStub();
  if (!stub) return Unexpected(stub.error());
  auto [cctx, cancel] = WithTimeout(submitCtx(&ctx), std::chrono::seconds(30));
  v::CancelTransferRequest req;
  req.set_job_id(jobID);
  auto resp = (*stub)->CancelTransfer(cctx, req);
  cancel();
  if (!resp) return Unexpected(mapSubmitError(resp.error()));
  return transferEventFromProto(resp->job());
}

// ---- admission probe ----

Error headLink::probeAdmissionOnce(proto::LinkServiceClient& client) {
  // The context does not follow the probe thread's stop token. When ReConnectLoop joins that
  // thread, a probe under way may hold it up, and these five seconds bound the wait.
  auto [ctx, cancel] = WithTimeout(WithMetadata(Background(), headCallMetadata()), std::chrono::seconds(5));
  auto r = client.ProbeAdmission(ctx, v::ProbeAdmissionRequest());
  cancel();
  return r ? Error() : r.error();
}

// Asks the head at intervals whether it still admits this node, and closes the connection at the
// second refusal. A success sets the count back to zero. Other failures leave it alone, so
// refused, unavailable, refused still drops the link. Unimplemented ends the probing and leaves
// the link up.
void headLink::probeAdmissionLoop(std::shared_ptr<linkConn> conn, std::stop_token stop) {
  if (!conn) return;
  proto::LinkServiceClient client(conn->Channel());
  auto wait = admissionProbeEvery;
  int refusals = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  // Wakes the wait below at shutdown, which would otherwise be noticed only when the interval ran
  // out. It is declared after cv, so it is destroyed first and cannot notify a dead cv.
  std::stop_callback onShutdown(shutdownCtx.Done(), [&] { cv.notify_all(); });
  for (;;) {
    {
      std::unique_lock lk(mu);
      // wait_for returns the predicate, so true means shutdown. A timeout and a stop request both
      // give false, which is why the stop token is checked separately.
      if (cv.wait_for(lk, stop, wait, [&] { return shutdownCtx.IsDone(); })) return;
      if (stop.stop_requested()) return;
    }
    wait = admissionProbeEvery;
    Error err = probeAdmissionOnce(client);
    const auto* st = As<proto::StatusPayload>(err);
    if (!err) {
      refusals = 0;
    } else if (st && (st->code == proto::Code::PermissionDenied || st->code == proto::Code::Unauthenticated)) {
      if (refusals == 0) {
        log->Dbg()
            .Svc("vorn-srv")
            .Fn("probeAdmissionLoop")
            .Str("vfs_name", vfsName)
            .Comment("the far end refused this id-key once; confirming before acting")
            .Write();
        // The recheck can only shorten the interval: with 20 ms between probes and a recheck of 10
        // ms the next wait is 10 ms, while an interval of 5 ms would stay. The top of the next
        // round restores the normal interval.
        if (wait > probeRecheck) wait = probeRecheck;
        refusals = 1;
      } else {
        log->Wrn()
            .Svc("vorn-srv")
            .Fn("probeAdmissionLoop")
            .Str("node_id", nodeID)
            .Str("vfs_name", vfsName)
            .Comment(
                "the far end no longer admits this id-key, confirmed twice; dropping this link so the ordinary "
                "redial shows the refusal and heals on a re admission")
            .Write();
        conn->Close();
        return;
      }
    } else if (st && st->code == proto::Code::Unimplemented) {
      log->Dbg()
          .Svc("vorn-srv")
          .Fn("probeAdmissionLoop")
          .Str("vfs_name", vfsName)
          .Comment("the far end predates the admission probe; not asking again on this link")
          .Write();
      return;
    }
  }
}

}  // namespace vorn::server
