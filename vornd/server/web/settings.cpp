// settings.cpp — the settings resource (read, replace, patch) and the dashboard.
//
// Every read-modify-write of the settings document holds the server's settings lock, so two
// writers (a settings save and an event-handler change, say) never lose one another's change.
// Answers carry the link certificate's key redacted; a document sent back with that key still
// "Redacted" keeps the stored key. Typed values that storing would quietly replace with their
// default (a listen address that is no host and port, a token lifespan that is no duration, a log
// level or size that is none, a number out of its range) are refused at their field instead.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/timecalc.h"
#include "utilz/listen_address.h"
#include "utilz/text.h"
#include "vornd/cfg/folder_usage.h"
#include "vornd/cfg/log_config.h"
#include "vornd/cfg/oplog.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/state.h"
#include "vornd/server/web/records.h"
#include "vornd/server/web/settings_save.h"

namespace vorn::web {

namespace {

// An event handler whose script is not stored: its event fires and the handler is skipped.
struct handlerWithoutScript {
  std::string id;
  std::string event;
  std::string script;
  static auto JsonFields() {
    using utilz::Field;
    using H = handlerWithoutScript;
    return utilz::Fields(Field("_id", &H::id), Field("event", &H::event), Field("script", &H::script));
  }
};

struct dashboardAnswer {
  utilz::RawJSON connections;
  cfg::SrvConfig config;
  std::string identityError;
  int64_t backendFailedCount = 0;
  // Operations-log records lost since the start, and the cause while stores still fail.
  int64_t opLogFailedCount = 0;
  std::string opLogError;
  // The configuration folder's size, its growth and its file system's free space.
  cfg::FolderUsage configFolder;
  std::vector<handlerWithoutScript> handlersMissingScript;
  // Why the node serves plain HTTP although HTTPS is on (empty when it does not).
  std::string httpsFallback;
  static auto JsonFields() {
    using utilz::Field;
    using D = dashboardAnswer;
    return utilz::Fields(Field("connections", &D::connections), Field("config", &D::config),
                         Field("identityError", &D::identityError), Field("backendFailedCount", &D::backendFailedCount),
                         Field("opLogFailedCount", &D::opLogFailedCount), Field("opLogError", &D::opLogError),
                         Field("configFolder", &D::configFolder),
                         Field("handlersMissingScript", &D::handlersMissingScript),
                         Field("httpsFallback", &D::httpsFallback, utilz::OmitEmpty));
  }
};

// givenKeys tells which members a request body names ("a.b.c" for nested objects): a number
// that the body leaves out is the default, one that it gives is checked.
class givenKeys {
 public:
  explicit givenKeys(const std::string& body) {
    try {
      doc_ = nlohmann::json::parse(body);
    } catch (const std::exception&) {
    }
  }
  [[nodiscard]] bool has(std::string_view path) const {
    const nlohmann::json* at = &doc_;
    for (size_t from = 0;;) {
      const size_t dot = path.find('.', from);
      const std::string key(path.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
      if (!at->is_object() || !at->contains(key)) return false;
      at = &(*at)[key];
      if (dot == std::string_view::npos) return true;
      from = dot + 1;
    }
  }

 private:
  nlohmann::json doc_;
};

bool oneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// typedValueProblems finds the values of next that storing would replace with their default, or
// that would lock the administrator out: a listen address that is no host and port or has no
// port of its own, a token lifespan that is no duration with a unit or not longer than zero, a
// name outside its list, a byte size that is none, a number outside its range. A value equal to
// the stored one passes, so that a document stored before these checks still saves; an empty
// text stands for the default, and so does a number the body leaves out.
cfg::ValidationError typedValueProblems(const cfg::SrvConfig& next, const cfg::SrvConfig& stored,
                                        const givenKeys& given) {
  cfg::ValidationError v;
  if (!next.bindTo.empty() && next.bindTo != stored.bindTo) {
    auto addr = utilz::ParseListenAddress(next.bindTo);
    if (!addr)
      v.AddError("bindTo", addr.error().Message());
    else if (addr->port == 0)
      v.AddError("bindTo", "a port from 1 to 65535 is needed: without one the node listens on a random port");
  }
  const std::string& life = next.jwtLifeSpan;
  if (!life.empty() && life != stored.jwtLifeSpan) {
    auto d = ParseDuration(life);
    if (life.find_first_not_of("+-.0123456789") == std::string::npos)
      v.AddError("jwtLifeSpan", "a plain number is not a duration: give a unit, such as 30m, 1h or 12h");
    else if (!d)
      v.AddError("jwtLifeSpan", "not a duration: use a number and a unit, such as 30m, 1h or 12h");
    else if (d->count() <= 0)
      v.AddError("jwtLifeSpan", "must be longer than zero, such as 30m, 1h or 12h");
  }
  // A text that names none of its choices.
  auto choice = [&](const char* field, const std::string& value, const std::string& was,
                    std::initializer_list<std::string_view> allowed, const char* why) {
    if (!value.empty() && value != was && !oneOf(value, allowed)) v.AddError(field, why);
  };
  // A number outside its range, when the body gives it.
  auto range = [&](const char* field, int64_t value, int64_t was, int64_t lo, int64_t hi, const std::string& why) {
    if (given.has(field) && value != was && (value < lo || value > hi)) v.AddError(field, why);
  };
  const cfg::LogConfig& log = next.logCfg;
  const cfg::LogConfig& logWas = stored.logCfg;
  choice("logCfg.to", log.to, logWas.to, {"stdout", "stderr", "file", "syslog"},
         "must be one of stdout, stderr, file or syslog");
  choice("logCfg.detail", log.detail, logWas.detail, {"Trace", "Debug", "Info", "Warn", "Error"},
         "must be one of Trace, Debug, Info, Warn or Error");
  if (log.to == "file" || (log.to.empty() && logWas.to == "file")) {
    choice("logCfg.cfgToFile.encoding", log.cfgToFile.encoding, logWas.cfgToFile.encoding, {"W3C", "JSON"},
           "must be W3C or JSON");
    const std::string& size = log.cfgToFile.maxFileSize;
    if (!size.empty() && size != logWas.cfgToFile.maxFileSize && !utilz::ParseByteSize(size))
      v.AddError("logCfg.cfgToFile.maxFileSize", "not a size: use a number and a unit, such as 10 MB or 512 KB");
    range("logCfg.cfgToFile.maxFiles", log.cfgToFile.maxFiles, logWas.cfgToFile.maxFiles, 1, INT64_MAX,
          "must be at least 1");
  }
  if (log.to == "syslog")
    choice("logCfg.cfgToSyslog.network", log.cfgToSyslog.network, logWas.cfgToSyslog.network, {"tcp", "udp"},
           "must be tcp or udp");
  range("jwtSeqUpperBound", next.jwtSeqUpperBound, stored.jwtSeqUpperBound, 1, INT64_MAX, "must be at least 1");
  range("reconnectDelayMsec", next.reconnectDelayMsec, stored.reconnectDelayMsec, 50, INT64_MAX,
        "must be at least 50 (milliseconds)");
  range("opLogCleanEveryMin", next.opLogCleanEveryMin, stored.opLogCleanEveryMin, 1, INT64_MAX,
        "must be at least 1 (minutes)");
  range("opLogKeepForDays", next.opLogKeepForDays, stored.opLogKeepForDays, 1, INT64_MAX, "must be at least 1 (days)");
  range("snapshotEveryHours", next.snapshotEveryHours, stored.snapshotEveryHours, 0, 336,
        "must be from 0 (no scheduled snapshots) to 336 (hours)");
  range("snapshotKeep", next.snapshotKeep, stored.snapshotKeep, 1, 100, "must be from 1 to 100");
  range("secCfg.hstsMaxAge", next.secCfg.hstsMaxAge, stored.secCfg.hstsMaxAge, 0, INT64_MAX,
        "must be 0 or more (seconds)");
  {
    std::string m(utilz::TrimSpace(next.updatePolicy.mode));
    for (auto& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!m.empty() && next.updatePolicy.mode != stored.updatePolicy.mode && m != "auto" && m != "notify")
      v.AddError("updatePolicy.mode", "must be notify or auto");
  }
  return v;
}

// refusedTyped answers the problems of typedValueProblems with every other refusal the document
// holds, so that one answer names each field to correct; no error when there are none.
Error refusedTyped(const cfg::SrvConfig& next, const cfg::SrvConfig& stored, const givenKeys& given) {
  cfg::ValidationError v = typedValueProblems(next, stored, given);
  if (v.Empty()) return {};
  cfg::SrvConfig cleaned = next;
  if (!cleaned.sanitize()) {
    const Error refused = cleaned.validate();
    const cfg::ValidationError* others = As<cfg::ValidationError>(refused);
    if (others && others->Errors)
      for (const auto& [field, why] : *others->Errors)
        if (!v.Errors->count(field)) v.AddError(field, why);
  }
  return fieldsError(400, "could not save new configuration", v);
}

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
  const cfg::ValidationError* v = As<cfg::ValidationError>(err);
  if (!v || v->Empty()) return wrapError(httpStatusFor(err), message, err);
  return fieldsError(400, message, *v, err);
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
          auto stored = cfg::LoadStoredConfig();
          if (!stored && !isNotFound(stored.error()))
            return wrapError(500, "could not save new configuration", stored.error());
          if (Error e = refusedTyped(s, stored ? *stored : cfg::NewSrvConfig(), givenKeys(c.req.body))) return e;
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
          const cfg::SrvConfig stored = *s;
          if (Error e = utilz::ApplyPatchMap(*s, &changes.AsObject()))
            return wrapError(400, "could not apply patch to config struct", e);
          if (Error e = refusedTyped(*s, stored, givenKeys(c.req.body))) return e;
          if (s->vornId.key.IsRedacted()) s->vornId.key = stored.vornId.key;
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
        d.configFolder = cfg::ConfigFolderUsage();
        // Handlers whose script is gone (an import, or a deletion made before deletions were
        // checked) do nothing when their event fires: the dashboard names them.
        for (const auto& h : d.config.eventHandlers) {
          auto script = cfg::ScriptLoad(h.script);
          if (!script && isNotFound(script.error())) d.handlersMissingScript.push_back({h.ID, h.event, h.script});
        }
        {
          std::scoped_lock lk(fallbackMu);
          d.httpsFallback = httpsFallback;
        }
        return c.JSON(200, d);
      },
      group);
}

}  // namespace vorn::web
