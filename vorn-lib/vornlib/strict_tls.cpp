/*
 * Builds TLS contexts, 1.3 at least, that read their certificates during each handshake instead of
 * when they are made. Two OpenSSL callbacks do the work: one puts the own certificate and key on
 * the connection, the other checks the peer against the root and the optional Authorize hook. Both
 * find the policy through the context and call its getters anew, so a handshake uses whatever
 * these return at that time. A failure is recorded on the SSL object and ends the handshake.
 */
#include "vorn-lib/vornlib/strict_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "vorn-lib/vornlib/tls.h"

namespace vorn::vornlib {

namespace {

struct snapshotT {
  KeyPair pair;
  utilz::CertPool pool;
};

// Looks only at which getters are set and calls none of them.
Error structural(const StrictTLS& s) {
  if (s.GetMaterial) return {};
  if (!s.GetCertificate) return Error::New("strict tls: GetMaterial or GetCertificate is required");
  if (!s.GetRootCAs) return Error::New("strict tls: GetMaterial or GetRootCAs is required");
  return {};
}

// GetMaterial wins when set; the two separate getters are then not consulted.
Result<TLSMaterial> material(const StrictTLS& s) {
  if (s.GetMaterial) {
    auto m = s.GetMaterial();
    if (!m) return Unexpected(Errorf("strict tls: read tls material: %w", m.error()));
    return *m;
  }
  auto ck = s.GetCertificate();
  if (!ck) return Unexpected(Errorf("strict tls: read own certificate: %w", ck.error()));
  auto roots = s.GetRootCAs();
  if (!roots) return Unexpected(Errorf("strict tls: read trust root: %w", roots.error()));
  return TLSMaterial{ck->CertPEM, ck->KeyPEM, *roots};
}

Result<utilz::CertPool> certPoolFromPEM(std::string_view pem) {
  utilz::CertPool pool;
  // Input without a single certificate is refused here too, so the error names the root rather
  // than a failed chain later.
  if (pool.AddPEM(pem) || pool.Certs().empty())
    return Unexpected(Error::New("certificate authority: the PEM input contains no usable certificate"));
  return pool;
}

// Each callback needs only half of the result, yet both halves must load: an unreadable root
// already stops the step that presents the own certificate.
Result<snapshotT> snapshot(const StrictTLS& s) {
  auto m = material(s);
  if (!m) return Unexpected(m.error());
  auto kp = LoadKeyPair(m->CertPEM, m->KeyPEM);
  if (!kp) return Unexpected(Errorf("strict tls: own certificate and key do not form a usable pair: %w", kp.error()));
  auto pool = certPoolFromPEM(m->RootPEM);
  if (!pool) return Unexpected(Errorf("strict tls: %w", pool.error()));
  return snapshotT{std::move(*kp), std::move(*pool)};
}

Error verifyPeer(const StrictTLS& s, X509* leaf, const utilz::CertPool& pool) {
  if (!leaf) return Error::New("strict tls: the peer presented no certificate");
  auto v = utilz::VerifyChainToCA(CertDER(leaf), pool);
  if (v.err) return Errorf("strict tls: %w", v.err);
  // Authorize sees only names from a certificate whose chain has verified; without it, every such
  // peer is admitted.
  if (s.Authorize) {
    std::string cn = CommonName(leaf);
    if (Error err = s.Authorize(cn, v.cert)) return Errorf("strict tls: peer %q was not admitted: %w", cn, err);
  }
  return {};
}

// The StrictTLS a context was made from lives in the context's application data.
const StrictTLS& policyOf(SSL* ssl) {
  return *static_cast<const StrictTLS*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// Runs in place of OpenSSL's own chain verification, so its return value is the whole verdict: 1
// accepts, 0 rejects. Material that cannot be loaded rejects the peer as well.
int verifyCB(X509_STORE_CTX* xs, void* /*arg*/) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const StrictTLS& policy = policyOf(ssl);
  auto snap = snapshot(policy);
  Error err = snap ? verifyPeer(policy, X509_STORE_CTX_get0_cert(xs), snap->pool) : snap.error();
  if (err) {
    // The store context carries just a numeric code, so the full error is kept on the SSL object.
    SetHandshakeError(ssl, err);
    X509_STORE_CTX_set_error(xs, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Returning 0 aborts the handshake, so the connection never goes on without an own certificate.
int certCB(SSL* ssl, void* /*arg*/) {
  auto snap = snapshot(policyOf(ssl));
  if (!snap) {
    SetHandshakeError(ssl, snap.error());
    return 0;
  }
  if (Error err = UseKeyPair(ssl, snap->pair)) {
    SetHandshakeError(ssl, err);
    return 0;
  }
  return 1;
}

Result<std::shared_ptr<ssl_ctx_st>> makeCtx(const StrictTLS& s, bool server) {
  if (Error err = structural(s)) return Unexpected(err);
  SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!raw) return Unexpected(Error::New(OpenSSLError("strict tls: cannot make a TLS context")));
  // The context keeps its own copy of the policy, freed with it.
  auto* policy = new StrictTLS(s);
  std::shared_ptr<ssl_ctx_st> ctx(raw, [policy](SSL_CTX* c) {
    SSL_CTX_free(c);
    delete policy;
  });
  SSL_CTX_set_app_data(raw, policy);
  SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
  SetPreferredGroups(raw);
  SSL_CTX_set_cert_verify_callback(raw, verifyCB, nullptr);
  SSL_CTX_set_cert_cb(raw, certCB, nullptr);
  if (server) {
    // Without the second flag a client that sends no certificate would be let in, as the verify
    // callback would not run for it.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A resumed session would skip the certificate exchange and its checks. In TLS 1.3 the option
    // alone still allows stateful tickets, so their number is set to 0 too.
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(raw, 0);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

}  // namespace

// Loads the material as a handshake would, then drops it; later handshakes read it again and can
// still fail.
Error StrictTLS::Validate() const {
  if (Error err = structural(*this)) return err;
  auto snap = snapshot(*this);
  return snap ? Error() : snap.error();
}

Result<std::shared_ptr<ssl_ctx_st>> StrictTLS::ClientConfig() const { return makeCtx(*this, false); }
Result<std::shared_ptr<ssl_ctx_st>> StrictTLS::ServerConfig() const { return makeCtx(*this, true); }

}  // namespace vorn::vornlib
