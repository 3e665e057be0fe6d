// listener.cpp — the listener task: the admin web server on "bindTo", plain HTTP or HTTPS, and
// the result of its serve call.
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "vornd/cfg/state.h"
#include "vornd/server/server.h"
#include "vornd/server/web_router.h"

namespace vorn::node {

namespace {

loglib::LogEntry srv(loglib::LogEntry&& e) {
  e.Svc("vornd-web-rest").Fn("Serve");
  return std::move(e);
}

// splitHostPort reads "host:port", "[v6]:port" or ":port" (all addresses).
bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  const std::string p = addr.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(p);
  return port <= 65535;
}

}  // namespace

void server::listen(cfg::SrvConfig settings) {
  auto log = cfg::GetLogger();
  if (!log) log = loglib::NewDiscard();
  const std::string& addr = settings.bindTo;
  if (settings.useHttps) {
    // HTTPS needs a certificate chosen by server name; without one the node serves plain HTTP.
    Error err = buildTLSConfigWithSNI();
    srv(log->Err()).Tag("buildTLSConfigWithSNI").Error(err).Comment("Failed to build TLS config, falling back to HTTP").Write();
    srv(log->Inf()).Tag("HTTP-Fallback").Str("bindTo", addr).Comment("Starting HTTP server (HTTPS fallback)").Write();
  } else {
    srv(log->Inf()).Tag("HTTP").Str("bindTo", addr).Comment("Starting HTTP server").Write();
  }
  auto h = std::make_shared<httpServer>();
  std::shared_ptr<webRouter> router = e;
  h->srv.set_pre_routing_handler([router](const httplib::Request& req, httplib::Response& res) {
    if (router && router->handle && router->handle(req, res)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  {
    std::scoped_lock lk(listenMu);
    hs = h;
  }
  std::string host;
  int port = 0;
  if (!splitHostPort(addr, host, port)) {
    std::scoped_lock lk(listenMu);
    listenResult_ = Errorf("listen tcp %s: invalid address", addr);
    return;
  }
  int bound = port;
  errno = 0;
  if (port == 0) bound = h->srv.bind_to_any_port(host);
  else if (!h->srv.bind_to_port(host, port)) bound = -1;
  if (bound <= 0) {
    const int e = errno;
    std::scoped_lock lk(listenMu);
    listenResult_ = Errorf("listen tcp %s: bind: %s", addr, e ? std::strerror(e) : "the address cannot be used");
    return;
  }
  {
    std::scoped_lock lk(listenMu);
    boundPort_ = bound;
  }
  const bool clean = h->srv.listen_after_bind();
  std::scoped_lock lk(listenMu);
  listenResult_ = clean ? Error::New("http: Server closed") : Error::New("http: the server stopped serving");
}

}  // namespace vorn::node
