// ops.h — the update operations that work without a running node: the channel check with
// its index floor, fetching and staging a release or a local package, the installed program's
// path and the detached start of the update executor. The node's update manager (vornd/server/update_manager.cpp)
// and the update commands share them.
//
// All operations keep no state of their own; two stagings of the same version at once are kept
// apart by the callers (the node's staging flag, and the update executor lock that an apply holds
// from staging until its executor ends).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "vornd/interfaces/update_control.h"
#include "vornd/update/relz/channel.h"
#include "vornd/update/relz/floor.h"
#include "vornd/update/upgrade/executor_lock.h"
#include "vornd/update/upgrade/state.h"

namespace vorn::update {

// The fixed values of the node's channel use.
inline constexpr std::string_view kComponent = "vornd";
inline constexpr std::string_view kGoos = "windows";
inline constexpr std::string_view kGoarch = "amd64";
inline constexpr std::string_view kChannel = "stable";
inline constexpr int64_t kMaxPackageBytes = 268435456;  // 256 MiB
inline constexpr auto kFreshnessWindow = std::chrono::hours(24 * 400);
inline constexpr std::string_view kPubKeyEnv = "VORN_RELEASE_PUBKEY";

using interfaces::ErrInContainer;

// ReleaseKeys: the keyset of the folder (VORN_RELEASE_PUBKEY, release.pub, the built-in keyset).
[[nodiscard]] relz::Keyset ReleaseKeys(const std::string& folder);

// checkIndexFloor refuses an index without publication time, one older than the floor's accepted
// index, and one published more than 400 days before now (all wrapping ErrIndexBelowFloor).
[[nodiscard]] Error checkIndexFloor(const relz::Floor* floor, const relz::ChannelIndex* index, TimePoint now);

struct CheckResult {
  relz::ChannelRelease release;
  relz::ChannelIndex index;
};
// RecordableBaseURL: the base address without any user name or password, for the records and
// messages that name it.
[[nodiscard]] std::string RecordableBaseURL(std::string_view base);
// CheckRelease: the address check of a fetch, keyset, floor, signed index, index floor, and the
// channel's release for the platform.
[[nodiscard]] Result<CheckResult> CheckRelease(const std::string& folder, const std::string& base,
                                               const std::string& channel);

struct StageResult {
  std::string stagedPath;
  std::string version;
  upgrade::FloorCarry carry;
};
// RefuseRunningVersion refuses to apply the version that runs already (running empty: no check)
// unless forced: it would only reinstall it and push the older program out of the rollback slot.
[[nodiscard]] Error RefuseRunningVersion(std::string_view version, std::string_view running, bool force);
// FetchAndStageRelease downloads, verifies, checks the floors (the release floor unless force)
// and stages the release of the "stable" channel (the channel's current one when version is empty).
// The running version is refused unless forced. progress, when given, follows the package download.
[[nodiscard]] Result<StageResult> FetchAndStageRelease(const std::string& folder, const std::string& base,
                                                       const std::string& version, std::string_view running,
                                                       bool forceRollback, const relz::DownloadProgress& progress = {});
// StagePackageFile verifies a local package (signature, product, platform), refuses the running
// version unless forced, and stages the very program bytes that were verified.
[[nodiscard]] Result<std::string> StagePackageFile(const std::string& folder, const std::string& packagePath,
                                                   std::string_view running, bool force);

// InstalledBinaryPath: the running program's path with links resolved ("resolve executable: %w").
[[nodiscard]] Result<std::string> InstalledBinaryPath();
// executablePath: the staged path when it ends in ".exe"; else its ".exe" copy, made (or replaced
// when it differs from the staged file) first.
[[nodiscard]] Result<std::string> executablePath(const std::string& staged);
// LaunchApplyUpdate starts the staged program detached with "apply-update" and its flags, its
// output appended to update.log in the folder, and hands it the executor lock: the one given, else
// one taken here (ErrExecutorBusy while another executor runs). scoped starts it outside the
// service's own unit where the service manager would otherwise stop it with the service. Refused
// in a container (ErrInContainer).
[[nodiscard]] Result<int> LaunchApplyUpdate(const std::string& folder, const std::string& staged,
                                            const std::string& toVersion, bool scoped, const std::string& channel,
                                            TimePoint indexPublishedOn, const upgrade::ExecutorLock* lock = nullptr);

}  // namespace vorn::update
