// link_creation.cpp — the node's credentials, the options of every link in their fixed order,
// the connector name, and the back ends' log callback.
#include <unistd.h>

#include <climits>
#include <variant>

#include "base/format.h"
#include "vorn-lib/server/protocol_server.h"
#include "vornd/server/conn_controller.h"
#include "vornd/server/health_reporter.h"
#include "vornd/server/log_util.h"
#include "zeltan/zeltan.h"

namespace vorn::node {

using detail::cc;

namespace detail {

// Turns the node's settings into credentials, and those into the option list a link is created
// from. resolveIdentity wraps resolveVornIdentity and keeps the last error text in identityErr_,
// which sets the level of the next failure's log line and is what IdentityError reads. The
// identity's own options go in behind the link's other ones, and the name lists take the same
// branches for authentication. Callbacks given to a link hold weak pointers, so they do not keep
// the controller or its dispatcher alive and return a neutral result once these are gone.
void backendLogLine(loglib::Logger& log, vfsz::Severity sev, std::string_view svc, std::string_view fn,
                    std::string_view tag, const Error& err, TimePoint start, int64_t bytesRecv, int64_t bytesSent,
                    const vfsz::LogKVs& kvs) {
  // The cast keeps the number as it is, so the two severity enums must use the same values for the
  // same levels.
  auto e = log.Sev(static_cast<loglib::Severity>(sev));
  if (!e.Enabled()) return;
  e.Svc(svc).Fn(fn).Tag(tag).Error(err).Latsh(start);
  if (bytesRecv > 0) e.Num("bytesRecv", bytesRecv);
  if (bytesSent > 0) e.Num("bytesSent", bytesSent);
  for (const auto& kv : kvs) {
    // A pair's value is a variant; one that holds monostate adds no field, so its key is missing
    // from the line too.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (!std::is_same_v<T, std::monostate>) e.Any(kv.Key, v);
        },
        kv.value);
  }
  e.Write();
}

}  // namespace detail

void connController::logFunc(vfsz::Severity sev, std::string_view svc, std::string_view fn, std::string_view tag,
                             const Error& err, TimePoint start, int64_t bytesRecv, int64_t bytesSent,
                             const vfsz::LogKVs& kvs) {
  detail::backendLogLine(*log_, sev, svc, fn, tag, err, start, bytesRecv, bytesSent, kvs);
}

const std::string& connectorName() {
  static const std::string name = [] {
    // One byte more than gethostname is told about, zeroed beforehand, so the text stays
    // terminated even when a long name is cut off.
    char buf[HOST_NAME_MAX + 1] = {};
    // A failure gives an empty name, and the static keeps that result for the life of the process:
    // there is no second try.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

// ---- credentials ----------------------------------------------------------------------------------

Result<vornIdentity> resolveVornIdentity(const cfg::SrvConfig& settings) {
  // The two kinds of credential are independent: an API key, or a certificate with its private
  // key. Either is enough, and both may be present.
  vornIdentity id;
  if (auto k = settings.vornIdKey.Get(); k && !k->empty()) id.cliApiKey = *k;
  id.requireEncryption = settings.requireEncryption;
  id.cliCrt = settings.vornId.cert;
  id.interCrt = settings.vornId.inter;
  id.caCrt = settings.vornId.ca;
  // The private key is copied only when a certificate goes with it. With a certificate but no key,
  // canUseTLS stays false and the identity rests on the API key alone; if that is empty too, the
  // result is ErrIdentityNotConfigured.
  if (auto k = settings.vornId.key.Get(); k && !k->empty() && !id.cliCrt.empty()) {
    id.canUseTLS = true;
    id.cliKey = *k;
  }
  if (!id.canUseTLS && id.cliApiKey.empty()) return Unexpected(ErrIdentityNotConfigured);
  return id;
}

Result<vornIdentity> connController::resolveIdentity(const std::string& op, const cfg::SrvConfig& settings) {
  auto id = resolveVornIdentity(settings);
  if (!id) {
    const Error& err = id.error();
    // The earlier text has to be read before the new one is stored, or every failure would look
    // like a repeat. Three equal failures in a row give one error line and two debug lines.
    auto before = identityErr_.load();
    auto text = std::make_shared<const std::string>(err.Message());
    identityErr_.store(text);
    const bool repeated = before && *before == *text;
    cc(repeated ? log_->Dbg() : log_->Err(), op).Error(err).Write();
    return id;
  }
  // Success stores an empty text, so IdentityError reports nothing and the same failure, should it
  // come back, is logged as an error again.
  identityErr_.store(std::make_shared<const std::string>());
  return id;
}

std::string connController::IdentityError() const {
  auto t = identityErr_.load();
  return t ? *t : std::string();
}

// A certificate takes precedence for the transport: with canUseTLS set, requireEncryption is not
// looked at. An API key alone with requireEncryption set gives WithIDKey and WithRequireTLS; a key
// together with a certificate gives WithIDKey and WithCert.
void vornIdentity::appendAuthOptions(std::vector<server::Option>& opts) const {
  if (!cliApiKey.empty()) opts.push_back(server::WithIDKey(cliApiKey));
  if (canUseTLS) {
    opts.push_back(server::WithCert(cliCrt, cliKey, interCrt, caCrt));
  } else if (!cliApiKey.empty()) {
    opts.push_back(requireEncryption ? server::WithRequireTLS() : server::WithAutoTLS());
  }
}

// Must take the same branches in the same order as appendAuthOptions; a change to one needs the
// same change in the other. The names carry no key or certificate text.
std::vector<std::string> vornIdentity::authOptionNames() const {
  std::vector<std::string> names;
  if (!cliApiKey.empty()) names.push_back("WithIDKey");
  if (canUseTLS)
    names.push_back("WithCert");
  else if (!cliApiKey.empty())
    names.push_back(requireEncryption ? "WithRequireTLS" : "WithAutoTLS");
  return names;
}

// ---- one link -------------------------------------------------------------------------------------

std::vector<std::string> connController::linkOptionNames(const vornIdentity& id, uint32_t linkIndex) const {
  std::vector<std::string> names = {"WithLogger",
                                    "WithNodeID",
                                    "WithDialAddr",
                                    "WithVFS",
                                    "WithReconnLoopDelayMillisec",
                                    "WithMetrics",
                                    "WithFsOpCallback",
                                    "WithFsOpAfterCallback",
                                    "WithFsOpBeforeCallback",
                                    "WithFsOpDirFilterCallback",
                                    "WithOnDisconnect",
                                    "WithBackoffLoopErrLog",
                                    "WithAgentVersion",
                                    "WithConnectorName",
                                    "WithLinkedCallback"};
  // Link 0 goes without an index here, as in defaultNewServer. For link 2 the list gets
  // "WithLinkIndex(2)", ahead of the authentication names.
  if (linkIndex > 0) names.push_back(Sprintf("WithLinkIndex(%d)", linkIndex));
  for (auto& n : id.authOptionNames()) names.push_back(std::move(n));
  return names;
}

// Creates one link over a back end that is already built. The back end is moved into the options,
// so a caller that wants to detach it later must keep its own reference. Errors from server::New
// go back unchanged.
Result<IServerPtr> connController::defaultNewServer(const cfg::VFSConfig& def, const std::string& nodeID,
                                                    const cfg::RemoteEndpoint& endpoint, const vornIdentity& id,
                                                    uint32_t linkIndex, vfsz::VirtualFSPtr backend) {
  // The callbacks reach the controller (and its dispatcher) only while it exists: a link may
  // outlive it briefly.
  std::weak_ptr<connController> w = weak_from_this();
  std::vector<server::Option> opts;
  opts.reserve(19);
  opts.push_back(server::WithLogger(log_));
  opts.push_back(server::WithNodeID(nodeID));
  opts.push_back(server::WithDialAddr(endpoint.DialAddr));
  opts.push_back(server::WithVFS(def.ID, std::move(backend)));
  opts.push_back(server::WithReconnLoopDelayMillisec(opt_.reconnDelayMs));
  opts.push_back(server::WithMetrics());
  // A copy of this weak pointer goes into the callbacks below; each locks it per call, which keeps
  // the dispatcher alive just for that call.
  std::weak_ptr<fsOpDispatcher> d = dispatch_;
  opts.push_back(server::WithFsOpCallback([d](server::FsOpRecord r) {
    if (auto c = d.lock()) c->opLogCallback(std::move(r));
  }));
  opts.push_back(server::WithFsOpAfterCallback([d](server::FsOpAfterRecord r) {
    if (auto c = d.lock()) c->dispatchAfterScripts(r);
  }));
  opts.push_back(server::WithFsOpBeforeCallback([d](server::FsOpBeforeRecord r) -> Error {
    if (auto c = d.lock()) return c->dispatchBefore(r);
    // With the dispatcher gone, the empty Error means no objection: the operation is not refused
    // for want of a dispatcher.
    return {};
  }));
  opts.push_back(server::WithFsOpDirFilterCallback([d](server::FsOpBeforeRecord r) -> Result<std::vector<std::string>> {
    if (auto c = d.lock()) return c->dispatchDirFilter(r);
    return std::vector<std::string>{};
  }));
  opts.push_back(server::WithFsOpCallbacksWait([d](std::string_view op) {
    if (auto c = d.lock()) return c->callbacksWait(op);
    return false;
  }));
  // A call whose callbacks run a script is served on an idle script worker, where the script then
  // runs; with none idle it goes to the tunnel's workers.
  opts.push_back(
      server::WithScriptCallRunner([](std::function<void()>& work) { return zeltan::RunOnScriptWorker(work); }));
  opts.push_back(server::WithOnDisconnect([d](std::vector<std::string> ids) {
    if (auto c = d.lock()) c->onDisconnect(ids);
  }));
  opts.push_back(server::WithBackoffLoopErrLog(opt_.backoffErrLog));
  opts.push_back(server::WithAgentVersion(opt_.agentVersion));
  opts.push_back(server::WithConnectorName(connectorName()));
  opts.push_back(server::WithLinkedCallback([w, nodeID](const std::string&, const std::string&, uint32_t index) {
    // Only the first link reports, so a VFS with four parallel links calls linkUp once when they
    // come up, not four times.
    if (index != 0) return;
    if (auto c = w.lock()) c->Reporter().linkUp(nodeID);
  }));
  if (linkIndex > 0) opts.push_back(server::WithLinkIndex(linkIndex));
  // Credentials go in last, after the index, which is the order linkOptionNames gives too.
  id.appendAuthOptions(opts);
  return server::New(std::move(opts));
}

}  // namespace vorn::node
