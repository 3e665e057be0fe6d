// identity.cpp — the node identity resources under "/api/v1": the identity's status (the key in
// clear, as the heads must be given it), the hand-over to another node in a sealed envelope,
// accepting such an envelope, and a brand-new key. The envelope of a hand-over stays with this
// node (sealed again under its entropy) until the caller confirms it has it: an answer lost on the
// way can be collected again with GET and is confirmed with DELETE of the same path.
//
// The three changes rewrite the settings document: they run under the settings lock and settle
// the node (settings copy, allow lists, logger, links) before answering.
#include "vornd/cfg/identity.h"

#include "utilz/base64.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

namespace {

struct identityEndpoint {
  std::string id;
  std::string dialAddr;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("id", &identityEndpoint::id), Field("dialAddr", &identityEndpoint::dialAddr));
  }
};

// identityKey and fingerprint stay empty without a stored key, and retiredAt stays unset unless
// the identity is retired.
struct identityStatus {
  bool hasIdentity = false;
  std::string identityKey;
  std::string fingerprint;
  bool hasCertificate = false;
  bool retired = false;
  std::optional<cfg::StoredTime> retiredAt;
  bool envelopePending = false;
  std::vector<identityEndpoint> endpoints;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    using S = identityStatus;
    return utilz::Fields(Field("hasIdentity", &S::hasIdentity), Field("identityKey", &S::identityKey, OmitEmpty),
                         Field("fingerprint", &S::fingerprint, OmitEmpty), Field("hasCertificate", &S::hasCertificate),
                         Field("retired", &S::retired), Field("retiredAt", &S::retiredAt, OmitEmpty),
                         Field("envelopePending", &S::envelopePending), Field("endpoints", &S::endpoints));
  }
};

struct identityTransferRequest {
  std::string passphrase;
  // 0 does not mean an envelope that expires at once: transferHours turns it into 72 hours.
  int64_t expiresInHours = 0;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("passphrase", &identityTransferRequest::passphrase),
                         Field("expiresInHours", &identityTransferRequest::expiresInHours));
  }
};

// The transfer answer: the model's result keys, then the envelope.
struct identityTransferResponse {
  // Both transfer routes fill this struct by position, so the order of the fields matters:
  // swapping two of the strings, such as fingerprint and safetySnapshotId, would still compile and
  // send each under the other's key.
  std::string fileName;
  cfg::StoredTime expiresAt;
  std::string fingerprint;
  std::string safetySnapshotId;
  std::string contentBase64;
  static auto JsonFields() {
    using utilz::Field;
    using R = identityTransferResponse;
    return utilz::Fields(Field("fileName", &R::fileName), Field("expiresAt", &R::expiresAt),
                         Field("fingerprint", &R::fingerprint), Field("safetySnapshotId", &R::safetySnapshotId),
                         Field("contentBase64", &R::contentBase64));
  }
};

// contentBase64 takes the value that the transfer answer of the other node carries under the same
// key.
struct identityAcceptRequest {
  std::string contentBase64;
  std::string passphrase;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("contentBase64", &identityAcceptRequest::contentBase64),
                         Field("passphrase", &identityAcceptRequest::passphrase));
  }
};

struct identityKeyAnswer {
  std::string identityKey;
  static auto JsonFields() { return utilz::Fields(utilz::Field("identityKey", &identityKeyAnswer::identityKey)); }
};

// transferHours: 0 or less means 72 hours, more than 720 means 720.
int64_t transferHours(int64_t h) { return h <= 0 ? 72 : (h > 720 ? 720 : h); }

}  // namespace

// The handlers that change or log something capture this for the settings lock, the logger and the
// settle step; the two GET handlers only read through the configuration model and capture nothing.
void WebServer::Impl::addIdentityRoutes(int v1) {
  router.Add(
      "GET", "/api/v1/identity/status",
      [](Ctx& c) -> Error {
        auto stored = cfg::LoadStoredConfig();
        if (!stored) return wrapError(500, "could not read the configuration", stored.error());
        identityStatus st;
        st.hasIdentity = stored->HasIdentityKey();
        if (st.hasIdentity) {
          // A key that is stored but cannot be read leaves identityKey empty while hasIdentity
          // stays true, so the two can differ in an answer.
          if (auto key = stored->vornIdKey.Get()) st.identityKey = *key;
          st.fingerprint = stored->IdentityFingerprint();
        }
        // Tells only that certificate text is stored, not that it parses or is still valid.
        st.hasCertificate = !stored->vornId.cert.empty();
        st.retired = stored->IsIdentityRetired();
        if (st.retired) st.retiredAt = stored->identityRetiredAt;
        // A failure to read the envelope also counts as none pending here; GET of the transfer
        // path tells the two apart with 500 and 404.
        st.envelopePending = cfg::PendingIdentityEnvelope().has_value();
        // The endpoints are an extra: when they cannot be loaded the list stays empty and the
        // status is still answered.
        if (auto all = cfg::RemEndpointsLoadAll())
          for (const auto& e : *all) st.endpoints.push_back({e.ID, e.DialAddr});
        return c.JSON(200, st);
      },
      v1);

  router.Add(
      "POST", "/api/v1/identity/transfer",
      [this](Ctx& c) -> Error {
        identityTransferRequest r;
        if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not read the request", e);
        // Taken after the body is decoded, so a malformed request is refused without waiting for
        // another change, and held until the handler returns, so the settle step below runs under
        // it too.
        std::scoped_lock settingsLock(settingsMu);
        // The lifetime is clamped, not refused: 48 stays 48, -5 becomes 72 and 1000 becomes 720.
        auto made = cfg::CreateIdentityEnvelope(r.passphrase, transferHours(r.expiresInHours));
        if (!made) {
          // These two errors describe the state of the node rather than the request, so they
          // answer 409 with the model's own text; the others get their status from archiveError.
          const Error& err = made.error();
          if (Is(err, cfg::ErrNoIdentityToTransfer) || Is(err, cfg::ErrIdentityAlreadyTransferred))
            return newHTTPError(409, err.Message(), err);
          return archiveError("could not transfer the identity", err);
        }
        // The entry names the fingerprint and the snapshot to undo with, but holds neither the
        // pass phrase nor the envelope.
        log->Wrn()
            .Svc("vornd-backup")
            .Fn("postIdentityTransfer")
            .User(adminOf(c))
            .Str("fingerprint", made->result.fingerprint)
            .Str("undo", made->result.safetySnapshotId)
            .Comment("this node gave up its identity and will not connect anywhere until it is given a new one")
            .Write();
        settleAfterRestore();
        const cfg::IdentityTransferResult& t = made->result;
        return c.JSON(200, identityTransferResponse{t.fileName, t.expiresAt, t.fingerprint, t.safetySnapshotId,
                                                    utilz::Base64Encode(made->envelope)});
      },
      v1);

  router.Add(
      "GET", "/api/v1/identity/transfer",
      [](Ctx& c) -> Error {
        auto pending = cfg::PendingIdentityEnvelope();
        if (!pending) {
          // Msg writes the answer itself and returns no error, so an absent envelope does not
          // reach the error handler, while the 500 below does.
          if (Is(pending.error(), cfg::ErrNoPendingEnvelope)) return c.Msg(404, pending.error().Message(), "error");
          return wrapError(500, "could not read the identity envelope", pending.error());
        }
        const cfg::IdentityTransferResult& t = pending->result;
        return c.JSON(200, identityTransferResponse{t.fileName, t.expiresAt, t.fingerprint, t.safetySnapshotId,
                                                    utilz::Base64Encode(pending->envelope)});
      },
      v1);

  router.Add(
      "DELETE", "/api/v1/identity/transfer",
      [this](Ctx& c) -> Error {
        // No settings lock and no settle step here: dropping the kept envelope does not rewrite
        // the settings document, unlike transfer, accept and generate.
        if (Error err = cfg::ConfirmIdentityEnvelope()) {
          if (Is(err, cfg::ErrNoPendingEnvelope)) return c.Msg(404, err.Message(), "error");
          return wrapError(500, "could not remove the identity envelope", err);
        }
        log->Inf()
            .Svc("vornd-backup")
            .Fn("deleteIdentityTransfer")
            .User(adminOf(c))
            .Comment("the identity envelope was collected and is no longer kept on this node")
            .Write();
        return c.Msg(200, "identity envelope confirmed", "info");
      },
      v1);

  router.Add(
      "POST", "/api/v1/identity/accept",
      [this](Ctx& c) -> Error {
        identityAcceptRequest r;
        if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not read the request", e);
        // Decoding a large archive happens before the lock is taken, so it does not hold up other
        // settings changes. The error already carries its status (400 or 413) and is returned
        // unwrapped.
        auto bytes = decodeArchive(r.contentBase64);
        if (!bytes) return bytes.error();
        std::scoped_lock settingsLock(settingsMu);
        auto accepted = cfg::AcceptIdentityEnvelope(*bytes, r.passphrase);
        if (!accepted) {
          const Error& err = accepted.error();
          // Called before the status is chosen, so that it sees every failure, including those
          // answered with 409.
          noteFailedUnlock(c, err, "postIdentityAccept");
          // An expired, replayed or empty envelope is answered with 409 and the model's text;
          // other failures go through archiveError.
          if (Is(err, cfg::ErrEnvelopeExpired) || Is(err, cfg::ErrEnvelopeReplayed) || Is(err, cfg::ErrEnvelopeEmpty))
            return newHTTPError(409, err.Message(), err);
          return archiveError("could not accept the identity", err);
        }
        log->Wrn()
            .Svc("vornd-backup")
            .Fn("postIdentityAccept")
            .User(adminOf(c))
            .Str("fingerprint", accepted->fingerprint)
            .Str("from", accepted->sourceHostname)
            .Comment("this node took on the identity of another node")
            .Write();
        // Still under the settings lock, so no other change can come between storing the new
        // identity and applying it.
        settleAfterRestore();
        return c.JSON(200, *accepted);
      },
      v1);

  router.Add(
      "POST", "/api/v1/identity/generate",
      [this](Ctx& c) -> Error {
        std::scoped_lock settingsLock(settingsMu);
        auto key = cfg::GenerateNewIdentity();
        // Unlike wrapError, this puts the cause into the message: "could not generate a new
        // identity: " and then the cause's text.
        if (!key) return wrapErrorWithDetails(500, "could not generate a new identity", key.error());
        log->Wrn()
            .Svc("vornd-backup")
            .Fn("postIdentityGenerate")
            .User(adminOf(c))
            .Comment(
                "this node was given a brand new identity key, which must now be pasted into every Brenmoor that "
                "should admit it")
            .Write();
        settleAfterRestore();
        // The answer carries the new key in clear, while the log entry above leaves it out.
        return c.JSON(200, identityKeyAnswer{*key});
      },
      v1);
}

}  // namespace vorn::web
