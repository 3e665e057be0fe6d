/*
 * Configures one link to a head, tracks its state and decides how a dial is protected. Each option
 * is a closure that writes into a headLink; New runs them all and only then checks the TLS choices
 * as a whole. For a dial, resolveDialMode settles the mode first, because makeDialSettings reads
 * it to choose the TLS context and the headers. The two latches are only ever set here, so what a
 * probe has learned about the endpoint limits later dials. The connection pointer is swapped
 * atomically, while lastErrMu guards the last error together with the shutdown flag.
 */
#include "vorn-lib/server/protocol_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "vorn-lib/proto/link_client.h"
#include "vorn-lib/server/protocol_server_internal.h"
#include "vorn-lib/vornlib/channel_binding.h"
#include "vorn-lib/vornlib/tls.h"

namespace vorn::server {

// ---- options ----

Option WithLogger(loglib::LoggerPtr l) {
  // The captured value is copied into the link, not moved out, so the same Option can be applied
  // again. The other options with captured values do likewise.
  return [l = std::move(l)](headLink& s) { s.log = l; };
}
Option WithNodeID(std::string v) {
  return [v = std::move(v)](headLink& s) { s.nodeID = v; };
}
Option WithDialAddr(std::string v) {
  return [v = std::move(v)](headLink& s) { s.dialAddr = v; };
}
Option WithVFS(std::string name, std::shared_ptr<vfsz::VirtualFS> fs) {
  return [name = std::move(name), fs = std::move(fs)](headLink& s) {
    s.vfsName = name;
    s.vfs = fs;
  };
}
Option WithReconnLoopDelayMillisec(int64_t ms) {
  return [ms](headLink& s) { s.reconnLoopDelay = std::chrono::milliseconds(ms); };
}
Option WithLinkIndex(uint32_t i) {
  return [i](headLink& s) { s.linkIndex = i; };
}
Option WithMetrics() {
  return [](headLink& s) { s.useMetrics = true; };
}
Option WithFsOpCallback(FsOpCallbackFunc f) {
  return [f = std::move(f)](headLink& s) { s.cb = f; };
}
Option WithFsOpBeforeCallback(FsOpBeforeCallbackFunc f) {
  return [f = std::move(f)](headLink& s) { s.cbBefore = f; };
}
Option WithFsOpAfterCallback(FsOpAfterCallbackFunc f) {
  return [f = std::move(f)](headLink& s) { s.cbAfter = f; };
}
Option WithFsOpDirFilterCallback(FsOpDirFilterCallbackFunc f) {
  return [f = std::move(f)](headLink& s) { s.cbDirFilter = f; };
}
Option WithFsOpCallbacksWait(FsOpCallbacksWaitFunc f) {
  return [f = std::move(f)](headLink& s) { s.cbWaits = f; };
}
Option WithScriptCallRunner(ScriptCallRunner run) {
  return [run = std::move(run)](headLink& s) {
    // An empty function becomes a null pointer, so testing the pointer is enough to know whether
    // there is a runner to call.
    s.scriptRunner = run ? std::make_shared<const ScriptCallRunner>(run) : nullptr;
  };
}
Option WithOnDisconnect(FsOpDisconnectCallbackFunc f) {
  return [f = std::move(f)](headLink& s) { s.cbDisconnect = f; };
}
Option WithLinkedCallback(LinkedCallbackFunc f) {
  return [f = std::move(f)](headLink& s) { s.cbLinked = f; };
}
Option WithBackoffLoopErrLog(std::chrono::nanoseconds d) {
  return [d](headLink& s) { s.backoffLoopErrLog = d; };
}
Option WithAgentVersion(std::string v) {
  return [v = std::move(v)](headLink& s) { s.agentVersion = v; };
}
Option WithConnectorName(std::string v) {
  return [v = std::move(v)](headLink& s) { s.connectorName = v; };
}
Option WithIDKey(std::string v) {
  return [v = std::move(v)](headLink& s) { s.idKey = v; };
}
Option WithCert(std::string cert, std::string key, std::string inter, std::string ca) {
  return [=](headLink& s) {
    s.tlsCert = cert;
    s.tlsKey = key;
    s.tlsInter = inter;
    s.tlsCA = ca;
  };
}
Option WithAutoTLS() {
  return [](headLink& s) { s.autoTLS = true; };
}
Option WithRequireTLS() {
  return [](headLink& s) {
    // Requiring TLS implies automatic TLS, so this option also brings that mode's rules: an id-key
    // must be set, and certificates are refused.
    s.autoTLS = true;
    s.requireTLS = true;
  };
}

// ---- construction and state ----

headLink::headLink() : hmap(std::make_shared<handleMapper>()) {
  auto [ctx, cancel] = WithCancel(Background());
  shutdownCtx = ctx;
  shutdownCancel = cancel;
  // Gives Status a reason to report before the first dial has been tried.
  lastError = Error::New("not connected");
}

headLink::~headLink() {
  // The connection is closed and the context cancelled before the wait, so that tasks still using
  // either can end; waiting first could block on a task that nothing has told to stop.
  if (auto c = cc.exchange(nullptr)) c->Close();
  shutdownCancel();
  recordTasks->Wait();
}

Result<std::shared_ptr<vornlib::IServer>> New(std::vector<Option> opts) {
  auto s = std::make_shared<headLink>();
  for (auto& o : opts)
    if (o) o(*s);
  // Set before the credentials are checked, so that later code can call log without a null test.
  if (!s->log) s->log = loglib::NewDiscard();
  // The check must follow the whole option loop, since it judges combinations: WithAutoTLS
  // followed by WithCert is refused just like the reverse order.
  if (Error err = s->buildTransportCredentials()) return Unexpected(err);
  return std::shared_ptr<vornlib::IServer>(s);
}

void headLink::setLastError(Error err) {
  std::scoped_lock lk(lastErrMu);
  lastError = std::move(err);
}

void headLink::setLoopError(Error err) {
  std::scoped_lock lk(lastErrMu);
  // Once Shutdown has set the flag, errors from the loop are dropped, so the cancellation it
  // causes cannot overwrite the shutdown message. The flag is tested under the same lock Shutdown
  // sets it under.
  if (!shutdownDone) lastError = std::move(err);
}

Error headLink::lastErr() const {
  std::scoped_lock lk(lastErrMu);
  return lastError;
}

void headLink::dropConn() {
  // The exchange hands the pointer to exactly one caller. If this races with Shutdown or the
  // destructor, the others get null and the connection is closed once.
  if (auto c = cc.exchange(nullptr)) c->Close();
}

vornlib::ConnStatus headLink::Status() {
  vornlib::ConnStatus st;
  // LinkUp and Linked are separate atomic reads, so they are no joint snapshot; a link may drop
  // between them. The error text below goes by the LinkUp value read here.
  st.LinkUp = cc.load() != nullptr;
  st.Linked = linked.load();
  st.VfsName = vfsName;
  st.NodeID = nodeID;
  st.DialAddr = dialAddr;
  st.LinkIndex = linkIndex;
  if (!st.LinkUp) {
    Error err = lastErr();
    st.Error = err ? err.Message() : "connection not established";
  }
  return st;
}

Error headLink::Shutdown() {
  {
    std::scoped_lock lk(lastErrMu);
    if (shutdownDone) return {};  // a second Shutdown does nothing
    // Set before the cancel and the close, so that whatever errors these provoke in the loop are
    // already ignored by setLoopError.
    shutdownDone = true;
  }
  shutdownCancel();
  if (auto c = cc.exchange(nullptr)) {
    c->Close();
    // The lock is taken again only after Close, so it is not held during the close. Without a live
    // connection the earlier error stays as the reason.
    std::scoped_lock lk(lastErrMu);
    lastError = Error::New("connection closed due to shutdown");
  }
  log->Dbg().Svc("vorn-srv").Fn("Shutdown").Tag("stopped").Comment("shutdown completed").Write();
  return {};
}

// ---- transport credentials ----

namespace {

// The head-certificate check of certificate mode: every certificate the head sends must chain to
// the pool (the intermediate and the CA) on its own.
struct headCheck {
  utilz::CertPool pool;
  loglib::LoggerPtr log;
};

Error checkHeadCert(X509* cert, const utilz::CertPool& pool) {
  // X509_cmp_current_time gives a negative number for a time that has passed, a positive one for a
  // time to come and 0 for a time it cannot read. A 0 therefore fails both tests, and an
  // unreadable date is rejected.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0)
    return Error::New("certificate is not valid yet or has expired");
  X509_STORE* store = X509_STORE_new();
  for (const auto& c : pool.Certs()) X509_STORE_add_cert(store, c.get());
  // Lets a chain end at any certificate of the pool, self-signed or not. The intermediate can thus
  // serve as the anchor even when the CA above it is not in the pool.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX* xs = X509_STORE_CTX_new();
  std::string reason = "no usable certificate authority";
  bool ok = false;
  // No untrusted certificates are passed, so issuers can come only from the pool; one certificate
  // the head sends cannot vouch for another.
  if (X509_STORE_CTX_init(xs, store, cert, nullptr) == 1) {
    X509_STORE_CTX_set_purpose(xs, X509_PURPOSE_SSL_SERVER);
    ok = X509_verify_cert(xs) == 1;
    if (!ok) reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(xs));
  }
  X509_STORE_CTX_free(xs);
  X509_STORE_free(store);
  if (!ok) return Errorf("certificate was not issued by a known CA: %v", Error::New(reason));
  return {};
}

// Replaces OpenSSL's own chain verification for the handshake: 1 accepts, 0 aborts. The first
// certificate that fails ends the loop, so a valid leaf sent along with an unrelated extra
// certificate is refused.
int headVerifyCB(X509_STORE_CTX* xs, void* arg) {
  auto* hc = static_cast<headCheck*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(xs);
  std::vector<X509*> certs;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) certs.push_back(sk_X509_value(chain, i));
  if (certs.empty() && X509_STORE_CTX_get0_cert(xs)) certs.push_back(X509_STORE_CTX_get0_cert(xs));
  for (X509* c : certs) {
    if (Error err = checkHeadCert(c, hc->pool)) {
      hc->log->Err().Svc("vorn-srv").Fn("grpcClientLoop").Error(err).Write();
      // Keeps the detailed reason with the SSL object, since the code set on the next line only
      // says that the application refused.
      vornlib::SetHandshakeError(ssl, err);
      X509_STORE_CTX_set_error(xs, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    hc->log->Trc()
        .Svc("vorn-srv")
        .Fn("grpcClientLoop")
        .Tag("VerifyPeerCertificate")
        .Bool("success", true)
        .Str("clientCN", vornlib::CommonName(c))
        .Write();
  }
  return 1;
}

}  // namespace

// Validates the TLS options once, before any dial; only strict TLS builds its context here. With
// three of the four PEM texts set, anyCert is true and allCert false, so the last test returns an
// error. With none set and no other mode chosen, the link is plaintext.
Error headLink::buildTransportCredentials() {
  const bool anyCert = !tlsCert.empty() || !tlsKey.empty() || !tlsInter.empty() || !tlsCA.empty();
  const bool allCert = !tlsCert.empty() && !tlsKey.empty() && !tlsInter.empty() && !tlsCA.empty();
  if (autoTLS) {
    if (anyCert || strictTLSSet) return Error::New("WithAutoTLS is mutually exclusive with WithStrictTLS and WithCert");
    if (idKey.empty())
      return Error::New("WithAutoTLS authenticates both ends by the id-key, so an id-key must be configured");
    return {};
  }
  if (strictTLSSet) {
    if (anyCert) return Error::New("WithStrictTLS and WithCert are mutually exclusive");
    auto c = strictTLS.ClientConfig();
    if (!c) return c.error();
    // ALPN wire format: a length byte followed by that many characters, so 2 announces the
    // two-byte name h2.
    static const unsigned char kALPN[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(c->get(), kALPN, sizeof kALPN);
    strictCreds = *c;
    return {};
  }
  if (allCert) {
    // Loaded only to report a bad pair at construction; the result is dropped, and
    // makeDialSettings loads the pair again if it needs it.
    auto kp = vornlib::LoadKeyPair(tlsCert, tlsKey);
    if (!kp) return Errorf("the configured certificate and key pair could not be loaded: %w", kp.error());
    return {};
  }
  // A partial certificate set is no usable certificate mode, and must never be dialled in plaintext.
  if (anyCert)
    return Error::New(
        "WithCert needs all four PEM texts (certificate, key, intermediate and CA); an incomplete set is refused "
        "rather than dialled in plaintext");
  return {};
}

Result<DialSettings> headLink::makeDialSettings() {
  DialSettings ds;
  ds.addr = dialAddr;
  ds.rwBufferSize = rwBufferSize;
  const bool isBound = bound();
  // One text is enough to test, because buildTransportCredentials has refused incomplete sets.
  const bool certMode = !tlsCert.empty();
  if (strictCreds) {
    ds.tls = strictCreds;
  } else if (autoTLS) {
    // In plaintext mode ds.tls stays null. The mode must therefore be current, which is why
    // resolveDialMode comes before this call.
    if (mode.load() != modePlaintext) ds.tls = NewClientTLSContext();
  } else if (certMode) {
    auto hc = new headCheck();
    hc->log = log;
    // Text without a certificate adds nothing and is no error.
    IgnoreError(hc->pool.AddPEM(tlsInter), "text without a certificate adds nothing and is no error");
    IgnoreError(hc->pool.AddPEM(tlsCA), "text without a certificate adds nothing and is no error");
    std::shared_ptr<ssl_ctx_st> base = NewClientTLSContext();
    SSL_CTX* raw = base.get();
    // The context holds a bare pointer to hc, so both are tied to one shared pointer whose deleter
    // drops the context reference before deleting hc. The early error returns below also free
    // both, through ds.
    ds.tls = std::shared_ptr<ssl_ctx_st>(raw, [base, hc](SSL_CTX*) mutable {
      base.reset();
      delete hc;
    });
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, headVerifyCB, hc);
    if (idKey.empty()) {
      // Without an id-key the node proves itself by its own certificate.
      auto kp = vornlib::LoadKeyPair(tlsCert, tlsKey);
      if (!kp) return Unexpected(Errorf("the configured certificate and key pair could not be loaded: %w", kp.error()));
      if (SSL_CTX_use_certificate(raw, kp->leaf.get()) != 1 || SSL_CTX_use_PrivateKey(raw, kp->key.get()) != 1)
        return Unexpected(Error::New(vornlib::OpenSSLError("tls: cannot use the certificate")));
      for (const auto& c : kp->chain) SSL_CTX_add1_chain_cert(raw, c.get());
    }
  }
  const std::string key = idKey;
  // Runs per connection with the values captured above, so a later mode change does not affect
  // settings already made. When bound, the id-key itself is not sent: the header carries a MAC
  // over the hash of the public key the peer presented. Otherwise a non-empty id-key is sent as it
  // is.
  ds.headers = [isBound, key](const ConnInfo& info) -> Result<Metadata> {
    Metadata md;
    if (isBound) {
      if (!info.tls)
        return Unexpected(Error::New("this call is not on a TLS connection, so there is no public key to bind to"));
      if (info.leafDER.empty())
        return Unexpected(Error::New("the peer presented no certificate, so there is no public key to bind to"));
      auto h = vornlib::SPKIHashOfCertDER(info.leafDER);
      if (!h) return Unexpected(h.error());
      md.emplace(std::string(vornlib::kBindingHeader), vornlib::ChannelBindingMAC(key, *h));
    } else if (!key.empty()) {
      md.emplace(std::string(vornlib::kIDKeyHeader), key);
    }
    return md;
  };
  return ds;
}

// ---- transport mode ----

Result<int32_t> headLink::resolveTransportMode(const Context& ctx) {
  // No probe is made once the link is bound or TLS is required, so a changed answer from the
  // endpoint cannot bring the mode back down.
  if (requireTLS || boundLatched.load()) return modeBound;
  ProbeResult p = ProbeEndpoint(ctx, dialAddr);
  if (p.tls && p.autoTLS) {
    bool was = false;
    // The exchange succeeds only for the first call to set the latch, so the message is logged
    // once, not at every reconnect.
    if (boundLatched.compare_exchange_strong(was, true)) {
      tlsLatched.store(true);
      log->Inf()
          .Svc("vorn-srv")
          .Fn("resolveTransportMode")
          .Tag("autoTLS")
          .Str("addr", dialAddr)
          .Comment(
              "this endpoint is an auto TLS Head; the link is now encrypted and the id-key is proved rather than sent")
          .Write();
    }
    return modeBound;
  }
  if (p.tls) {
    bool was = false;
    if (tlsLatched.compare_exchange_strong(was, true))
      log->Inf()
          .Svc("vorn-srv")
          .Fn("resolveTransportMode")
          .Tag("tls")
          .Str("addr", dialAddr)
          .Comment(
              "this endpoint speaks TLS but is not an auto TLS Head; the link is encrypted and the id-key is sent "
              "the historical way")
          .Write();
    return modeTLS;
  }
  // Plaintext is allowed only while no probe has seen TLS. Example: a first probe with TLS sets
  // the latch and gives modeTLS; a second without TLS then ends in ErrTransportDowngrade instead
  // of modePlaintext.
  if (!tlsLatched.load()) return modePlaintext;
  log->Err()
      .Svc("vorn-srv")
      .Fn("resolveTransportMode")
      .Tag("downgrade")
      .Str("addr", dialAddr)
      .Error(ErrTransportDowngrade)
      .Comment("this endpoint previously spoke TLS and now does not; refusing to dial in plaintext")
      .Write();
  return Unexpected(ErrTransportDowngrade);
}

Error headLink::resolveDialMode() {
  if (!autoTLS) return {};
  auto m = resolveTransportMode(shutdownCtx);
  // On an error the mode keeps its former value, so the caller must give up this dial and not go
  // on with the old mode.
  if (!m) return m.error();
  mode.store(*m);
  return {};
}

Metadata headLink::headCallMetadata() const {
  Metadata md;
  // A bound link leaves the id-key out here too, in line with the headers of makeDialSettings;
  // sending it would disclose what the binding only proves.
  if (!bound()) md.emplace(std::string(vornlib::kIDKeyHeader), idKey);
  md.emplace("node_id", nodeID);
  md.emplace("vfs_name", vfsName);
  return md;
}

}  // namespace vorn::server
