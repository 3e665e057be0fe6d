// link_client.h — the node's client of the head's LinkService.
//
// Each call runs under a vorn context (its metadata are the request headers, its deadline the
// call's time limit) and returns the answer or the head's status unchanged as a status error, so
// the caller can read its code with CodeOf.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "vorn-lib/proto/vorn.pb.h"

namespace grpc {
class Channel;
}

namespace vorn::proto {

// CallOptions of one call.
struct CallOptions {
  // When set, receives the head's response headers (e.g. "id-key-binding-confirm").
  Metadata* response_headers = nullptr;
};

class LinkServiceClient {
 public:
  explicit LinkServiceClient(std::shared_ptr<grpc::Channel> channel);
  ~LinkServiceClient();
  LinkServiceClient(const LinkServiceClient&) = delete;
  LinkServiceClient& operator=(const LinkServiceClient&) = delete;

  using LinkRequest = ::com::quorvelle::vorn::LinkRequest;
  using LinkResponse = ::com::quorvelle::vorn::LinkResponse;

  Result<::com::quorvelle::vorn::LinkResponse> Link(const vorn::Context& ctx,
                                                    const ::com::quorvelle::vorn::LinkRequest& req,
                                                    const CallOptions& opts = {});
  Result<::com::quorvelle::vorn::SubmitTransferResponse> SubmitTransfer(
      const vorn::Context& ctx, const ::com::quorvelle::vorn::SubmitTransferRequest& req, const CallOptions& opts = {});
  // WatchTransfer reads the head's events of one job, handing each to fn until fn returns false
  // (the rest of the call is then cancelled) or the stream ends. The end of the stream gives no
  // error; a failed call gives its status error.
  Error WatchTransfer(const vorn::Context& ctx, const ::com::quorvelle::vorn::WatchTransferRequest& req,
                      const std::function<bool(const ::com::quorvelle::vorn::TransferJobEvent&)>& fn,
                      const CallOptions& opts = {});
  Result<::com::quorvelle::vorn::CancelTransferResponse> CancelTransfer(
      const vorn::Context& ctx, const ::com::quorvelle::vorn::CancelTransferRequest& req, const CallOptions& opts = {});
  Result<::com::quorvelle::vorn::ProbeAdmissionResponse> ProbeAdmission(
      const vorn::Context& ctx, const ::com::quorvelle::vorn::ProbeAdmissionRequest& req, const CallOptions& opts = {});
  Result<::com::quorvelle::vorn::ReportVFSHealthResponse> ReportVFSHealth(
      const vorn::Context& ctx, const ::com::quorvelle::vorn::ReportVFSHealthRequest& req,
      const CallOptions& opts = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::proto
