// vfsconfigs.cpp — the VFS definitions resource: a record resource whose saves are followed by a
// reconciliation of the VFS's links and a probe view (from the node core's back-end health, from
// the reconciliation's error, or from a probe of its own), and the on-demand test of a stored
// definition. A failed reconciliation or probe never fails a save: the definition is stored. A
// save may ask to be refused when a Disk definition's folder does not exist yet; a new pass phrase
// of an encrypted definition must be long enough. Answers withhold every secret of a definition
// (its pass phrase, and each secret its back end reads from payload and target); a save that sends
// one back withheld keeps the stored value, and one with nothing stored to keep is refused (400).
// The list is answered page by page, and an answer that is not the last says so.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/format.h"
#include "utilz/text.h"
#include "utilz/utf8.h"
#include "vfsz/backends/backends.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/server/web/records.h"

namespace vorn::web {

namespace {

constexpr auto kStandaloneProbeLimit = std::chrono::seconds(20);

probeView viewOfHealth(const interfaces::BackendHealthView& h) {
  probeView v;
  v.ok = h.last.OK;
  v.phase = std::string(vfsprobe::PhaseText(h.last.Phase));
  v.reason = h.last.Reason;
  v.checkedAt = h.last.CheckedAt;
  v.durationMs = h.last.DurationMs;
  v.source = "plane";
  v.state = h.state;
  v.attempts = h.attempts;
  if (h.nextRetryAt != TimePoint{}) v.nextRetryAt = h.nextRetryAt;
  return v;
}

probeView viewOfResult(const vfsprobe::Result& r, std::string source) {
  probeView v;
  v.ok = r.OK;
  v.phase = std::string(vfsprobe::PhaseText(r.Phase));
  v.reason = r.Reason;
  v.checkedAt = r.CheckedAt;
  v.durationMs = r.DurationMs;
  v.source = std::move(source);
  v.hostKeyFingerprint = r.HostKeyFingerprint;
  return v;
}

// noBuilder stands in when the node has no back-end construction: every probe fails to build.
class noBuilder final : public vfsprobe::Builder {
 public:
  Result<vfsz::VirtualFSPtr> BuildVFS(const cfg::VFSConfig&) override {
    return Unexpected(Error::New("this node cannot build storage back ends"));
  }
};

// missingFolder: a definition whose back end serves a folder of the node (an empty type is stored
// as Disk) and whose folder, taken as the back end takes it (without surrounding blanks, relative
// to the working folder), does not exist. A folder that cannot be looked at for another reason is
// left to the build and the probe.
bool missingFolder(const cfg::VFSConfig& d) {
  const vfsz::BackendDescriptor* backend = backends::Registry().Find(d.Type.empty() ? "Disk" : d.Type);
  if (!backend || !backend->hostFolder) return false;
  const std::string path(utilz::TrimSpace(d.Target));
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// passPhraseProblem: the pass phrase an encrypted definition is to be stored with, when it is a
// new one (not the stored record's, which a replace or patch keeps unless its body sends another)
// given in clear and shorter than the archives' minimum: the stored data cannot be read without
// it, so it must not be guessable. A sealed one is taken as it is, and a "Redacted" one is
// refused by the model. Definitions stored before the check keep their pass phrase.
cfg::ValidationError passPhraseProblem(const cfg::VFSConfig& d, const std::optional<cfg::VFSConfig>& stored) {
  cfg::ValidationError v;
  const cfg::Secret& p = d.PassPhrase;
  if (!d.Encrypt || p.IsEncrypted() || p.IsRedacted()) return v;
  if (stored && stored->PassPhrase == p) return v;
  const size_t length = p.IsBlank() ? 0 : utilz::RuneCount(p.payload);
  if (length < size_t(cfg::MinPassphraseLength))
    v.AddError("passPhrase", "must be at least " + std::to_string(cfg::MinPassphraseLength) +
                                 " characters long: the encrypted data cannot be read without it");
  return v;
}

// saveAnswer: the redacted definition's keys followed by "probe".
Error saveAnswer(Ctx& c, int status, cfg::VFSConfig def, const probeView& view) {
  def.Redact();
  auto body = utilz::EncodeJSON(def);
  if (!body) return body.error();
  auto probe = utilz::EncodeJSON(view);
  if (!probe) return probe.error();
  body->pop_back();  // the closing brace
  return c.JSONText(status, *body + ",\"probe\":" + *probe + "}\n");
}

// listVFSConfigs answers one page of the redacted definitions, in identifier order: at most
// "limit" (1 to kListPage, kListPage when absent), after the page whose token "continuation"
// gives (from the first when absent). An answer that stops before the last definition says so
// with the next page's token in the continuation header; the last answer has no such header.
Error listVFSConfigs(Ctx& c) {
  int64_t limit = 0;
  Error ans;
  if (!listLimit(c, limit, ans)) return ans;
  auto page = cfg::VFSConfigLoadPage(true, c.req.get_param_value("continuation"), limit);
  if (!page) {
    if (Is(page.error(), orvel::ErrContinuationMismatch)) return c.Msg(400, page.error().Message(), "error");
    return bareJSONString(c, httpStatusFor(page.error()), page.error().Message());
  }
  if (!page->next.empty()) c.res.set_header(kContinuationHeader, page->next);
  return c.JSON(200, page->items);
}

}  // namespace

void WebServer::Impl::noteReconcileOutcome(std::string_view handler, const std::string& id, const Error& err) {
  if (!err) return;
  auto ctl = node->Controller();
  if (ctl && ctl->IsSuperseded(err)) {
    log->Dbg().Svc("vornd-web-rest").Fn(handler).Str("vfsID", id).Error(err).Write();
    return;
  }
  log->Wrn()
      .Svc("vornd-web-rest")
      .Fn(handler)
      .Str("vfsID", id)
      .Error(err)
      .Comment("saved, but not presented to every head yet; the retry loop keeps trying and the dashboard says why")
      .Write();
}

vfsprobe::Runner WebServer::Impl::standaloneProber() {
  vfsprobe::BuilderPtr b = node->ProbeBuilder();
  if (!b) b = std::make_shared<noBuilder>();
  loglib::LoggerPtr l = cfg::GetLogger();
  return vfsprobe::Runner(std::move(b), l ? l : loglib::NewDiscard(), kStandaloneProbeLimit);
}

probeView WebServer::Impl::probeAfterSave(const Context& ctx, const cfg::VFSConfig& def, const Error& reconcileErr) {
  auto ctl = node->Controller();
  if (ctl) {
    if (auto h = ctl->BackendHealthOf(def.ID)) return viewOfHealth(*h);
  }
  if (reconcileErr && !(ctl && ctl->IsSuperseded(reconcileErr))) {
    vfsprobe::Result r;
    std::tie(r.Phase, r.Reason) =
        vfsprobe::Describe(vfsprobe::MakeFailure(vfsprobe::Phase::Server, reconcileErr), &def);
    r.CheckedAt = std::chrono::system_clock::now();
    return viewOfResult(r, "plane");
  }
  return viewOfResult(standaloneProber().Probe(ctx, def), "standalone");
}

void WebServer::Impl::addVFSRoutes(int group) {
  recordKind<cfg::VFSConfig> k;
  k.notFound = "VFSConfig not found";
  k.loadFailed = "could not load VFSConfig";
  k.deleteLoadFailed = "could not find VFSConfig";
  k.bindFailed = "could not bind request body to VFSConfig struct";
  k.saveFailed = "could not save VFSConfig";
  k.deleteFailed = "could not delete VFSConfig";
  k.deleted = "VFSConfig deleted";
  k.load = [](const std::string& id) { return cfg::VFSConfigLoad(id); };
  k.store = [](cfg::VFSConfig& d, bool insert) { return d.Save(insert); };
  k.remove = [](const cfg::VFSConfig& d) { return d.Delete(); };
  k.redact = [](cfg::VFSConfig& d) { d.Redact(); };
  // The back end makes a missing local folder, with all its parents, when it is built. A save
  // with "createFolder=false" is refused instead (409, nothing stored), so that a caller can ask
  // before a mistyped path becomes a folder tree.
  k.beforeStore = [](Ctx& c, const cfg::VFSConfig& d) -> std::optional<Error> {
    std::optional<cfg::VFSConfig> stored;
    if (c.req.method != "POST") {
      if (auto r = cfg::VFSConfigLoad(pathID(c))) stored = std::move(*r);
    }
    // A type no back end is registered for is refused before anything else is looked at.
    if (!d.Type.empty()) {
      if (std::string why = cfg::VFSTypeProblem(d.Type); !why.empty()) {
        cfg::ValidationError v;
        v.AddError("type", why);
        return fieldsError(400, "could not save VFSConfig", v);
      }
    }
    // A secret sent back as an answer withheld it keeps the stored value; without one to keep,
    // the field is refused.
    if (d.WithholdsSecrets()) {
      cfg::VFSConfig kept = d;
      if (Error e = kept.keepStoredSecrets()) {
        cfg::ValidationError v;
        if (Is(e, cfg::ErrRedactedPassphrase))
          v.AddError("passPhrase", e.Message());
        else if (const auto* f = As<cfg::RedactedField>(e))
          v.AddError(f->field, e.Message());
        else
          return wrapError(500, "could not save VFSConfig", e);
        return fieldsError(400, "could not save VFSConfig", v);
      }
    }
    if (cfg::ValidationError v = passPhraseProblem(d, stored); !v.Empty())
      return fieldsError(400, "could not save VFSConfig", v);
    if (c.req.get_param_value("createFolder") != "false" || !missingFolder(d)) return std::nullopt;
    return c.Msg(409, "the folder " + std::string(utilz::TrimSpace(d.Target)) + " does not exist on the node", "error");
  };
  k.afterSave = [this](Ctx& c, saveOp op, cfg::VFSConfig& d, const std::string& path) -> Error {
    static const char* names[] = {"postVFSConfig", "putVFSConfig", "patchVFSConfig"};
    const char* fn = names[static_cast<int>(op)];
    (void)cfg::RefreshAndGetAtomicConfig();
    auto ctl = node->Controller();
    Error rerr;
    if (ctl) {
      const std::string id = op == saveOp::create ? d.ID : path;
      rerr = ctl->ReconcileVFS(id);
      noteReconcileOutcome(fn, id, rerr);
      // A body that changed the identifier stored a second definition: its links are wanted now.
      if (op != saveOp::create && d.ID != path) {
        rerr = ctl->ReconcileVFS(d.ID);
        noteReconcileOutcome(fn, d.ID, rerr);
      }
    }
    const probeView view = probeAfterSave(Context(), d, rerr);
    if (ctl) ctl->KickHealthReport();
    return saveAnswer(c, op == saveOp::create ? 201 : 200, d, view);
  };
  k.afterDelete = [this](Ctx&, const cfg::VFSConfig& d) -> Error {
    (void)cfg::RefreshAndGetAtomicConfig();
    if (auto ctl = node->Controller()) ctl->RemoveVFS(d.ID);
    return {};
  };
  router.Add("GET", "/api/v1/vfsconfigs", listVFSConfigs, group);
  addRecordRoutes(router, group, "/api/v1/vfsconfigs", k, {"read", "create", "replace", "patch", "delete"});

  router.Add(
      "POST", "/api/v1/vfsconfigs/:id/test",
      [this](Ctx& c) -> Error {
        const std::string id = pathID(c);
        auto def = cfg::VFSConfigLoad(id);
        if (!def) {
          if (isNotFound(def.error())) return bareJSONString(c, 404, "VFSConfig not found");
          return wrapError(500, "could not load VFSConfig", def.error());
        }
        const Context ctx;
        probeView view = viewOfResult(standaloneProber().Probe(ctx, *def), "standalone");
        auto ctl = node->Controller();
        if (view.ok && ctl) {
          if (auto h = ctl->BackendHealthOf(id); h && h->failed) {
            if (h->state == "degraded") {
              if (Error e = ctl->ReprobeVFS(ctx, id))
                log->Wrn()
                    .Svc("vornd-web-rest")
                    .Fn("testVFSConfig")
                    .Str("vfsID", id)
                    .Error(e)
                    .Comment("the installed backend still does not answer")
                    .Write();
            } else if (h->state == "withheld") {
              noteReconcileOutcome("testVFSConfig", id, ctl->ReconcileVFS(id));
            }
          }
          if (auto h = ctl->BackendHealthOf(id)) view = viewOfHealth(*h);
          ctl->KickHealthReport();
        }
        return c.JSON(200, view);
      },
      group);
}

}  // namespace vorn::web
