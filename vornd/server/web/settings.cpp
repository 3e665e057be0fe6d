// settings.cpp — the settings resource (read, replace, patch) and the dashboard.
//
// Every read-modify-write of the settings document holds the server's settings lock, so two
// writers (a settings save and an event-handler change, say) never lose one another's change.
// Answers carry the link certificate's key redacted; a document sent back with that key still
// "Redacted" keeps the stored key.
#include "vornd/cfg/log_config.h"
#include "vornd/cfg/oplog.h"
#include "vornd/cfg/state.h"
#include "vornd/server/web/records.h"
#include "vornd/server/web/settings_save.h"

namespace vorn::web {

namespace {

struct dashboardAnswer {
  utilz::RawJSON connections;
  cfg::SrvConfig config;
  std::string identityError;
  int64_t backendFailedCount = 0;
  // Operations-log records lost since the start, and the cause while stores still fail.
  int64_t opLogFailedCount = 0;
  std::string opLogError;
  static auto JsonFields() {
    using utilz::Field;
    using D = dashboardAnswer;
    return utilz::Fields(Field("connections", &D::connections), Field("config", &D::config),
                         Field("identityError", &D::identityError), Field("backendFailedCount", &D::backendFailedCount),
                         Field("opLogFailedCount", &D::opLogFailedCount), Field("opLogError", &D::opLogError));
  }
};

}  // namespace

void redactSettings(cfg::SrvConfig& s) { s.vornId.key.Redact(); }

Error keepStoredLinkKey(cfg::SrvConfig& s) {
  if (!s.vornId.key.IsRedacted()) return {};
  auto stored = cfg::LoadStoredConfig();
  if (!stored) return isNotFound(stored.error()) ? Error{} : stored.error();
  s.vornId.key = stored->vornId.key;
  return {};
}

Error settingsSaveError(const std::string& message, const Error& err) {
  const cfg::ValidationErrorEx* v = As<cfg::ValidationErrorEx>(err);
  if (!v || !v->Errors || v->Errors->empty()) return wrapError(500, message, err);
  std::string text = message;
  const char* sep = ": ";
  for (const auto& [field, why] : *v->Errors) {
    text += sep + field + ": " + why;
    sep = "; ";
  }
  return newHTTPError(400, std::move(text), err);
}

void reconfigureProcessLogger(const cfg::SrvConfig& s, std::string_view fn) {
  auto processLog = cfg::GetLogger();
  if (!processLog) return;
  // The settings were checked before they were stored, so a refusal here means the machine
  // changed in between (a folder removed, say): the logger keeps its destination until the next
  // start, and the line says so where the log goes now.
  if (Error err = processLog->Reconfigure(cfg::LoggerOptionsFromConfig(s.logCfg)))
    processLog->Err()
        .Svc("vornd-web-rest")
        .Fn(fn)
        .Tag("Reconfigure")
        .Error(err)
        .Comment(
            "the log settings were stored but the running logger could not take them; it keeps its previous "
            "destination")
        .Write();
}

cfg::SrvConfig WebServer::Impl::applySavedSettings() {
  cfg::SrvConfig copy = node->refreshAndGetAtomicCfgAndLists();
  node->WakePendingWaiter();
  reconfigureProcessLogger(copy, "applySavedSettings");
  return copy;
}

void WebServer::Impl::addSettingsRoutes(int group) {
  router.Add(
      "GET", "/api/v1/config",
      [](Ctx& c) -> Error {
        auto s = cfg::LoadConfig();
        if (!s) return wrapError(500, "could not load configuration", s.error());
        redactSettings(*s);
        return c.JSON(200, *s);
      },
      group);

  router.Add(
      "PUT", "/api/v1/config",
      [this](Ctx& c) -> Error {
        // Keys left out of the body take empty values (not the defaults); saving cleans them.
        cfg::SrvConfig s;
        if (Error e = utilz::DecodeJSON(c.req.body, s))
          return wrapError(400, "could not bind request body to config struct", e);
        {
          std::scoped_lock lk(settingsMu);
          if (Error e = keepStoredLinkKey(s)) return wrapError(500, "could not save new configuration", e);
          if (Error e = s.Save()) return settingsSaveError("could not save new configuration", e);
        }
        cfg::SrvConfig copy = applySavedSettings();
        redactSettings(copy);
        return c.JSON(200, copy);
      },
      group);

  router.Add(
      "PATCH", "/api/v1/config",
      [this](Ctx& c) -> Error {
        utilz::JsonValue changes;
        if (Error e = decodeKeyMap(c.req.body, changes))
          return wrapError(400, "could not bind request body to merge-map", e);
        {
          std::scoped_lock lk(settingsMu);
          auto s = cfg::LoadStoredConfig();
          if (!s) return wrapError(500, "could not load configuration", s.error());
          const cfg::Secret storedLinkKey = s->vornId.key;
          if (Error e = utilz::ApplyPatchMap(*s, &changes.AsObject()))
            return wrapError(400, "could not apply patch to config struct", e);
          if (s->vornId.key.IsRedacted()) s->vornId.key = storedLinkKey;
          if (Error e = s->Save()) return settingsSaveError("could not save new configuration", e);
        }
        cfg::SrvConfig copy = applySavedSettings();
        redactSettings(copy);
        return c.JSON(200, copy);
      },
      group);

  router.Add(
      "GET", "/api/v1/dashboard",
      [this](Ctx& c) -> Error {
        auto ctl = node->Controller();
        dashboardAnswer d;
        d.connections.text = ctl ? ctl->DashboardJSON() : "[]";
        auto s = cfg::LoadConfig();
        if (!s) return wrapError(500, "could not load configuration", s.error());
        d.config = std::move(*s);
        redactSettings(d.config);
        if (ctl) {
          d.identityError = ctl->IdentityError();
          d.backendFailedCount = ctl->BackendFailedCount();
        }
        auto opLog = cfg::OpLogStoreFailures();
        d.opLogFailedCount = opLog.failedStores;
        d.opLogError = std::move(opLog.lastError);
        return c.JSON(200, d);
      },
      group);
}

}  // namespace vorn::web
