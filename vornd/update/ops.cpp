/*
 * Finds, fetches, stages and launches an update of the node. CheckRelease only selects a release;
 * FetchAndStageRelease downloads one, holds it against the stored floor and passes the package
 * file to StagePackageFile, which verifies it and stages its binary. LaunchApplyUpdate then starts
 * the staged program detached, with the apply-update command and what it needs as arguments. The
 * executor lock matters only in that last step, where the caller hands it in or it is taken on the
 * spot.
 */
#include "vornd/update/ops.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/format.h"
#include "platform/sys_error.h"
#include "utilz/crypto.h"
#include "utilz/files.h"
#include "utilz/process.h"
#include "utilz/text.h"
#include "vornd/shared/build_info.h"
#include "vornd/shared/container.h"
#include "vornd/update/relz/package.h"

namespace vorn::update {

namespace fs = std::filesystem;

// The check, the fetch and the staging all resolve their keys here, so they judge signatures by
// the same sources.
relz::Keyset ReleaseKeys(const std::string& folder) {
  return relz::ResolveKeys(folder, std::string(kPubKeyEnv), relz::BuiltinKeyset);
}

// A null floor skips only the comparison with the last accepted index; the publication time and
// its age are still checked. Both limits are inclusive: an index published exactly at the floor,
// or exactly one freshness window ago, passes, so the same index can be accepted again.
Error checkIndexFloor(const relz::Floor* floor, const relz::ChannelIndex* index, TimePoint now) {
  if (index == nullptr) return Error::New("no channel index to check");
  const TimePoint published = index->publishedOn.t;
  if (index->publishedOn.IsZero()) return Errorf("%w: the index carries no publication time", relz::ErrIndexBelowFloor);
  if (floor != nullptr && published < floor->indexPublishedOn.t)
    return Errorf("%w: it was published %s, and this node has already accepted one published %s",
                  relz::ErrIndexBelowFloor, FormatRFC3339Nano(published), FormatRFC3339Nano(floor->indexPublishedOn.t));
  if (now - published > kFreshnessWindow)
    return Errorf("%w: it was published %s, which is older than the %s freshness window", relz::ErrIndexBelowFloor,
                  FormatRFC3339Nano(published), FormatDuration(kFreshnessWindow));
  return {};
}

std::string RecordableBaseURL(std::string_view base) {
  const size_t scheme = base.find("://");
  if (scheme == std::string_view::npos) return std::string(base);
  const size_t start = scheme + 3;
  const size_t end = std::min(base.find_first_of("/?#", start), base.size());
  const size_t at = base.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(base);
  return std::string(base.substr(0, start)) + std::string(base.substr(start + at + 1));
}

Result<CheckResult> CheckRelease(const std::string& folder, const std::string& base, const std::string& channel) {
  // The address passes the same check a fetch makes before anything is asked of it.
  if (Error err = utilz::CheckSecureURL("release base url", base)) return Unexpected(err);
  const relz::Keyset keys = ReleaseKeys(folder);
  // The floor is loaded before the fetch, so a floor that cannot be read ends the check without
  // asking for the index.
  auto floor = relz::LoadFloor(folder, kComponent);
  if (!floor) return Unexpected(floor.error());
  auto index = relz::FetchIndex(base, kComponent, keys);
  if (!index) return Unexpected(index.error());
  if (Error err = checkIndexFloor(&*floor, &*index, Clock::now())) return Unexpected(err);
  auto rel = relz::SelectNamed(*index, channel, "", kGoos, kGoarch, "");
  if (!rel) return Unexpected(rel.error());
  return CheckResult{*rel, *index};
}

// An empty running version means there is nothing to compare with, so the release is let through.
Error RefuseRunningVersion(std::string_view version, std::string_view running, bool force) {
  if (force || running.empty() || version != running) return {};
  return Errorf("already running version %s (a deliberate reinstall needs the force rollback option)", version);
}

Result<StageResult> FetchAndStageRelease(const std::string& folder, const std::string& base, const std::string& version,
                                         std::string_view running, bool forceRollback,
                                         const relz::DownloadProgress& progress) {
  // Refusing here saves the download when the version asked for is already running.
  if (Error err = RefuseRunningVersion(version, running, forceRollback)) return Unexpected(err);
  const relz::Keyset keys = ReleaseKeys(folder);
  auto floor = relz::LoadFloor(folder, kComponent);
  if (!floor) return Unexpected(floor.error());
  auto fetched =
      relz::FetchReleaseChecked(base, kComponent, kChannel, kGoos, kGoarch, version, kMaxPackageBytes, keys, progress);
  if (!fetched) return Unexpected(fetched.error());
  // From here on the fetched files exist, so each failure has to go through this helper to remove
  // them.
  auto fail = [&](Error err) -> Result<StageResult> {
    fetched->Cleanup();
    return Unexpected(err);
  };
  if (Error err = checkIndexFloor(&*floor, &fetched->index, Clock::now())) return fail(err);
  // Forcing a rollback skips the release floor but not the index floor above, so an outdated index
  // is refused even then.
  if (!forceRollback) {
    if (Error err = floor->CheckRelease(kChannel, &fetched->release))
      return fail(Errorf("%w (a deliberate rollback needs the force rollback option)", err));
  }
  // The first check saw only the version asked for; this one judges the version of the release
  // that was fetched.
  if (Error err = RefuseRunningVersion(fetched->release.version, running, forceRollback)) return fail(err);
  auto staged = StagePackageFile(folder, fetched->packagePath, running, forceRollback);
  if (!staged) return fail(staged.error());
  // Cleanup waits until staging is done, because StagePackageFile reads the package from the
  // fetched path.
  fetched->Cleanup();
  return StageResult{*staged, fetched->release.version,
                     upgrade::FloorCarry{std::string(kChannel), fetched->index.publishedOn.t}};
}

// The force flag lifts only the running-version check; the verification and the name and platform
// checks still apply.
Result<std::string> StagePackageFile(const std::string& folder, const std::string& packagePath,
                                     std::string_view running, bool force) {
  // The package is read once; what is staged is the binary whose hash the signed manifest gave.
  auto pkg = relz::OpenVerifiedPackage(packagePath, kComponent, ReleaseKeys(folder));
  if (!pkg) return Unexpected(pkg.error());
  const relz::Manifest& m = (*pkg)->manifest;
  if (m.name != kComponent) return Unexpected(Errorf("package is for %q, not %s", m.name, kComponent));
  if (m.goos != kGoos || m.goarch != kGoarch)
    return Unexpected(
        Errorf("package platform %s/%s does not match this host (%s/%s)", m.goos, m.goarch, kGoos, kGoarch));
  if (Error err = RefuseRunningVersion(m.version, running, force)) return Unexpected(err);
  return relz::Stage(folder, kComponent, m.version, (*pkg)->BinaryPath());
}

Result<std::string> InstalledBinaryPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0)
    return Unexpected(Errorf("resolve executable: %w", platform::SysError("readlink", "/proc/self/exe", errno)));
  // readlink writes no terminating zero, so the length comes from its result.
  std::string path(buf, static_cast<size_t>(n));
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  return ec ? path : resolved.string();
}

namespace {

bool sameContent(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  // When both sizes fail to read, the two error values are equal, so the error codes must be
  // tested too. Hashes are computed only for equal sizes, and a failed hash counts as different,
  // which leads to a fresh copy.
  if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
  auto ha = utilz::FileSHA512(a), hb = utilz::FileSHA512(b);
  return ha && hb && *ha == *hb;
}

bool hasExeExtension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe";
}

}  // namespace

Result<std::string> executablePath(const std::string& staged) {
  if (hasExeExtension(staged)) return staged;
  const std::string exe = staged + ".exe";
  // A copy left by an earlier staging of the same version may differ from the file staged now:
  // it is replaced, so the launcher never starts a stale program.
  if (!(utilz::FileExists(exe) && sameContent(staged, exe))) {
    if (Error err = utilz::CopyFile(staged, exe, 0755))
      return Unexpected(Errorf("prepare the staged executable: %w", err));
  }
  return exe;
}

Result<int> LaunchApplyUpdate(const std::string& folder, const std::string& staged, const std::string& toVersion,
                              bool scoped, const std::string& channel, TimePoint indexPublishedOn,
                              const upgrade::ExecutorLock* lock) {
  if (shared::InContainer()) return Unexpected(ErrInContainer);
  // The lock is declared outside the block so that it lives until the function returns; its
  // descriptor is still needed by the start calls at the end.
  upgrade::ExecutorLock own;
  if (lock == nullptr) {
    auto taken = upgrade::ExecutorLock::Acquire(folder);
    if (!taken) return Unexpected(taken.error());
    own = std::move(*taken);
    lock = &own;
  }
  auto target = InstalledBinaryPath();
  if (!target) return Unexpected(target.error());
  auto program = executablePath(staged);
  if (!program) return Unexpected(program.error());
  std::vector<std::string> args = {"apply-update", "--target",       *target,
                                   "--staged",     *program,         "--to-version",
                                   toVersion,      "--from-version", std::string(shared::Version),
                                   "--datadir",    folder,           "--channel",
                                   channel};
  // A zero time means no index publication time is known, so the option is left out instead of
  // passing 1970.
  if (indexPublishedOn.time_since_epoch().count() != 0) {
    args.push_back("--index-published-on");
    args.push_back(FormatRFC3339Nano(indexPublishedOn));
  }
  const std::string log = (fs::path(folder) / "update.log").string();
  if (scoped) return utilz::StartDetachedScope("vornd-update", lock->Fd(), log, *program, args);
  return utilz::StartDetachedHanding(lock->Fd(), log, *program, args);
}

}  // namespace vorn::update
