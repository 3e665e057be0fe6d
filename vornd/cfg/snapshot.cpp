#include "vornd/cfg/snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <regex>
#include <thread>

#include "orvel/uid.h"
#include "platform/file_io.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"
#include "utilz/text.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/component.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSnapshotExt = ".vorns";
constexpr auto kSchedulerTick = std::chrono::minutes(15);

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const std::regex& snapshotIDPattern() {
  static const std::regex re{std::string(SnapshotIDPattern)};
  return re;
}

}  // namespace

namespace detail {

std::string snapshotNote(std::string_view reason) {
  if (reason == SnapshotScheduled) return "scheduled copy";
  if (reason == SnapshotPreTransfer) return "safety copy taken before transferring this node's identity";
  if (reason == SnapshotPreAccept) return "safety copy taken before accepting another node's identity";
  if (reason == SnapshotPreImport) return "safety copy taken before an import";
  if (reason == SnapshotPreRestore) return "safety copy taken before restoring another snapshot";
  return "manual copy";
}

Result<std::string> snapshotDir() {
  std::string dir = configSubdir("snapshots");
  if (dir.empty()) return Unexpected(ErrNoConfigFolder);
  return dir;
}

Result<std::string> snapshotPath(std::string_view id) {
  if (!std::regex_match(id.begin(), id.end(), snapshotIDPattern())) return Unexpected(ErrInvalidSnapshotID);
  auto dir = snapshotDir();
  if (!dir) return dir;
  return *dir + "/" + std::string(id) + std::string(kSnapshotExt);
}

Result<SnapshotInfo> readSnapshotInfo(const std::string& path) {
  auto data = platform::ReadStateFile(path);
  if (!data) return Unexpected(data.error());
  auto split = splitArchive(*data);
  if (!split) return Unexpected(split.error());
  const ArchiveHeader& h = split->header;
  if (h.kind != ArchiveKindSnapshot) return Unexpected(ErrArchiveWrongKind);
  SnapshotInfo info;
  info.id = fs::path(path).filename().string();
  if (endsWith(info.id, kSnapshotExt)) info.id.resize(info.id.size() - kSnapshotExt.size());
  size_t dash = info.id.rfind('-');
  info.reason = dash == std::string::npos ? std::string(SnapshotManual) : info.id.substr(dash + 1);
  info.prunable = info.reason == SnapshotScheduled;
  info.createdAt = h.createdAt;
  info.note = h.note;
  info.productVersion = h.productVersion;
  info.components = h.components;
  info.sizeBytes = int64_t(data->size());
  return info;
}

Result<SnapshotInfo> createSnapshotLocked(std::string_view note, std::string_view reason) {
  auto dir = snapshotDir();
  if (!dir) return Unexpected(dir.error());
  if (auto err = ensurePrivateDir(*dir)) return Unexpected(Errorf("could not prepare the snapshot folder: %w", err));
  auto payload = collectPayload(Components().Names(), true);
  if (!payload) return Unexpected(payload.error());
  auto stored = LoadStoredConfig();
  if (stored && payload->identity) payload->identity->retiredAt = stored->identityRetiredAt;
  ArchiveHeader h = newArchiveHeader(ArchiveKindSnapshot, note);
  h.kdf = std::string(ArchiveKDFEntropy);
  if (payload->components) h.components = *payload->components;
  if (stored) h.sourceFingerprint = stored->IdentityFingerprint();
  auto sealed = SealArchive(h, *payload, "");
  if (!sealed) return Unexpected(sealed.error());
  std::string id = "snap-" + orvel::UID() + "-" + std::string(reason);
  // Written under a temporary name that no listing picks up, then renamed.
  if (auto err = platform::WriteStateFile(*dir + "/" + id + std::string(kSnapshotExt), *sealed, 0600))
    return Unexpected(Errorf("could not write the snapshot: %w", err));
  SnapshotInfo info;
  info.id = id;
  info.createdAt = h.createdAt;
  info.note = h.note;
  info.reason = std::string(reason);
  info.prunable = reason == SnapshotScheduled;
  info.sizeBytes = int64_t(sealed->size());
  info.productVersion = h.productVersion;
  info.components = h.components;
  pruneSnapshotsLocked();
  return info;
}

void pruneSnapshotsLocked() {
  int64_t keep = GetAtomicConfig().snapshotKeep;
  if (keep < 1) keep = 1;
  auto list = ListSnapshots();
  if (!list) return;
  int64_t seen = 0;
  for (const auto& s : *list) {
    if (!s.prunable) continue;
    if (++seen <= keep) continue;
    if (auto path = snapshotPath(s.id)) {
      std::error_code ec;
      fs::remove(*path, ec);
    }
  }
}

void takeScheduledSnapshotIfDue(TimePoint now) {
  int64_t hours = GetAtomicConfig().snapshotEveryHours;
  if (hours <= 0 || !IsInitialized()) return;
  auto list = ListSnapshots();
  if (!list) return;
  StoredTime since = StoredTime::FromTimePoint(now - std::chrono::hours(hours));
  for (const auto& s : *list)
    if (s.reason == SnapshotScheduled && s.createdAt > since) return;
  std::scoped_lock lk(packageLock());
  auto made = createSnapshotLocked("scheduled copy", SnapshotScheduled);
  if (!made) {
    withLogger([&](loglib::Logger& l) {
      l.Wrn()
          .Svc("cfg")
          .Fn("takeScheduledSnapshotIfDue")
          .Error(made.error())
          .Comment("could not write the scheduled configuration snapshot")
          .Write();
    });
  }
}

void takeScheduledSnapshotIfDue() { takeScheduledSnapshotIfDue(Clock::now()); }

std::unique_ptr<PeriodicJob> startSnapshotScheduler() {
  return std::make_unique<PeriodicJob>(kSchedulerTick, [](const std::stop_token&) { takeScheduledSnapshotIfDue(); });
}

}  // namespace detail

Result<SnapshotInfo> CreateSnapshot(std::string_view note) {
  std::scoped_lock lk(detail::packageLock());
  std::string n = utilz::TrimSpace(note).empty() ? std::string("manual copy") : std::string(note);
  return detail::createSnapshotLocked(n, SnapshotManual);
}

Result<std::vector<SnapshotInfo>> ListSnapshots() {
  auto dir = detail::snapshotDir();
  if (!dir) return Unexpected(dir.error());
  std::vector<SnapshotInfo> out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    if (ec.value() == ENOENT) return out;
    return Unexpected(platform::SysError("open", *dir, ec.value()));
  }
  for (const auto& entry : it) {
    std::error_code sec;
    if (entry.symlink_status(sec).type() == fs::file_type::directory) continue;
    std::string name = entry.path().filename().string();
    if (!endsWith(name, kSnapshotExt)) continue;
    auto info = detail::readSnapshotInfo(entry.path().string());
    if (!info) {
      detail::withLogger([&](loglib::Logger& l) {
        l.Wrn()
            .Svc("cfg")
            .Fn("ListSnapshots")
            .Str("file", name)
            .Error(info.error())
            .Comment("skipping an unreadable snapshot")
            .Write();
      });
      continue;
    }
    out.push_back(std::move(*info));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.createdAt > b.createdAt; });
  return out;
}

Error DeleteSnapshot(std::string_view id) {
  auto path = detail::snapshotPath(id);
  if (!path) return path.error();
  std::scoped_lock lk(detail::packageLock());
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return ErrNoSuchSnapshot;
    return platform::SysError("remove", *path, errno);
  }
  // The removal is on the disk before the answer, so a deleted snapshot does not come back after
  // a power cut.
  return platform::SyncDir(std::filesystem::path(*path).parent_path().string());
}

}  // namespace vorn::cfg
