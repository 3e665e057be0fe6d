// endpoints.cpp — the remote endpoints resource: a record resource whose every change is handed
// to the connection controller, so links to the head are built, rebuilt or retired at once.
#include <algorithm>
#include <optional>

#include "utilz/listen_address.h"
#include "utilz/text.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/cfg/whole_loads.h"
#include "vornd/server/web/records.h"

namespace vorn::web {

namespace {

// dialAddrProblem: why a dial address cannot be dialled (empty when it can): a host and a port
// from 1 to 65535, or a target with a scheme ("dns:///host:port") that the dialler resolves.
std::string dialAddrProblem(const std::string& addr) {
  if (addr.find("://") != std::string::npos || addr.rfind("dns:", 0) == 0 || addr.rfind("ipv4:", 0) == 0 ||
      addr.rfind("ipv6:", 0) == 0)
    return {};
  const std::string hint = ": write the head's host and port, such as head.example.net:443";
  if (addr.find_first_of(" \t") != std::string::npos) return "not an address, it holds a blank" + hint;
  auto parsed = utilz::ParseListenAddress(addr);
  if (!parsed) return "not a host and port" + hint;
  const auto colon = addr.rfind(':');
  if (colon == 0 || addr.substr(0, colon) == "[]") return "the host is missing" + hint;
  if (parsed->port == 0) return "a port from 1 to 65535 is needed" + hint;
  return {};
}

// endpointProblems: the fields of a new or changed endpoint that would only fail later: an
// identifier VFS definitions cannot name, a dial address the node cannot dial. A value
// equal to the stored one passes, so that a record saved before these checks still saves.
cfg::ValidationError endpointProblems(const cfg::RemoteEndpoint& e, const std::optional<cfg::RemoteEndpoint>& stored) {
  cfg::ValidationError v;
  // An identifier may be any text, but VFS definitions name endpoints trimmed: one with white
  // space at an end, or a control character, could never be named. An empty identifier is the
  // database's to choose; an empty dial address is a record to fill in.
  if ((!stored || stored->ID != e.ID) && !e.ID.empty()) {
    if (utilz::TrimSpace(e.ID) != e.ID)
      v.AddError("_id", "may not begin or end with white space: VFS definitions could not name it");
    else if (std::any_of(e.ID.begin(), e.ID.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }))
      v.AddError("_id", "may not hold control characters");
  }
  if ((!stored || stored->DialAddr != e.DialAddr) && !e.DialAddr.empty())
    if (std::string why = dialAddrProblem(e.DialAddr); !why.empty()) v.AddError("dialAddr", why);
  return v;
}

}  // namespace

void WebServer::Impl::addEndpointRoutes(int group) {
  recordKind<cfg::RemoteEndpoint> k;
  k.notFound = "RemoteEndpoint not found";
  k.loadFailed = "could not load RemoteEndpoint";
  k.deleteLoadFailed = "could not find RemoteEndpoint";
  k.bindFailed = "could not bind request body to RemoteEndpoint struct";
  k.saveFailed = "could not save RemoteEndpoint";
  k.loadAll = [] { return cfg::RemEndpointsLoadAll(); };
  k.loadPage = [](const std::string& after, int64_t limit) { return cfg::RemEndpointsLoadPage(after, limit); };
  k.load = [](const std::string& id) { return cfg::RemEndpointLoad(id); };
  k.store = [](cfg::RemoteEndpoint& e, bool insert) { return e.Save(insert); };
  k.beforeStore = [](Ctx& c, const cfg::RemoteEndpoint& e) -> std::optional<Error> {
    std::optional<cfg::RemoteEndpoint> stored;
    if (c.req.method != "POST") {
      if (auto r = cfg::RemEndpointLoad(pathID(c))) stored = std::move(*r);
    }
    cfg::ValidationError v = endpointProblems(e, stored);
    if (v.Empty()) return std::nullopt;
    return fieldsError(400, "could not save RemoteEndpoint", v);
  };
  k.afterSave = [this](Ctx&, saveOp op, cfg::RemoteEndpoint& e, const std::string& path) -> Error {
    static const char* names[] = {"postRemoteEndpoint", "putRemoteEndpoint", "patchRemoteEndpoint"};
    const char* fn = names[static_cast<int>(op)];
    (void)cfg::RefreshAndGetAtomicConfig();
    auto ctl = node->Controller();
    if (!ctl) return {};
    const std::string id = op == saveOp::create ? e.ID : path;
    noteReconcileOutcome(fn, id, ctl->ReconcileRemoteEndpoint(id));
    // A body that changed the identifier stored a second record: its links are wanted now too.
    if (op != saveOp::create && e.ID != path) noteReconcileOutcome(fn, e.ID, ctl->ReconcileRemoteEndpoint(e.ID));
    ctl->KickHealthReport();
    return {};
  };
  addRecordRoutes(router, group, "/api/v1/remendpoints", k, {"list", "read", "create", "replace", "patch"});

  router.Add(
      "DELETE", "/api/v1/remendpoints/:id",
      [this, k](Ctx& c) -> Error {
        const std::string id = pathID(c);
        cfg::RemoteEndpoint e;
        Error ans;
        if (!detail::loadOrAnswer(c, k, id, k.deleteLoadFailed, e, ans)) return ans;
        auto [changed, err] = cfg::RemoveRemoteEndpointFromVFSConfigs(e.ID);
        if (err) return wrapErrorWithDetails(500, "could not remove remote endpoint from VFS configs", err);
        if (Error de = e.Delete()) return wrapError(500, "could not delete RemoteEndpoint", de);
        (void)cfg::RefreshAndGetAtomicConfig();
        if (auto ctl = node->Controller()) ctl->RemoveRemoteEndpoint(id);
        if (!changed.empty()) return c.Msg(200, "RemoteEndpoint deleted and removed from VFS configurations", "info");
        return c.Msg(200, "RemoteEndpoint deleted", "info");
      },
      group);
}

}  // namespace vorn::web
