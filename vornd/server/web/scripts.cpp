// scripts.cpp — the scripts resource (a record resource without patch) and the event handlers,
// which are the settings document's handler list edited in place under the settings lock. A
// script's code is compiled, not run, before it is stored.
#include "utilz/text.h"
#include "vornd/cfg/event_handler.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/whole_loads.h"
#include "vornd/server/web/records.h"
#include "vornd/server/web/settings_save.h"

namespace vorn::web {

namespace {

Error handlerNotFound(Ctx& c) { return c.Msg(404, "event handler not found", "error"); }

// The handler a refused script deletion names: its identifier and event.
struct namingHandler {
  std::string id;
  std::string event;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &namingHandler::id), Field("event", &namingHandler::event));
  }
};

// The answer to a deletion refused because handlers still name the script.
struct scriptInUse {
  std::string message;
  std::string type = "error";
  std::vector<namingHandler> handlers;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("message", &scriptInUse::message), Field("type", &scriptInUse::type),
                         Field("handlers", &scriptInUse::handlers));
  }
};

// decodeHandler reads a handler from the body, cleans and checks it; id replaces the body's
// identifier when given.
Result<cfg::EventHandler> decodeHandler(const std::string& body, const std::string& id) {
  cfg::EventHandler h;
  if (Error e = utilz::DecodeJSON(body, h))
    return Unexpected(wrapError(400, "could not bind request body to EventHandler struct", e));
  if (!id.empty()) h.ID = id;
  h.Sanitize();
  if (Error e = h.Validate()) return Unexpected(wrapError(400, "invalid event handler", e));
  return h;
}

}  // namespace

void WebServer::Impl::addScriptRoutes(int group) {
  recordKind<cfg::Script> k;
  k.notFound = "script not found";
  k.notFoundEnvelope = true;
  k.listFailed = "could not load scripts";
  k.loadFailed = "could not load script";
  k.bindFailed = "could not bind request body to Script struct";
  k.saveFailed = "could not save script";
  k.putKeepsPathID = true;
  k.loadAll = [] { return cfg::ScriptLoadAll(); };
  k.loadPage = [](const std::string& after, int64_t limit) { return cfg::ScriptLoadPage(after, limit); };
  k.load = [](const std::string& id) { return cfg::ScriptLoad(id); };
  // The model always inserts or replaces: a create naming a stored script replaces it.
  k.store = [](cfg::Script& s, bool) { return s.Save(); };
  k.setID = [](cfg::Script& s, const std::string& id) { s.ID = id; };
  // Code that does not compile is refused with the engine's message at the code, before it is
  // stored: saved, it would fail every event it handles. The check compiles the code under the
  // name its runs will carry (the stored, trimmed one) and runs none of it.
  k.beforeStore = [this](Ctx&, const cfg::Script& s) -> std::optional<Error> {
    auto problem = node->CheckScript(std::string(utilz::TrimSpace(s.Name)), s.Code);
    if (!problem) return wrapErrorWithDetails(503, "could not check the script, please try again", problem.error());
    if (problem->empty()) return std::nullopt;
    cfg::ValidationError v;
    v.AddError("code", *problem);
    return fieldsError(400, "could not save script", v);
  };
  addRecordRoutes(router, group, "/api/v1/scripts", k, {"list", "read", "create", "replace"});

  // A script that event handlers still name is not deleted: a handler whose script is gone is
  // skipped when its event fires, so a before-handler's refusal would silently stop. The answer
  // (409) names those handlers. The check and the deletion run under the settings lock, so no
  // handler naming the script is added between them. The store's delete reports no missing
  // document, so the script is looked up first for the 404.
  router.Add(
      "DELETE", "/api/v1/scripts/:id",
      [this](Ctx& c) -> Error {
        const std::string id = pathID(c);
        std::scoped_lock lk(settingsMu);
        auto found = cfg::ScriptLoad(id);
        if (found) {
          auto s = cfg::LoadStoredConfig();
          if (!s) return wrapError(500, "could not load configuration", s.error());
          scriptInUse inUse;
          std::string names;
          for (const auto& h : s->eventHandlers) {
            if (h.script != id) continue;
            inUse.handlers.push_back({h.ID, h.event});
            names += (names.empty() ? "" : ", ") + h.event + " (" + h.ID + ")";
          }
          if (!inUse.handlers.empty()) {
            inUse.message = "the script is used by the event handlers " + names +
                            ": delete them or point them at another script first";
            return c.JSON(409, inUse);
          }
        }
        Error e = found ? cfg::ScriptDelete(id) : found.error();
        if (e) {
          if (isNotFound(e)) return c.Msg(404, "script not found", "error");
          return wrapError(500, "could not delete script", e);
        }
        return c.Msg(200, "script deleted", "info");
      },
      group);

  router.Add(
      "GET", "/api/v1/eventhandlers",
      [](Ctx& c) -> Error {
        // In the order they were added, so a page's continuation is a position in that order.
        const auto handlers = cfg::GetAtomicConfig().eventHandlers;
        return listSlice(c, handlers);
      },
      group);

  router.Add(
      "POST", "/api/v1/eventhandlers",
      [this](Ctx& c) -> Error {
        auto h = decodeHandler(c.req.body, "");
        if (!h) return h.error();
        {
          std::scoped_lock lk(settingsMu);
          auto s = cfg::LoadStoredConfig();
          if (!s) return wrapError(500, "could not load configuration", s.error());
          s->eventHandlers.push_back(*h);
          if (Error e = s->Save()) return settingsSaveError("could not save configuration", e);
        }
        (void)cfg::RefreshAndGetAtomicConfig();
        return c.JSON(201, *h);
      },
      group);

  router.Add(
      "PUT", "/api/v1/eventhandlers/:id",
      [this](Ctx& c) -> Error {
        const std::string id = pathID(c);
        cfg::EventHandler stored;
        {
          std::scoped_lock lk(settingsMu);
          auto s = cfg::LoadStoredConfig();
          if (!s) return wrapError(500, "could not load configuration", s.error());
          auto it =
              std::find_if(s->eventHandlers.begin(), s->eventHandlers.end(), [&](const auto& h) { return h.ID == id; });
          if (it == s->eventHandlers.end()) return handlerNotFound(c);
          // A replace, not a merge: keys left out of the body take their empty values.
          auto h = decodeHandler(c.req.body, id);
          if (!h) return h.error();
          *it = *h;
          stored = *h;
          if (Error e = s->Save()) return settingsSaveError("could not save configuration", e);
        }
        (void)cfg::RefreshAndGetAtomicConfig();
        return c.JSON(200, stored);
      },
      group);

  router.Add(
      "DELETE", "/api/v1/eventhandlers/:id",
      [this](Ctx& c) -> Error {
        const std::string id = pathID(c);
        {
          std::scoped_lock lk(settingsMu);
          auto s = cfg::LoadStoredConfig();
          if (!s) return wrapError(500, "could not load configuration", s.error());
          auto it =
              std::find_if(s->eventHandlers.begin(), s->eventHandlers.end(), [&](const auto& h) { return h.ID == id; });
          if (it == s->eventHandlers.end()) return handlerNotFound(c);
          s->eventHandlers.erase(it);
          if (Error e = s->Save()) return settingsSaveError("could not save configuration", e);
        }
        (void)cfg::RefreshAndGetAtomicConfig();
        return c.Msg(200, "event handler deleted", "info");
      },
      group);
}

}  // namespace vorn::web
