/*
 * Polls for a staged update and launches the apply executor once the node is idle and the policy
 * allows it. A background thread calls evaluate, sleeps for a time chosen by the verdict, and
 * wakes early on a kick or a stop. evaluate reads the pending record from disk each round, drops
 * it when it no longer applies, leaves it in place while it waits, and clears it once a launch was
 * tried. The idle stretch is kept under mu_ and shared with snapshot, while wmu_ covers only the
 * stop and kick flags.
 */
#include "vornd/server/pending_waiter.h"

#include "utilz/files.h"

namespace vorn::node {

namespace {

loglib::LogEntry wl(loglib::LogEntry&& e) {
  e.Svc("vornd-update").Fn("pendingWaiter");
  return std::move(e);
}

}  // namespace

void stopSignal::close() {
  {
    std::scoped_lock lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool stopSignal::closed() {
  std::scoped_lock lk(mu_);
  return closed_;
}

// A signal closed before the call returns true at once, because the predicate is tested before
// sleeping.
bool stopSignal::waitFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

bool idleNow(const upgrade::Activity& a, TimePoint now) {
  if (a.openHandles > 0) return false;
  // A zero time point stands for no recorded activity, which counts as idle. Otherwise, with the
  // last activity at 12:00:00, the node is busy at 12:00:59 and idle at 12:01:00.
  if (a.lastActivity.time_since_epoch().count() == 0) return true;
  return now - a.lastActivity >= std::chrono::seconds(60);
}

pendingWaiter::pendingWaiter(std::string dir, loglib::LoggerPtr l, Funcs f)
    : dataDir_(std::move(dir)), log_(l ? std::move(l) : loglib::NewDiscard()), f_(std::move(f)) {}

pendingWaiter::~pendingWaiter() { close(); }

void pendingWaiter::start(std::chrono::nanoseconds idleWait, std::chrono::nanoseconds busyWait) {
  // Start at most once: assigning over a joinable std::thread terminates the process.
  task_ = std::thread([this, idleWait, busyWait] {
    for (;;) {
      // Runs without wmu_, so kickNow does not block on a long evaluation; its flag stays set and
      // ends the next wait at once.
      const std::string v = evaluate();
      std::unique_lock lk(wmu_);
      wcv_.wait_for(lk, v == "none" ? idleWait : busyWait, [&] { return stopped_ || kicked_; });
      if (stopped_) return;
      kicked_ = false;
    }
  });
}

void pendingWaiter::close() {
  {
    std::scoped_lock lk(wmu_);
    stopped_ = true;
  }
  wcv_.notify_all();
  // The thread captures this, so it must be joined before the members go. A close made from the
  // task itself skips the join, since a thread cannot join itself.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void pendingWaiter::kickNow() {
  {
    std::scoped_lock lk(wmu_);
    kicked_ = true;
  }
  wcv_.notify_all();
}

std::pair<bool, TimePoint> pendingWaiter::observe(const upgrade::Activity& a, TimePoint now) {
  std::scoped_lock lk(mu_);
  if (idleNow(a, now)) {
    // The start is set once per idle stretch and kept until a busy look resets it. With the last
    // activity at 12:00:00 and a first idle look at 12:01:05, snapshot reports 65 seconds; with no
    // activity recorded, counting starts at now.
    if (idleSince_.time_since_epoch().count() == 0)
      idleSince_ = a.lastActivity.time_since_epoch().count() != 0 ? a.lastActivity : now;
    return {true, idleSince_};
  }
  idleSince_ = TimePoint{};
  return {false, TimePoint{}};
}

upgrade::Activity pendingWaiter::snapshot() {
  upgrade::Activity a = f_.activity ? f_.activity() : upgrade::Activity{};
  const TimePoint now = f_.now();
  auto [idle, since] = observe(a, now);
  a.idle = idle;
  if (idle && since.time_since_epoch().count() != 0)
    a.idleForSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  return a;
}

void pendingWaiter::note(const upgrade::PendingUpdate& p, std::string_view why, std::string_view text) {
  std::scoped_lock lk(mu_);
  // Logs only when the reason changes, so a node found busy on many rounds writes one line instead
  // of one every few seconds.
  if (lastWhy_ == why) return;
  lastWhy_ = std::string(why);
  wl(log_->Dbg()).Str("version", p.version).Str("why", why).Comment("%s", text).Write();
}

void pendingWaiter::recordAction(const upgrade::PendingUpdate& p, std::string_view disposition) {
  const TimePoint now = f_.now();
  IgnoreError(upgrade::RecordAction(
                  dataDir_, upgrade::Action{p.version, p.baseUrl, p.source, now, std::string(disposition)}, now),
              "the history is informational; the update goes on either way");
}

void pendingWaiter::clear() { (void)upgrade::ClearPending(dataDir_, f_.now()); }

std::string pendingWaiter::evaluate() {
  const TimePoint now = f_.now();
  upgrade::Activity a = f_.activity ? f_.activity() : upgrade::Activity{};
  // Observed before the state is loaded, so the idle stretch is tracked even while nothing is
  // pending.
  const bool idle = observe(a, now).first;
  const upgrade::State st = upgrade::LoadState(dataDir_);
  if (!st.pending) return "none";
  // p points into the local st, so it stays valid after clear() has removed the record on disk.
  const upgrade::PendingUpdate& p = *st.pending;
  if (f_.running && p.version == f_.running()) {
    clear();
    wl(log_->Inf()).Comment("the pending update is the running version; nothing left to wait for").Write();
    return "applied";
  }
  if (!utilz::FileExists(p.stagedPath)) {
    clear();
    recordAction(p, "stagedBinaryMissing");
    wl(log_->Wrn())
        .Str("version", p.version)
        .Str("path", p.stagedPath)
        .Comment("the staged binary is gone; the pending update is dropped and the next discovery stages again")
        .Write();
    return "stagedBinaryMissing";
  }
  const cfg::UpdatePolicy policy = f_.policy ? f_.policy() : cfg::UpdatePolicy{};
  // Only the "auto" source depends on the policy still being automatic; an update from another
  // source goes on to the idle and window checks.
  if (p.source == "auto" && !policy.Automatic()) {
    clear();
    recordAction(p, "autoDisabled");
    wl(log_->Inf())
        .Comment("the update policy no longer installs automatically; the staged release waits for an operator")
        .Write();
    return "autoDisabled";
  }
  if (!idle) {
    note(p, "busy", "waiting: the node is busy");
    return "busy";
  }
  if (p.honorWindow && !policy.InWindow(now)) {
    note(p, "outsideWindow", "waiting: outside the update policy window");
    return "outsideWindow";
  }
  auto pid = f_.launch(dataDir_, p.stagedPath, p.version, upgrade::FloorCarry{p.channel, p.indexPublishedOn});
  // Cleared whether or not the launch worked, so a failing executor is not launched again every
  // few seconds.
  clear();
  if (!pid) {
    recordAction(p, "launchFailed");
    wl(log_->Err())
        .Str("version", p.version)
        .Error(pid.error())
        .Comment("apply executor failed to launch; the release stays staged")
        .Write();
    return "launchFailed";
  }
  recordAction(p, "applied");
  wl(log_->Inf())
      .Str("version", p.version)
      .Num("pid", *pid)
      .Str("source", p.source)
      .Comment("node idle; apply executor launched")
      .Write();
  return "launched";
}

}  // namespace vorn::node
