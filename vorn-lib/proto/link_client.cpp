/*
 * Sends the LinkService calls through a generated gRPC stub. Unary methods differ only in message
 * types and stub method, so they share one template that builds a ClientCall from the context,
 * runs the call, copies the response headers out and turns the status into a result. WatchTransfer
 * follows the same steps by hand, because it reads a stream and may end it early.
 */
#include "vorn-lib/proto/link_client.h"

#include "vorn-lib/proto/grpc_call.h"
#include "vorn-lib/proto/vorn.grpc.pb.h"

namespace vorn::proto {

namespace v = ::com::quorvelle::vorn;

struct LinkServiceClient::Impl {
  std::unique_ptr<v::LinkService::Stub> stub;

  // Resp is named by the caller because it can't be deduced from the arguments; Req and Fn are. fn
  // is a pointer to a blocking stub member, so this returns only once the call has ended.
  template <class Resp, class Req, class Fn>
  Result<Resp> call(const vorn::Context& ctx, const Req& req, const CallOptions& opts, Fn fn) {
    ClientCall call(ctx);
    Resp resp;
    grpc::Status st = ((*stub).*fn)(&call.Get(), req, &resp);
    // Headers are copied before the status check, so a caller that asked for them gets whatever
    // arrived even when the call fails.
    if (opts.response_headers) *opts.response_headers = MetadataFrom(call.Get().GetServerInitialMetadata());
    if (!st.ok()) return Unexpected(FromGrpcStatus(st));
    return resp;
  }
};

LinkServiceClient::LinkServiceClient(std::shared_ptr<grpc::Channel> channel)
    : impl_(std::make_unique<Impl>(Impl{v::LinkService::NewStub(std::move(channel))})) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
LinkServiceClient::~LinkServiceClient() = default;

Result<v::LinkResponse> LinkServiceClient::Link(const vorn::Context& ctx, const v::LinkRequest& req,
                                                const CallOptions& opts) {
  return impl_->call<v::LinkResponse>(ctx, req, opts, &v::LinkService::Stub::Link);
}
Result<v::SubmitTransferResponse> LinkServiceClient::SubmitTransfer(const vorn::Context& ctx,
                                                                    const v::SubmitTransferRequest& req,
                                                                    const CallOptions& opts) {
  return impl_->call<v::SubmitTransferResponse>(ctx, req, opts, &v::LinkService::Stub::SubmitTransfer);
}
Error LinkServiceClient::WatchTransfer(const vorn::Context& ctx, const v::WatchTransferRequest& req,
                                       const std::function<bool(const v::TransferJobEvent&)>& fn,
                                       const CallOptions& opts) {
  ClientCall call(ctx);
  auto reader = impl_->stub->WatchTransfer(&call.Get(), req);
  v::TransferJobEvent ev;
  bool stopped = false;
  while (reader->Read(&ev)) {
    // fn runs on the calling thread between reads, so a slow fn delays the next read.
    if (!fn(ev)) {
      stopped = true;
      call.Cancel();
      break;
    }
    ev.Clear();
  }
  // Finish is called on both ways out of the loop: it waits for the call's end and yields its
  // status, which Read's false alone does not tell.
  grpc::Status st = reader->Finish();
  if (opts.response_headers) *opts.response_headers = MetadataFrom(call.Get().GetServerInitialMetadata());
  // After the Cancel above the status would normally be a cancellation, which the caller asked
  // for, so it is dropped.
  if (stopped) return {};
  return FromGrpcStatus(st);
}

Result<v::CancelTransferResponse> LinkServiceClient::CancelTransfer(const vorn::Context& ctx,
                                                                    const v::CancelTransferRequest& req,
                                                                    const CallOptions& opts) {
  return impl_->call<v::CancelTransferResponse>(ctx, req, opts, &v::LinkService::Stub::CancelTransfer);
}
Result<v::ProbeAdmissionResponse> LinkServiceClient::ProbeAdmission(const vorn::Context& ctx,
                                                                    const v::ProbeAdmissionRequest& req,
                                                                    const CallOptions& opts) {
  return impl_->call<v::ProbeAdmissionResponse>(ctx, req, opts, &v::LinkService::Stub::ProbeAdmission);
}
Result<v::ReportVFSHealthResponse> LinkServiceClient::ReportVFSHealth(const vorn::Context& ctx,
                                                                      const v::ReportVFSHealthRequest& req,
                                                                      const CallOptions& opts) {
  return impl_->call<v::ReportVFSHealthResponse>(ctx, req, opts, &v::LinkService::Stub::ReportVFSHealth);
}

}  // namespace vorn::proto
