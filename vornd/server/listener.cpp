// listener.cpp — the admin web server on "bindTo": HTTPS with the certificates chosen by server
// name, or plain HTTP when HTTPS is off or no certificate can be used.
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
    }
  } else {
    srv(log->Inf()).Tag("HTTP").Str("bindTo", addr).Comment("Starting HTTP server").Write();
  }
  return e->Start(addr, std::move(tls));
}

}  // namespace vorn::node
