// errors.h — the link library's fixed error values, compared by identity through wrap chains.
//
// The refusals of the second group are made from ErrOperationDenied, so each also matches it and
// its text begins with "operation denied".
#pragma once

#include "base/error.h"
#include "base/format.h"

namespace vorn::server {

inline const Error ErrOperationDenied = Error::Sentinel(ErrorCode::Permission, "operation denied");
inline const Error ErrTransportDowngrade = Error::Sentinel(
    "the endpoint offered a weaker transport than it has previously provided; refusing to dial rather than "
    "downgrade");
inline const Error ErrHeadNoRoom = Error::Sentinel("the head has no room for this auxiliary parallel link");
inline const Error ErrHeadDeferred = Error::Sentinel("the head deferred this link; it will be retried later");
inline const Error ErrLinkNotUp = Error::Sentinel(ErrorCode::Unavailable, "the link to the head is not up");
inline const Error ErrVFSHealthUnsupported = Error::Sentinel("vfs health reports not supported by this head");
inline const Error ErrTransfersUnsupported =
    Error::Sentinel("connector initiated transfers not supported by this head");
inline const Error ErrTransferRefused = Error::Sentinel("transfer refused by the head");
inline const Error ErrUnknownTransferJob = Error::Sentinel(ErrorCode::NotFound, "unknown transfer job");
inline const Error ErrHandleNotFound = Error::Sentinel(ErrorCode::NotFound, "handle not found");
// Why a handle was closed without a Close call: its file is ended with this error, not committed.
inline const Error ErrLinkDropped = Error::Sentinel("the link to the head dropped while the file was open");
inline const Error ErrSessionEnded = Error::Sentinel("the session was revoked while the file was open");
inline const Error ErrLinkShutDown = Error::Sentinel("the node shut the link down while the file was open");
inline const Error ErrHandleNotInSession = Error::Sentinel("handle does not belong to the session");
inline const Error ErrStreamHeaderData = Error::Sentinel("write stream header must not carry data");
inline const Error ErrHashUnsupportedConnector = Error::Sentinel("file hashing not supported by this connector");
inline const Error ErrHashUnsupportedBackend = Error::Sentinel("file hashing not supported by this vfs backend");
inline const Error ErrSourceEndedEarly = Error::Sentinel("the source ended before the requested length");

inline const Error ErrDeniedByBeforeCallback = Errorf("%w by the before-callback", ErrOperationDenied);
inline const Error ErrDeniedByListingFilter = Errorf("%w by the listing filter", ErrOperationDenied);
inline const Error ErrDeniedByHandleSession = Errorf("%w by the handle-session re-check", ErrOperationDenied);
inline const Error ErrEnforcedSessionGone = Errorf("%w: the enforced session is gone or expired", ErrOperationDenied);

}  // namespace vorn::server
