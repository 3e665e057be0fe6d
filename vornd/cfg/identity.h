// identity.h — moving a node's identity (its identity key and link certificate set) to another
// node in a pass-phrase envelope that expires, and giving a node a brand-new identity.
//
// The source seals its identity with a single-use nonce, takes a "pretransfer" safety snapshot
// and retires at once (it connects nowhere until it has an identity again). The target refuses an
// expired envelope before the pass phrase is tried and again on the authenticated header, refuses
// a nonce its ledger (collection "IdentityLedger") already holds, takes a "preaccept" safety
// snapshot and installs the identity. All three operations hold the package lock.
//
// The retirement and a copy of the envelope (sealed again under this node's entropy, in
// collection "IdentityOutbox") are stored in one transaction, so an envelope whose answer never
// reached the caller can still be collected (PendingIdentityEnvelope) until the caller confirms it
// has it (ConfirmIdentityEnvelope) or it expires. Installing an identity through an import or a
// snapshot restore drops the copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "vornd/cfg/archive.h"

namespace vorn::cfg {

inline constexpr std::string_view IdentityLedgerCollection = "IdentityLedger";
inline constexpr std::string_view IdentityOutboxCollection = "IdentityOutbox";
inline constexpr std::string_view PendingEnvelopeID = "pending";

inline const Error ErrNoIdentityToTransfer = Error::Sentinel("this node has no identity to transfer");
inline const Error ErrIdentityAlreadyTransferred = Error::Sentinel("this node already transferred its identity");
inline const Error ErrEnvelopeExpired =
    Error::Sentinel("this identity envelope has expired, create a new one on the source node");
inline const Error ErrEnvelopeReplayed =
    Error::Sentinel("this identity envelope has already been accepted by this node");
inline const Error ErrEnvelopeEmpty = Error::Sentinel("this identity envelope does not contain an identity");
inline const Error ErrNoPendingEnvelope =
    Error::Sentinel("no identity envelope of this node is waiting to be collected");

struct IdentityTransferResult {
  std::string fileName;
  StoredTime expiresAt;
  std::string fingerprint;
  std::string safetySnapshotId;
  static auto JsonFields() {
    using utilz::Field;
    using R = IdentityTransferResult;
    return utilz::Fields(Field("fileName", &R::fileName), Field("expiresAt", &R::expiresAt),
                         Field("fingerprint", &R::fingerprint), Field("safetySnapshotId", &R::safetySnapshotId));
  }
};

struct IdentityAcceptResult {
  std::string fingerprint;
  std::string sourceHostname;
  StoredTime sourceCreatedAt;
  std::string safetySnapshotId;
  bool replacedIdentity = false;
  bool hasCertificateSet = false;
  static auto JsonFields() {
    using utilz::Field;
    using R = IdentityAcceptResult;
    return utilz::Fields(Field("fingerprint", &R::fingerprint), Field("sourceHostname", &R::sourceHostname),
                         Field("sourceCreatedAt", &R::sourceCreatedAt), Field("safetySnapshotId", &R::safetySnapshotId),
                         Field("replacedIdentity", &R::replacedIdentity),
                         Field("hasCertificateSet", &R::hasCertificateSet));
  }
};

// The copy of the last envelope this node made, kept until it is collected.
struct pendingEnvelope {
  std::string ID = std::string(PendingEnvelopeID);
  std::string sealedEnvelope;  // the envelope in base64, sealed under this node's entropy
  IdentityTransferResult result;
  static auto JsonFields() {
    using utilz::Field;
    using P = pendingEnvelope;
    return utilz::Fields(Field("_id", &P::ID), Field("sealedEnvelope", &P::sealedEnvelope),
                         Field("result", &P::result));
  }
};

// The ledger record of one accepted envelope.
struct identityLedgerEntry {
  std::string ID;  // the envelope's nonce
  StoredTime acceptedAt;
  std::string sourceFingerprint;
  static auto JsonFields() {
    using utilz::Field;
    using E = identityLedgerEntry;
    return utilz::Fields(Field("_id", &E::ID), Field("acceptedAt", &E::acceptedAt),
                         Field("sourceFingerprint", &E::sourceFingerprint));
  }
};

struct IdentityEnvelope {
  std::string envelope;
  IdentityTransferResult result;
};

// CreateIdentityEnvelope seals this node's identity for hours (0 or less: 72, at most 720) and
// retires it; the envelope is given only once the identity was given up.
[[nodiscard]] Result<IdentityEnvelope> CreateIdentityEnvelope(std::string_view passphrase, int64_t hours);
// AcceptIdentityEnvelope installs the envelope's identity on this node, ending a retirement.
[[nodiscard]] Result<IdentityAcceptResult> AcceptIdentityEnvelope(std::string_view envelope,
                                                                  std::string_view passphrase);
// GenerateNewIdentity gives this node a new identity key (returned in plain) and ends a retirement.
[[nodiscard]] Result<std::string> GenerateNewIdentity();
// PendingIdentityEnvelope gives the envelope of the last transfer again until it is confirmed or
// expires (ErrNoPendingEnvelope then; an expired copy is removed).
[[nodiscard]] Result<IdentityEnvelope> PendingIdentityEnvelope();
// ConfirmIdentityEnvelope removes that copy: the caller has the envelope (ErrNoPendingEnvelope
// when there is none).
[[nodiscard]] Error ConfirmIdentityEnvelope();

namespace detail {
[[nodiscard]] Error retireIdentityLocked();
// retireWithEnvelopeLocked retires the identity and keeps the envelope's copy, in one transaction.
[[nodiscard]] Error retireWithEnvelopeLocked(const std::string& envelope, const IdentityTransferResult& result);
[[nodiscard]] Result<bool> identityEnvelopeUsed(const std::string& nonce);
// recordIdentityEnvelope writes the envelope's ledger entry; its error fails the accept.
[[nodiscard]] Error recordIdentityEnvelope(const std::string& nonce, const std::string& fingerprint);
}  // namespace detail

}  // namespace vorn::cfg
