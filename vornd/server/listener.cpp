// listener.cpp — the admin web server on "bindTo": HTTPS with the certificates chosen by server
// name, or plain HTTP when HTTPS is off or no certificate can be used.
#include <cstdio>

#include "base/format.h"
#include "vornd/cfg/state.h"
#include "vornd/server/server.h"

namespace vorn::node {

namespace {

loglib::LogEntry srv(loglib::LogEntry&& e) {
  e.Svc("vornd-web-rest").Fn("Serve");
  return std::move(e);
}

}  // namespace

Error server::listen(const cfg::SrvConfig& settings) {
  auto log = cfg::GetLogger();
  if (!log) log = loglib::NewDiscard();
  const std::string& addr = settings.bindTo;
  web::TLSConfigPtr tls;
  if (settings.useHttps) {
    auto built = buildTLSConfigWithSNI();
    if (built) {
      tls = *built;
    } else {
      srv(log->Err())
          .Tag("buildTLSConfigWithSNI")
          .Error(built.error())
          .Comment("Failed to build TLS config, falling back to HTTP")
          .Write();
      srv(log->Inf()).Tag("HTTP-Fallback").Str("bindTo", addr).Comment("Starting HTTP server (HTTPS fallback)").Write();
      // The operator who turned HTTPS on looks at the console and the dashboard, not the log.
      const std::string why = built.error().Message();
      std::printf(
          "HTTPS is on, but no certificate can be used (%s): serving plain HTTP on %s instead.\n"
          "  Add or generate a certificate with an RSA or ECDSA key on the Certificates page and restart the node.\n",
          why.c_str(), addr.c_str());
      std::fflush(stdout);
      e->SetHTTPSFallback(why);
    }
  } else {
    srv(log->Inf()).Tag("HTTP").Str("bindTo", addr).Comment("Starting HTTP server").Write();
  }
  return e->Start(addr, std::move(tls));
}

}  // namespace vorn::node
