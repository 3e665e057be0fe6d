// update_manager.cpp — the node's update manager, health writer and the start of its pending
// waiter: the scheduled check, automatic staging, the operator's apply, apply-when-idle and cancel.
#include "vornd/server/update_manager.h"

#include <filesystem>

#include "base/format.h"
#include "utilz/crypto.h"
#include "utilz/text.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/state.h"
#include "vornd/server/server.h"
#include "vornd/shared/build_info.h"
#include "vornd/shared/container.h"
#include "vornd/update/ops.h"
#include "vornd/update/relz/package.h"

namespace vorn::node {

namespace {

// Takes the entry as a temporary and moves it back out, so a call chain can go on adding fields
// after the service and function tags are set.
loglib::LogEntry ul(loglib::LogEntry&& e, std::string_view fn) {
  e.Svc("vornd-update").Fn(fn);
  return std::move(e);
}

// Falls back to a logger that discards, so callers chain on the result without a null check.
loglib::LoggerPtr logger() {
  auto l = cfg::GetLogger();
  return l ? l : loglib::NewDiscard();
}

std::string trimBase(std::string_view s) { return relz::TrimTrailingSlashes(utilz::TrimSpace(s)); }

}  // namespace

// The one place here that reads the clock, so a test's seam governs every timestamp the manager
// records.
TimePoint nodeDaemon::updateNow() const { return updSeam.now ? updSeam.now() : Clock::now(); }

std::string nodeDaemon::runningVersion() const {
  return updSeam.runningVersion.empty() ? std::string(shared::Version) : updSeam.runningVersion;
}

bool nodeDaemon::inContainer() const { return !updSeam.noContainerCheck && shared::InContainer(); }

// Gives an empty string when no folder is set and the config folder cannot be found.
std::string nodeDaemon::updateDataDir() {
  if (!dataDir.empty()) return dataDir;
  auto f = cfg::GetConfigFolder();
  return f ? *f : std::string();
}

// Takes the first non-empty base in this order: the caller's override, the stored policy, then the
// default that ResolveBaseURL picks for an empty argument.
std::string nodeDaemon::resolveUpdateBase(const std::string& override) {
  std::string b = trimBase(override);
  if (!b.empty()) return b;
  // The stored configuration is consulted only while the main database is open.
  if (cfg::MainDB()) {
    b = trimBase(cfg::GetAtomicConfig().updatePolicy.baseUrl);
    if (!b.empty()) return b;
  }
  return upgrade::ResolveBaseURL("");
}

// Without a database the mode is "notify", so autoStageIfDue stages nothing. Otherwise the stored
// policy is returned with its mode reduced to "auto" or "notify", whatever text was stored; the
// other fields pass through unchanged.
cfg::UpdatePolicy nodeDaemon::effectivePolicy() {
  cfg::UpdatePolicy p;
  if (!cfg::MainDB()) {
    p.mode = "notify";
    return p;
  }
  p = cfg::GetAtomicConfig().updatePolicy;
  p.mode = p.Automatic() ? "auto" : "notify";
  return p;
}

// Reads the channel and records the outcome in the state file, be it a version or an error.
// updateCheckOnce relies on that record: it loads the state afterwards to learn whether the found
// version is newer.
Result<relz::ChannelRelease> nodeDaemon::CheckUpdate(const std::string& baseOverride, const std::string& source) {
  const std::string folder = updateDataDir();
  const std::string base = resolveUpdateBase(baseOverride);
  // Taken before the channel is read, so the recorded time is when the check began.
  const TimePoint now = updateNow();
  auto res = update::CheckRelease(folder, base, std::string(update::kChannel));
  upgrade::Check c;
  c.baseUrl = update::RecordableBaseURL(base);
  c.checkedOn = now;
  c.source = source;
  if (res)
    c.version = res->release.version;
  else
    c.error = res.error().Message();
  IgnoreError(upgrade::RecordCheck(folder, c, now),
              "the check's history is informational; its outcome is answered either way");
  if (!res) return Unexpected(res.error());
  return res->release;
}

// Gives the path of a staged program, from the bin folder if that version is there already,
// otherwise from the channel. One staging runs at a time per node; a second caller gets an error
// at once and does not wait.
Result<update::StageResult> nodeDaemon::stageRelease(const std::string& base, const std::string& version, bool force) {
  bool expected = false;
  if (!stageBusy.compare_exchange_strong(expected, true))
    return Unexpected(Error::New("another release is being fetched right now; try again in a moment"));
  // Clears the flag on every return below. It is built only after the exchange has succeeded, so a
  // refused caller cannot clear the flag of the staging in progress.
  struct clearFlag {
    std::atomic<bool>& f;
    ~clearFlag() { f = false; }
  } clear{stageBusy};
  const std::string folder = updateDataDir();
  // Comes before the lookup in the bin folder, so a staged copy of the running version does not
  // get round the refusal.
  if (Error err = update::RefuseRunningVersion(version, runningVersion(), force)) return Unexpected(err);
  if (!version.empty()) {
    // Only a version that can name a file of the bin folder is looked up, and only a regular file
    // (not a link) there is reused: the version comes from the request.
    auto path = relz::VersionedPath(folder, update::kComponent, version);
    // No path means the version cannot name a staged program, as with "../../etc/x"; the request
    // then ends here and no channel is asked.
    if (path) {
      std::error_code ec;
      // symlink_status looks at the link itself, not its target, and with ec it does not throw. A
      // missing file or a link has another type and falls through to the fetch.
      if (std::filesystem::symlink_status(*path, ec).type() == std::filesystem::file_type::regular) {
        ul(logger()->Dbg(), "stageRelease")
            .Str("version", version)
            .Str("path", *path)
            .Comment("release already staged; reusing it")
            .Write();
        // No index was read on this path, so the carry holds the channel and an empty publication
        // time.
        return update::StageResult{*path, version, upgrade::FloorCarry{std::string(update::kChannel), {}}};
      }
    } else {
      return Unexpected(path.error());
    }
  }
  // An empty version arrives here without a lookup. The result names the version that was staged,
  // so callers that may pass an empty one go on with that and not with the request's.
  return update::FetchAndStageRelease(folder, base, version, runningVersion(), force);
}

// Saves first and wakes the waiter second, so the waiter finds the record when it looks. Without a
// waiter, as in a container, the record is only saved.
Error nodeDaemon::setPendingUpdate(const upgrade::PendingUpdate& p) {
  if (Error err = upgrade::SetPending(updateDataDir(), p, updateNow())) return err;
  if (pending) pending->kickNow();
  return {};
}

void nodeDaemon::autoStageIfDue(const relz::ChannelRelease* rel) {
  if (rel == nullptr || !effectivePolicy().Automatic() || inContainer()) return;
  const std::string folder = updateDataDir();
  const upgrade::State st = upgrade::LoadState(folder);
  // The release is already waiting for an idle moment; a repeated check must not fetch it again.
  if (st.pending && st.pending->version == rel->version) return;
  loglib::LoggerPtr log = logger();
  if (st.phase == upgrade::PhaseRolledBack && st.toVersion == rel->version) {
    const TimePoint now = updateNow();
    // The base is left empty because no channel is contacted for a refused release.
    IgnoreError(upgrade::RecordAction(folder, upgrade::Action{rel->version, "", "auto", now, "refusedRolledBack"}, now),
                "the history is informational; the refusal itself is logged below");
    ul(log->Wrn(), "autoStageIfDue")
        .Str("version", rel->version)
        .Comment(
            "this node rolled back from that version; it is not staged again automatically, an operator applies it by "
            "hand")
        .Write();
    return;
  }
  // rel points into the caller's result, which may be gone before the task runs, so the task gets
  // copies of the base and version.
  const std::string base = resolveUpdateBase("");
  const std::string version = rel->version;
  // The fetch runs on a task, so the check thread goes straight back to its wait. The task uses
  // this; joinUpdateTasks waits for it.
  updateTasks_.Go([this, base, version, log] {
    auto staged = stageRelease(base, version, false);
    if (!staged) {
      ul(log->Err(), "autoStageIfDue")
          .Str("version", version)
          .Error(staged.error())
          .Comment("the discovered release could not be fetched or verified; nothing was touched")
          .Write();
      return;
    }
    // Read after the fetch, so the pending update counts from when its program was ready, not from
    // when the download began.
    const TimePoint now = updateNow();
    upgrade::PendingUpdate p;
    p.version = version;
    p.stagedPath = staged->stagedPath;
    p.baseUrl = base;
    p.source = "auto";
    p.reason = "update policy: apply automatically when idle";
    p.since = now;
    // An automatic update keeps to the policy window; ApplyUpdateWhenIdle sets this to false for
    // an operator's request.
    p.honorWindow = true;
    p.channel = staged->carry.Channel;
    p.indexPublishedOn = staged->carry.IndexPublishedOn;
    if (Error err = setPendingUpdate(p)) {
      ul(log->Err(), "autoStageIfDue")
          .Error(err)
          .Comment("could not record the pending update; the release stays staged")
          .Write();
      return;
    }
    IgnoreError(upgrade::RecordAction(updateDataDir(), upgrade::Action{version, base, "auto", now, "waitingIdle"}, now),
                "the history is informational; the pending update is recorded already");
    ul(log->Inf(), "autoStageIfDue")
        .Str("version", version)
        .Comment("release staged by the update policy; it applies at the next idle moment inside the policy window")
        .Write();
  });
}

// Runs one scheduled check and returns the wait until the next: an hour after a failed read,
// otherwise a day plus a random part of an hour, which spreads out nodes that started together.
std::chrono::nanoseconds nodeDaemon::updateCheckOnce() {
  loglib::LoggerPtr log = logger();
  auto rel = CheckUpdate("", "scheduled");
  if (!rel) {
    ul(log->Wrn(), "updateCheckOnce")
        .Error(rel.error())
        .Comment("release channel could not be read; nothing was changed and the check is retried")
        .Write();
    return std::chrono::hours(1);
  }
  // Loaded after CheckUpdate, which has just written the version it found into this state.
  const upgrade::State st = upgrade::LoadState(updateDataDir());
  const std::string avail = upgrade::AvailableFor(&st, runningVersion());
  if (!avail.empty()) {
    ul(log->Inf(), "updateCheckOnce")
        .Str("running", runningVersion())
        .Str("available", avail)
        .Comment("a newer version is published")
        .Write();
    autoStageIfDue(&*rel);
  }
  return std::chrono::hours(24) + utilz::RandMinuteRange(0, 60);
}

void nodeDaemon::startUpdateCheck() {
  loglib::LoggerPtr log = logger();
  if (!shared::IsReleaseVersion(runningVersion())) {
    ul(log->Dbg(), "startUpdateCheck")
        .Comment("development build; the scheduled release channel check is not started (Check now still works)")
        .Write();
    return;
  }
  // The thread holds its own reference to the signal, so stopUpdateTasks may reset the member
  // while a check is still running.
  auto stop = std::make_shared<stopSignal>();
  updateCheckStop = stop;
  // By default the first check comes 180 to 299 seconds after the start.
  const auto first =
      updSeam.firstCheckDelay ? updSeam.firstCheckDelay() : std::chrono::seconds(180) + utilz::RandSecondRange(0, 120);
  // waitFor answers true once the signal is closed, which ends the loop; on a timeout a check runs
  // and its result is the next wait. A check under way finishes before the close is noticed.
  checkTask_ = std::thread([this, stop, first] {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(first);
    while (!stop->waitFor(wait)) wait = updateCheckOnce();
  });
}

// Stages the release and launches the executor that swaps the program, answering its process id
// and the version. The steps run in a fixed order: lock, stage, drop the pending update, record,
// launch.
Result<std::pair<int, std::string>> nodeDaemon::ApplyUpdate(const applyRequest& req) {
  if (inContainer()) return Unexpected(update::ErrInContainer);
  const std::string folder = updateDataDir();
  const std::string base = resolveUpdateBase(req.BaseURL);
  const std::string version(utilz::TrimSpace(req.Version));
  // Held from staging on and handed to the executor: no second apply stages or starts meanwhile.
  auto lock = upgrade::ExecutorLock::Acquire(folder);
  if (!lock) return Unexpected(lock.error());
  auto staged = stageRelease(base, version, req.ForceRollback);
  if (!staged) return Unexpected(Errorf("fetch and stage: %w", staged.error()));
  const TimePoint now = updateNow();
  (void)upgrade::ClearPending(folder, now);
  // Recorded before the launch, because the executor stops this service and a later write might
  // not happen. If the launch fails, the same action is recorded again as "launchFailed".
  upgrade::Action act{staged->version, base, req.Source, now, "applied"};
  IgnoreError(upgrade::RecordAction(folder, act, now),
              "the history is informational; the launch below goes ahead either way");
  auto pid = updSeam.launch ? updSeam.launch(folder, staged->stagedPath, staged->version, staged->carry)
                            : update::LaunchApplyUpdate(folder, staged->stagedPath, staged->version, true,
                                                        staged->carry.Channel, staged->carry.IndexPublishedOn, &*lock);
  if (!pid) {
    act.disposition = "launchFailed";
    IgnoreError(upgrade::RecordAction(folder, act, updateNow()),
                "the history is informational; the launch error is the one answered");
    return Unexpected(Errorf("launch apply executor: %w", pid.error()));
  }
  ul(logger()->Inf(), "ApplyUpdate")
      .Str("toVersion", staged->version)
      .Str("source", req.Source)
      .Num("pid", *pid)
      .Comment("apply executor launched; the service stops, swaps and restarts")
      .Write();
  return std::make_pair(*pid, staged->version);
}

// Stages now but leaves the launch to the pending waiter. It takes no executor lock, so only the
// stageBusy flag keeps it apart from another staging.
Result<std::string> nodeDaemon::ApplyUpdateWhenIdle(const applyRequest& req) {
  if (inContainer()) return Unexpected(update::ErrInContainer);
  const std::string base = resolveUpdateBase(req.BaseURL);
  auto staged = stageRelease(base, std::string(utilz::TrimSpace(req.Version)), req.ForceRollback);
  if (!staged) return Unexpected(Errorf("fetch and stage: %w", staged.error()));
  const TimePoint now = updateNow();
  upgrade::PendingUpdate p;
  p.version = staged->version;
  p.stagedPath = staged->stagedPath;
  p.baseUrl = base;
  p.source = req.Source;
  p.reason = "operator: apply when idle";
  p.since = now;
  p.honorWindow = false;
  p.channel = staged->carry.Channel;
  p.indexPublishedOn = staged->carry.IndexPublishedOn;
  // Unlike the history entry below, this failure is answered as an error: without the record the
  // waiter has nothing to apply.
  if (Error err = setPendingUpdate(p)) return Unexpected(Errorf("record pending update: %w", err));
  IgnoreError(
      upgrade::RecordAction(updateDataDir(), upgrade::Action{p.version, base, req.Source, now, "waitingIdle"}, now),
      "the history is informational; the pending update is recorded already");
  ul(logger()->Inf(), "ApplyUpdateWhenIdle")
      .Str("version", p.version)
      .Comment("release staged; it applies at the next idle moment")
      .Write();
  return p.version;
}

bool nodeDaemon::CancelPendingUpdate() {
  const std::string folder = updateDataDir();
  // Read before the clear, which removes the version, base and source that the history entry
  // needs.
  const upgrade::State st = upgrade::LoadState(folder);
  // The answer is whether an update was pending; a failed save of the cleared state goes unreported
  // (the interface has no error to give).
  const bool had = upgrade::ClearPending(folder, updateNow()).had;
  // Both are tested because st is an earlier read: it may lack an update that ClearPending found,
  // and its fields can only be used when it has one.
  if (had && st.pending) {
    const TimePoint now = updateNow();
    IgnoreError(
        upgrade::RecordAction(
            folder, upgrade::Action{st.pending->version, st.pending->baseUrl, st.pending->source, now, "canceled"},
            now),
        "the history is informational; the cancel has taken effect");
    ul(logger()->Inf(), "CancelPendingUpdate").Comment("pending update canceled; the staged binary is kept").Write();
  }
  return had;
}

// ---- activity, health writer and the waiter --------------------------------------------------------

upgrade::Activity nodeDaemon::controllerActivity() {
  upgrade::Activity a;
  // Without a controller the activity stays at its defaults.
  if (!connCrtl) return a;
  Activity c = connCrtl->GetActivity();
  a.openHandles = c.OpenHandles;
  a.links = c.Links;
  a.linksLinked = c.LinksLinked;
  a.lastActivity = c.LastActivity;
  return a;
}

// The waiter's snapshot also tells how long the node has been idle. Without a waiter only the idle
// flag is worked out, and the time is given as zero.
upgrade::Activity nodeDaemon::activitySnapshot() {
  if (pending) return pending->snapshot();
  upgrade::Activity a = controllerActivity();
  a.idle = idleNow(a, updateNow());
  a.idleForSeconds = 0;
  return a;
}

void nodeDaemon::writeHealth() {
  upgrade::Health h;
  h.version = runningVersion();
  h.pid = pid;
  h.dbOpen = cfg::MainDB() != nullptr;
  // The database is tested first, so IsInitialized is asked only when it is open.
  h.initialized = h.dbOpen && cfg::IsInitialized();
  h.headsLinked = connCrtl ? connCrtl->LinkCounts().second : 0;
  h.activity = activitySnapshot();
  if (Error err = upgrade::WriteHealth(updateDataDir(), h, updateNow()))
    ul(logger()->Dbg(), "startHealthWriter").Error(err).Comment("health snapshot write failed; best effort").Write();
}

void nodeDaemon::startHealthWriter() {
  // The first snapshot is written on the caller's thread, so it does not wait for the first
  // interval to pass.
  writeHealth();
  auto stop = std::make_shared<stopSignal>();
  healthStop = stop;
  healthTask_ = std::thread([this, stop] {
    while (!stop->waitFor(updSeam.healthEvery)) writeHealth();
  });
}

// In a container pending stays null; setPendingUpdate, activitySnapshot and stopUpdateTasks test
// for that.
void nodeDaemon::startPendingWaiter() {
  if (inContainer()) return;
  // These functions capture this, so the waiter has to be closed before the node goes;
  // stopUpdateTasks does that.
  pendingWaiter::Funcs f;
  f.activity = [this] { return controllerActivity(); };
  f.launch = updSeam.launch
                 ? updSeam.launch
                 : pendingWaiter::LaunchFn([](const std::string& folder, const std::string& staged,
                                              const std::string& version, const upgrade::FloorCarry& c) {
                     return update::LaunchApplyUpdate(folder, staged, version, true, c.Channel, c.IndexPublishedOn);
                   });
  // Passed as a function, not a value, so a changed policy is seen when the waiter next asks.
  f.policy = [this] { return effectivePolicy(); };
  f.now = [this] { return updateNow(); };
  f.running = [this] { return runningVersion(); };
  pending = std::make_shared<pendingWaiter>(dataDir, logger(), std::move(f));
  pending->start(updSeam.waiterIdleWait, updSeam.waiterBusyWait);
}

// Signals the waiter, the check and the health writer to stop, but joins only the health thread
// here. A check may be in the middle of reading the channel; joinUpdateTasks waits for that one.
void nodeDaemon::stopUpdateTasks() {
  if (pending) pending->close();
  if (updateCheckStop) updateCheckStop->close();
  if (healthStop) healthStop->close();
  if (healthTask_.joinable()) healthTask_.join();
  updateCheckStop.reset();
  healthStop.reset();
}

// The check thread is joined before the tasks are waited for, because a check in flight can still
// start a staging task through autoStageIfDue.
void nodeDaemon::joinUpdateTasks() {
  if (updateCheckStop) updateCheckStop->close();
  if (checkTask_.joinable()) checkTask_.join();
  updateTasks_.Wait();
}

}  // namespace vorn::node
