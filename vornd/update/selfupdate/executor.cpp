/*
 * Replaces an installed program's binary with a staged one, and undoes that swap when the
 * restarted service does not prove healthy. Run takes the executor lock, stops the service if it
 * is running, renames the installed file aside, copies the staged one in, then restarts and polls
 * the health file. A failed start or health gate leads to rollback, which renames the set-aside
 * file back. Progress goes through one run object, whose public fields are set first and then
 * written to the state file by save. RollbackPrevious is the separate manual path: under the same
 * lock it exchanges the current and retained binaries.
 */
#include "vornd/update/selfupdate/executor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/format.h"
#include "platform/sys_error.h"
#include "utilz/files.h"
#include "vornd/update/upgrade/executor_lock.h"
#include "vornd/update/upgrade/state.h"

namespace vorn::selfupdate {

namespace {

// Tags the entry in place, then moves it out: a named rvalue reference is itself an lvalue, so
// returning it by value needs the explicit move.
loglib::LogEntry line(loglib::LogEntry&& e, std::string_view fn) {
  e.Svc("selfupdate").Fn(fn);
  return std::move(e);
}

Error statErr(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  return platform::SysError("stat", path, errno);
}

// rename replaces an existing destination in one step but cannot cross file systems, which is why
// each set-aside name is the target path plus a suffix.
Error renameErr(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return platform::SysError("rename " + from, to, errno);
}

// run holds one apply: its inputs, its seams and the executor's own keys of the update state.
class run {
 public:
  // A null logger becomes a discarding one, so log() can be used unconditionally. env is kept by
  // reference and must outlive this object; its svc pointer is dereferenced unchecked and must be
  // set.
  run(loglib::LoggerPtr log, const Env& env, std::string folder, std::string target)
      : log_(log ? std::move(log) : loglib::NewDiscard()),
        env_(env),
        folder_(std::move(folder)),
        target_(std::move(target)) {}

  TimePoint now() const { return env_.now(); }
  void sleep(std::chrono::nanoseconds d) const {
    if (env_.sleep)
      env_.sleep(d);
    else
      std::this_thread::sleep_for(d);
  }
  ServiceControl& svc() const { return *env_.svc; }
  loglib::Logger& log() const { return *log_; }
  const std::string& target() const { return target_; }
  std::string prev() const { return target_ + ".prev"; }

  // save writes the executor's keys into the current state file (errors are ignored: the
  // update's outcome never depends on the record of it). The first save drops any pending update.
  void save() {
    const bool first = !saved_;
    saved_ = true;
    // All five keys are overwritten on each call, so callers must set phase and error before
    // saving. Other keys in the state keep their values.
    IgnoreError(upgrade::UpdateState(folder_, now(),
                                     [&](upgrade::State& s) {
                                       s.phase = phase;
                                       s.fromVersion = fromVersion;
                                       s.toVersion = toVersion;
                                       s.error = error;
                                       s.startedOn = startedOn;
                                       if (first) s.pending.reset();
                                       return true;
                                     }),
                "the update's outcome never depends on the record of it");
  }

  // waitStopped polls until the service no longer reports running.
  Error waitStopped() {
    const TimePoint end = now() + env_.timing.stopWait;
    // The service is asked before the clock, so one that has already stopped succeeds even with a
    // zero stopWait. With a 10 s stopWait and a 1 s stopPoll, the wait gives up at the first check
    // at or after 10 s.
    while (svc().IsRunning()) {
      if (now() >= end) return Errorf("service did not stop within %s", FormatDuration(env_.timing.stopWait));
      sleep(env_.timing.stopPoll);
    }
    return {};
  }

  std::string phase;
  std::string fromVersion, toVersion, error;
  // aside is where the installed program waits while the new one goes in: T.prev, or, when the
  // version being installed is the one installed, a file of its own, so that T.prev keeps the
  // older program a manual rollback returns to.
  std::string aside;
  TimePoint startedOn{};
  const Env& env() const { return env_; }
  const std::string& folder() const { return folder_; }

 private:
  loglib::LoggerPtr log_;
  const Env& env_;
  std::string folder_;
  std::string target_;
  bool saved_ = false;
};

std::string describeHealth(const std::optional<upgrade::Health>& h, TimePoint started) {
  if (!h) return "no health file";
  // Uses the same strict comparison as healthGate: a snapshot stamped exactly at started counts as
  // stale.
  if (!(h->updatedOn.t > started)) return "stale, written before the swap";
  return Sprintf("version %s, dbOpen %t, headsLinked %d", h->version, h->dbOpen, h->headsLinked);
}

// Polls the health file until a snapshot passes or time runs out. A link is demanded only if the
// snapshot taken before the swap had one; without such a snapshot, a fresh, matching version with
// an open database is enough.
Error healthGate(run& r, const std::optional<upgrade::Health>& before, TimePoint started, const std::string& version) {
  const Timing& t = r.env().timing;
  const bool linkedBefore = before && before->headsLinked > 0;
  bool relinkWait = false;
  for (;;) {
    std::optional<upgrade::Health> h = upgrade::ReadHealth(r.folder());
    // The time and version tests together keep a snapshot left by the replaced program from
    // passing for the new one.
    const bool healthy = h && h->updatedOn.t > started && h->version == version && h->dbOpen;
    if (healthy) {
      if (!linkedBefore || h->headsLinked > 0) return {};
      // From here the longer limit applies. With a 60 s healthDeadline and a 30 s relinkAllowance,
      // a healthy but unlinked snapshot seen at 20 s moves the limit from 60 s to 90 s after
      // started.
      relinkWait = true;  // never left again
    }
    const TimePoint now = r.now();
    if (!relinkWait && now > started + t.healthDeadline)
      return Errorf("health gate: no fresh healthy snapshot from version %s within %s (last: %s)", version,
                    FormatDuration(t.healthDeadline), describeHealth(h, started));
    if (relinkWait && now > started + t.healthDeadline + t.relinkAllowance)
      return Errorf("health gate: the node was linked to a Head before the update but no link re established within %s",
                    FormatDuration(t.relinkAllowance));
    r.sleep(t.healthPoll);
  }
}

// rollback puts T.prev back over T in one rename and restarts the service.
Error rollback(run& r, const Error& cause) {
  line(r.log().Wrn(), "rollback").Error(cause).Comment("update unhealthy; rolling back").Write();
  if (r.svc().IsRunning()) {
    if (!r.svc().StopService())
      IgnoreError(r.waitStopped(), "the rollback goes on; a service still stopping fails the rename below");
  }
  // The source is aside, which in a reinstall is not T.prev. The rename overwrites the new binary,
  // so the target needs no removal first, and the service is started only if the rename succeeded.
  Error err = renameErr(r.aside, r.target());
  if (!err) err = r.svc().StartService();
  if (!err) {
    r.phase = std::string(upgrade::PhaseRolledBack);
    r.error = cause.Message();
    r.save();
    line(r.log().Inf(), "rollback")
        .Str("restored", r.fromVersion)
        .Comment("previous binary restored and restarted")
        .Write();
    return cause;
  }
  r.phase = std::string(upgrade::PhaseFailed);
  r.error = Sprintf("%v; ROLLBACK ALSO FAILED: %v", cause, err);
  r.save();
  line(r.log().Err(), "rollback").Error(err).Comment("rollback failed; the install needs manual attention").Write();
  return Errorf("%v; rollback failed: %w", cause, err);
}

// Runs after the done phase is saved. A failure here only adds an error text to the state; the
// phase stays done and Run still succeeds.
void recordFloor(run& r, const std::string& channel, TimePoint published) {
  if (Error err = upgrade::RecordFloor(r.folder(), r.toVersion, channel, published)) {
    r.error = "installed, but the release floor could not be recorded: " + err.Message();
    r.save();
    line(r.log().Wrn(), "recordFloor").Error(err).Comment("the release floor was not raised").Write();
  }
}

}  // namespace

Error Run(loglib::LoggerPtr log, const std::string& folder, const std::string& target, const std::string& staged,
          const std::string& toVersion, const std::string& fromVersion, const std::string& channel,
          TimePoint indexPublishedOn, const Env& env) {
  run r(std::move(log), env, folder, target);
  // One executor at a time, for its whole life; a second one changes nothing, not even the state
  // the first one is writing.
  auto lock = upgrade::ExecutorLock::Acquire(folder);
  if (!lock) {
    line(r.log().Err(), "Run").Error(lock.error()).Comment("update refused").Write();
    return lock.error();
  }
  // An empty fromVersion counts as an ordinary update. Going from 1.3 to 1.4 sets the old file
  // aside as T.prev; going from 1.4 to 1.4 uses T.reinstall and leaves T.prev untouched.
  const bool reinstall = !fromVersion.empty() && fromVersion == toVersion;
  r.aside = reinstall ? target + ".reinstall" : r.prev();
  r.phase = std::string(upgrade::PhaseApplying);
  r.fromVersion = fromVersion;
  r.toVersion = toVersion;
  r.startedOn = r.now();
  r.save();
  line(r.log().Inf(), "Run")
      .Str("from", fromVersion)
      .Str("to", toVersion)
      .Str("target", target)
      .Comment("apply executor starting")
      .Write();

  // For failures before the new binary is in place; once it has been copied in, errors go to
  // rollback instead.
  auto fail = [&](Error err) {
    r.phase = std::string(upgrade::PhaseFailed);
    r.error = err.Message();
    r.save();
    line(r.log().Err(), "Run").Error(err).Comment("update failed").Write();
    return err;
  };
  // Both files are checked before the service is touched, so a missing one does not interrupt it.
  if (Error err = statErr(staged)) return fail(Errorf("staged binary missing: %w", err));
  if (Error err = statErr(target)) return fail(Errorf("installed binary missing at %s: %w", target, err));
  // Must be read before the stop and swap, since healthGate needs to know whether the old program
  // was linked.
  const std::optional<upgrade::Health> before = upgrade::ReadHealth(folder);
  const bool installed = r.svc().IsInstalled();
  // Remembered because the stop below changes the answer; it later decides whether to start the
  // service and gate on health.
  const bool running = r.svc().IsRunning();
  if (running) {
    if (Error err = r.svc().StopService()) return fail(Errorf("stop service: %w", err));
    if (Error err = r.waitStopped()) return fail(err);
  }
  // Clears a leftover from an earlier run. The file is often absent, so the result is ignored.
  std::remove(r.aside.c_str());
  if (Error err = renameErr(target, r.aside)) return fail(Errorf("set aside installed binary: %w", err));
  if (Error err = utilz::CopyFile(staged, target, 0755)) {
    // Renaming back also replaces a partly written target. The outcome of this restore is reported
    // inside the copy error.
    Error restore = renameErr(r.aside, target);
    return fail(Errorf("install staged binary: %w (restore: %v)", err, restore));
  }
  // A reinstall keeps T.prev as it was; its own set-aside copy goes once the new file is good.
  auto dropReinstallCopy = [&] {
    if (reinstall) std::remove(r.aside.c_str());
  };

  if (installed && running) {
    // Taken before the start, so a snapshot written by the new process is later than this mark.
    const TimePoint started = r.now();
    if (Error err = r.svc().StartService()) return rollback(r, Errorf("start updated service: %w", err));
    r.phase = std::string(upgrade::PhaseHealthCheck);
    r.save();
    if (Error err = healthGate(r, before, started, toVersion)) return rollback(r, err);
    r.phase = std::string(upgrade::PhaseDone);
    r.save();
    dropReinstallCopy();
    recordFloor(r, channel, indexPublishedOn);
    line(r.log().Inf(), "Run").Str("to", toVersion).Comment("update applied and health gated").Write();
    return {};
  }
  r.phase = std::string(upgrade::PhaseDone);
  r.save();
  dropReinstallCopy();
  recordFloor(r, channel, indexPublishedOn);
  line(r.log().Inf(), "Run")
      .Str("to", toVersion)
      .Comment("binary swapped; service was not running, no health gate")
      .Write();
  return {};
}

Error RollbackPrevious(const std::string& folder, const std::string& target, loglib::LoggerPtr log, const Env& env) {
  run r(std::move(log), env, folder, target);
  auto lock = upgrade::ExecutorLock::Acquire(folder);
  if (!lock) return lock.error();
  const std::string tmp = target + ".rollback-tmp";
  if (Error err = statErr(r.prev())) return Errorf("no previous binary retained at %s: %w", r.prev(), err);
  const bool running = r.svc().IsRunning();
  if (running) {
    if (Error err = r.svc().StopService()) return Errorf("stop service: %w", err);
    if (Error err = r.waitStopped()) return err;
  }
  std::remove(tmp.c_str());
  if (Error err = renameErr(target, tmp)) return Errorf("set aside current binary: %w", err);
  if (Error err = renameErr(r.prev(), target)) {
    IgnoreError(renameErr(tmp, target),
                "best effort: the restore error is the one reported; this puts the current binary back");
    return Errorf("restore previous binary: %w", err);
  }
  if (Error err = renameErr(tmp, r.prev())) return Errorf("retain replaced binary: %w", err);
  // Writes the two keys directly instead of calling r.save(), which would overwrite the recorded
  // versions and start time with this object's empty ones.
  IgnoreError(upgrade::UpdateState(folder, r.now(),
                                   [](upgrade::State& s) {
                                     s.phase = std::string(upgrade::PhaseRolledBack);
                                     s.error = "manual rollback";
                                     return true;
                                   }),
              "the update's outcome never depends on the record of it");
  // A service that was stopped beforehand stays stopped.
  if (running) return r.svc().StartService();
  return {};
}

}  // namespace vorn::selfupdate
