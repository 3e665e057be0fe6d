// import.h — importing a sealed configuration archive (an export or a snapshot): the preview that
// changes nothing and issues a confirm token, the checks and counts it reports, and the apply.
//
// A preview opens the archive, selects components, adds warnings and blocking errors and counts
// what an apply would add, overwrite, remove and skip; without errors it carries a confirm token
// (expiry "." HMAC-SHA-256 under the process's confirm key over the archive digest, mode, policy,
// selection and expiry) valid for 600 seconds in this process. An apply repeats the preview under
// the package lock, takes a safety snapshot (its failure is only logged) and writes the selected
// components in a fixed order, each record saved on its own: nothing is rolled back, and the
// safety snapshot is the way back. Every entry point holds the package lock for its whole run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vornd/cfg/archive.h"

namespace vorn::orvel {
class Transaction;
}

namespace vorn::cfg {

inline const Error ErrImportNotConfirmed = Error::Sentinel("this import must be previewed and confirmed first");
inline const Error ErrConfirmMismatch =
    Error::Sentinel("the confirmation has expired or no longer matches what was previewed");
inline const Error ErrImportBlocked =
    Error::Sentinel("this import cannot proceed until the reported problems are resolved");

inline constexpr std::string_view ImportMerge = "merge";
inline constexpr std::string_view ImportReplace = "replace";
inline constexpr std::string_view ConflictSkip = "skip";
inline constexpr std::string_view ConflictOverwrite = "overwrite";
inline constexpr int64_t ConfirmTokenLifetimeSeconds = 600;

struct ArchiveNotice {
  std::string Code;
  std::string Subject;
  std::string Message;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("code", &ArchiveNotice::Code),
                         Field("subject", &ArchiveNotice::Subject, utilz::OmitEmpty),
                         Field("message", &ArchiveNotice::Message));
  }
};

// The most names a component's report lists for one count; the count itself is always whole.
inline constexpr size_t ReportNamesCap = 50;

struct ComponentResult {
  std::string Name;
  bool Available = false;
  bool Selected = false;
  int64_t Added = 0;
  int64_t Overwritten = 0;
  int64_t Removed = 0;
  int64_t Skipped = 0;
  // Records the archive holds exactly as they are stored: written again, but nothing changes.
  int64_t Unchanged = 0;
  // The records (or files) behind each count, by the name an administrator knows them by, in the
  // archive's order (removed ones in the stored order), at most ReportNamesCap each.
  std::vector<std::string> AddedNames;
  std::vector<std::string> OverwrittenNames;
  std::vector<std::string> RemovedNames;
  std::vector<std::string> SkippedNames;
  std::vector<std::string> UnchangedNames;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    using C = ComponentResult;
    return utilz::Fields(
        Field("name", &C::Name), Field("available", &C::Available), Field("selected", &C::Selected),
        Field("added", &C::Added), Field("overwritten", &C::Overwritten), Field("removed", &C::Removed),
        Field("skipped", &C::Skipped), Field("unchanged", &C::Unchanged),
        Field("addedNames", &C::AddedNames, OmitEmpty), Field("overwrittenNames", &C::OverwrittenNames, OmitEmpty),
        Field("removedNames", &C::RemovedNames, OmitEmpty), Field("skippedNames", &C::SkippedNames, OmitEmpty),
        Field("unchangedNames", &C::UnchangedNames, OmitEmpty));
  }
};

struct ImportReport {
  std::optional<ArchiveHeader> Archive;
  std::string Mode;
  std::string OnConflict;
  std::vector<ComponentResult> Components;
  std::optional<std::vector<ArchiveNotice>> Warnings;  // null while nothing was added
  std::optional<std::vector<ArchiveNotice>> Errors;
  bool Applied = false;
  std::string ConfirmToken;
  std::string SafetySnapshotID;
  std::string GeneratedIdentityKey;

  [[nodiscard]] bool HasErrors() const { return Errors && !Errors->empty(); }
  void addWarning(std::string code, std::string subject, std::string message);
  void addError(std::string code, std::string subject, std::string message);
  // component gives the entry of a component (one is appended when the report has none).
  ComponentResult& component(std::string_view name);

  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    using R = ImportReport;
    return utilz::Fields(Field("archive", &R::Archive), Field("mode", &R::Mode), Field("onConflict", &R::OnConflict),
                         Field("components", &R::Components), Field("warnings", &R::Warnings),
                         Field("errors", &R::Errors), Field("applied", &R::Applied),
                         Field("confirmToken", &R::ConfirmToken, OmitEmpty),
                         Field("safetySnapshotId", &R::SafetySnapshotID, OmitEmpty),
                         Field("generatedIdentityKey", &R::GeneratedIdentityKey, OmitEmpty));
  }
};

// What an apply gives: the report (none when the archive could not be previewed) and the error.
struct ImportOutcome {
  std::optional<ImportReport> report;
  Error err;
};

// PreviewImport is the dry run: nothing is written.
[[nodiscard]] Result<ImportReport> PreviewImport(std::string_view archive, std::string_view passphrase,
                                                 const std::vector<std::string>& components, std::string_view mode,
                                                 std::string_view onConflict);
// ApplyImport applies only with a confirm token that matches a fresh preview.
[[nodiscard]] ImportOutcome ApplyImport(std::string_view archive, std::string_view passphrase,
                                        std::string_view confirmToken, const std::vector<std::string>& components,
                                        std::string_view mode, std::string_view onConflict);
// ApplyImportDirect is ApplyImport without a token, for callers that showed the preview themselves.
[[nodiscard]] ImportOutcome ApplyImportDirect(std::string_view archive, std::string_view passphrase,
                                              const std::vector<std::string>& components, std::string_view mode,
                                              std::string_view onConflict);
// RestoreSnapshot applies a snapshot whole ("replace", "overwrite", every component), after a
// "prerestore" safety snapshot.
[[nodiscard]] ImportOutcome RestoreSnapshot(std::string_view id);

namespace detail {

using NameSet = std::set<std::string, std::less<>>;

// openPayload opens the archive and decodes its payload.
struct OpenedPayload {
  ArchiveHeader header;
  ArchivePayload payload;
};
[[nodiscard]] Result<OpenedPayload> openPayload(std::string_view archive, std::string_view passphrase);
// previewLocked: keepLastCertificate (a snapshot restore) judges a replace that would remove the
// last usable certificate as the apply then does, keeping it.
[[nodiscard]] Result<ImportReport> previewLocked(std::string_view archive, std::string_view passphrase,
                                                 const std::vector<std::string>& components, std::string_view mode,
                                                 std::string_view onConflict, bool keepLastCertificate = false);
[[nodiscard]] NameSet resolveImportComponents(const std::vector<std::string>& requested,
                                              const std::vector<std::string>& available);
[[nodiscard]] std::vector<std::string> selectedNames(const ImportReport& report);
[[nodiscard]] std::string confirmMAC(std::string_view mode, std::string_view onConflict,
                                     const std::vector<std::string>& names, int64_t expiry, std::string_view digest);
[[nodiscard]] std::string issueConfirmToken(std::string_view mode, std::string_view onConflict,
                                            const std::vector<std::string>& names, std::string_view digest);
[[nodiscard]] Error verifyConfirmToken(std::string_view token, std::string_view mode, std::string_view onConflict,
                                       const std::vector<std::string>& names, std::string_view digest);

// The checks and counts of a preview.
// checkImport also runs every check the apply would run on the selected records, settings and
// folder paths, so that an apply does not fail on them after others were written.
[[nodiscard]] Error checkImport(const ArchivePayload& p, ImportReport& report, const NameSet& selected,
                                bool keepLastCertificate = false);
void countImport(const ArchivePayload& p, ImportReport& report, const NameSet& selected);
void checkLogDirectory(const SrvConfig& settings, ImportReport& report);
[[nodiscard]] std::string usableLogDirectory(const SrvConfig& settings);
[[nodiscard]] bool bindAddressLooksLocal(std::string_view address);
[[nodiscard]] Result<NameSet> effectiveEndpointIDs(const ArchivePayload& p, std::string_view mode, bool selected);
[[nodiscard]] Result<NameSet> effectiveScriptIDs(const ArchivePayload& p, std::string_view mode, bool selected);
[[nodiscard]] std::vector<std::string> adminIDs(const std::vector<Admin>& admins);

// The apply.
[[nodiscard]] ImportOutcome applyDirectLocked(std::string_view archive, std::string_view passphrase,
                                              std::string_view reason, const std::vector<std::string>& components,
                                              std::string_view mode, std::string_view onConflict);
[[nodiscard]] ImportOutcome applyLocked(std::string_view archive, std::string_view passphrase, ImportReport report,
                                        std::string_view reason);
// The components' own appliers (ArchiveComponent::apply) write into the apply's transaction,
// which the caller commits; applyConfiguration stores the settings document with the selected
// parts of it that the archive holds.
[[nodiscard]] Error applyConfiguration(const ArchivePayload& p, ImportReport& report, const NameSet& selected,
                                       orvel::Transaction& tx);
// nextSettings builds the settings document an apply stores: the stored one with the selected
// single-document components of the archive over it; logFallback names the log folder used in
// place of the archive's ("" keeps it), and report, when given, gets the warning about it.
[[nodiscard]] Result<SrvConfig> nextSettings(const ArchivePayload& p, const NameSet& selected,
                                             const std::function<std::string(const SrvConfig&)>& logFallback,
                                             ImportReport* report);
[[nodiscard]] Error applyIdentityTo(SrvConfig& settings, const ArchiveIdentity& identity);

// The folders an apply staged and committed are listed in this collection until they are
// switched in. finishTreeSwitchesLocked switches in what is listed and removes staged folders
// that are not (the caller holds the package lock); finishTreeSwitches takes the lock and logs a
// failure. The configuration's open calls it.
inline constexpr std::string_view TreeSwitchCollection = "ImportFolders";
[[nodiscard]] Error finishTreeSwitchesLocked();
void finishTreeSwitches();

}  // namespace detail
}  // namespace vorn::cfg
