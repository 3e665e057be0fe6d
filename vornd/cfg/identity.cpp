/*
 * Moves a node's identity out through a sealed envelope, takes one in, or makes a new one, by
 * rewriting the stored configuration under the package lock. On the giving side the order is
 * snapshot, collect, seal, then retire; the envelope is returned only after the retirement has
 * been committed with a copy of it in the outbox. On the taking side the ledger links two calls: a
 * nonce found there is refused, and a new one is written before the identity is stored. The steps
 * that change the configuration end by refreshing the in-memory one, so the running node follows
 * what was stored.
 */
#include "vornd/cfg/identity.h"

#include <mutex>

#include "orvel/database.h"
#include "orvel/errors.h"
#include "orvel/uid.h"
#include "utilz/base64.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/import.h"
#include "vornd/cfg/snapshot.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg {

namespace {

constexpr int64_t kDefaultEnvelopeHours = 72;
constexpr int64_t kMaxEnvelopeHours = 720;

// Both conditions count: a secret whose status says plain or encrypted but whose payload is empty
// is still no key.
bool hasKey(const Secret& s) { return (s.IsPlain() || s.IsEncrypted()) && !s.payload.empty(); }

}  // namespace

namespace detail {

// Blanks the key and the whole certificate set and stamps the retirement time in one write. The
// caller holds the package lock, because this is a load, change and write of the whole
// configuration and a parallel writer's change would be lost.
Error retireIdentityLocked() {
  auto stored = LoadStoredConfig();
  if (!stored) return stored.error();
  stored->vornIdKey = Secret{std::string(SecretBlank), ""};
  stored->vornId = VornIdentity{};
  stored->vornId.key.status = std::string(SecretBlank);
  stored->identityRetiredAt = StoredTime::FromTimePoint(Clock::now());
  if (auto err = stored->write()) return err;
  // Reached only when the write succeeded, so the in-memory configuration never shows a retirement
  // that was not stored.
  RefreshAndGetAtomicConfig();
  return {};
}

// Does the same blanking as retireIdentityLocked, but writes through a transaction that also holds
// the outbox record. Either both are stored or neither, so the node cannot lose its identity
// without keeping a collectable envelope.
Error retireWithEnvelopeLocked(const std::string& envelope, const IdentityTransferResult& result) {
  auto stored = LoadStoredConfig();
  if (!stored) return stored.error();
  stored->vornIdKey = Secret{std::string(SecretBlank), ""};
  stored->vornId = VornIdentity{};
  stored->vornId.key.status = std::string(SecretBlank);
  stored->identityRetiredAt = StoredTime::FromTimePoint(Clock::now());
  pendingEnvelope copy;
  // The envelope is turned into base64 text first and then sealed; PendingIdentityEnvelope undoes
  // this in reverse, unsealing and then decoding. It happens before the transaction starts, so a
  // failure here needs no rollback.
  auto sealedCopy = SealStored(utilz::Base64Encode(envelope));
  if (!sealedCopy) return sealedCopy.error();
  copy.sealedEnvelope = std::move(*sealedCopy);
  copy.result = result;
  auto db = MainDB();
  if (!db) return orvel::ErrEngineClosed;
  auto tx = db->Transact(Context());
  if (!tx) return tx.error();
  auto rollback = [&](Error err) {
    IgnoreError((*tx)->Rollback(), "the write's own error is the one worth reporting");
    return err;
  };
  auto config = (*tx)->Collection(std::string(ConfigCollection));
  if (!config) return rollback(config.error());
  if (auto err = stored->writeIn(**config)) return rollback(err);
  auto outbox = (*tx)->Collection(std::string(IdentityOutboxCollection));
  if (!outbox) return rollback(outbox.error());
  // The record's ID is the fixed PendingEnvelopeID, so a later transfer overwrites the earlier
  // copy and at most one is kept.
  if (auto id = (*outbox)->Upsert(Context(), copy); !id) return rollback(id.error());
  if (auto err = (*tx)->Commit()) return err;
  RefreshAndGetAtomicConfig();
  return {};
}

// Three outcomes must stay apart: a record found means used, a missing one means unused, and
// another error is passed on. Reading a database failure as unused would let an accepted envelope
// in again.
Result<bool> identityEnvelopeUsed(const std::string& nonce) {
  auto coll = mainCollection(IdentityLedgerCollection);
  if (!coll) return Unexpected(coll.error());
  auto doc = (*coll)->Get(Context(), nonce);
  if (doc) return true;
  if (Is(doc.error(), orvel::ErrDocumentNotFound)) return false;
  return Unexpected(doc.error());
}

Error recordIdentityEnvelope(const std::string& nonce, const std::string& fingerprint) {
  auto coll = mainCollection(IdentityLedgerCollection);
  if (!coll) return coll.error();
  // The nonce is the record's ID, which is what lets identityEnvelopeUsed find it with a plain
  // lookup.
  identityLedgerEntry e{nonce, StoredTime::FromTimePoint(Clock::now()), fingerprint};
  auto id = (*coll)->Upsert(Context(), e);
  return id ? Error{} : id.error();
}

}  // namespace detail

Result<IdentityEnvelope> CreateIdentityEnvelope(std::string_view passphrase, int64_t hours) {
  if (auto err = detail::checkPassphrase(passphrase)) return Unexpected(err);
  std::scoped_lock lk(detail::packageLock());
  auto stored = LoadStoredConfig();
  if (!stored) return Unexpected(Errorf("could not read the stored configuration: %w", stored.error()));
  // Tested before the missing-key check: a retired node has a blank key too and would otherwise be
  // told it has no identity instead of that it was already transferred.
  if (stored->IsIdentityRetired()) return Unexpected(ErrIdentityAlreadyTransferred);
  // A certificate alone is enough to transfer; only a node with neither a key nor a certificate is
  // refused.
  if (!hasKey(stored->vornIdKey) && stored->vornId.cert.empty()) return Unexpected(ErrNoIdentityToTransfer);
  auto snap = detail::createSnapshotLocked(detail::snapshotNote(SnapshotPreTransfer), SnapshotPreTransfer);
  if (!snap)
    return Unexpected(Errorf("could not take the safety snapshot, so nothing was transferred: %w", snap.error()));
  auto identity = detail::collectIdentity(*stored);
  if (!identity) return Unexpected(identity.error());
  // A fresh nonce for each envelope, sealed inside the payload, is what the accepting node's
  // ledger recognises the envelope by.
  identity->nonce = orvel::UID();

  ArchiveHeader h = detail::newArchiveHeader(ArchiveKindIdentity, "identity transferred from " + stored->ID);
  h.kdf = std::string(ArchiveKDFArgon2id);
  h.sourceFingerprint = stored->IdentityFingerprint();
  // Out-of-range lifetimes are adjusted without an error: -5 becomes 72, 1000 becomes 720 and 24
  // stays. The caller learns the real expiry from result.expiresAt.
  if (hours <= 0) hours = kDefaultEnvelopeHours;
  if (hours > kMaxEnvelopeHours) hours = kMaxEnvelopeHours;
  h.expiresAt = StoredTime::FromTimePoint(Clock::now() + std::chrono::hours(hours));
  h.components = {{"identity", 1}};
  ArchivePayload p;
  p.schemaVersion = 1;
  p.components = h.components;
  p.identity = std::move(*identity);
  auto sealed = SealArchive(h, p, passphrase);
  if (!sealed) return Unexpected(sealed.error());
  // Built before the retirement because the same result is stored with the outbox copy, so a later
  // collection answers with the same file name, expiry and snapshot.
  IdentityTransferResult result{ExportFileName(h), h.expiresAt, h.sourceFingerprint, snap->id};
  // The identity is given up together with a copy of the envelope, in one transaction: whatever
  // becomes of the answer, the envelope can be collected again until it is confirmed.
  if (auto err = detail::retireWithEnvelopeLocked(*sealed, result))
    return Unexpected(Errorf("this node could not give up its identity, so nothing was transferred: %w", err));
  detail::withLogger([&](loglib::Logger& l) {
    l.Wrn()
        .Svc("cfg")
        .Fn("CreateIdentityEnvelope")
        .Str("fingerprint", h.sourceFingerprint)
        .Str("snapshot", snap->id)
        .Comment("this node transferred its identity and will not connect anywhere until it is given a new one")
        .Write();
  });
  return IdentityEnvelope{std::move(*sealed), std::move(result)};
}

Result<IdentityAcceptResult> AcceptIdentityEnvelope(std::string_view envelope, std::string_view passphrase) {
  auto split = detail::splitArchive(envelope);
  if (!split) return Unexpected(split.error());
  if (split->header.kind != ArchiveKindIdentity) return Unexpected(ErrArchiveWrongKind);
  if (split->header.IsExpired()) return Unexpected(ErrEnvelopeExpired);
  std::scoped_lock lk(detail::packageLock());
  auto opened = detail::openPayload(envelope, passphrase);
  if (!opened) return Unexpected(opened.error());
  const ArchiveHeader& h = opened->header;
  if (!opened->payload.identity || (opened->payload.identity->key.empty() && opened->payload.identity->cert.empty()))
    return Unexpected(ErrEnvelopeEmpty);
  // Judged again because waiting for the lock and opening the payload take time, and because this
  // header comes from the opened archive instead of the first split.
  if (h.IsExpired()) return Unexpected(ErrEnvelopeExpired);
  ArchiveIdentity id = *opened->payload.identity;
  if (!id.nonce.empty()) {
    auto used = detail::identityEnvelopeUsed(id.nonce);
    if (!used) return Unexpected(used.error());
    if (*used) return Unexpected(ErrEnvelopeReplayed);
  }
  auto snap = detail::createSnapshotLocked(detail::snapshotNote(SnapshotPreAccept), SnapshotPreAccept);
  if (!snap) return Unexpected(Errorf("could not take the safety snapshot, so nothing was changed: %w", snap.error()));
  auto stored = LoadStoredConfig();
  if (!stored) return Unexpected(Errorf("could not read the stored configuration: %w", stored.error()));
  // Must be read before applyIdentityTo, which overwrites the key this looks at.
  bool replaced = hasKey(stored->vornIdKey);
  // applyIdentityTo copies retiredAt into the configuration, so it is cleared first; a time left
  // in it would install the identity as a retired one.
  id.retiredAt = StoredTime{};
  if (auto err = detail::applyIdentityTo(*stored, id)) return Unexpected(err);
  // The replay check rests on the ledger, so the envelope is recorded before the identity is
  // installed: an identity in use always has its ledger entry. When the identity then cannot be
  // stored, the entry goes again so the envelope can be accepted once it can.
  if (!id.nonce.empty()) {
    if (auto err = detail::recordIdentityEnvelope(id.nonce, h.sourceFingerprint))
      return Unexpected(Errorf("could not record the identity envelope, so nothing was changed: %w", err));
  }
  if (auto err = stored->write()) {
    if (!id.nonce.empty()) {
      if (auto coll = detail::mainCollection(IdentityLedgerCollection))
        IgnoreError((*coll)->Delete(Context(), id.nonce), "at worst the envelope stays used here");
    }
    return Unexpected(Errorf("could not store the transferred identity: %w", err));
  }
  RefreshAndGetAtomicConfig();
  detail::withLogger([&](loglib::Logger& l) {
    l.Wrn()
        .Svc("cfg")
        .Fn("AcceptIdentityEnvelope")
        .Str("fingerprint", h.sourceFingerprint)
        .Str("from", h.sourceHostname)
        .Comment("this node took on the identity of another node")
        .Write();
  });
  return IdentityAcceptResult{h.sourceFingerprint, h.sourceHostname, h.createdAt, snap->id, replaced, !id.cert.empty()};
}

Result<IdentityEnvelope> PendingIdentityEnvelope() {
  // One record read: no lock, so the status does not wait for an import under way.
  auto coll = detail::mainCollection(IdentityOutboxCollection);
  if (!coll) return Unexpected(coll.error());
  pendingEnvelope copy;
  // On entry copy.ID already holds the fixed record ID, so the same object supplies the lookup key
  // and receives the decoded record.
  if (auto err = (*coll)->GetAndDecode(Context(), copy.ID, &copy)) {
    if (Is(err, orvel::ErrDocumentNotFound)) return Unexpected(ErrNoPendingEnvelope);
    return Unexpected(err);
  }
  // A zero expiry means the copy does not expire. If the delete fails, the caller still gets
  // ErrNoPendingEnvelope, because the expiry is tested on each call.
  if (!copy.result.expiresAt.IsZero() && copy.result.expiresAt < StoredTime::FromTimePoint(Clock::now())) {
    IgnoreError((*coll)->Delete(Context(), copy.ID), "an expired copy is removed again at the next look");
    return Unexpected(ErrNoPendingEnvelope);
  }
  auto opened = OpenStored(copy.sealedEnvelope);
  if (!opened) return Unexpected(opened.error());
  auto bytes = utilz::Base64Decode(*opened);
  if (!bytes) return Unexpected(bytes.error());
  return IdentityEnvelope{std::move(*bytes), std::move(copy.result)};
}

// Takes the lock, unlike the read in PendingIdentityEnvelope, because it deletes the record that a
// transfer or an import under way may be writing.
Error ConfirmIdentityEnvelope() {
  std::scoped_lock lk(detail::packageLock());
  auto coll = detail::mainCollection(IdentityOutboxCollection);
  if (!coll) return coll.error();
  auto there = (*coll)->Exists(Context(), std::string(PendingEnvelopeID));
  if (!there) return Is(there.error(), orvel::ErrDocumentNotFound) ? ErrNoPendingEnvelope : there.error();
  return (*coll)->Delete(Context(), std::string(PendingEnvelopeID));
}

Result<std::string> GenerateNewIdentity() {
  std::scoped_lock lk(detail::packageLock());
  auto stored = LoadStoredConfig();
  if (!stored) return Unexpected(stored.error());
  if (auto err = stored->GenerateIdentityKey()) return Unexpected(err);
  // Clearing the time in the same save that stores the new key ends the retirement and brings the
  // key in together.
  stored->identityRetiredAt = StoredTime{};
  if (auto err = stored->Save()) return Unexpected(err);
  RefreshAndGetAtomicConfig();
  // The plain key is handed out only after the save, so a caller never holds a key the node failed
  // to store.
  return stored->vornIdKey.Get();
}

}  // namespace vorn::cfg
