// error_wrapper.h — how the link reads the head's answers and answers the head's calls.
#pragma once

#include "base/error.h"
#include "vorn-lib/proto/status.h"

namespace vorn::server {

// classifyLinkError: a FailedPrecondition answer to the link call becomes an error that matches
// ErrHeadDeferred and reads "<its text>: <the answer>"; every other error is returned unchanged.
[[nodiscard]] Error classifyLinkError(const Error& err);

// wrapAsGrpcError makes a status with code whose message is err's text, taken literally.
[[nodiscard]] Error wrapAsGrpcError(proto::Code code, const Error& err);

// grpcCodeFor is the one table from an error's coarse code to the status code that answers it:
// not found 5, permission 7, already exists 6, unavailable 14, deadline 4, invalid 3, resource
// exhausted 8, every other code (internal, none) 13.
[[nodiscard]] proto::Code grpcCodeFor(ErrorCode code);

// failureCode is the status code of a failure that the file service's own rules gave no code:
// grpcCodeFor(Code(err)), except that a not-found failure stays 13 there, because the service
// answers 5 only for what its not-exist test accepts, and an unknown handle is 13 "handle not
// found".
[[nodiscard]] proto::Code failureCode(const Error& err);

// failureStatus is wrapAsGrpcError(failureCode(err), err).
[[nodiscard]] Error failureStatus(const Error& err);

}  // namespace vorn::server
