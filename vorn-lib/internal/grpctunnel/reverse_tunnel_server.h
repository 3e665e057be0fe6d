// reverse_tunnel_server.h — the node's side of the reverse tunnel.
//
// The node dials the head; on that connection it opens the head's OpenReverseTunnel stream and
// serves its own services inside it: the head is the tunnel client that opens tunnelled streams,
// the node runs their handlers. Register every service first (RegisterVornServiceServer and
// RegisterSessionServiceServer take this server as their registrar), then call Serve once per
// connection. No RPC-runtime header is needed to use it.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "vorn-lib/internal/grpctunnel/limits.h"
#include "vorn-lib/proto/service.h"

namespace grpc {
class Channel;
}

namespace vorn::grpctunnel {

// The outgoing request header that asks the head for the settings frame exchange.
inline constexpr const char* kNegotiateKey = "grpctunnel-negotiate";

class ReverseTunnelServer final : public proto::ServiceRegistrar {
 public:
  // channel is the link connection to the head (its TunnelService).
  explicit ReverseTunnelServer(std::shared_ptr<grpc::Channel> channel);
  ~ReverseTunnelServer() override;
  ReverseTunnelServer(const ReverseTunnelServer&) = delete;
  ReverseTunnelServer& operator=(const ReverseTunnelServer&) = delete;

  // RegisterService keeps impl under the description's full service name. A second registration
  // of one name is a programming fault and stops the program.
  void RegisterService(const proto::ServiceDesc& desc, std::shared_ptr<void> impl) override;

  // SetLimits sets what each tunnel opened afterwards may hold (call it before Serve).
  void SetLimits(const TunnelLimits& limits);

  struct ServeResult {
    bool started = false;  // false: the tunnel could not be opened, or the server is stopping
    Error err;             // none: the head ended the tunnel normally
  };
  // Serve opens one tunnel with ctx (its metadata go out as request headers, next to
  // "grpctunnel-negotiate" = "on"; its end cancels the tunnel) and serves it until it ends.
  // The handlers of streams still running are cancelled and wind down on their own tasks.
  ServeResult Serve(const vorn::Context& ctx);

  // GracefulStop refuses new streams and tunnels and waits until every Serve has returned.
  void GracefulStop();
  // Stop also half-closes every open tunnel, then waits until every Serve has returned.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::grpctunnel
