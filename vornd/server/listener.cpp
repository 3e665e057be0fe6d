// listener.cpp — the admin web server on "bindTo": HTTPS with the certificates chosen by server
// name, or plain HTTP when HTTPS is off or no certificate can be used.
#include <algorithm>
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

// adminURL: where a browser on this machine reaches the admin app served on addr ("host:port",
// "[v6]:port" or ":port"); a wildcard host is reached through the loopback address.
std::string adminURL(const std::string& addr, bool https) {
  std::string host = addr;
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    host = addr.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
  } else if (std::count(addr.begin(), addr.end(), ':') == 1) {
    host = addr.substr(0, addr.find(':'));
    port = addr.substr(addr.find(':') + 1);
  }
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(https ? "https://" : "http://") + host + (port.empty() ? "" : ":" + port) + "/";
}

}  // namespace

Error nodeDaemon::listen(const cfg::SrvConfig& settings) {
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
  const bool https = tls != nullptr;
  if (Error err = e->Start(addr, std::move(tls))) return err;
  // The port the listener took (the one asked for, or the system's choice for port 0).
  std::string shown = addr;
  if (auto colon = addr.rfind(':'); colon != std::string::npos && addr.find(']', colon) == std::string::npos)
    shown = addr.substr(0, colon + 1) + std::to_string(boundPort());
  adminURL_ = adminURL(shown, https);
  return {};
}

}  // namespace vorn::node
