// tls.cpp — HTTPS certificates by server name: one TLS context per usable stored certificate,
// chosen in the server-name callback (exact common name, then "*.base" entries, else the first
// usable certificate). Built once per start; nothing changes afterwards, so no lock is taken.
// A certificate with a key that browsers refuse (Ed25519, Ed448) is not usable: serving it would
// lock the administrator out, while the fall-back to plain HTTP keeps the app reachable.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/format.h"
#include "vornd/cfg/certificate.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

// Holds the contexts and the lookup that the handshake uses. `contexts` owns every SSL_CTX, while
// `byName` and `def` only borrow raw pointers into it, so a context must stay in `contexts` as
// long as either one points at it.
struct TLSConfig {
  std::vector<std::shared_ptr<SSL_CTX>> contexts;
  std::map<std::string, SSL_CTX*> byName;  // lower-cased common name → its context
  SSL_CTX* def = nullptr;
  // PEM text of the default pair, kept beside `def` because ApplyTLSConfig has to load the same
  // certificate into a context that the caller made.
  std::string defChain, defKey;
  loglib::LoggerPtr log;

  // The result is borrowed from `contexts`, so the caller must not free it.
  SSL_CTX* choose(const char* serverName) const {
    auto line = [&]() {
      auto e = log->Dbg();
      e.Svc("vornd-web-rest").Fn("SNI-GetCertificate");
      return e;
    };
    if (!serverName || !*serverName) {
      line().Comment("No SNI hostname provided, using default certificate").Write();
      return def;
    }
    std::string name = serverName;
    // The keys of `byName` are stored in lower case, so the name must be folded the same way
    // before the lookup.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto it = byName.find(name); it != byName.end()) {
      line().Str("hostname", name).Comment("Found exact certificate match").Write();
      return it->second;
    }
    // Wildcards are tried in the map's key order and the first match wins, not the longest one.
    for (const auto& [cn, ctx] : byName) {
      if (cn.rfind("*.", 0) != 0) continue;
      const std::string base = cn.substr(2);
      // With "*.example.com" the base has 11 characters. "a.example.com" (13) is longer than 12,
      // ends in the base and has a dot at index 1, so it matches; "badexample.com" also ends in
      // the base but has 'd' before it and does not. Deeper names such as "a.b.example.com" match
      // too. The length test comes first because it keeps the index arithmetic below from wrapping
      // around.
      const bool below = name.size() > base.size() + 1 &&
                         name.compare(name.size() - base.size(), base.size(), base) == 0 &&
                         name[name.size() - base.size() - 1] == '.';
      if (below || name == base) {
        line().Str("hostname", name).Str("wildcardCert", cn).Comment("Found wildcard certificate match").Write();
        return ctx;
      }
    }
    line().Str("hostname", name).Comment("No matching certificate found, using default").Write();
    return def;
  }
};

namespace {

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure on this
// thread is not described by a leftover one.
std::string sslError() {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e ? buf : "unknown TLS error";
}

// loadPair puts a PEM chain (certificate first) and a PEM key into ctx.
Error loadPair(SSL_CTX* ctx, const std::string& chain, const std::string& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())), BIO_free);
  X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!leaf) return Error::New("tls: failed to find any PEM data in certificate input: " + sslError());
  // The context takes its own reference to the leaf, so ours is released whether or not the call
  // succeeded.
  const int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) return Error::New("tls: " + sslError());
  // The remaining certificates are read until the reader returns null. On success add0 hands
  // `extra` over to the context, which is why it is freed only when the call fails.
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Error::New("tls: " + sslError());
    }
  }
  // The loop above ends with a failed read, which leaves an error queued; without this, a key
  // failure below would be reported with that text.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), BIO_free);
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!pk) return Error::New("tls: failed to find any PEM data in key input: " + sslError());
  const int kok = SSL_CTX_use_PrivateKey(ctx, pk);
  EVP_PKEY_free(pk);
  // The certificate was loaded first, so the key can be compared with it here.
  if (kok != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return Error::New("tls: private key does not match public key: " + sslError());
  return {};
}

// browserRefusedKey names the key type of the context's certificate when browsers refuse it in a
// TLS server certificate (Ed25519 and Ed448: no browser offers those signature schemes, so the
// handshake fails outright instead of showing a warning the user could pass); null otherwise.
const char* browserRefusedKey(SSL_CTX* ctx) {
  // Both get0 calls return borrowed pointers, so nothing is freed. The context must already have
  // been through loadPair, otherwise there is no leaf and the answer is null.
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  EVP_PKEY* pub = leaf ? X509_get0_pubkey(leaf) : nullptr;
  if (!pub) return nullptr;
  if (EVP_PKEY_is_a(pub, "ED25519") == 1) return "ED25519";
  if (EVP_PKEY_is_a(pub, "ED448") == 1) return "ED448";
  return nullptr;
}

// Runs during each handshake, with the TLSConfig registered by ApplyTLSConfig as `arg`. A client
// that sends no name gives a null pointer, which choose answers with the default. OK is returned
// in every case, so an unknown name continues with the default certificate instead of ending the
// handshake.
int sniCallback(SSL* ssl, int*, void* arg) {
  const auto* t = static_cast<const TLSConfig*>(arg);
  SSL_CTX* chosen = t->choose(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  if (chosen) SSL_set_SSL_CTX(ssl, chosen);
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// An Error tests true when it holds a failure, so a pair that does not load returns false before
// the callback is set. The context keeps only the address of `tls`, which must therefore outlive
// it.
bool ApplyTLSConfig(const TLSConfig& tls, ssl_ctx_st* ctx) {
  if (!ctx || loadPair(ctx, tls.defChain, tls.defKey)) return false;
  SSL_CTX_set_tlsext_servername_callback(ctx, sniCallback);
  SSL_CTX_set_tlsext_servername_arg(ctx, const_cast<TLSConfig*>(&tls));
  return true;
}

// A certificate that cannot be used is logged and skipped, so one bad entry does not stop HTTPS.
// The build fails only when loading fails, the list is empty or every entry was skipped.
Result<TLSConfigPtr> WebServer::buildTLSConfigWithSNI() {
  const auto& log = impl_->log;
  auto line = [&](loglib::LogEntry&& e) {
    e.Svc("vornd-web-rest").Fn("buildTLSConfigWithSNI");
    return std::move(e);
  };
  line(log->Dbg()).Comment("Starting to build TLS config").Write();
  auto certs = cfg::CertLoadAllValid(false);
  if (!certs) {
    line(log->Err()).Error(certs.error()).Comment("Failed to load certificates").Write();
    return Unexpected(Errorf("failed to load certificates: %w", certs.error()));
  }
  line(log->Dbg()).Str("certCount", std::to_string(certs->size())).Comment("Loaded certificates").Write();
  if (certs->empty()) {
    line(log->Err()).Comment("No valid certificates found").Write();
    return Unexpected(Error::New("no valid certificates found for HTTPS"));
  }
  auto tls = std::make_shared<TLSConfig>();
  tls->log = log;
  for (auto& c : *certs) {
    auto opened = c.GetPrivateKey();
    if (!opened) {
      line(log->Err())
          .Str("certID", c.ID)
          .Error(opened.error())
          .Comment("Failed to get private key for certificate, skipping")
          .Write();
      continue;
    }
    const std::string& key = *opened;
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    const std::string chain = c.GetCertificate();
    Error perr = ctx ? loadPair(ctx.get(), chain, key) : Error::New("tls: " + sslError());
    if (perr) {
      line(log->Err()).Str("certID", c.ID).Error(perr).Comment("Failed to create TLS certificate, skipping").Write();
      continue;
    }
    if (const char* type = browserRefusedKey(ctx.get())) {
      line(log->Wrn())
          .Str("certID", c.ID)
          .Str("commonName", c.CommonName)
          .Str("keyType", type)
          .Comment(
              "Browsers do not accept a certificate with this key type for HTTPS, skipping; use one with an ECDSA "
              "(P256, P384, P521) or RSA key")
          .Write();
      continue;
    }
    tls->contexts.push_back(ctx);
    if (!c.CommonName.empty()) {
      std::string host = c.CommonName;
      for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // When two certificates share a common name, the later one answers for it; the earlier
      // context stays in `contexts` and may still be the default.
      tls->byName[host] = ctx.get();
      line(log->Dbg()).Str("hostname", host).Str("certID", c.ID).Comment("Mapped certificate to hostname").Write();
    }
    // The first certificate to get this far becomes the default, even if it has no common name.
    if (!tls->def) {
      tls->def = ctx.get();
      tls->defChain = chain;
      tls->defKey = key;
      line(log->Dbg())
          .Str("certID", c.ID)
          .Str("commonName", c.CommonName)
          .Comment("Set as default certificate")
          .Write();
    }
  }
  if (!tls->def) return Unexpected(Error::New("no usable certificates found"));
  // The two counts can differ: with three certificates loaded, one skipped and the other two
  // sharing a name, this logs 3 and 1.
  line(log->Inf())
      .Str("totalCerts", std::to_string(certs->size()))
      .Str("mappedCerts", std::to_string(tls->byName.size()))
      .Comment("SNI TLS configuration built successfully")
      .Write();
  return TLSConfigPtr(tls);
}

}  // namespace vorn::web
