// endpoints.cpp — the remote endpoints resource: a record resource whose every change is handed
// to the connection controller, so links to the head are built, rebuilt or retired at once.
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/server/web/records.h"

namespace vorn::web {

void WebServer::Impl::addEndpointRoutes(int group) {
  recordKind<cfg::RemoteEndpoint> k;
  k.notFound = "RemoteEndpoint not found";
  k.loadFailed = "could not load RemoteEndpoint";
  k.deleteLoadFailed = "could not find RemoteEndpoint";
  k.bindFailed = "could not bind request body to RemoteEndpoint struct";
  k.saveFailed = "could not save RemoteEndpoint";
  k.loadAll = [] { return cfg::RemEndpointsLoadAll(); };
  k.load = [](const std::string& id) { return cfg::RemEndpointLoad(id); };
  k.store = [](cfg::RemoteEndpoint& e, bool insert) { return e.Save(insert); };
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
