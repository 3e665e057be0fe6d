// internal.h — the web server's own pieces: the request context, the router with its groups and
// layers, the HTTP error value and the server object's state. Only this folder's .cpp files
// include it (it pulls in cpp-httplib).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "loglib/logger.h"
#include "utilz/json.h"
#include "utilz/netlist.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/interfaces/web_node.h"
#include "vornd/server/web/web_server.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::web {

class Listener;

// ---------------------------------------------------------------------------------------------
// Errors and answers

// HTTPError is what handlers and layers return to have a status answered: the status, the message
// (may be empty) and the cause carried as the Error's own cause. routerOwn marks the router's
// not-found and method-not-allowed answers, whose text is the bare reason phrase. fields holds the
// refused fields of a request with the reason of each, answered beside the message so that the web
// application can show each reason at its field.
struct HTTPError {
  int code = 500;
  std::string message;
  bool routerOwn = false;
  std::map<std::string, std::string> fields;
};

// newHTTPError: text "code=%d, message=%v[, err=%v]" (the reason phrase for an empty message).
[[nodiscard]] Error newHTTPError(int code, std::string message, Error cause = {});
[[nodiscard]] Error wrapError(int code, std::string message, Error cause);
// wrapErrorWithDetails: the message is "%s: %v" of message and cause (message alone without one).
[[nodiscard]] Error wrapErrorWithDetails(int code, std::string message, Error cause);
[[nodiscard]] Error routerError(int code);
// fieldsError answers refused fields: the message followed by each field and its reason
// ("<message>: bindTo: ...; jwtLifeSpan: ..."), and the fields themselves under "errors" of the
// envelope. An empty v gives newHTTPError(code, message, cause).
[[nodiscard]] Error fieldsError(int code, std::string message, const cfg::ValidationError& v, Error cause = {});
// statusOf: the status an error (or one it wraps) carries; when none does, the status its code
// maps to (httpStatusFor).
[[nodiscard]] int statusOf(const Error& err);
// httpStatusForCode is the one table from an error's coarse code to the status that answers it:
// invalid 400, permission 403, not found 404, already exists 409, resource exhausted 413 (a size
// bound of the request), unavailable 503, every other code 500.
[[nodiscard]] int httpStatusForCode(ErrorCode code);
// httpStatusFor answers an error by its code (Code(err) through httpStatusForCode), except that a
// resource exhausted because a disk or quota is full is 507: the node is out of room, the request
// was not too large.
[[nodiscard]] int httpStatusFor(const Error& err);
[[nodiscard]] std::string reasonPhrase(int code);

// msgForUI: the error envelope and the body of many short answers.
struct msgForUI {
  std::string message;
  std::string type;  // "error", "info", "success" or "warning"
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("message", &msgForUI::message), Field("type", &msgForUI::type));
  }
};

// fieldsForUI: the error envelope of refused fields, with each field's reason under "errors".
struct fieldsForUI {
  std::string message;
  std::string type;
  std::map<std::string, std::string> errors;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("message", &fieldsForUI::message), Field("type", &fieldsForUI::type),
                         Field("errors", &fieldsForUI::errors));
  }
};

// importRequest: the body of the routes that read an archive (inspect, preview, import, the
// set-up restore); each reads the keys it needs.
struct importRequest {
  std::string setupCode;  // the set-up restore's one-time code
  std::string contentBase64;
  std::string passphrase;
  std::vector<std::string> components;
  std::string mode;
  std::string onConflict;
  std::string confirmToken;
  static auto JsonFields() {
    using utilz::Field;
    using R = importRequest;
    return utilz::Fields(Field("setupCode", &R::setupCode), Field("contentBase64", &R::contentBase64),
                         Field("passphrase", &R::passphrase), Field("components", &R::components),
                         Field("mode", &R::mode), Field("onConflict", &R::onConflict),
                         Field("confirmToken", &R::confirmToken));
  }
};

// decodeArchive turns the archive text of a request into bytes (400 for none or bad base64, 413
// above the largest archive text, checked before decoding).
[[nodiscard]] Result<std::string> decodeArchive(std::string_view text);
// archiveError answers a failed archive operation: the status its kind of error calls for with
// the error's text, else the status of its code (httpStatusFor: 500 without one) with the context
// and the text.
[[nodiscard]] Error archiveError(const std::string& context, const Error& err);

// The verified admin token's claims.
struct jwtCustomClaims {
  int64_t seq = 0;
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  std::optional<int64_t> exp;
  std::optional<int64_t> nbf;
  std::optional<int64_t> iat;
  std::string jti;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("seq", &jwtCustomClaims::seq), Field("iss", &jwtCustomClaims::iss),
                         Field("sub", &jwtCustomClaims::sub), Field("aud", &jwtCustomClaims::aud),
                         Field("exp", &jwtCustomClaims::exp, utilz::OmitEmpty),
                         Field("nbf", &jwtCustomClaims::nbf, utilz::OmitEmpty),
                         Field("iat", &jwtCustomClaims::iat, utilz::OmitEmpty), Field("jti", &jwtCustomClaims::jti));
  }
};

// A verified token: its text and claims.
struct verifiedToken {
  std::string raw;
  jwtCustomClaims claims;
};

// ---------------------------------------------------------------------------------------------
// Request context

// bodyBytes gives the size of an answer's body: its text, or the length its content provider
// sends.
inline size_t bodyBytes(const httplib::Response& r) { return r.body.empty() ? r.content_length_ : r.body.size(); }

struct Ctx {
  Ctx(const httplib::Request& rq, httplib::Response& rs) : req(rq), res(rs) {}
  const httplib::Request& req;
  httplib::Response& res;
  // The pattern text of the route that answers ("/api/v1/login", a group's "/api/v1/*").
  std::string routePath;
  // The request's path as it was sent (percent escapes kept), which ":name" routes are matched
  // on, and the match; Param gives a captured segment decoded.
  std::string rawPath;
  std::smatch params;
  std::string clientIP;
  // No route answers the request's path and method (the router's 404 and 405, a group's
  // catch-all).
  bool unmatched = false;
  std::chrono::system_clock::time_point start;
  bool committed = false;  // an answer was written
  // Request values.
  WebServer::Impl* serverPtr = nullptr;
  std::shared_ptr<const verifiedToken> user;
  std::string userID;
  std::string echoNoIE;
  std::string csrf;

  [[nodiscard]] std::string header(const char* name) const { return req.get_header_value(name); }
  // Param is the i-th captured path segment with its percent escapes decoded ("" when there is
  // none): an identifier holding an encoded "/" stays one segment.
  [[nodiscard]] std::string Param(size_t i) const;
  // Answers; each marks the context committed and returns no error.
  Error Blob(int status, std::string_view contentType, std::string body);
  Error JSONText(int status, std::string body) {
    return Blob(status, "application/json; charset=UTF-8", std::move(body));
  }
  template <class T>
  Error JSON(int status, const T& value) {
    auto text = utilz::EncodeJSON(value);
    if (!text) return text.error();
    return JSONText(status, *text + "\n");
  }
  Error Msg(int status, std::string message, std::string type) {
    return JSON(status, msgForUI{std::move(message), std::move(type)});
  }
  Error Text(int status, std::string body) { return Blob(status, "text/plain; charset=UTF-8", std::move(body)); }
  Error NoContent(int status);
};

using Handler = std::function<Error(Ctx&)>;
using Layer = std::function<Handler(Handler)>;

// ---------------------------------------------------------------------------------------------
// Router

// A route group: its prefix and layers; with layers it answers every unmatched request below its
// prefix through them with 404 (its catch-all).
struct routeGroup {
  std::string prefix;
  std::vector<Layer> layers;
};

class Router {
 public:
  void Use(Layer l) { global_.push_back(std::move(l)); }
  // Group registers a group; routes added with its index run its layers.
  int Group(std::string prefix, std::vector<Layer> layers);
  // Add registers handler for method (GET also answers HEAD) and a path pattern: literal text with
  // ":name" segments (one path element) and a trailing "*" (anything).
  void Add(std::string method, const std::string& pattern, Handler h, int group = -1);
  void SetErrorHandler(std::function<void(Ctx&, const Error&)> fn) { errorHandler_ = std::move(fn); }
  void SetClientIP(std::function<std::string(const httplib::Request&)> fn) { clientIP_ = std::move(fn); }
  // Build composes every route's chain; call after the last Add.
  void Build();
  void Serve(Ctx& c);
  // NeedsBody decides from the request line and headers alone whether the body will be used:
  // false after it has answered the request itself, as Serve would (the router's 404 and 405, a
  // group's catch-all, or a group layer that refuses it, such as the token layer without a valid
  // token); true when the route's handler is to run, with Serve, once the body is in.
  [[nodiscard]] bool NeedsBody(Ctx& c);
  // Refuse answers the request with err through the global layers (request log, metrics).
  void Refuse(Ctx& c, Error err) const;
  [[nodiscard]] std::string ClientIP(const httplib::Request& req) const {
    return clientIP_ ? clientIP_(req) : req.remote_addr;
  }

 private:
  struct route {
    std::string pattern;
    bool literal = false;  // no ":name" or "*": compared as text
    std::regex re;
    std::map<std::string, Handler> byMethod;  // composed chains
    int group = -1;
    bool catchAllUI = false;  // the root "/*"
  };
  // target: what answers a request: a composed chain of the table (or one made for this
  // request), the group whose layers guard the route's handler, and whether the chain ends in a
  // route's handler (else its answer never needs the body).
  struct target {
    const Handler* chain = nullptr;
    Handler own;
    int group = -1;
    bool handler = false;
  };
  target resolve(Ctx& c) const;
  void run(Ctx& c, const Handler& h) const;
  Handler compose(Handler h, int group) const;
  Handler globalChain(Handler h) const;
  std::vector<Layer> global_;
  std::vector<routeGroup> groups_;
  std::vector<route> routes_;
  std::vector<std::pair<std::string, std::map<std::string, Handler>>> pending_;
  std::vector<Handler> groupCatchAll_;  // per group, composed (global + group layers + 404)
  std::vector<Handler> groupGates_;     // per group, its layers alone (no error: admitted)
  Handler rootMethodNotAllowed_;
  std::function<void(Ctx&, const Error&)> errorHandler_;
  std::function<std::string(const httplib::Request&)> clientIP_;
};

// DualIPExtractor gives the client-address function for the trusted proxies.
[[nodiscard]] std::function<std::string(const httplib::Request&)> DualIPExtractor(
    const std::vector<std::string>& trustedProxies);
// clientAddress: the same rule for one request with a prepared list (tests use it directly).
[[nodiscard]] std::string clientAddress(const utilz::IPNetList& trusted, bool anyTrusted, const std::string& remoteHost,
                                        const std::string& xRealIP, const std::vector<std::string>& xForwardedFor);

// probeView: whether a VFS definition's storage answers, as a save or a test reports it.
struct probeView {
  bool ok = false;
  std::string phase;
  std::string reason;
  TimePoint checkedAt{};
  int64_t durationMs = 0;
  std::string source;  // "plane" (the node core's back-end health) or "standalone"
  std::string state;
  int64_t attempts = 0;
  std::optional<TimePoint> nextRetryAt;
  // The fingerprint an unpinned SFTP server presented, offered for pinning (never pinned here).
  std::string hostKeyFingerprint;
  static auto JsonFields() {
    using utilz::Field;
    using P = probeView;
    return utilz::Fields(Field("ok", &P::ok), Field("phase", &P::phase, utilz::OmitEmpty),
                         Field("reason", &P::reason, utilz::OmitEmpty), Field("checkedAt", &P::checkedAt),
                         Field("durationMs", &P::durationMs), Field("source", &P::source),
                         Field("state", &P::state, utilz::OmitEmpty), Field("attempts", &P::attempts, utilz::OmitEmpty),
                         Field("nextRetryAt", &P::nextRetryAt, utilz::OmitEmpty),
                         Field("hostKeyFingerprint", &P::hostKeyFingerprint, utilz::OmitEmpty));
  }
};

// redactSettings withholds the link certificate's key from an answer; keepStoredLinkKey puts
// the stored key back into a document that carries it "Redacted".
void redactSettings(cfg::SrvConfig& s);
[[nodiscard]] Error keepStoredLinkKey(cfg::SrvConfig& s);

// ---------------------------------------------------------------------------------------------
// The server object's state

// The process-wide revoked-token cache: token text → its own expiry; an expiry task evicts.
class revokedCache {
 public:
  explicit revokedCache(loglib::LoggerPtr log);
  ~revokedCache();
  void Insert(const std::string& token, std::chrono::nanoseconds ttl);
  [[nodiscard]] bool Has(const std::string& token);
  void Stop();

 private:
  void evict();
  loglib::LoggerPtr log_;
  std::mutex mu_;  // guards entries_
  std::map<std::string, std::chrono::steady_clock::time_point> entries_;
  std::jthread task_;
};

// Failed sign-ins within a sliding window, kept so that no one can lock another out:
//   - per (account, client address) and per client address: past their limits that pair or that
//     address waits (429) until its oldest counted failure leaves the window;
//   - per account, from every address together: past its limit the account is under attack, and
//     its sign-ins are admitted at a slow, steady rate, except from an address that signed in to
//     it successfully before and except a password sent with a one-time code (a guess then needs
//     both). The right password from such an address always passes.
// Every map holds at most kMaxKeys keys; when full, the key whose last failure is oldest goes.
class loginThrottle {
 public:
  static constexpr size_t kMaxKeys = 10000;
  // blockedFor: how long the name with this address, or the address, must still wait (zero when
  // it may try). An empty name counts the address alone (the set-up code).
  [[nodiscard]] std::chrono::seconds blockedFor(const std::string& name, const std::string& ip);
  // accountGate: zero when a sign-in of the account from ip may be checked now, else how long to
  // wait; bypass is a sign-in that carries a one-time code for an account with a second factor.
  [[nodiscard]] std::chrono::seconds accountGate(const std::string& name, const std::string& ip, bool bypass);
  void failed(const std::string& name, const std::string& ip, bool knownAccount);
  void succeeded(const std::string& name, const std::string& ip);
  // The sizes of the maps, for tests.
  [[nodiscard]] size_t keys();

 private:
  using times = std::vector<std::chrono::steady_clock::time_point>;
  struct account {
    times failures;
    std::chrono::steady_clock::time_point lastAdmitted{};
    std::vector<std::string> knownGood;  // addresses that signed in, newest last
  };
  template <class V>
  void makeRoom(std::map<std::string, V>& m, std::chrono::steady_clock::time_point now);
  std::mutex mu_;  // guards the maps
  std::map<std::string, times> byPair_, byIP_;
  std::map<std::string, account> byName_;
};

struct WebServer::Impl {
  std::shared_ptr<interfaces::WebNode> node;
  loglib::LoggerPtr log;
  Router router;
  bool built = false;

  std::shared_ptr<revokedCache> revoked;
  loginThrottle throttle;
  // The last accepted time step of each account's one-time codes (lower-cased name).
  std::mutex otpMu;  // guards lastOTPStep
  std::map<std::string, uint64_t> lastOTPStep;
  // One lock over the set-up calls; it also guards the set-up code and its file's path.
  mutable std::mutex setupMu;
  std::string setupCode;
  std::string setupCodePath;
  // The settings lock: every read-modify-write of the stored settings document (the settings
  // and event-handler resources, the identity changes, the imports and restores with their settle
  // step) holds it, so two changes never interleave and neither is lost. Taken before the
  // configuration model's own archive lock, never inside it.
  std::mutex settingsMu;
  std::atomic<int64_t> failedUnlocks{0};
  // Why HTTPS fell back to plain HTTP at start (empty when it did not).
  mutable std::mutex fallbackMu;  // guards httpsFallback
  std::string httpsFallback;

  // The listener.
  std::mutex listenMu;  // guards http, port, serveTask
  std::shared_ptr<httplib::Server> http;
  std::shared_ptr<Listener> listener;
  int port = 0;
  std::thread serveTask;
  TLSConfigPtr tls;

  // Key of the admin tokens and device trust tokens (derived from the process key of the
  // configuration model, so it changes with every start).
  [[nodiscard]] std::string tokenKey() const;
  // validOTP checks a code against a base32 secret (steps -1, 0, +1) and refuses a step that was
  // already used for the account.
  [[nodiscard]] bool validOTP(const std::string& account, const std::string& secret, const std::string& code);

  // Route registration of each area.
  // addSetupRoutes also makes the one-time set-up code when the node has no administrator.
  void addSetupRoutes(int group);
  // checkSetupCode (setupMu held) admits a set-up call that carries the code in the
  // "X-Setup-Code" header or as bodyCode; a missing or wrong one is refused (401) and counted by
  // the sign-in throttle of the client address, which refuses (429) while it is blocked.
  [[nodiscard]] Error checkSetupCode(Ctx& c, const std::string& bodyCode);
  // spendSetupCode (setupMu held) forgets the code and removes its file: an administrator exists.
  void spendSetupCode();
  void addAuthRoutes(int group);
  void addProfileRoutes(int group);
  void addUpdateRoutes(int group);
  void addAdminRoutes(int group);
  void addSettingsRoutes(int group);
  void addCertificateRoutes(int group);
  void addEndpointRoutes(int group);
  void addVFSRoutes(int group);
  void addScriptRoutes(int group);
  // applySavedSettings: the settings copy and allow lists reloaded, the update waiter woken and
  // the process logger reconfigured; gives the refreshed copy.
  cfg::SrvConfig applySavedSettings();
  // noteReconcileOutcome logs a reconciliation that failed (warn) or was superseded (debug).
  void noteReconcileOutcome(std::string_view handler, const std::string& id, const Error& err);
  // standaloneProber: a probe runner over the node's back-end construction, 20 s per probe.
  [[nodiscard]] vfsprobe::Runner standaloneProber();
  [[nodiscard]] probeView probeAfterSave(const Context& ctx, const cfg::VFSConfig& def, const Error& reconcileErr);
  void addArchiveSetupRoutes(int setup, int v1);
  void addOpLogRoute(int group);
  void addBackupRoutes(int group);
  void addSnapshotRoutes(int group);
  void addIdentityRoutes(int group);
  Error postInspect(Ctx& c);
  // noteFailedUnlock counts and logs a pass phrase that did not open an archive.
  void noteFailedUnlock(Ctx& c, const Error& err, std::string_view handler);
  // settleAfterRestore applies a configuration an archive has just replaced.
  void settleAfterRestore();
  Layer tokenLayer();
  Error serveUI(Ctx& c);
};

// adminTokenKey: the key of admin tokens and device trust tokens, derived from the process key that
// the configuration model draws at every open (empty before).
[[nodiscard]] std::string adminTokenKey();
// accountTokenKey: the key that signs and verifies the admin tokens of one account, derived from
// adminTokenKey, the account's name and its stored password hash (empty before the process key).
[[nodiscard]] std::string accountTokenKey(const cfg::Admin& account);
// The token layer's verification and the trust tokens.
[[nodiscard]] Result<verifiedToken> jwtParseToken(WebServer::Impl& s, Ctx& c, const std::string& token);
[[nodiscard]] Result<std::string> signJWT(const std::string& key, const jwtCustomClaims& claims);
[[nodiscard]] std::string deviceTrustSign(const std::string& key, std::string_view text);
[[nodiscard]] std::string issueTrustToken(const std::string& key, const std::string& name, int64_t nowSec);
[[nodiscard]] bool verifyTrustToken(const std::string& key, const std::string& token, const std::string& name,
                                    int64_t nowSec);
[[nodiscard]] std::string base64RawURLDecodeOr(std::string_view text, bool& ok);

// Query values removed ("a=1&b=x%20y&flag" → "a=&b=&flag").
[[nodiscard]] std::string redactQuery(std::string_view query);

// The layers of the global chain.
[[nodiscard]] Layer recoverLayer();
// metricsLayer counts requests; its "host" label holds one of the names the node answers to
// (bindTo's host, the machine's name, localhost and the loopback addresses) when the "Host"
// header names it, else "other", and its "url" label the route's pattern ("unmatched" when none).
[[nodiscard]] Layer metricsLayer(const std::string& bindTo);
// metricsHost: the "host" label of a request's "Host" header among the node's names.
[[nodiscard]] std::string metricsHost(const std::vector<std::string>& names, std::string_view hostHeader);
[[nodiscard]] Layer csrfLayer();
[[nodiscard]] Result<Layer> useCORS(const cfg::CORSConfig& cfg);
[[nodiscard]] Result<Layer> useSecureHeaders(const cfg::SecConfig& cfg);

// adminOf: the signed-in administrator for log lines ("setup" on the set-up routes).
[[nodiscard]] inline std::string adminOf(const Ctx& c) { return c.userID.empty() ? "setup" : c.userID; }

// lowerName: the stored form of an account name.
[[nodiscard]] std::string lowerName(std::string_view name);
[[nodiscard]] int64_t nowUnix();

}  // namespace vorn::web
