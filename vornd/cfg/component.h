// component.h — the archive components: one descriptor per component, in one registry.
//
// A component is a part of the configuration that archives carry under its name: the settings
// document's parts (settings, environment, identity), the record collections (remote endpoints,
// certificates, VFS definitions, scripts, administrators) and the folders of the configuration
// folder (modules, ui). The export collects what its descriptor collects, the import preview
// runs its checks and counts, the apply writes it, and every list of component names (the full
// list, the exportable one, the defaults, the web app's list) is read from here. Components() holds
// the built-in ones from its first call on, one line each in component.cpp; tests may add and
// remove their own (record_component.h makes the descriptor of a record collection).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace vorn::orvel {
class Transaction;
}

namespace vorn::cfg {

struct ArchiveFile;
struct ArchivePayload;
struct ComponentResult;
struct ImportReport;
struct SrvConfig;

// What a component's import steps are handed: the decoded archive, the report they add to, the
// selection and whether a snapshot is being restored.
struct ImportStep {
  const ArchivePayload& payload;
  ImportReport& report;
  const std::set<std::string, std::less<>>& selected;
  bool restore = false;
  [[nodiscard]] bool Selected(std::string_view name) const { return selected.count(name) > 0; }
};

// The stages of a preview's checks, in the order their notices are listed: each component's
// checks run at their stage, and within a stage in the components' apply order.
enum class CheckStage {
  Identity,     // what the archive holds beside the selection
  References,   // records the archive's records name
  Settings,     // the archive's settings against this machine
  Targets,      // storage places the archive's records name
  Expiry,       // records that are past their time
  Environment,  // the machine-bound settings
  Accounts,     // the administrators
  Records,      // what the apply's saves would refuse
  Document,     // the settings document the apply would store
  Folders,      // the paths of packed folders
};

struct ComponentCheck {
  CheckStage stage = CheckStage::Records;
  // run adds notices to the report; an error (stored records that cannot be read) ends the preview.
  std::function<Error(const ImportStep& step)> run;
};

enum class ComponentKind {
  Document,  // a part of the settings document
  Records,   // a record collection of the main database
  Folder,    // a folder of the configuration folder
};

// logFallback names the log folder an apply uses in place of the archive's one ("" keeps it).
using LogFallback = std::function<std::string(const SrvConfig&)>;

struct ArchiveComponent {
  // The name archives list it under, compared exactly.
  std::string name;
  ComponentKind kind = ComponentKind::Records;
  // An export may carry it (snapshots always do).
  bool exportable = true;
  // An export for which no names are given carries it.
  bool exportedByDefault = true;
  // A preview for which no names are given selects it when the archive holds it.
  bool importedByDefault = true;
  // Ranks of the writers' order in the payload's component list and of the apply (and of the
  // checks within a stage); lower first, ties in registration order.
  int collectRank = 1000;
  int applyRank = 1000;

  // collect puts the component into the payload (the stored settings at hand) and gives its count.
  std::function<Result<int64_t>(const SrvConfig& stored, ArchivePayload& payload)> collect;
  // read decodes what an opened payload carries for the component outside the built-in fields
  // (from ArchivePayload::more into ArchivePayload::decoded); an error makes the archive
  // unreadable. Null: nothing to decode.
  std::function<Error(ArchivePayload& payload)> read;
  // checks add the preview's notices; they run whether or not the component is selected.
  std::vector<ComponentCheck> checks;
  // count fills the preview's figures of the selected component. Null for a document part: the
  // settings it would store against the stored ones (unchanged or overwritten).
  std::function<void(const ImportStep& step, ComponentResult& result)> count;

  // Records: apply writes the archive's records into the apply's transaction and puts what it
  // did into the report; applied runs once the transaction is committed.
  std::function<Error(const ImportStep& step, orvel::Transaction& tx)> apply;
  std::function<void()> applied;

  // Document: held says the archive carries the part; merge puts it over the settings the apply
  // stores (stored: the settings as stored; report, when given, gets the apply's notices).
  std::function<bool(const ArchivePayload& payload)> held;
  std::function<Error(const ArchivePayload& payload, const SrvConfig& stored, SrvConfig& next,
                      const LogFallback& logFallback, ImportReport* report)>
      merge;
  // The part replaces the node's identity: the settings are stored without keeping the stored key.
  bool replacesIdentity = false;

  // Folder: the folder's name in the configuration folder, the archive's files of it, whether an
  // empty list leaves the folder as it is, and the apply's failure message (with %w).
  std::string folder;
  std::function<const std::vector<ArchiveFile>&(const ArchivePayload& payload)> files;
  bool keepWhenEmpty = false;
  std::string restoreFailure;
};

class ComponentRegistry {
 public:
  // Add registers a descriptor after the others; an empty name or one already registered is refused.
  [[nodiscard]] Error Add(ArchiveComponent c);
  // Remove drops a component (tests that registered one of their own).
  void Remove(std::string_view name);
  // Find gives the descriptor of exactly this name, or null.
  [[nodiscard]] std::shared_ptr<const ArchiveComponent> Find(std::string_view name) const;
  // All gives every descriptor in registration order (the full component list's order).
  [[nodiscard]] std::vector<std::shared_ptr<const ArchiveComponent>> All() const;
  // InCollectOrder and InApplyOrder give them sorted by their ranks.
  [[nodiscard]] std::vector<std::shared_ptr<const ArchiveComponent>> InCollectOrder() const;
  [[nodiscard]] std::vector<std::shared_ptr<const ArchiveComponent>> InApplyOrder() const;
  // Names gives the full component list; ExportableNames the names an export may carry.
  [[nodiscard]] std::vector<std::string> Names() const;
  [[nodiscard]] std::vector<std::string> ExportableNames() const;

 private:
  mutable SharedMutex mu_;
  std::vector<std::shared_ptr<const ArchiveComponent>> entries_ GUARDED_BY(mu_);
};

// Components: the registry of the archive components.
[[nodiscard]] ComponentRegistry& Components();

}  // namespace vorn::cfg
