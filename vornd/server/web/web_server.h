// web_server.h — the admin web server: one router over the embedded web application, "/metrics"
// and the REST API ("/api/setup" and "/api/v1"), served over HTTP or HTTPS on "bindTo".
//
// Life of one object: makeRouter once with the settings copy (it fixes the bind address, CSRF,
// CORS, security headers and trusted proxies for the process), initRevokedJWTCache once, then
// Start, and at the end Shutdown (which also stops the revoked-token cache's task). Handle answers
// one request through the router and may be called from any number of request tasks at once;
// the node can hand it to a listener of its own instead of calling Start.
//
// HTTPS: buildTLSConfigWithSNI loads the usable certificates once and gives a configuration that
// picks a certificate per connection by the server name the client asks for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "loglib/logger.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/interfaces/web_node.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

struct ssl_ctx_st;

namespace vorn::web {

// TLSConfig: one TLS context per usable certificate and the choice by server name; built once.
struct TLSConfig;
using TLSConfigPtr = std::shared_ptr<const TLSConfig>;
// ApplyTLSConfig makes ctx serve the configuration's default certificate and switch to the
// chosen one in its server-name callback; the configuration must outlive ctx.
[[nodiscard]] bool ApplyTLSConfig(const TLSConfig& tls, ssl_ctx_st* ctx);

// Bodies above this size are refused from the request head, before they are read; it lies above
// the largest archive text the backup routes accept, so their own 413 answer is the one a client
// sees for an archive.
inline constexpr size_t kMaxBodyBytes = 100u * 1024 * 1024;

// The file of the configuration folder that holds the one-time set-up code (owner-only, 0600)
// while the node has no administrator.
inline constexpr std::string_view kSetupCodeFile = "setup-code";

class WebServer {
 public:
  // The logger is the process logger the request log and the web server's lines go to (a
  // discarding one when null).
  WebServer(std::shared_ptr<interfaces::WebNode> node, loglib::LoggerPtr logger);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // makeRouter assembles the router from the settings; an error only when the request logger
  // cannot be made.
  [[nodiscard]] Error makeRouter(const cfg::SrvConfig& settings);
  // initRevokedJWTCache makes the revoked-token cache and starts its expiry task.
  void initRevokedJWTCache(const loglib::LoggerPtr& log);
  [[nodiscard]] Result<TLSConfigPtr> buildTLSConfigWithSNI();
  // SetupCode: the one-time code that the set-up calls need while the node has no administrator
  // (made by makeRouter, also written to kSetupCodeFile); empty once the node is set up.
  [[nodiscard]] std::string SetupCode() const;

  // SetHTTPSFallback records why the node serves plain HTTP although HTTPS is on (the dashboard
  // shows it); empty clears it.
  void SetHTTPSFallback(std::string reason);

  // Handle answers one request (never leaves it unanswered).
  void Handle(const httplib::Request& req, httplib::Response& res);

  // Start listens on bindTo ("host:port"; port 0 picks a free one) with HTTPS when tls is given,
  // and serves in a task of its own; the error is the bind failure.
  [[nodiscard]] Error Start(const std::string& bindTo, TLSConfigPtr tls);
  // Port is the port Start bound (0 before).
  [[nodiscard]] int Port() const;
  // Shutdown stops listening, waits for the serving task and stops the cache's expiry task.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// StandaloneNode: the node as the web server sees it when no connection controller runs (the
// launcher of the tests and benchmarks): the two allow lists filled from the settings copy.
class StandaloneNode final : public interfaces::WebNode {
 public:
  StandaloneNode();
  cfg::SrvConfig refreshAndGetAtomicCfgAndLists() override;
  std::shared_ptr<utilz::IPNetList> MetricsAllowList() override { return metrics_; }
  std::shared_ptr<utilz::IPNetList> GeneralAllowList() override { return general_; }
  Error ReconcileConns() override { return {}; }
  std::shared_ptr<interfaces::ConnControl> Controller() override { return controller_; }
  vfsprobe::BuilderPtr ProbeBuilder() override { return builder_; }
  // The launcher may hand in a controller and a back-end construction before the server starts.
  void SetController(std::shared_ptr<interfaces::ConnControl> c) { controller_ = std::move(c); }
  void SetProbeBuilder(vfsprobe::BuilderPtr b) { builder_ = std::move(b); }

 private:
  std::shared_ptr<utilz::IPNetList> metrics_;
  std::shared_ptr<utilz::IPNetList> general_;
  std::shared_ptr<interfaces::ConnControl> controller_;
  vfsprobe::BuilderPtr builder_;
};

}  // namespace vorn::web
