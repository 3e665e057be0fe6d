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

// failureStatus answers a failure that the file service's own rules gave no code of its own:
// 13 Internal with the error's text, whatever the error's coarse code. Heads rely on that code: a
// full disk or a refused path must not read as 14 (a head retries or reconnects on it) or 8.
[[nodiscard]] Error failureStatus(const Error& err);

}  // namespace vorn::server
