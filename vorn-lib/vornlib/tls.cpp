/*
 * Wraps the OpenSSL calls that load a certificate with its key, install them on a connection,
 * choose key-exchange groups and read data out of certificates. LoadKeyPair builds the pair that
 * UseKeyPair later installs. A peer check leaves its reason with SetHandshakeError, and
 * HandshakeError reads it back from the same SSL object once the handshake has failed.
 */
#include "vorn-lib/vornlib/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "base/format.h"

namespace vorn::vornlib {

std::string OpenSSLError(std::string_view fallback) {
  // Takes the oldest queued error, usually the nearest to the cause; the later ones are dropped by
  // the clear below.
  unsigned long code = ERR_get_error();
  std::string out;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out = buf;
  } else {
    out = std::string(fallback);
  }
  ERR_clear_error();
  return out;
}

Result<KeyPair> LoadKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  KeyPair kp;
  BIO* bio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  // Even the normal end of the text leaves an error in the queue, hence the clear after the loop.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    std::shared_ptr<x509_st> p(x, X509_free);
    if (!kp.leaf)
      kp.leaf = p;
    else
      kp.chain.push_back(p);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (!kp.leaf) return Unexpected(Error::New("tls: failed to find any PEM data in certificate input"));
  bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) {
    ERR_clear_error();
    return Unexpected(Error::New("tls: failed to find any PEM data in key input"));
  }
  // The key gets its owner before the match check, so the mismatch return frees it too.
  kp.key = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
  if (X509_check_private_key(kp.leaf.get(), key) != 1) {
    ERR_clear_error();
    return Unexpected(Error::New("tls: private key does not match public key"));
  }
  return kp;
}

Error UseKeyPair(ssl_st* ssl, const KeyPair& pair) {
  if (SSL_use_certificate(ssl, pair.leaf.get()) != 1 || SSL_use_PrivateKey(ssl, pair.key.get()) != 1)
    return Error::New(OpenSSLError("tls: cannot use the certificate"));
  // Clearing first makes a repeated call replace the chain instead of adding to it. The add1 call
  // takes its own reference, so pair keeps its certificates.
  SSL_clear_chain_certs(ssl);
  for (const auto& c : pair.chain)
    if (SSL_add1_chain_cert(ssl, c.get()) != 1) return Error::New(OpenSSLError("tls: cannot use the chain"));
  return {};
}

void SetPreferredGroups(ssl_ctx_st* ctx) {
  if (SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768:X25519") != 1) {
    ERR_clear_error();
    (void)SSL_CTX_set1_groups_list(ctx, "X25519");
  }
}

namespace {
void freeErr(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
  delete static_cast<Error*>(ptr);
}
int errIndex() {
  // One index serves the whole process; the static makes the registration happen once.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeErr);
  return idx;
}
}  // namespace

void SetHandshakeError(ssl_st* ssl, Error err) {
  // The slot owns its Error until freeErr runs. A later reason overwrites the object in place, so
  // nothing leaks.
  auto* old = static_cast<Error*>(SSL_get_ex_data(ssl, errIndex()));
  if (old) {
    *old = std::move(err);
    return;
  }
  SSL_set_ex_data(ssl, errIndex(), new Error(std::move(err)));
}

Error HandshakeError(const ssl_st* ssl) {
  auto* e = static_cast<Error*>(SSL_get_ex_data(ssl, errIndex()));
  return e ? *e : Error();
}

std::string CommonName(const x509_st* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Searching from -1 starts at the first entry, so the first common name wins.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string CertDER(const x509_st* cert) {
  // A null pointer makes OpenSSL allocate the buffer, which is why OPENSSL_free releases it.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace vorn::vornlib
