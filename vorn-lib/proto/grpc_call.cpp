/*
 * Carries a vorn context's metadata, deadline and cancellation into a gRPC client call, and
 * converts statuses both ways by casting the numeric code, so both enums must keep the same
 * values.
 */
#include "vorn-lib/proto/grpc_call.h"

namespace vorn::proto {

ClientCall::ClientCall(const vorn::Context& ctx) {
  for (const auto& [k, v] : ctx.Metadata()) grpc_.AddMetadata(k, v);
  if (auto dl = ctx.Deadline()) grpc_.set_deadline(*dl);
  std::stop_token tok = ctx.Done();
  // If the token is already stopped, the callback runs right here, inside the constructor.
  if (tok.stop_possible()) onCancel_.emplace(tok, std::function<void()>([this] { grpc_.TryCancel(); }));
}

Error FromGrpcStatus(const grpc::Status& st) {
  if (st.ok()) return {};
  return StatusError(static_cast<Code>(st.error_code()), st.error_message());
}

grpc::Status ToGrpcStatus(const Error& err) {
  Status st = StatusOf(err);
  if (st.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(st.code), st.message);
}

Metadata MetadataFrom(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  for (const auto& [k, v] : md) out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

}  // namespace vorn::proto
