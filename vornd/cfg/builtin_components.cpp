// builtin_components.cpp — the built-in archive components: the three parts of the settings
// document, the five record collections and the two folders, each with what it collects, checks,
// counts and applies.
#include "vornd/cfg/builtin_components.h"

#include <sys/stat.h>

#include <ctime>
#include <map>

#include "utilz/listen_address.h"
#include "utilz/netlist.h"
#include "utilz/text.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/record_component.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/tree.h"

namespace vorn::cfg {

namespace {

using detail::NameSet;
using detail::refuseRecord;

// Takes the place of the node's identity key when the settings are collected: marked blank with an
// empty payload, so the key itself does not travel with them.
Secret blankSecret() { return Secret{std::string(SecretBlank), ""}; }

// A folder of the configuration folder, packed whole into the archive.
ArchiveComponent folderComponent(std::string name, std::vector<ArchiveFile> ArchivePayload::*member,
                                 std::string readFailure, std::string restoreFailure, bool keepWhenEmpty) {
  // The functions below capture the name, the member pointer and the failure text by value, since
  // they run after this call has returned.
  ArchiveComponent c;
  c.name = name;
  c.kind = ComponentKind::Folder;
  c.folder = name;
  c.keepWhenEmpty = keepWhenEmpty;
  c.restoreFailure = std::move(restoreFailure);
  // The return type is spelled out so that callers get a reference into the payload; without it
  // the lambda would return a copy of the whole list.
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
                   // The path itself is checked in both modes. The link check looks at the folder
                   // as it is now, and runs only for a merge and only when the folder's path is
                   // known.
                   bool unsafe = detail::checkTreePath(f.path) || (step.report.Mode == ImportMerge && !target.empty() &&
                                                                   detail::pathCrossesLink(target, f.path));
                   // Each bad path becomes an entry of the report and the loop goes on, so one run
                   // lists them all; the returned error stays empty.
                   if (unsafe) step.report.addError("unsafe_path", f.path, ErrUnsafeArchivePath.Message());
                 }
                 return {};
               }}};
  // Files are noted as added even where the folder already has the same path. A replace also
  // counts what the folder holds now: 3 files in the archive and 5 on disk give 3 added and 5
  // removed. With no files in the archive, modules still counts its 5 as removed, while ui counts
  // none.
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
  // Settings, environment and identity have the ranks 21, 22 and 23. The settings' merge assigns
  // the whole document, so the other two must be merged after it, or their fields would go back to
  // the stored values.
  c.applyRank = 23;
  c.collect = [](const SrvConfig& stored, ArchivePayload& p) -> Result<int64_t> {
    auto id = detail::collectIdentity(stored);
    if (!id) return Unexpected(id.error());
    p.identity = std::move(*id);
    return 1;
  };
  // Only a warning, and only when the archive holds an identity that was not selected.
  c.checks = {{CheckStage::Identity, [](const ImportStep& step) -> Error {
                 if (step.payload.Has("identity") && !step.Selected("identity"))
                   step.report.addWarning("identity_ignored", "",
                                          "this archive contains a node identity, which this import will leave alone");
                 return {};
               }}};
  c.count = [](const ImportStep&, ComponentResult& r) { r.Overwritten = 1; };
  c.held = [](const ArchivePayload& p) { return p.identity.has_value(); };
  // Reads the optional without a test, so held must be true before this runs.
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
  // Works on a copy and empties eight fields that belong to the node or its machine. The merge
  // below puts the same eight back from the stored document; a field emptied here but not restored
  // there would be wiped by an import.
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
                 // Which scripts will exist depends on the mode and on whether the scripts are
                 // imported too, so handlers are compared with that set and not with the archive
                 // alone. A handler without its script is only warned about, but failing to work
                 // out the set is an error.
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
    // An empty answer keeps the archive's log folder. Otherwise the fallback replaces it, whether
    // or not there is a report to carry the warning.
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
  // These four fields are emptied in the collected settings, so an archive carries them only here.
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
                 // Tested even when the address was refused above. An address foreign to this
                 // machine is a warning and not an error.
                 if (!detail::bindAddressLooksLocal(b))
                   step.report.addWarning("bind_address_unavailable", b,
                                          "this archive binds the web interface to " + b +
                                              ", which is not an address of this machine: applying it would make the "
                                              "web interface unreachable after the next restart");
                 return {};
               }}};
  c.held = [](const ArchivePayload& p) { return p.environment.has_value(); };
  // Overwrites the four fields that the settings' merge took from the stored document. It needs
  // held to be true, as the optional is read without a test.
  c.merge = [](const ArchivePayload& p, const SrvConfig&, SrvConfig& next, const LogFallback&, ImportReport*) {
    next.bindTo = p.environment->bindTo;
    next.metricsAllowList = p.environment->metricsAllowList;
    next.generalAllowList = p.environment->generalAllowList;
    next.trustedProxies = p.environment->trustedProxies;
    return Error{};
  };
  return c;
}

ArchiveComponent ModulesComponent() {
  auto c = folderComponent("modules", &ArchivePayload::modules, "could not read the modules folder: %w",
                           "could not restore the modules folder: %w", false);
  // The folder ranks after the settings and the certificates for collecting (90 against 10 and 50)
  // but before them for applying (1 against 21 and 11).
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
