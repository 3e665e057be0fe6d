// session_handler.h — the session service a link serves on each of its tunnels.
//
// Each call hands its request to the link's callback for it; without one it gives a fixed answer.
// On its own the service only closes the handles of a revoked session or user (reporting them to
// the disconnect callback) and marks the link to retire when a parallel link was accepted.
#pragma once

#include <memory>

#include "vorn-lib/proto/vorn_service.h"

namespace vorn::server {

class headLink;

class sessionHandler final : public proto::UnimplementedSessionServiceServer {
 public:
  explicit sessionHandler(std::shared_ptr<headLink> link) : link_(std::move(link)) {}

  Result<proto::EstablishSessionResponse> EstablishSession(const Context& ctx,
                                                           const proto::EstablishSessionRequest& req) override;
  Result<proto::RevokeSessionResponse> RevokeSession(const Context& ctx,
                                                     const proto::RevokeSessionRequest& req) override;
  Result<proto::PushRosterResponse> PushRoster(const Context& ctx, const proto::PushRosterRequest& req) override;
  Result<proto::ProbePermissionsResponse> ProbePermissions(const Context& ctx,
                                                           const proto::ProbePermissionsRequest& req) override;
  Result<proto::ListPrincipalGrantsResponse> ListPrincipalGrants(const Context& ctx,
                                                                 const proto::ListPrincipalGrantsRequest& req) override;
  Result<proto::RenewSessionsResponse> RenewSessions(const Context& ctx,
                                                     const proto::RenewSessionsRequest& req) override;
  Result<proto::OpenParallelLinkResponse> OpenParallelLink(const Context& ctx,
                                                           const proto::OpenParallelLinkRequest& req) override;
  Result<proto::OfferUpdateResponse> OfferUpdate(const Context& ctx, const proto::OfferUpdateRequest& req) override;
  Result<proto::OfferRehomeResponse> OfferRehome(const Context& ctx, const proto::OfferRehomeRequest& req) override;
  Result<proto::CollectLogAnchorsResponse> CollectLogAnchors(const Context& ctx,
                                                             const proto::CollectLogAnchorsRequest& req) override;

 private:
  std::shared_ptr<headLink> link_;
};

}  // namespace vorn::server
