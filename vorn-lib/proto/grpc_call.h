// grpc_call.h — the bridge between vorn contexts and gRPC client calls (gRPC headers inside: include
// only from .cpp files that make calls).
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/context.h"
#include "vorn-lib/proto/status.h"

namespace vorn::proto {

// ClientCall holds the gRPC client context of one call made under a vorn context: the context's
// metadata goes out as request headers, its deadline becomes the call's deadline, and its
// cancellation cancels the call.
class ClientCall {
 public:
  explicit ClientCall(const vorn::Context& ctx);
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  grpc::ClientContext& Get() { return grpc_; }
  // Cancel ends the call at once (safe from any thread).
  void Cancel() { grpc_.TryCancel(); }

 private:
  grpc::ClientContext grpc_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
};

// FromGrpcStatus turns a gRPC status into a status error (no error for OK).
[[nodiscard]] Error FromGrpcStatus(const grpc::Status& st);
// ToGrpcStatus turns an error into the gRPC status it ends a call with.
[[nodiscard]] grpc::Status ToGrpcStatus(const Error& err);

// Metadata of a gRPC multimap (server headers, trailers, client metadata).
[[nodiscard]] Metadata MetadataFrom(const std::multimap<grpc::string_ref, grpc::string_ref>& md);

}  // namespace vorn::proto
