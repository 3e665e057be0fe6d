// update_commands.cpp — the self-update commands under "update" and the hidden "apply-update".
//
// None of them talks to the running node: they read and write the shared update files in the
// configuration folder, use the release channel and staging directly, control the service through
// the node's own service control, and leave applying at an idle moment to the node's pending
// waiter, which reads the same state file. Every record they write carries the source "cli".
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/format.h"
#include "loglib/logger.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cmd/progress.h"
#include "vornd/cmd/tree.h"
#include "vornd/service/control.h"
#include "vornd/shared/build_info.h"
#include "vornd/shared/container.h"
#include "vornd/shared/target.h"
#include "vornd/update/ops.h"
#include "vornd/update/selfupdate/executor.h"
#include "vornd/update/upgrade/executor_lock.h"
#include "vornd/update/upgrade/state.h"

namespace vorn::cmd {

namespace {

constexpr const char* kSource = "cli";

void out(const std::string& text) { std::fputs(text.c_str(), stdout); }

// fatal ends the command: "error: <text>" on standard error, exit code 1.
[[noreturn]] void fatal(const Error& err) {
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", err.Message().c_str());
  std::fflush(stderr);
  std::exit(1);
}

// updateDataDir: the configuration folder; a folder that cannot be resolved ends the command.
std::string updateDataDir() {
  auto f = cfg::GetConfigFolder();
  if (!f) fatal(f.error());
  return *f;
}

// cliLogger: info and above on standard error, in colour only on a terminal (the executor's
// standard error is update.log), or a logger that writes nothing.
loglib::LoggerPtr cliLogger(const std::string& name) {
  auto l = loglib::New("vornd-" + name,
                       {loglib::OptSeverity(loglib::SeverityInfo), loglib::OptDestination(loglib::DstStderr),
                        loglib::OptColorOutput(::isatty(STDERR_FILENO) == 1)});
  return l ? *l : loglib::NewDiscard();
}

// localTime: the time in the machine's zone, RFC 3339 in whole seconds with the zone offset.
std::string localTime(TimePoint t) {
  const time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm lt {};
  ::localtime_r(&secs, &lt);
  std::string text = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                             lt.tm_min, lt.tm_sec);
  long off = lt.tm_gmtoff;
  if (off == 0) return text + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return text + Sprintf("%s%02d:%02d", std::string(1, sign), off / 3600, (off % 3600) / 60);
}

bool isSet(TimePoint t) { return t.time_since_epoch().count() != 0; }

// stagedVersion: the version in a staged program's name ("vornd-<version>", ".exe" dropped).
Result<std::string> stagedVersion(const std::string& staged) {
  std::string base = std::filesystem::path(staged).filename().string();
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  if (!base.starts_with("vornd-") || base.size() <= 6)
    return Unexpected(Errorf("staged path %q is not a versioned binary", staged));
  return base.substr(6);
}

// serviceControl gives the executor the node's own service control.
class serviceControl final : public selfupdate::ServiceControl {
 public:
  bool IsInstalled() override { return service::IsInstalled(); }
  bool IsRunning() override { return serviceRunning(); }
  Error StopService() override { return service::StopService(); }
  Error StartService() override { return service::StartService(); }
  // serviceRunning: the service reports running; a failed query counts as not running.
  static bool serviceRunning() {
    auto r = service::IsRunning();
    return r && *r;
  }
};

selfupdate::Env executorEnv() {
  selfupdate::Env env;
  env.svc = std::make_shared<serviceControl>();
  return env;
}

void printStatus() {
  const std::string folder = updateDataDir();
  const std::string version(shared::Version);
  const bool dev = !shared::IsRelease();
  out(Sprintf("binary version: %s (%s/%s, build %s)\n", version, shared::TargetOS, shared::TargetArch,
              std::string(shared::Build)));
  if (dev) out("build:          development (the scheduled channel check is off)\n");
  if (shared::InContainer()) out("mode:           container (self update disabled; deploy a newer image instead)\n");
  const upgrade::State st = upgrade::LoadState(folder);
  out(Sprintf("phase:          %s\n", st.phase));
  if (!st.fromVersion.empty() || !st.toVersion.empty())
    out(Sprintf("transition:     %s to %s\n", st.fromVersion.empty() ? "none" : st.fromVersion,
                st.toVersion.empty() ? "none" : st.toVersion));
  if (!st.error.empty()) out(Sprintf("error:          %s\n", st.error));
  if (isSet(st.updatedOn)) out(Sprintf("updated on:     %s\n", localTime(st.updatedOn)));
  if (const auto& a = st.lastAction)
    out(Sprintf("last action:    %s from %s on %s (%s)\n", a->version, a->source, localTime(a->on.t), a->disposition));
  if (const auto& c = st.lastCheck) {
    if (!c->error.empty())
      out(Sprintf("last check:     %s from %s FAILED: %s\n", localTime(c->checkedOn.t), c->source, c->error));
    else
      out(Sprintf("last check:     %s on %s (%s)\n", c->version, localTime(c->checkedOn.t), c->source));
  }
  const std::string avail = upgrade::AvailableFor(&st, version);
  if (!avail.empty() && !dev) out(Sprintf("available:      %s\n", avail));
  if (const auto& p = st.pending)
    out(Sprintf("pending:        %s from %s since %s, applies at the next idle moment (%s)\n", p->version, p->source,
                localTime(p->since.t), p->honorWindow ? "inside the policy window" : "ignores the policy window"));
  if (auto h = upgrade::ReadHealth(folder)) {
    out(Sprintf("service health: version %s, dbOpen %t, headsLinked %d, written %s\n", h->version, h->dbOpen,
                h->headsLinked, localTime(h->updatedOn.t)));
    if (const auto& a = h->activity) {
      const std::string state = a->idle ? Sprintf("idle for %ds", a->idleForSeconds) : std::string("busy");
      out(Sprintf("activity:       %s (open files %d, links %d of which linked %d)\n", state, a->openHandles, a->links,
                  a->linksLinked));
    }
  }
  out("policy:         the update policy is edited from the Admin UI (Updates page)\n");
}

// The flags of the commands; one record per tree, kept alive by the commands' actions.
struct updateFlags {
  std::string baseURL, channel = "stable", version, package;
  bool whenIdle = false, forceRollback = false;
  std::string target, staged, toVersion, fromVersion, datadir, execChannel = "stable", publishedOn;
};

void check(const updateFlags& f) {
  const std::string folder = updateDataDir();
  const std::string base = upgrade::ResolveBaseURL(f.baseURL);
  const TimePoint now = Clock::now();
  auto res = update::CheckRelease(folder, base, f.channel);
  if (!res) {
    // A refused address may carry a password: it is recorded without one.
    IgnoreError(
        upgrade::RecordCheck(
            folder, upgrade::Check{"", update::RecordableBaseURL(base), now, kSource, res.error().Message()}, now),
        "the history is informational; the check's error is the one reported");
    fatal(res.error());
  }
  const relz::ChannelRelease& rel = res->release;
  IgnoreError(upgrade::RecordCheck(folder, upgrade::Check{rel.version, base, now, kSource, ""}, now),
              "the history is informational; the command reports the check itself");
  out(Sprintf("running:     %s\n", std::string(shared::Version)));
  out(Sprintf("channel:     %s\n", base));
  out(Sprintf("available:   %s (%s/%s, channel %s)\n", rel.version, rel.goos, rel.goarch, f.channel));
  const upgrade::State st = upgrade::LoadState(folder);
  const std::string avail = upgrade::AvailableFor(&st, shared::Version);
  if (!avail.empty())
    out(Sprintf("an update is available: %s (apply it with: vornd update apply)\n", avail));
  else
    out("this node is at the channel's current version\n");
}

void apply(const updateFlags& f) {
  if (shared::InContainer()) fatal(update::ErrInContainer);
  const std::string folder = updateDataDir();
  const std::string base = upgrade::ResolveBaseURL(f.baseURL);
  // Held from staging on and handed to the executor: a second apply started meanwhile stages
  // nothing and starts nothing.
  auto lock = upgrade::ExecutorLock::Acquire(folder);
  if (!lock) fatal(lock.error());
  std::string stagedPath, version, recordedBase;
  upgrade::FloorCarry carry{"stable", {}};
  if (!f.package.empty()) {
    auto staged = update::StagePackageFile(folder, f.package, shared::Version, f.forceRollback);
    if (!staged) fatal(staged.error());
    auto v = stagedVersion(*staged);
    if (!v) fatal(v.error());
    stagedPath = *staged;
    version = *v;
  } else {
    // The download bar goes to standard error and only to a terminal; it is gone before any line
    // of the command's own is printed.
    progressBar bar("Downloading", stderrIsTerminal());
    auto staged = update::FetchAndStageRelease(folder, base, f.version, shared::Version, f.forceRollback,
                                               [&bar](int64_t done, int64_t total) { bar.update(done, total); });
    bar.clear();
    if (!staged) fatal(staged.error());
    stagedPath = staged->stagedPath;
    version = staged->version;
    carry = staged->carry;
    recordedBase = base;
  }
  const TimePoint now = Clock::now();
  if (f.whenIdle) {
    if (serviceControl::serviceRunning()) {
      upgrade::PendingUpdate p;
      p.version = version;
      p.stagedPath = stagedPath;
      p.baseUrl = recordedBase;
      p.source = kSource;
      p.reason = "operator: apply when idle";
      p.since = now;
      p.honorWindow = false;
      p.channel = carry.Channel;
      p.indexPublishedOn = carry.IndexPublishedOn;
      if (Error err = upgrade::SetPending(folder, p, now)) fatal(err);
      IgnoreError(
          upgrade::RecordAction(folder, upgrade::Action{version, recordedBase, kSource, now, "waitingIdle"}, now),
          "the history is informational; the pending update is recorded already");
      out(
          Sprintf("update to %s staged; the service applies it at its next idle moment (no open transfers and a full "
                  "minute of quiet). Follow with: vornd update status\n",
                  version));
      return;
    }
    out("the service is not running, so there is nothing to wait for; applying now\n");
  }
  (void)upgrade::ClearPending(folder, now);
  IgnoreError(upgrade::RecordAction(folder, upgrade::Action{version, recordedBase, kSource, now, "applied"}, now),
              "the history is informational; the launch below goes ahead either way");
  auto pid =
      update::LaunchApplyUpdate(folder, stagedPath, version, false, carry.Channel, carry.IndexPublishedOn, &*lock);
  if (!pid) {
    // The state must not claim an apply that never started.
    IgnoreError(
        upgrade::RecordAction(folder, upgrade::Action{version, recordedBase, kSource, now, "launchFailed"}, now),
        "the history is informational; the launch error is the one reported");
    fatal(pid.error());
  }
  out(Sprintf("update to %s launched (executor pid %d); follow with: vornd update status\n", version, *pid));
}

void cancel() {
  const std::string folder = updateDataDir();
  const TimePoint now = Clock::now();
  // The pending update is taken and cleared in one locked cycle, so the one reported is the one
  // removed.
  std::optional<upgrade::PendingUpdate> was;
  Error err = upgrade::UpdateState(folder, now, [&was](upgrade::State& st) {
    if (!st.pending) return false;
    was = std::move(st.pending);
    st.pending.reset();
    return true;
  });
  if (err) fatal(err);
  if (!was) {
    out("no update is waiting\n");
    return;
  }
  IgnoreError(upgrade::RecordAction(folder, upgrade::Action{was->version, was->baseUrl, kSource, now, "canceled"}, now),
              "the history is informational; the cancel has taken effect");
  out(Sprintf("update to %s is no longer waiting; the staged binary is kept\n", was->version));
}

void rollback() {
  auto self = update::InstalledBinaryPath();
  if (!self) fatal(self.error());
  const std::string folder = updateDataDir();
  loglib::LoggerPtr log = cliLogger("update-rollback");
  Error err = selfupdate::RollbackPrevious(folder, *self, log, executorEnv());
  log->Flush();
  if (err) fatal(err);
  out("previous binary restored\n");
}

int applyUpdate(const updateFlags& f) {
  if (f.target.empty() || f.staged.empty() || f.toVersion.empty())
    fatal(Error::New("apply-update needs --target, --staged and --to-version"));
  const std::string folder = f.datadir.empty() ? updateDataDir() : f.datadir;
  TimePoint published{};
  if (auto p = ParseRFC3339(f.publishedOn)) published = *p;
  loglib::LoggerPtr log = cliLogger("apply-update");
  Error err = selfupdate::Run(log, folder, f.target, f.staged, f.toVersion, f.fromVersion, f.execChannel, published,
                              executorEnv());
  // The executor has logged and recorded a failure; its lines must reach update.log first.
  log->Flush();
  return err ? 1 : 0;
}

}  // namespace

void addUpdateCommands(Tree& t, CLI::App& update, CLI::App& applyUpdateCmd) {
  auto f = std::make_shared<updateFlags>();
  const std::string baseHelp = "release channel root URL (defaults to the Quorvelle release channel)";

  t.onRun(t.add(update, "status", "Shows the update state, the last check and the pending update"), [] {
    printStatus();
    return 0;
  });

  CLI::App* checkCmd = t.add(update, "check", "Checks the release channel for an available version (no download)");
  checkCmd->add_option("--base-url", f->baseURL, baseHelp);
  checkCmd->add_option("--channel", f->channel, "release channel");
  t.onRun(checkCmd, [f] {
    check(*f);
    return 0;
  });

  CLI::App* applyCmd =
      t.add(update, "apply", "Fetches, verifies, stages and applies an update (swap, restart, health gate, rollback)");
  applyCmd->add_option("--base-url", f->baseURL, baseHelp);
  applyCmd->add_option("--version", f->version, "exact version to apply (default: the channel's current)");
  applyCmd->add_option("--package", f->package, "local signed package file to apply instead of fetching");
  applyCmd->add_flag("--when-idle", f->whenIdle,
                     "stage now and let the running service apply at its next idle moment (no open transfers and a "
                     "full minute of quiet)");
  applyCmd->add_flag("--force-rollback", f->forceRollback,
                     "allow a version below the one already installed on this node (a deliberate rollback)");
  t.onRun(applyCmd, [f] {
    apply(*f);
    return 0;
  });

  t.onRun(t.add(update, "cancel", "Cancels an update waiting for an idle moment (the staged binary is kept)"), [] {
    cancel();
    return 0;
  });

  t.onRun(t.add(update, "rollback", "Restores the retained previous binary and restarts the service"), [] {
    rollback();
    return 0;
  });

  applyUpdateCmd.add_option("--target", f->target, "installed binary path");
  applyUpdateCmd.add_option("--staged", f->staged, "staged binary path");
  applyUpdateCmd.add_option("--to-version", f->toVersion, "version being installed");
  applyUpdateCmd.add_option("--from-version", f->fromVersion, "version being replaced");
  applyUpdateCmd.add_option("--datadir", f->datadir, "configuration folder holding the update state");
  applyUpdateCmd.add_option("--channel", f->execChannel, "release channel the package came from");
  applyUpdateCmd.add_option("--index-published-on", f->publishedOn,
                            "publication time of the channel index the package came from (RFC3339)");
  t.onRun(&applyUpdateCmd, [f] { return applyUpdate(*f); });
}

}  // namespace vorn::cmd
