// openssl_peer.h — the openssl command as a TLS peer in tests: an s_server on a free loopback port,
// and an s_client run to its end.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vorn::fakehead {

// FreePort gives a loopback port that nothing listens on at the moment of the call.
[[nodiscard]] int FreePort();

// OpenSSLServer runs "openssl s_server -accept 127.0.0.1:<port> <args>" until it is destroyed.
class OpenSSLServer {
 public:
  static Result<std::unique_ptr<OpenSSLServer>> Start(const std::vector<std::string>& args);
  ~OpenSSLServer();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  OpenSSLServer(int pid, int port) : pid_(pid), port_(port) {}
  int pid_;
  int port_;
};

struct ClientRun {
  int exitCode = -1;
  std::string output;  // standard output and error together
};
// RunOpenSSLClient runs "openssl s_client -connect <addr> <args>" with no input and waits for it.
[[nodiscard]] ClientRun RunOpenSSLClient(const std::string& addr, const std::vector<std::string>& args);

}  // namespace vorn::fakehead
