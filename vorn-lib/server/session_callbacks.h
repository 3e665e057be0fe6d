// session_callbacks.h — what the session service hands to the callbacks a node core may supply.
//
// Byte strings are passed as received. VfsName is always the link's VFS name. A callback runs
// synchronously on the calling task and must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "vorn-lib/shared/principal_grant.h"

namespace vorn::server {

using shared::PrincipalGrant;

struct EstablishSessionProof {
  std::string PubKey, Signature, SignedBytes;
};
// EstablishSession fills this by position. Swapping two of the strings would still compile and
// hand the callback wrong values, so keep the order in step with that method.
struct EstablishSessionRecord {
  std::string VfsName;
  std::string Passport, PortalSignature, Voucher, HeadSignature;
  EstablishSessionProof Proof;
  std::string ChannelBinding;
};
// A result left at its defaults is a refusal. The other fields are copied into the answer whether
// or not Accepted is set.
struct EstablishSessionResult {
  bool Accepted = false;
  std::string Sess;
  uint32_t LeaseTTLSeconds = 0;
  std::string Reason;
};

// RevokeSession casts the request's number straight to this enum, so the values 1 to 3 must stay
// equal to those of the protocol. Any other number, such as 7, arrives as RevokeTargetUnspecified.
enum RevokeTargetKind : int {
  RevokeTargetUnspecified = 0,
  RevokeTargetSess = 1,
  RevokeTargetSub = 2,
  RevokeTargetEpoch = 3,
};
// All fields are filled from the request whatever Target says, so a callback has to look at Target
// first.
struct RevokeSessionRecord {
  RevokeTargetKind Target = RevokeTargetUnspecified;
  std::string Sess, Sub, Tenant;
  uint64_t Epoch = 0;
  std::string Reason;
};

struct RosterPushRecord {
  std::vector<std::string> Records;
  std::string Manifest, ManifestSignature;
};
struct RosterPushResult {
  uint32_t Applied = 0, Rejected = 0;
  std::vector<std::string> Need;
};

struct ProbePermissionsRecord {
  std::string VfsName, Sess, User, Path;
};
struct ListPrincipalGrantsRecord {
  std::string VfsName;
};
// The list the callback returns goes back as it is and is not matched against Sess.
struct RenewSessionsRecord {
  std::string VfsName;
  std::vector<std::string> Sess;
};
struct ParallelLinkRecord {
  std::string VfsName;
  uint64_t Generation = 0;
  std::string Reason;
};
// Setting Accepted does more than shape the answer: the link is then marked to retire when its
// tunnel ends.
struct ParallelLinkResult {
  bool Accepted = false;
  std::string Reason;
};
struct UpdateOfferRecord {
  std::string VfsName, Version, BaseURL, Reason;
  // Stays at the clock's epoch when the request gives no positive end time.
  TimePoint ValidUntil{};
};
struct UpdateOfferResult {
  bool Accepted = false;
  std::string Status;
};
struct RehomeOfferRecord {
  std::string VfsName, PortalURL, Code, Reason;
};
struct RehomeOfferResult {
  bool Accepted = false;
  std::string Status;
};
struct LogAnchorRequest {
  uint64_t AckThroughSeq = 0;
  int64_t Limit = 0;
};
struct LogAnchorBatch {
  std::string KeyFP, PubKey, Service;
  // Sent on as an unsigned 32-bit number, so values from 0 to 4294967295 arrive unchanged.
  int64_t Pending = 0;
  std::vector<std::string> Anchors;
};

using EstablishSessionCallbackFunc = std::function<EstablishSessionResult(EstablishSessionRecord)>;
using RevokeSessionCallbackFunc = std::function<void(RevokeSessionRecord)>;
using RosterPushCallbackFunc = std::function<RosterPushResult(RosterPushRecord)>;
using ProbePermissionsCallbackFunc = std::function<Result<std::vector<int32_t>>(ProbePermissionsRecord)>;
using ListPrincipalGrantsCallbackFunc = std::function<Result<std::vector<PrincipalGrant>>(ListPrincipalGrantsRecord)>;
using RenewSessionsCallbackFunc = std::function<Result<std::vector<std::string>>(RenewSessionsRecord)>;
using ParallelLinkCallbackFunc = std::function<ParallelLinkResult(ParallelLinkRecord)>;
using UpdateOfferCallbackFunc = std::function<UpdateOfferResult(UpdateOfferRecord)>;
using RehomeOfferCallbackFunc = std::function<RehomeOfferResult(RehomeOfferRecord)>;
using LogAnchorCallbackFunc = std::function<LogAnchorBatch(LogAnchorRequest)>;

}  // namespace vorn::server
