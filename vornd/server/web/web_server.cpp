// web_server.cpp — assembling the router from the settings (layers in their fixed order, the
// groups with their guards, the route table), the error handler, and the listener.
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/format.h"
#include "base/metrics.h"
#include "utilz/listen_address.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/state.h"
#include "vornd/server/web/listener.h"
#include "vornd/server/web/request_log.h"
#include "vornd/shared/build_info.h"

namespace vorn::web {

namespace {

struct systemInfo {
  std::string version;
  std::string build;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("version", &systemInfo::version), Field("build", &systemInfo::build));
  }
};

// serverAddress splits "bindTo" for the request log: "0.0.0.0" and 7993 when it does not split,
// an empty host "0.0.0.0", a port that is no number 7993.
void serverAddress(const std::string& bindTo, std::string& host, int32_t& port) {
  host = "0.0.0.0";
  port = 7993;
  const size_t colon = bindTo.rfind(':');
  if (colon == std::string::npos) return;
  std::string h = bindTo.substr(0, colon);
  if (h.find(':') != std::string::npos) {
    if (h.size() < 2 || h.front() != '[' || h.back() != ']') return;
    h = h.substr(1, h.size() - 2);
  }
  if (!h.empty()) host = h;
  const std::string p = bindTo.substr(colon + 1);
  if (!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos) port = std::stoi(p);
}

Layer allowListGuard(std::function<std::shared_ptr<utilz::IPNetList>()> list) {
  return [list = std::move(list)](Handler next) -> Handler {
    return [list, next = std::move(next)](Ctx& c) -> Error {
      auto l = list();
      if (l && !l->IsEmpty() && !l->Contains(c.clientIP))
        return wrapError(403, "forbidden", Error::New("access to the requested resource is forbidden"));
      return next(c);
    };
  };
}

Layer setupGuard(bool wantInitialized) {
  return [wantInitialized](Handler next) -> Handler {
    return [wantInitialized, next = std::move(next)](Ctx& c) -> Error {
      if (cfg::IsInitialized() != wantInitialized)
        return wrapError(404, "not found", Error::New("the requested resource was not found"));
      return next(c);
    };
  };
}

// The request bodies held at once: one of the largest and 64 MiB of ordinary ones besides.
constexpr uint64_t kBodyBudgetBytes = kMaxBodyBytes + (64u << 20);

// carriesBody: the request has a body that the listener would read before the handler runs.
bool carriesBody(const httplib::Request& req) {
  const std::string& m = req.method;
  if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return false;
  return req.has_header("Transfer-Encoding") ||
         std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0;
}

// admitBody decides from the head of a request whether its body is to be read: the route's
// guards and the token layer must let it through, it must fit the largest body and the budget of
// bodies held at once. Otherwise it answers the request as the router would (401 without a valid
// token, 413, 503), the body stays unread and the connection ends after the answer.
bool admitBody(WebServer::Impl& s, const httplib::Request& req, httplib::Response& res) {
  auto& r = const_cast<httplib::Request&>(req);
  r.ranges.clear();
  Ctx c(req, res);
  if (s.router.NeedsBody(c)) {
    const bool sized = req.has_header("Content-Length");
    const uint64_t length =
        sized ? std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) : kMaxBodyBytes;
    if (sized && length > kMaxBodyBytes)
      s.router.Refuse(c, newHTTPError(413, "the request body is larger than this node accepts"));
    else if (!connReserveBody(length))
      s.router.Refuse(
          c, newHTTPError(503, "too many request bodies are being received at once, please try again shortly"));
    else
      return true;
  }
  connCloseAfterAnswer();
  r.headers.erase("Connection");
  r.headers.emplace("Connection", "close");
  return false;
}

}  // namespace

WebServer::WebServer(std::shared_ptr<interfaces::WebNode> node, loglib::LoggerPtr logger)
    : impl_(std::make_unique<Impl>()) {
  impl_->node = node ? std::move(node) : std::make_shared<StandaloneNode>();
  impl_->log = logger ? std::move(logger) : loglib::NewDiscard();
}

WebServer::~WebServer() { Shutdown(); }

Error WebServer::makeRouter(const cfg::SrvConfig& settings) {
  Impl& s = *impl_;
  Router& r = s.router;
  r.SetClientIP(DualIPExtractor(settings.trustedProxies.value_or(std::vector<std::string>{})));
  // The error handler: nothing when an answer was written; the status an error carries (else the
  // status of its code, 500 without one), its message or text, in the error envelope.
  // A failure to write the answer itself has no one left to go to.
  r.SetErrorHandler([](Ctx& c, const Error& err) {
    if (c.committed) return;
    if (!err) {
      IgnoreError(c.NoContent(500), "a failure to write the answer itself has no one left to go to");
      return;
    }
    std::string message = err.Message();
    const HTTPError* h = As<HTTPError>(err);
    if (h && !h->message.empty()) message = h->message;
    if (h && !h->fields.empty()) {
      IgnoreError(c.JSON(h->code, fieldsForUI{std::move(message), "error", h->fields}),
                  "a failure to write the answer itself has no one left to go to");
      return;
    }
    IgnoreError(c.Msg(statusOf(err), std::move(message), "error"),
                "a failure to write the answer itself has no one left to go to");
  });

  r.Use([&s](Handler next) -> Handler {
    return [&s, next = std::move(next)](Ctx& c) {
      c.serverPtr = &s;
      return next(c);
    };
  });
  std::string host;
  int32_t port = 0;
  serverAddress(settings.bindTo, host, port);
  auto logger = llecho::New({llecho::WithLogger(s.log), llecho::WithSvcName("vornd-web-rest"), llecho::WithSrvIP(host),
                             llecho::WithSrvPort(port), llecho::WithLevelSelector([](Ctx& c) -> std::pair<int, bool> {
                               // metricsLogLevelReducer: scrapes and set-up polling are logged at trace.
                               if (c.routePath.rfind("/metrics", 0) == 0 || c.routePath.rfind("/api/setup", 0) == 0)
                                 return {1, true};
                               return {0, false};
                             })});
  if (!logger) {
    s.log->Err().Svc("vornd-web-rest").Fn("makeRouter").Tag("llecho.New").Error(logger.error()).Write();
    return logger.error();
  }
  auto requestLog = *logger;
  r.Use([requestLog](Handler next) { return requestLog->Middleware()(std::move(next)); });
  r.Use(recoverLayer());
  try {
    r.Use(metricsLayer(settings.bindTo));
  } catch (const std::exception& e) {
    return Error::New(Sprintf("could not register the request metrics: %s", e.what()));
  }
  r.Use(mwecho::NoIEWithConfig({}));
  if (settings.useCSRF) r.Use(csrfLayer());
  if (settings.corsCfg.enable) {
    auto l = useCORS(settings.corsCfg);
    if (l)
      r.Use(*l);
    else
      s.log->Err()
          .Svc("vornd-web-rest")
          .Fn("makeRouter")
          .Tag("CORS")
          .Error(l.error())
          .Comment("invalid CORS configuration, CORS middleware not installed")
          .Write();
  }
  if (settings.secCfg.enable) {
    auto l = useSecureHeaders(settings.secCfg);
    if (l)
      r.Use(*l);
    else
      s.log->Err()
          .Svc("vornd-web-rest")
          .Fn("makeRouter")
          .Tag("SECURE")
          .Error(l.error())
          .Comment("invalid security header configuration, SECURE middleware not installed")
          .Write();
  }

  // Root: the application and the metrics page.
  r.Add("GET", "/*", [&s](Ctx& c) { return s.serveUI(c); });
  auto node = s.node;
  r.Add("GET", "/metrics", allowListGuard([node] { return node->MetricsAllowList(); })([](Ctx& c) {
          return c.Blob(200, "text/plain; version=0.0.4; charset=utf-8", RenderMetrics());
        }));

  const int setup = r.Group("/api/setup", {setupGuard(false)});
  const int v1 = r.Group(
      "/api/v1", {setupGuard(true), allowListGuard([node] { return node->GeneralAllowList(); }), s.tokenLayer()});
  s.addSetupRoutes(setup);
  s.addArchiveSetupRoutes(setup, v1);
  s.addAuthRoutes(v1);
  r.Add(
      "GET", "/api/v1/system/info",
      [](Ctx& c) {
        return c.JSON(200, systemInfo{std::string(shared::Version), std::string(shared::Build)});
      },
      v1);
  s.addProfileRoutes(v1);
  s.addUpdateRoutes(v1);
  s.addAdminRoutes(v1);
  s.addSettingsRoutes(v1);
  s.addCertificateRoutes(v1);
  s.addEndpointRoutes(v1);
  s.addVFSRoutes(v1);
  s.addScriptRoutes(v1);
  s.addBackupRoutes(v1);
  s.addSnapshotRoutes(v1);
  s.addIdentityRoutes(v1);
  s.addOpLogRoute(v1);
  s.built = true;
  return {};
}

void WebServer::SetHTTPSFallback(std::string reason) {
  std::scoped_lock lk(impl_->fallbackMu);
  impl_->httpsFallback = std::move(reason);
}

void WebServer::Handle(const httplib::Request& req, httplib::Response& res) {
  // Byte ranges are answered by the file handler itself; the listener must not cut other bodies.
  const_cast<httplib::Request&>(req).ranges.clear();
  Ctx c(req, res);
  try {
    impl_->router.Serve(c);
  } catch (...) {
    res.status = 500;
    res.set_content("{\"message\":\"Internal Server Error\",\"type\":\"error\"}\n", "application/json; charset=UTF-8");
  }
  // The answer is made: the body is let go with its share of the budget before the answer goes
  // out, so a client that sends its next large body as soon as it has read this answer is not
  // refused for the body it has already had answered.
  std::string().swap(const_cast<httplib::Request&>(req).body);
  connReleaseBody();
}

Error WebServer::Start(const std::string& bindTo, TLSConfigPtr tls) {
  Impl& s = *impl_;
  std::shared_ptr<httplib::Server> srv;
  RequestParser parse;
  std::function<int()> listenSocket;
  std::function<void()> forgetSocket;
  SSL_CTX* tlsCtx = nullptr;
  auto wire = [&](auto server) {
    parse = [p = server.get()](httplib::Stream& strm, bool last, bool& closing,
                               const std::function<void(httplib::Request&)>& setup) {
      return p->ParseRequest(strm, last, closing, setup);
    };
    listenSocket = [p = server.get()] { return p->ListenSocket(); };
    forgetSocket = [p = server.get()] { p->ForgetListenSocket(); };
    srv = std::move(server);
  };
  if (tls) {
    auto t = std::make_shared<ParsingServer<httplib::SSLServer>>(
        [keep = tls](SSL_CTX& ctx) { return ApplyTLSConfig(*keep, &ctx); });
    if (!t->is_valid()) return Error::New("tls: the HTTPS configuration could not be applied");
    // The configuration must outlive the listener's context.
    s.tls = tls;
    tlsCtx = t->ssl_context();
    wire(std::move(t));
  } else {
    wire(std::make_shared<ParsingServer<httplib::Server>>());
  }
  ConnLimits limits;
  limits.bodyBudget = kBodyBudgetBytes;
  srv->set_payload_max_length(kMaxBodyBytes);
  // The "Keep-Alive" answer header tells what the listener keeps to.
  srv->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idleWait).count());
  srv->set_keep_alive_max_count(limits.maxRequestsPerConn);
  // Every method the listener knows reaches the router once the body has been read.
  auto all = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  srv->Get(".*", all);
  srv->Post(".*", all);
  srv->Put(".*", all);
  srv->Patch(".*", all);
  srv->Delete(".*", all);
  srv->Options(".*", all);
  // The head of a request is checked before its body is read (admitBody); with "Expect:
  // 100-continue" the client waits for that check before it sends the body.
  srv->set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    connRequestHeadRead();
    if (!carriesBody(req)) return 100;
    if (!admitBody(*impl_, req, res)) {
      res.set_header("Content-Length", std::to_string(res.body.size()));
      return res.status;
    }
    connMarkBodyAdmitted();
    return 100;
  });
  // A request with neither "Content-Length" nor "Transfer-Encoding" has no body (RFC 9112,
  // 6.3), as a body-less POST from curl. The listener would refuse such a POST, PUT or PATCH with
  // a bare 400 before any handler runs; it goes to the router with its empty body instead.
  srv->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    connRequestHeadRead();
    const bool wantsBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (wantsBody && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      Handle(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!carriesBody(req) || connBodyAdmitted() || admitBody(*impl_, req, res))
      return httplib::Server::HandlerResponse::Unhandled;
    return httplib::Server::HandlerResponse::Handled;
  });
  auto addr = utilz::ParseListenAddress(bindTo);
  if (!addr) return addr.error();
  // One node per address: the library's default asks for SO_REUSEPORT, with which a second
  // listener on the same port is admitted and the kernel splits the connections between the
  // two. SO_REUSEADDR alone still lets a restarted node bind while old connections linger.
  srv->set_socket_options([](int sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  errno = 0;
  int bound = addr->port;
  if (addr->port == 0)
    bound = srv->bind_to_any_port(addr->host);
  else if (!srv->bind_to_port(addr->host.c_str(), addr->port))
    bound = -1;
  if (bound <= 0) {
    const int code = errno;
    std::string why = code != 0 ? std::strerror(code) : "the address cannot be used";
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Errorf("listen tcp %s: bind: %s", bindTo, why);
  }
  auto listener = std::make_shared<Listener>(std::move(parse), tlsCtx, limits);
  std::scoped_lock lk(s.listenMu);
  s.http = srv;
  s.listener = listener;
  s.port = bound;
  s.serveTask = std::thread([srv, listener, fd = listenSocket(), forget = std::move(forgetSocket)] {
    listener->Serve(platform::UniqueFd(fd));
    forget();
  });
  return {};
}

int WebServer::Port() const {
  std::scoped_lock lk(impl_->listenMu);
  return impl_->port;
}

void WebServer::Shutdown() {
  std::thread task;
  std::shared_ptr<Listener> listener;
  {
    std::scoped_lock lk(impl_->listenMu);
    listener = impl_->listener;
    task = std::move(impl_->serveTask);
  }
  if (listener) listener->Stop();
  if (task.joinable()) task.join();
  if (impl_->revoked) impl_->revoked->Stop();
}

StandaloneNode::StandaloneNode()
    : metrics_(std::make_shared<utilz::IPNetList>()), general_(std::make_shared<utilz::IPNetList>()) {}

cfg::SrvConfig StandaloneNode::refreshAndGetAtomicCfgAndLists() {
  cfg::SrvConfig s = cfg::RefreshAndGetAtomicConfig();
  metrics_->AtomicReset(s.metricsAllowList.Addresses());
  general_->AtomicReset(s.generalAllowList.Addresses());
  return s;
}

}  // namespace vorn::web
