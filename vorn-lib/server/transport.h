// transport.h — the link's own connections: TCP dialled here, TLS run here with OpenSSL, and a
// connected descriptor handed to gRPC.
//
// gRPC sees an insecure channel on a descriptor: in plaintext the TCP socket itself; with TLS one
// end of a socket pair whose other end a pump task carries through the SSL object (that task is
// the only user of the SSL object). The protocol version, the peer checks and the head's
// certificate are therefore ours. Close drops the connection at once from any task: the pump
// stops, both sockets are shut down, and gRPC sees the end of its transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"

struct ssl_ctx_st;

namespace grpc {
class Channel;
}

namespace vorn::server {

// What the link knows of a connection's security.
struct ConnInfo {
  bool tls = false;
  std::string leafDER;  // the head's first certificate; empty when it sent none
};

class linkConn {
 public:
  virtual ~linkConn() = default;
  [[nodiscard]] virtual std::shared_ptr<grpc::Channel> Channel() const = 0;
  [[nodiscard]] virtual const ConnInfo& Info() const = 0;
  // Close drops the connection; a second call does nothing. Safe from any task.
  virtual void Close() = 0;
};

// Headers every call on the connection carries, decided once the connection's security is known;
// an error refuses the connection before any call goes out.
using ConnHeadersFunc = std::function<Result<Metadata>(const ConnInfo&)>;

struct DialSettings {
  std::string addr;                         // "host:port"
  std::shared_ptr<ssl_ctx_st> tls;          // none: plaintext
  ConnHeadersFunc headers;                  // none: no extra headers
  std::chrono::milliseconds timeout{5000};  // TCP connect plus TLS handshake
  int rwBufferSize = 0;                     // applied when above 0
};

// DialLink connects, runs the TLS handshake when asked, and makes the gRPC channel (keepalive
// 360 s, 20 s for the answer, also without calls; pings without data unlimited).
[[nodiscard]] Result<std::shared_ptr<linkConn>> DialLink(const Context& ctx, const DialSettings& ds);

// ProbeEndpoint opens TCP and runs a TLS handshake that checks nothing and offers "h2": whether
// the address speaks TLS, and whether its first certificate names the automatic-TLS server name.
struct ProbeResult {
  bool tls = false;
  bool autoTLS = false;
};
[[nodiscard]] ProbeResult ProbeEndpoint(const Context& ctx, const std::string& addr);

// NewClientTLSContext makes a TLS 1.3 client context that offers "h2" and checks nothing itself.
[[nodiscard]] std::shared_ptr<ssl_ctx_st> NewClientTLSContext();

}  // namespace vorn::server
