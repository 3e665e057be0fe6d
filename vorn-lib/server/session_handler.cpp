/*
 * Turns session calls into callback records and the callbacks' results into responses. The
 * callback runs synchronously inside the call, so the answer waits for it. A missing callback is
 * handled in three ways: establishing a session and pushing a roster still give a normal response,
 * a revocation goes ahead and closes handles, and the other calls fail as unimplemented. The
 * shared state lives in the link: its callbacks, its handle map and the retire flag. A refusal by
 * a callback is a normal response, while an error from one is returned as the call's error.
 */
#include "vorn-lib/server/session_handler.h"

#include "base/format.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/protocol_server_internal.h"
#include "vorn-lib/server/trace.h"

namespace vorn::server {

namespace {
// The Unimplemented code lets the caller tell a call this node does not offer from one whose
// callback failed.
Error unsupported(const char* text) { return proto::StatusError(proto::Code::Unimplemented, text); }
// floor rounds towards the past also before 1970: half a second before the epoch gives -1, where a
// plain cast would give 0.
int64_t unixSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
}  // namespace

Result<proto::EstablishSessionResponse> sessionHandler::EstablishSession(const Context&,
                                                                         const proto::EstablishSessionRequest& req) {
  callTrace tr(*link_->log, "EstablishSession");
  proto::EstablishSessionResponse resp;
  // The refusal travels in the response body, not as a status error, so the caller reads it the
  // same way as a refusal by the callback.
  if (!link_->cbEstablishSession) {
    link_->log->Wrn()
        .Svc("vorn-srv")
        .Fn("EstablishSession")
        .Comment("no establish-session callback registered; refusing")
        .Write();
    resp.set_accepted(false);
    resp.set_reason("session establishment not supported by this connector");
    return resp;
  }
  // Filled by position, with the inner braces building the Proof member. The order must follow the
  // struct's fields.
  EstablishSessionRecord rec{
      link_->vfsName,         req.passport(),
      req.portal_signature(), req.voucher(),
      req.head_signature(),   {req.proof().pubkey(), req.proof().signature(), req.proof().signed_bytes()},
      req.channel_binding()};
  EstablishSessionResult r = link_->cbEstablishSession(std::move(rec));
  resp.set_accepted(r.Accepted);
  resp.set_sess(r.Sess);
  resp.set_lease_ttl_seconds(r.LeaseTTLSeconds);
  resp.set_reason(r.Reason);
  // A refusal is logged as a warning. Its reason goes through "%s", so a percent sign in it is not
  // read as a format.
  if (r.Accepted)
    link_->log->Inf()
        .Svc("vorn-srv")
        .Fn("EstablishSession")
        .Tag("established")
        .Sess(r.Sess)
        .Num("leaseTTLSeconds", r.LeaseTTLSeconds)
        .Write();
  else
    link_->log->Wrn().Svc("vorn-srv").Fn("EstablishSession").Tag("refused").Comment("%s", r.Reason).Write();
  return resp;
}

Result<proto::RevokeSessionResponse> sessionHandler::RevokeSession(const Context&,
                                                                   const proto::RevokeSessionRequest& req) {
  callTrace tr(*link_->log, "RevokeSession");
  // The number comes from the wire and may be outside the enum, so it is checked before the cast:
  // 2 becomes RevokeTargetSub, 7 becomes RevokeTargetUnspecified.
  int t = static_cast<int>(req.target());
  auto target = (t >= 1 && t <= 3) ? static_cast<RevokeTargetKind>(t) : RevokeTargetUnspecified;
  // The callback hears of the revocation before any handle is closed, and it is told even of an
  // unspecified target.
  if (link_->cbRevokeSession)
    link_->cbRevokeSession({target, req.sess(), req.sub(), req.tenant(), req.epoch(), req.reason()});
  std::vector<std::string> closed;
  std::vector<ClosedHandle> cut;
  // The flag tells CloseBySession how to match the string: false for a session, true for a sub.
  // With an epoch or an unspecified target neither line runs, so nothing is closed here and the
  // count stays 0.
  if (target == RevokeTargetSess) closed = link_->hmap->CloseBySession(req.sess(), false, ErrSessionEnded, &cut);
  if (target == RevokeTargetSub) closed = link_->hmap->CloseBySession(req.sub(), true, ErrSessionEnded, &cut);
  // The cut handles are recorded before the disconnect callback learns of them.
  link_->recordCutHandles(std::move(cut));
  // The count is taken now because closed is moved into the disconnect callback below, and both
  // the log line and the answer still need it.
  const auto n = closed.size();
  if (!closed.empty() && link_->cbDisconnect) link_->cbDisconnect(std::move(closed));
  link_->log->Inf()
      .Svc("vorn-srv")
      .Fn("RevokeSession")
      .Tag("revoked")
      .Num("handlesClosed", n)
      .Comment("%s", req.reason())
      .Write();
  proto::RevokeSessionResponse resp;
  resp.set_sessions_ended(static_cast<uint32_t>(n));
  return resp;
}

Result<proto::PushRosterResponse> sessionHandler::PushRoster(const Context&, const proto::PushRosterRequest& req) {
  callTrace tr(*link_->log, "PushRoster");
  proto::PushRosterResponse resp;
  // Without a callback the caller gets a response with zero counts and an empty need list, and no
  // error. The warning in the log is what sets it apart from a push that changed nothing.
  if (!link_->cbPushRoster) {
    link_->log->Wrn().Svc("vorn-srv").Fn("PushRoster").Comment("no roster-push callback registered; ignoring").Write();
    return resp;
  }
  // The inner braces build the vector from the iterator range, copying the records out of the
  // request.
  RosterPushRecord rec{{req.records().begin(), req.records().end()}, req.manifest(), req.manifest_signature()};
  RosterPushResult r = link_->cbPushRoster(std::move(rec));
  resp.set_applied(r.Applied);
  resp.set_rejected(r.Rejected);
  for (auto& n : r.Need) resp.add_need(n);
  link_->log->Inf()
      .Svc("vorn-srv")
      .Fn("PushRoster")
      .Tag("applied")
      .Num("applied", r.Applied)
      .Num("rejected", r.Rejected)
      .Num("need", r.Need.size())
      .Write();
  return resp;
}

Result<proto::ProbePermissionsResponse> sessionHandler::ProbePermissions(const Context&,
                                                                         const proto::ProbePermissionsRequest& req) {
  callTrace tr(*link_->log, "ProbePermissions");
  if (!link_->cbProbePerms) return Unexpected(unsupported("permission probing not supported by this connector"));
  auto r = link_->cbProbePerms({link_->vfsName, req.sess(), req.user(), req.path()});
  // The callback's error goes back as it is; no status code is chosen here.
  if (!r) {
    link_->log->Wrn().Svc("vorn-srv").Fn("ProbePermissions").Sess(req.sess()).Error(r.error()).Write();
    return Unexpected(r.error());
  }
  link_->log->Trc()
      .Svc("vorn-srv")
      .Fn("ProbePermissions")
      .Sess(req.sess())
      .Str("path", req.path())
      .Num("granted", r->size())
      .Write();
  proto::ProbePermissionsResponse resp;
  // The numbers are passed on unchecked and in the callback's order. An empty list is a success
  // with nothing granted.
  for (int32_t p : *r) resp.add_permissions(p);
  return resp;
}

Result<proto::ListPrincipalGrantsResponse> sessionHandler::ListPrincipalGrants(
    const Context&, const proto::ListPrincipalGrantsRequest&) {
  callTrace tr(*link_->log, "ListPrincipalGrants");
  if (!link_->cbListGrants) return Unexpected(unsupported("grant listing not supported by this connector"));
  auto r = link_->cbListGrants({link_->vfsName});
  if (!r) {
    link_->log->Wrn().Svc("vorn-srv").Fn("ListPrincipalGrants").Error(r.error()).Write();
    return Unexpected(r.error());
  }
  link_->log->Trc().Svc("vorn-srv").Fn("ListPrincipalGrants").Num("grants", r->size()).Write();
  proto::ListPrincipalGrantsResponse resp;
  for (const auto& g : *r) {
    auto* w = resp.add_grants();
    w->set_principal_id(g.PrincipalID);
    // Sent as whole seconds since the epoch; any fraction is dropped.
    w->set_granted_on(unixSeconds(g.GrantedOn));
  }
  return resp;
}

Result<proto::RenewSessionsResponse> sessionHandler::RenewSessions(const Context&,
                                                                   const proto::RenewSessionsRequest& req) {
  callTrace tr(*link_->log, "RenewSessions");
  if (!link_->cbRenewSessions) return Unexpected(unsupported("session renewal not supported by this connector"));
  auto r = link_->cbRenewSessions({link_->vfsName, {req.sess().begin(), req.sess().end()}});
  if (!r) {
    link_->log->Wrn().Svc("vorn-srv").Fn("RenewSessions").Error(r.error()).Write();
    return Unexpected(r.error());
  }
  // Logging both counts shows a partial renewal: asked 5 and renewed 3 means two fewer came back.
  // That is not treated as an error.
  link_->log->Trc().Svc("vorn-srv").Fn("RenewSessions").Num("asked", req.sess_size()).Num("renewed", r->size()).Write();
  proto::RenewSessionsResponse resp;
  for (const auto& x : *r) resp.add_renewed(x);
  return resp;
}

Result<proto::OpenParallelLinkResponse> sessionHandler::OpenParallelLink(const Context&,
                                                                         const proto::OpenParallelLinkRequest& req) {
  callTrace tr(*link_->log, "OpenParallelLink");
  if (!link_->cbParallelLink) return Unexpected(unsupported("parallel links not supported by this connector"));
  ParallelLinkResult r = link_->cbParallelLink({link_->vfsName, req.generation(), req.reason()});
  // The flag goes up before the response is returned, so it is already in force when the head
  // learns of the acceptance. A refusal leaves the link as it was.
  if (r.Accepted) {
    // The current tunnel goes on serving; its end stops the link instead of a redial.
    link_->retireOnDrop.store(true);
    link_->log->Inf()
        .Svc("vorn-srv")
        .Fn("OpenParallelLink")
        .Tag("accepted")
        .Num("generation", req.generation())
        .Comment("%s", req.reason())
        .Write();
  } else {
    link_->log->Wrn()
        .Svc("vorn-srv")
        .Fn("OpenParallelLink")
        .Tag("refused")
        .Num("generation", req.generation())
        .Comment("%s", r.Reason)
        .Write();
  }
  proto::OpenParallelLinkResponse resp;
  resp.set_accepted(r.Accepted);
  resp.set_reason(r.Reason);
  return resp;
}

Result<proto::OfferUpdateResponse> sessionHandler::OfferUpdate(const Context&, const proto::OfferUpdateRequest& req) {
  callTrace tr(*link_->log, "OfferUpdate");
  if (!link_->cbOfferUpdate) return Unexpected(unsupported("update offers not supported by this connector"));
  TimePoint until{};
  // Zero or a negative number leaves the default time point, which the callback has to read as no
  // end given. A positive one counts seconds from the epoch.
  if (req.valid_until() > 0) until = TimePoint(std::chrono::seconds(req.valid_until()));
  UpdateOfferResult r = link_->cbOfferUpdate({link_->vfsName, req.version(), req.base_url(), req.reason(), until});
  link_->log->Inf()
      .Svc("vorn-srv")
      .Fn("OfferUpdate")
      .Str("version", req.version())
      .Bool("accepted", r.Accepted)
      .Comment("%s", r.Status)
      .Write();
  proto::OfferUpdateResponse resp;
  resp.set_accepted(r.Accepted);
  resp.set_status(r.Status);
  return resp;
}

Result<proto::OfferRehomeResponse> sessionHandler::OfferRehome(const Context&, const proto::OfferRehomeRequest& req) {
  callTrace tr(*link_->log, "OfferRehome");
  if (!link_->cbOfferRehome) return Unexpected(unsupported("re home offers not supported by this connector"));
  // The code is handed to the callback but does not appear in the log line below, which gives the
  // portal URL and the callback's status.
  RehomeOfferResult r = link_->cbOfferRehome({link_->vfsName, req.portal_url(), req.code(), req.reason()});
  link_->log->Inf()
      .Svc("vorn-srv")
      .Fn("OfferRehome")
      .Str("portalUrl", req.portal_url())
      .Bool("accepted", r.Accepted)
      .Comment("%s", r.Status)
      .Write();
  proto::OfferRehomeResponse resp;
  resp.set_accepted(r.Accepted);
  resp.set_status(r.Status);
  return resp;
}

Result<proto::CollectLogAnchorsResponse> sessionHandler::CollectLogAnchors(const Context&,
                                                                           const proto::CollectLogAnchorsRequest& req) {
  callTrace tr(*link_->log, "CollectLogAnchors");
  if (!link_->cbLogAnchors) return Unexpected(unsupported("log anchor collection not supported by this connector"));
  // The acknowledgement and the request for the next batch travel in one call. The limit is passed
  // on unchecked, so the meaning of 0 is up to the callback.
  LogAnchorBatch b = link_->cbLogAnchors({req.ack_through_seq(), static_cast<int64_t>(req.limit())});
  link_->log->Dbg()
      .Svc("vorn-srv")
      .Fn("CollectLogAnchors")
      .Str("keyFp", b.KeyFP)
      .Num("offered", b.Anchors.size())
      .Num("pending", b.Pending)
      .Num("ackedThrough", req.ack_through_seq())
      .Comment("log anchors collected")
      .Write();
  proto::CollectLogAnchorsResponse resp;
  resp.set_key_fp(b.KeyFP);
  resp.set_pub_key(b.PubKey);
  resp.set_service(b.Service);
  resp.set_pending(static_cast<uint32_t>(b.Pending));
  for (const auto& a : b.Anchors) resp.add_anchors(a);
  return resp;
}

}  // namespace vorn::server
