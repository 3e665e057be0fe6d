#include "vorn-lib/server/error_wrapper.h"

#include "base/format.h"
#include "vorn-lib/server/errors.h"

namespace vorn::server {

Error classifyLinkError(const Error& err) {
  if (!err) return {};
  const auto* st = As<proto::StatusPayload>(err);
  if (!st) return err;
  if (st->code == proto::Code::FailedPrecondition) return Errorf("%w: %v", ErrHeadDeferred, err);
  return err;
}

Error wrapAsGrpcError(proto::Code code, const Error& err) { return proto::StatusError(code, err.Message()); }

proto::Code grpcCodeFor(ErrorCode code) {
  using proto::Code;
  switch (code) {
    case ErrorCode::NotFound:
      return Code::NotFound;
    case ErrorCode::Permission:
      return Code::PermissionDenied;
    case ErrorCode::AlreadyExists:
      return Code::AlreadyExists;
    case ErrorCode::Unavailable:
      return Code::Unavailable;
    case ErrorCode::Deadline:
      return Code::DeadlineExceeded;
    case ErrorCode::Invalid:
      return Code::InvalidArgument;
    case ErrorCode::ResourceExhausted:
      return Code::ResourceExhausted;
    case ErrorCode::Unknown:
    case ErrorCode::Internal:
      return Code::Internal;
  }
  return Code::Internal;
}

proto::Code failureCode(const Error& err) {
  const proto::Code code = grpcCodeFor(Code(err));
  return code == proto::Code::NotFound ? proto::Code::Internal : code;
}

Error failureStatus(const Error& err) { return wrapAsGrpcError(failureCode(err), err); }

}  // namespace vorn::server
