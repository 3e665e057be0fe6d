// strict_tls.h — mutual TLS 1.3 under one trust root, each end checking the other's leaf itself.
//
// StrictTLS re-reads its material at every handshake (a renewed certificate or trust root takes
// effect without a restart) and may admit peers by common name. GetMaterial wins when set;
// otherwise GetCertificate and GetRootCAs are both needed. The configurations it makes are
// OpenSSL contexts (TLS 1.3 minimum, groups X25519MLKEM768 then X25519); a handshake refused by
// the peer check keeps its reason for HandshakeError (tls.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "utilz/netlist.h"

struct ssl_ctx_st;

namespace vorn::vornlib {

struct TLSMaterial {
  std::string CertPEM;
  std::string KeyPEM;
  std::string RootPEM;
};

struct CertAndKey {
  std::string CertPEM;
  std::string KeyPEM;
};

struct StrictTLS {
  std::function<Result<TLSMaterial>()> GetMaterial;
  std::function<Result<CertAndKey>()> GetCertificate;
  std::function<Result<std::string>()> GetRootCAs;
  // Authorize takes the peer's common name and leaf; an error refuses the peer.
  std::function<Error(const std::string& commonName, const utilz::Certificate& leaf)> Authorize;

  // Enabled: any of the three material sources is set.
  [[nodiscard]] bool Enabled() const { return GetMaterial || GetCertificate || GetRootCAs; }
  // Validate runs the structural check and one snapshot of the material.
  [[nodiscard]] Error Validate() const;
  // ClientConfig: the client certificate and the server check come from a fresh snapshot at
  // every handshake.
  [[nodiscard]] Result<std::shared_ptr<ssl_ctx_st>> ClientConfig() const;
  // ServerConfig: own certificate from a fresh snapshot, a client certificate required and
  // checked against that snapshot's pool, no session tickets.
  [[nodiscard]] Result<std::shared_ptr<ssl_ctx_st>> ServerConfig() const;
};

}  // namespace vorn::vornlib
