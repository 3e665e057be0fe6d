// builtin_components.cpp — the built-in archive components: the three parts of the settings
// document, the five record collections and the two folders, each with what it collects, checks,
// counts and applies.
#include "vornd/cfg/builtin_components.h"

#include <sys/stat.h>

#include <ctime>
#include <map>

#include "orvel/errors.h"
#include "utilz/listen_address.h"
#include "utilz/netlist.h"
#include "utilz/text.h"
#include "utilz/utf8.h"
#include "vfsz/backends/backends.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/record_component.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/tree.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

namespace {

using detail::NameSet;
using detail::refuseRecord;

bool fileIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dateOf(const StoredTime& t) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Secret blankSecret() { return Secret{std::string(SecretBlank), ""}; }

// toArchive of a secret field: the secret in archive form, or the error that ends the export.
Error archiveSecret(Secret& s, const std::string& label) {
  auto plain = detail::plainSecret(s, label);
  if (!plain) return plain.error();
  s = std::move(*plain);
  return {};
}

// The certificates' guard for a replace that would leave no usable certificate: with
// keepLastUsable the last usable stored one is kept (its key goes into keep, with a warning),
// otherwise it is the error. The same rule runs in the preview and in the apply.
Error lastCertificateGuard(const std::vector<Certificate>& archive, const std::vector<Certificate>& stored,
                           const NameSet& archiveKeys, NameSet* keep, ImportReport* report, bool keepLastUsable) {
  for (const auto& c : archive)
    if (c.UsableKeyPair()) return {};
  const Certificate* last = nullptr;
  const Certificate* lastOverwritten = nullptr;
  for (const auto& c : stored) {
    if (!c.UsableKeyPair()) continue;
    (archiveKeys.count(c.ID) ? lastOverwritten : last) = &c;
  }
  if (!last) last = lastOverwritten;
  if (!last) return {};
  if (keepLastUsable && !archiveKeys.count(last->ID)) {
    if (keep) keep->insert(last->ID);
    if (report)
      report->addWarning("certificate_kept", last->ID,
                         "the certificate " + Quote(last->ID) + " was kept: at least one certificate must exist");
    return {};
  }
  return Errorf("could not remove the certificate %q: %w", last->ID, ErrLastCertificate);
}

// A folder of the configuration folder, packed whole into the archive.
ArchiveComponent folderComponent(std::string name, std::vector<ArchiveFile> ArchivePayload::*member,
                                 std::string readFailure, std::string restoreFailure, bool keepWhenEmpty) {
  ArchiveComponent c;
  c.name = name;
  c.kind = ComponentKind::Folder;
  c.folder = name;
  c.keepWhenEmpty = keepWhenEmpty;
  c.restoreFailure = std::move(restoreFailure);
  c.files = [member](const ArchivePayload& p) -> const std::vector<ArchiveFile>& { return p.*member; };
  c.collect = [name, member, readFailure](const SrvConfig&, ArchivePayload& p) -> Result<int64_t> {
    auto files = detail::packDirectory(detail::configSubdir(name));
    if (!files) return Unexpected(Errorf(readFailure, files.error()));
    const auto count = int64_t(files->size());
    p.*member = std::move(*files);
    return count;
  };
  c.checks = {{CheckStage::Folders, [name, member](const ImportStep& step) -> Error {
                 if (!step.Selected(name)) return {};
                 const std::string target = detail::configSubdir(name);
                 for (const auto& f : step.payload.*member) {
                   bool unsafe = detail::checkTreePath(f.path) || (step.report.Mode == ImportMerge && !target.empty() &&
                                                                   detail::pathCrossesLink(target, f.path));
                   if (unsafe) step.report.addError("unsafe_path", f.path, ErrUnsafeArchivePath.Message());
                 }
                 return {};
               }}};
  c.count = [name, member, keepWhenEmpty](const ImportStep& step, ComponentResult& r) {
    const auto& files = step.payload.*member;
    for (const auto& f : files) detail::noteItem(r.Added, r.AddedNames, f.path);
    // A folder that keeps its content when the archive has none is not emptied by a replace.
    if (step.report.Mode == ImportReplace && (!keepWhenEmpty || !files.empty()))
      r.Removed = detail::countTreeFiles(detail::configSubdir(name));
  };
  return c;
}

}  // namespace

ArchiveComponent IdentityComponent() {
  ArchiveComponent c;
  c.name = "identity";
  c.kind = ComponentKind::Document;
  // Only snapshots carry the identity; exports never do.
  c.exportable = false;
  c.exportedByDefault = false;
  c.collectRank = 30;
  c.applyRank = 23;
  c.collect = [](const SrvConfig& stored, ArchivePayload& p) -> Result<int64_t> {
    auto id = detail::collectIdentity(stored);
    if (!id) return Unexpected(id.error());
    p.identity = std::move(*id);
    return 1;
  };
  c.checks = {{CheckStage::Identity, [](const ImportStep& step) -> Error {
                 if (step.payload.Has("identity") && !step.Selected("identity"))
                   step.report.addWarning("identity_ignored", "",
                                          "this archive contains a node identity, which this import will leave alone");
                 return {};
               }}};
  c.count = [](const ImportStep&, ComponentResult& r) { r.Overwritten = 1; };
  c.held = [](const ArchivePayload& p) { return p.identity.has_value(); };
  c.merge = [](const ArchivePayload& p, const SrvConfig&, SrvConfig& next, const LogFallback&, ImportReport*) {
    return detail::applyIdentityTo(next, *p.identity);
  };
  c.replacesIdentity = true;
  return c;
}

ArchiveComponent SettingsComponent() {
  ArchiveComponent c;
  c.name = "settings";
  c.kind = ComponentKind::Document;
  c.collectRank = 10;
  c.applyRank = 21;
  c.collect = [](const SrvConfig& stored, ArchivePayload& p) -> Result<int64_t> {
    SrvConfig s = stored;
    s.ID.clear();
    s.bindTo.clear();
    s.metricsAllowList = IPNetList{};
    s.generalAllowList = IPNetList{};
    s.trustedProxies.reset();
    s.vornId = VornIdentity{};
    s.vornIdKey = blankSecret();
    s.identityRetiredAt = StoredTime{};
    p.settings = std::move(s);
    return 1;
  };
  c.checks = {{CheckStage::Settings, [](const ImportStep& step) -> Error {
                 const ArchivePayload& p = step.payload;
                 if (!step.Selected("settings") || !p.settings) return {};
                 auto scripts = detail::effectiveScriptIDs(p, step.report.Mode, step.Selected("scripts"));
                 if (!scripts) return scripts.error();
                 for (const auto& h : p.settings->eventHandlers)
                   if (!scripts->count(h.script))
                     step.report.addWarning("dangling_script_ref", h.event,
                                            "the " + h.event +
                                                " event handler points at a script that will not exist after this "
                                                "import, so it will do nothing");
                 detail::checkLogDirectory(*p.settings, step.report);
                 return {};
               }}};
  c.held = [](const ArchivePayload& p) { return p.settings.has_value(); };
  c.merge = [](const ArchivePayload& p, const SrvConfig& stored, SrvConfig& next, const LogFallback& logFallback,
               ImportReport* report) -> Error {
    next = *p.settings;
    next.ID = stored.ID;
    next.vornId = stored.vornId;
    next.vornIdKey = stored.vornIdKey;
    next.identityRetiredAt = stored.identityRetiredAt;
    next.bindTo = stored.bindTo;
    next.metricsAllowList = stored.metricsAllowList;
    next.generalAllowList = stored.generalAllowList;
    next.trustedProxies = stored.trustedProxies;
    std::string fallback = logFallback(*p.settings);
    if (!fallback.empty()) {
      if (report)
        report->addWarning("log_directory_unusable", p.settings->logCfg.cfgToFile.directory,
                           "the archive's log folder could not be used here, logging falls back to " + fallback);
      next.logCfg.cfgToFile.directory = fallback;
    }
    return {};
  };
  return c;
}

ArchiveComponent EnvironmentComponent() {
  ArchiveComponent c;
  c.name = "environment";
  c.kind = ComponentKind::Document;
  // Machine-bound: imported only when asked for by name.
  c.importedByDefault = false;
  c.collectRank = 20;
  c.applyRank = 22;
  c.collect = [](const SrvConfig& stored, ArchivePayload& p) -> Result<int64_t> {
    p.environment =
        ArchiveEnvironment{stored.bindTo, stored.metricsAllowList, stored.generalAllowList, stored.trustedProxies};
    return 1;
  };
  c.checks = {{CheckStage::Environment, [](const ImportStep& step) -> Error {
                 const ArchivePayload& p = step.payload;
                 if (!step.Selected("environment") || !p.environment) return {};
                 const std::string& b = p.environment->bindTo;
                 if (utilz::IsValidBinding(b)) {
                   // A text that is no host and port is cleaned to the default when stored; one
                   // whose port the listener cannot use would be refused after every other
                   // component was written.
                   if (auto addr = utilz::ParseListenAddress(b); !addr)
                     step.report.addError(
                         "bind_address_refused", b,
                         "this archive binds the web interface to an address this node cannot listen on: " +
                             addr.error().Message());
                 }
                 if (!detail::bindAddressLooksLocal(b))
                   step.report.addWarning("bind_address_unavailable", b,
                                          "this archive binds the web interface to " + b +
                                              ", which is not an address of this machine: applying it would make the "
                                              "web interface unreachable after the next restart");
                 return {};
               }}};
  c.held = [](const ArchivePayload& p) { return p.environment.has_value(); };
  c.merge = [](const ArchivePayload& p, const SrvConfig&, SrvConfig& next, const LogFallback&, ImportReport*) {
    next.bindTo = p.environment->bindTo;
    next.metricsAllowList = p.environment->metricsAllowList;
    next.generalAllowList = p.environment->generalAllowList;
    next.trustedProxies = p.environment->trustedProxies;
    return Error{};
  };
  return c;
}

ArchiveComponent RemoteEndpointsComponent() {
  RecordSpec<RemoteEndpoint> s;
  s.name = "remoteEndpoints";
  s.collection = RemoteEndpointsCollection;
  s.member = &ArchivePayload::remoteEndpoints;
  s.collectRank = 40;
  s.applyRank = 12;
  s.loadWhole = [] { return detail::RemEndpointsLoadWhole(); };
  s.toArchive = [](RemoteEndpoint& e) -> Error {
    if (!e.Identity) return {};
    return archiveSecret(e.Identity->KeyPass, "remote endpoint " + e.ID);
  };
  s.key = [](const RemoteEndpoint& e) { return e.ID; };
  s.label = s.key;
  s.save = [](const ImportStep&, orvel::Transaction&, orvel::CollectionOps& coll, const RemoteEndpoint& e) {
    return e.SaveIn(coll, false);
  };
  s.collectFailure = "could not read the remote endpoints: %w";
  s.readFailure = "could not read the current remote endpoints: %w";
  s.restoreFailure = "could not restore the remote endpoint %q: %w";
  s.removeFailure = "could not remove the remote endpoint %q: %w";
  s.checks = {{CheckStage::Records, [](const ImportStep& step) -> Error {
                 if (!step.Selected("remoteEndpoints")) return {};
                 for (const auto& e : step.payload.remoteEndpoints) {
                   RemoteEndpoint copy = e;
                   if (!copy.Identity) continue;
                   if (auto err = detail::sealCertificateKey(*copy.Identity))
                     refuseRecord(step.report, "remote endpoint", e.ID, err);
                 }
                 return {};
               }}};
  return RecordComponent(std::move(s));
}

ArchiveComponent CertificatesComponent() {
  RecordSpec<Certificate> s;
  s.name = "certificates";
  s.collection = CertificatesCollection;
  s.member = &ArchivePayload::certificates;
  s.collectRank = 50;
  s.applyRank = 11;
  s.loadWhole = [] { return detail::CertLoadWhole(false); };
  s.toArchive = [](Certificate& c) { return archiveSecret(c.KeyPass, "certificate " + c.ID); };
  s.key = [](const Certificate& c) { return c.ID; };
  s.label = s.key;
  s.save = [](const ImportStep&, orvel::Transaction&, orvel::CollectionOps& coll, const Certificate& c) {
    Certificate copy = c;
    return copy.SaveIn(coll, false);
  };
  // A replace that would leave no usable certificate fails before anything is written: the
  // certificates that remain are exactly the archive's, so one of them must be usable when one of
  // the stored ones is.
  s.before = [](const ImportStep& step, orvel::Transaction&, const std::vector<Certificate>& archive,
                const std::vector<Certificate>& stored, const NameSet& archiveKeys, NameSet& keep) -> Error {
    if (step.report.Mode != ImportReplace) return {};
    return lastCertificateGuard(archive, stored, archiveKeys, &keep, &step.report, step.restore);
  };
  s.collectFailure = "could not read the certificates: %w";
  s.readFailure = "could not read the current certificates: %w";
  s.restoreFailure = "could not restore the certificate %q: %w";
  s.removeFailure = "could not remove the certificate %q: %w";
  s.checks = {{CheckStage::Expiry,
               [](const ImportStep& step) -> Error {
                 if (!step.Selected("certificates")) return {};
                 StoredTime now = StoredTime::FromTimePoint(Clock::now());
                 for (const auto& c : step.payload.certificates)
                   if (!c.ValidUntil.IsZero() && c.ValidUntil < now)
                     step.report.addWarning(
                         "certificate_expired", c.CommonName,
                         "the certificate for " + c.CommonName + " expired on " + dateOf(c.ValidUntil));
                 return {};
               }},
              {CheckStage::Records, [](const ImportStep& step) -> Error {
                 if (!step.Selected("certificates")) return {};
                 const auto& archive = step.payload.certificates;
                 for (const auto& c : archive) {
                   Certificate copy = c;
                   Error err = copy.sanitize();
                   if (!err) err = copy.validate();
                   if (err) refuseRecord(step.report, "certificate", c.ID, err);
                 }
                 if (step.report.Mode == ImportReplace) {
                   auto stored = detail::CertLoadWhole(false);
                   if (!stored) return Errorf("could not read the current certificates: %w", stored.error());
                   NameSet keys;
                   for (const auto& c : archive) keys.insert(c.ID);
                   if (auto err = lastCertificateGuard(archive, *stored, keys, nullptr, nullptr, step.restore))
                     step.report.addError("last_certificate", "", err.Message());
                 }
                 return {};
               }}};
  return RecordComponent(std::move(s));
}

ArchiveComponent VFSConfigsComponent() {
  RecordSpec<VFSConfig> s;
  s.name = "vfsConfigs";
  s.collection = VfsConfigsCollection;
  s.member = &ArchivePayload::vfsConfigs;
  s.collectRank = 60;
  s.applyRank = 14;
  s.loadWhole = [] { return detail::VFSConfigLoadWhole(false); };
  s.toArchive = [](VFSConfig& v) { return archiveSecret(v.PassPhrase, "VFS " + v.Name); };
  s.key = [](const VFSConfig& v) { return v.ID; };
  // Definitions are known by their names: the names the apply's messages use.
  s.label = [](const VFSConfig& v) { return v.Name; };
  s.before = [](const ImportStep&, orvel::Transaction& tx, const std::vector<VFSConfig>&, const std::vector<VFSConfig>&,
                const NameSet&, NameSet&) -> Error {
    auto endpoints = tx.Collection(std::string(RemoteEndpointsCollection));
    if (!endpoints) return Errorf("could not read the current remote endpoints: %w", endpoints.error());
    return {};
  };
  s.save = [](const ImportStep& step, orvel::Transaction& tx, orvel::CollectionOps& coll, const VFSConfig& v) -> Error {
    auto endpoints = tx.Collection(std::string(RemoteEndpointsCollection));
    if (!endpoints) return endpoints.error();
    // An endpoint counts as stored when this transaction sees it: those the archive brings too.
    VFSConfig::EndpointLookup known = [view = *endpoints](const std::string& id) -> Result<bool> {
      auto found = view->Exists(Context(), id);
      if (found) return *found;
      if (Is(found.error(), orvel::ErrDocumentNotFound)) return false;
      return Unexpected(found.error());
    };
    VFSConfig copy = v;
    size_t before = copy.RemoteEndpointIDs.size();
    Error err = copy.SaveIn(coll, false, known);
    if (!err && copy.RemoteEndpointIDs.size() < before)
      step.report.addWarning(
          "missing_endpoint_component", v.Name,
          "the VFS " + Quote(v.Name) + " lost remote endpoint references that could not be resolved on this node");
    return err;
  };
  s.collectFailure = "could not read the VFS configurations: %w";
  s.readFailure = "could not read the current VFS configurations: %w";
  s.restoreFailure = "could not restore the VFS %q: %w";
  s.removeFailure = "could not remove the VFS %q: %w";
  s.checks = {
      {CheckStage::References,
       [](const ImportStep& step) -> Error {
         if (!step.Selected("vfsConfigs")) return {};
         auto known = detail::effectiveEndpointIDs(step.payload, step.report.Mode, step.Selected("remoteEndpoints"));
         if (!known) return known.error();
         std::map<std::string, std::vector<std::string>> missing;  // by name, in ascending byte order
         for (const auto& v : step.payload.vfsConfigs)
           for (const auto& e : v.RemoteEndpointIDs)
             if (!known->count(e)) missing[v.Name].push_back(e);
         for (const auto& [name, ids] : missing) {
           std::string list;
           for (size_t i = 0; i < ids.size(); ++i) list += (i ? ", " : "") + ids[i];
           step.report.addError("missing_endpoint_component", name,
                                "the VFS " + Quote(name) + " uses remote endpoints (" + list +
                                    ") that this import would not provide: include the remote endpoints component, "
                                    "or the VFS would silently lose them");
         }
         return {};
       }},
      {CheckStage::Targets,
       [](const ImportStep& step) -> Error {
         if (!step.Selected("vfsConfigs")) return {};
         for (const auto& v : step.payload.vfsConfigs) {
           const vfsz::BackendDescriptor* backend = backends::Registry().Find(v.Type);
           if (!backend || !backend->hostFolder || v.Target.empty()) continue;
           if (!fileIsDir(v.Target))
             step.report.addWarning(
                 "disk_target_missing", v.Name,
                 "the VFS " + Quote(v.Name) + " stores data in " + v.Target + ", which does not exist on this machine");
         }
         return {};
       }},
      {CheckStage::Records, [](const ImportStep& step) -> Error {
         if (!step.Selected("vfsConfigs")) return {};
         auto known = detail::effectiveEndpointIDs(step.payload, step.report.Mode, step.Selected("remoteEndpoints"));
         if (!known) return known.error();
         VFSConfig::EndpointLookup lookup = [&](const std::string& id) -> Result<bool> { return known->count(id) > 0; };
         for (const auto& v : step.payload.vfsConfigs) {
           VFSConfig copy = v;
           Error err = copy.sanitize(lookup);
           if (!err) err = copy.validate();
           if (err) refuseRecord(step.report, "VFS", v.Name.empty() ? v.ID : v.Name, err);
         }
         return {};
       }}};
  return RecordComponent(std::move(s));
}

ArchiveComponent ScriptsComponent() {
  RecordSpec<Script> s;
  s.name = "scripts";
  s.collection = ScriptsCollection;
  s.member = &ArchivePayload::scripts;
  s.collectRank = 70;
  s.applyRank = 13;
  s.loadWhole = [] { return detail::ScriptLoadWhole(); };
  s.key = [](const Script& x) { return x.ID; };
  // Scripts are known by their names (their identifiers are generated).
  s.label = [](const Script& x) { return x.Name; };
  s.save = [](const ImportStep&, orvel::Transaction&, orvel::CollectionOps& coll, const Script& x) {
    Script copy = x;
    return copy.SaveIn(coll);
  };
  s.applied = [] { detail::scriptsChanged(); };
  s.collectFailure = "could not read the scripts: %w";
  s.readFailure = "could not read the current scripts: %w";
  s.restoreFailure = "could not restore the script %q: %w";
  s.removeFailure = "could not remove the script %q: %w";
  s.checks = {{CheckStage::Records, [](const ImportStep& step) -> Error {
                 if (!step.Selected("scripts")) return {};
                 for (const auto& x : step.payload.scripts) {
                   Script copy = x;
                   copy.sanitize();
                   if (auto err = copy.validate())
                     refuseRecord(step.report, "script", x.Name.empty() ? x.ID : x.Name, err);
                 }
                 return {};
               }}};
  return RecordComponent(std::move(s));
}

ArchiveComponent AdminsComponent() {
  RecordSpec<Admin> s;
  s.name = "admins";
  s.collection = AdminsCollection;
  s.member = &ArchivePayload::admins;
  s.collectRank = 80;
  s.applyRank = 15;
  s.loadWhole = [] { return detail::AdminLoadWhole(false); };
  s.toArchive = [](Admin& a) { return archiveSecret(a.AuthenticatorSecret, "administrator " + a.ID); };
  // Keys are lower-cased on both sides, as the save stores them, so an archive "Alice" overwrites
  // the stored "alice" and is never removed as a record the archive lacks.
  s.key = [](const Admin& a) { return utilz::LowerText(a.ID); };
  s.label = [](const Admin& a) { return a.ID; };
  s.storedID = s.label;
  s.save = [](const ImportStep&, orvel::Transaction&, orvel::CollectionOps& coll, const Admin& a) {
    Admin copy = a;
    return copy.SaveIn(coll, false);
  };
  s.applied = [] { detail::state().initCache.store(0); };  // the administrators changed
  s.collectFailure = "could not read the administrators: %w";
  s.readFailure = "could not read the current administrators: %w";
  s.restoreFailure = "could not restore the administrator %q: %w";
  s.removeFailure = "could not remove the administrator %q: %w";
  s.checks = {{CheckStage::Accounts,
               [](const ImportStep& step) -> Error {
                 if (!step.Selected("admins")) return {};
                 ImportReport& report = step.report;
                 if (report.Mode == ImportReplace && step.payload.admins.empty())
                   report.addError("no_admins", "",
                                   "replacing the administrators with an archive that contains none would leave nobody "
                                   "able to sign in");
                 auto stored = detail::AdminLoadWhole(false);
                 if (!stored) return Errorf("could not read the current administrators: %w", stored.error());
                 NameSet ids;
                 for (const auto& a : *stored) ids.insert(a.ID);
                 bool keep = report.Mode == ImportMerge && report.OnConflict == ConflictSkip;
                 for (const auto& a : step.payload.admins)
                   if (ids.count(a.ID))
                     report.addWarning("admin_conflict", a.ID,
                                       "the administrator " + Quote(a.ID) + " already exists here and will be " +
                                           (keep ? "kept instead of" : "replaced by") +
                                           " the one in the archive, password included");
                 return {};
               }},
              {CheckStage::Records, [](const ImportStep& step) -> Error {
                 if (!step.Selected("admins")) return {};
                 for (const auto& a : step.payload.admins) {
                   Admin copy = a;
                   Error err = copy.sanitize();
                   if (!err) err = copy.validate();
                   if (err) refuseRecord(step.report, "administrator", a.ID, err);
                 }
                 return {};
               }}};
  return RecordComponent(std::move(s));
}

ArchiveComponent ModulesComponent() {
  auto c = folderComponent("modules", &ArchivePayload::modules, "could not read the modules folder: %w",
                           "could not restore the modules folder: %w", false);
  c.collectRank = 90;
  c.applyRank = 1;
  return c;
}

ArchiveComponent UIComponent() {
  // An archive without web application files leaves the override folder as it is: an empty
  // folder there would replace the built-in application with nothing.
  auto c = folderComponent("ui", &ArchivePayload::ui, "could not read the UI folder: %w",
                           "could not restore the UI folder: %w", true);
  c.exportedByDefault = false;
  c.collectRank = 100;
  c.applyRank = 2;
  return c;
}

}  // namespace vorn::cfg
