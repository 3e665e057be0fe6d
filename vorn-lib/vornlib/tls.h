// tls.h — the OpenSSL pieces every TLS configuration of the link shares: key pairs from PEM,
// the key-exchange groups, and a per-connection slot for the reason a peer check refused the
// handshake (so the caller reports that text instead of OpenSSL's generic one).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

namespace vorn::vornlib {

// A certificate (the first of the PEM text), the rest of its chain and its private key.
struct KeyPair {
  std::shared_ptr<x509_st> leaf;
  std::vector<std::shared_ptr<x509_st>> chain;
  std::shared_ptr<evp_pkey_st> key;
};

// LoadKeyPair parses both texts and checks that the key belongs to the certificate.
[[nodiscard]] Result<KeyPair> LoadKeyPair(std::string_view certPEM, std::string_view keyPEM);
// UseKeyPair makes pair the certificate an SSL object presents.
[[nodiscard]] Error UseKeyPair(ssl_st* ssl, const KeyPair& pair);

// SetPreferredGroups asks for X25519MLKEM768 then X25519; a library without the hybrid group
// gets X25519 alone.
void SetPreferredGroups(ssl_ctx_st* ctx);

// The refusal reason of a peer check, kept on the SSL object until it is freed.
void SetHandshakeError(ssl_st* ssl, Error err);
[[nodiscard]] Error HandshakeError(const ssl_st* ssl);

// CommonName gives the subject's common name, or empty.
[[nodiscard]] std::string CommonName(const x509_st* cert);
// CertDER gives the DER bytes of a certificate.
[[nodiscard]] std::string CertDER(const x509_st* cert);
// OpenSSLError gives what the thread's OpenSSL error queue holds (and clears it), or fallback.
[[nodiscard]] std::string OpenSSLError(std::string_view fallback);

}  // namespace vorn::vornlib
