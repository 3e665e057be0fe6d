// setup.cpp — the first-run set-up under "/api/setup": the state probe and the first
// administrator. Set-up calls run one at a time under one lock, and each one that writes checks
// the store itself (not the cached state) for an administrator first, so the set-up door stays
// shut after a partial failure and two concurrent calls cannot both add an administrator.
#include "vornd/cfg/admin.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

namespace {

Error notFound() { return wrapError(404, "not found", Error::New("the requested resource was not found")); }

// anyAdminStored: whether the store holds an administrator (a store failure counts as yes, so a
// broken store never opens the door).
bool anyAdminStored() {
  auto all = cfg::AdminLoadAll(false);
  return !all || !all->empty();
}

}  // namespace

void WebServer::Impl::addSetupRoutes(int group) {
  router.Add(
      "GET", "/api/setup/status", [](Ctx& c) { return c.NoContent(200); }, group);

  router.Add(
      "POST", "/api/setup/firstadmin",
      [this](Ctx& c) -> Error {
        std::scoped_lock lk(setupMu);
        if (anyAdminStored()) return notFound();
        cfg::Admin a;
        if (Error e = utilz::DecodeJSON(c.req.body, a))
          return wrapError(400, "could not bind request body to admin struct", e);
        if (Error e = a.Save(true)) return wrapError(500, "could not save new admin account", {});
        cfg::SrvConfig settings = cfg::NewSrvConfig();
        if (Error e = settings.GenerateIdentityKey())
          return wrapError(500, "could not generate the node identity key", e);
        if (Error e = settings.Save()) return wrapError(500, "could not save server configuration", e);
        node->refreshAndGetAtomicCfgAndLists();
        cfg::MarkInitialized();
        // The connections were last reconciled without an identity key: reconcile again, so that the
        // dashboard no longer reports the missing identity of a node that now has one.
        if (Error e = node->ReconcileConns())
          log->Err()
              .Svc("vornd-web-rest")
              .Fn("postFirstAdmin")
              .Error(e)
              .Comment(
                  "the administrator was created but the connections could not be reconciled, a restart will pick them "
                  "up")
              .Write();
        a.Redact();
        return c.JSON(200, a);
      },
      group);
}

}  // namespace vorn::web
