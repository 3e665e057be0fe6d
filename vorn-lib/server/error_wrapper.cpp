/*
 * Sorts the head's status answers for the link and turns local errors into statuses that keep only
 * their text.
 */
#include "vorn-lib/server/error_wrapper.h"

#include "base/format.h"
#include "vorn-lib/server/errors.h"

namespace vorn::server {

Error classifyLinkError(const Error& err) {
  if (!err) return {};
  const auto* st = As<proto::StatusPayload>(err);
  if (!st) return err;
  // The %w verb keeps ErrHeadDeferred matchable through the wrap, while the answer follows as
  // text.
  if (st->code == proto::Code::FailedPrecondition) return Errorf("%w: %v", ErrHeadDeferred, err);
  return err;
}

Error wrapAsGrpcError(proto::Code code, const Error& err) { return proto::StatusError(code, err.Message()); }

Error failureStatus(const Error& err) { return wrapAsGrpcError(proto::Code::Internal, err); }

}  // namespace vorn::server
