// snapshot.h — snapshots: complete copies of the configuration, identity included, sealed under
// the entropy key in the "snapshots" folder of the configuration folder (0700, files 0600).
//
// A snapshot is "snap-<KSUID>-<reason>.vorns", written under a temporary name that does not end
// in ".vorns" and renamed, so a listing never sees half a file; files are never rewritten. They
// are taken on demand, by the scheduler (every 15 minutes it checks whether one is due), and as
// safety copies before identity transfers, imports and restores. Only scheduled snapshots are
// pruned. Listing reads clear headers only and takes no lock; writing and deleting take the
// package lock. Restoring is the import's RestoreSnapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/periodic_job.h"
#include "base/result.h"
#include "vornd/cfg/archive.h"

namespace vorn::cfg {

inline const Error ErrNoSuchSnapshot = Error::Sentinel(ErrorCode::NotFound, "no such snapshot");
inline const Error ErrInvalidSnapshotID =
    Error::Sentinel(ErrorCode::Invalid, "that is not a valid snapshot identifier");
inline const Error ErrNoConfigFolder = Error::Sentinel("could not resolve the configuration folder");

// Snapshot reasons.
inline constexpr std::string_view SnapshotManual = "manual";
inline constexpr std::string_view SnapshotScheduled = "scheduled";
inline constexpr std::string_view SnapshotPreTransfer = "pretransfer";
inline constexpr std::string_view SnapshotPreAccept = "preaccept";
inline constexpr std::string_view SnapshotPreImport = "preimport";
inline constexpr std::string_view SnapshotPreRestore = "prerestore";

struct SnapshotInfo {
  std::string id;
  StoredTime createdAt;
  std::string note;
  std::string reason;
  bool prunable = false;
  int64_t sizeBytes = 0;
  std::string productVersion;
  std::vector<ComponentCount> components;
  static auto JsonFields() {
    using utilz::Field;
    using S = SnapshotInfo;
    return utilz::Fields(Field("id", &S::id), Field("createdAt", &S::createdAt), Field("note", &S::note),
                         Field("reason", &S::reason), Field("prunable", &S::prunable),
                         Field("sizeBytes", &S::sizeBytes), Field("productVersion", &S::productVersion),
                         Field("components", &S::components));
  }
};

// CreateSnapshot takes a manual snapshot; a note of only blanks becomes "manual copy".
[[nodiscard]] Result<SnapshotInfo> CreateSnapshot(std::string_view note);
// ListSnapshots describes the snapshot files, newest first; a missing folder is an empty list and
// an unreadable file is skipped with a warning.
[[nodiscard]] Result<std::vector<SnapshotInfo>> ListSnapshots();
// DeleteSnapshot removes a snapshot of any reason.
[[nodiscard]] Error DeleteSnapshot(std::string_view id);

namespace detail {

// snapshotNote: the note a reason implies ("manual copy" for an unknown one).
[[nodiscard]] std::string snapshotNote(std::string_view reason);
// snapshotDir: the snapshot folder, or ErrNoConfigFolder.
[[nodiscard]] Result<std::string> snapshotDir();
// createSnapshotLocked seals the whole configuration into a new snapshot file, then prunes.
[[nodiscard]] Result<SnapshotInfo> createSnapshotLocked(std::string_view note, std::string_view reason);
[[nodiscard]] Result<std::string> snapshotPath(std::string_view id);
[[nodiscard]] Result<SnapshotInfo> readSnapshotInfo(const std::string& path);
// pruneSnapshotsLocked keeps the newest snapshotKeep scheduled snapshots (at least 1).
void pruneSnapshotsLocked();
// takeScheduledSnapshotIfDue takes a scheduled snapshot when the node is set up, the period is on
// and no scheduled snapshot is younger than it (measured from now).
void takeScheduledSnapshotIfDue(TimePoint now);
void takeScheduledSnapshotIfDue();
// startSnapshotScheduler starts the 15-minute job; stopping (or dropping) it ends its wait and joins it.
[[nodiscard]] std::unique_ptr<PeriodicJob> startSnapshotScheduler();

}  // namespace detail
}  // namespace vorn::cfg
