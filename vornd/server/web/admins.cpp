// admins.cpp — the administrators resource, the first user of the record-resource template.
#include "vornd/cfg/admin.h"
#include "vornd/cfg/whole_loads.h"
#include "vornd/server/web/records.h"

namespace vorn::web {

void WebServer::Impl::addAdminRoutes(int group) {
  recordKind<cfg::Admin> k;
  k.notFound = "Admin not found";
  k.loadFailed = "could not load admin";
  k.deleteLoadFailed = "could not find admin";
  k.bindFailed = "could not bind request body to admin struct";
  k.saveFailed = "could not save admin";
  k.deleteFailed = "could not delete admin";
  k.deleted = "Admin deleted";
  k.loadAll = [] { return cfg::AdminLoadAll(true); };
  k.loadPage = [](const std::string& after, int64_t limit) { return cfg::AdminLoadPage(true, after, limit); };
  k.load = [](const std::string& id) { return cfg::AdminLoad(id); };
  k.store = [](cfg::Admin& a, bool insert) { return a.Save(insert); };
  k.remove = [](const cfg::Admin& a) { return a.Delete(); };
  k.redact = [](cfg::Admin& a) { a.Redact(); };
  // A new password given in clear must be long enough; a record that keeps its hash passes.
  k.beforeStore = [](Ctx&, const cfg::Admin& a) -> std::optional<Error> {
    cfg::ValidationError v = cfg::CheckNewPassword(a.Password, "password");
    if (v.Empty()) return std::nullopt;
    return fieldsError(400, "could not save admin", v);
  };
  // Stored names are lower case while the token's subject keeps the name as it was typed, so the
  // comparison is made on the lower-cased forms: "Admin" cannot delete "admin".
  k.beforeDelete = [](Ctx& c, const cfg::Admin& a) -> std::optional<Error> {
    if (lowerName(a.ID) == lowerName(c.userID)) return c.Msg(403, "Cannot delete self", "error");
    return std::nullopt;
  };
  addRecordRoutes(router, group, "/api/v1/admins", k);
}

}  // namespace vorn::web
