// retry_loop.cpp — the background loop, and the controller's two passes it runs: the retry pass
// (build what is missing or stale, as the tracker allows) and the re-probe pass (check installed
// back ends, mark the silent ones degraded without taking their links down).
#include "vornd/server/retry_loop.h"

#include "base/format.h"
#include "vornd/server/conn_controller.h"
#include "vornd/server/log_util.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::node {

using detail::cc;

// ---- the loop -------------------------------------------------------------------------------------

bool retryLoop::start(std::chrono::nanoseconds every, TickFn tick, EndFn ended) {
  std::scoped_lock lk(mu_);
  if (started_ || stopped_) return false;
  started_ = true;
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  task_.Go([ctx = ctx, every, tick = std::move(tick), ended = std::move(ended)] {
    // The steady clock keeps the schedule unaffected by changes to the wall time.
    auto next = std::chrono::steady_clock::now() + every;
    while (!ctx.IsDone()) {
      const auto now = std::chrono::steady_clock::now();
      if (now < next) {
        if (ctx.WaitFor(next - now)) break;
        // Goes back to read the clock again, so a wait that ends early does not bring the tick
        // forward.
        continue;
      }
      if (!tick(ctx)) break;
      // Ticks that fell during a long pass are not queued beyond one.
      next += every;
      // With a 10 s interval, a tick due at 10 that finishes at 35 moves next to 20, which is
      // past, so it becomes 35: one tick runs at once and the following one is due at 45.
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
    }
    // Reached on each way out of the loop, whether cancelled or told by tick that the owner is
    // gone, so the caller can balance what it counted before start.
    ended();
  });
  return true;
}

void retryLoop::stop() {
  CancelFunc c;
  {
    std::scoped_lock lk(mu_);
    stopped_ = true;
    c = cancel_;
  }
  // Called on a copy after mu_ is released, so whatever the cancel triggers does not run under the
  // lock. It is empty when the loop was never started.
  if (c) c();
}

bool retryLoop::waitFor(std::chrono::nanoseconds limit) { return task_.WaitFor(limit); }

retryLoop::~retryLoop() { stop(); }

// ---- the controller's side ------------------------------------------------------------------------

void connController::StartRetryLoop() {
  std::unique_lock lk(mu_);
  if (closed_) return;
  // The loop's closures are held by a member of this controller, so a strong pointer here would
  // form a cycle and keep it alive.
  std::weak_ptr<connController> w = weak_from_this();
  // Counted before the start because the new thread may reach doneBuild at any moment; a refused
  // start takes the count back below.
  addBuild();
  const bool started = retry_.start(
      opt_.retryEvery,
      [w](const Context& ctx) {
        auto self = w.lock();
        if (!self) return false;
        self->retryPass(ctx);
        self->reprobePass(ctx);
        return true;
      },
      [w] {
        if (auto self = w.lock()) self->doneBuild();
      });
  if (!started) doneBuild();
}

void connController::waitRetryLoop(std::chrono::nanoseconds wait) {
  if (!retry_.waitFor(wait)) {
    cc(log_->Wrn(), "waitRetryLoop")
        .Comment("the retry loop did not end within the stop wait; its build will be discarded when it returns")
        .Write();
  }
}

void connController::retryPass(const Context& ctx) {
  std::vector<buildCandidate> cands;
  {
    std::unique_lock lk(mu_);
    if (closed_ || ctx.IsDone()) return;
    // Claims the candidates under the lock; identity and builds are handled after it is released.
    // True asks for outdated sets as well as missing ones.
    cands = reconciler_.collectMissing(true, health_);
  }
  if (cands.empty()) return;
  const cfg::SrvConfig settings = opt_.config();
  auto id = resolveIdentity("retryPass", settings);
  if (!id) {
    // Without this the keys would stay counted as building, and later passes would skip them.
    release(cands);
    return;
  }
  buildBatch(ctx, std::move(cands), std::chrono::system_clock::now() + opt_.passBudget, *id);
}

void connController::reprobePass(const Context& ctx) {
  std::vector<reprobeCandidate> cands;
  {
    std::unique_lock lk(mu_);
    if (closed_ || ctx.IsDone()) return;
    cands = reconciler_.collectReprobe(health_, opt_.reprobeEvery);
  }
  const auto deadline = std::chrono::steady_clock::now() + opt_.reprobePassBudget;
  for (const auto& c : cands) {
    // Tested between probes only, so a probe begun just before the deadline can run past it by up
    // to its own limit. Candidates come longest unchecked first, so a cut falls on the more
    // recently checked.
    if (ctx.IsDone() || std::chrono::steady_clock::now() > deadline) return;
    IgnoreError(reprobeSet(ctx, c.key, c.vfsID, c.ls),
                "a failed reprobe keeps its set unhealthy; the next pass tries again");
  }
}

Error connController::reprobeSet(const Context& ctx, const std::string& key, const std::string& vfsID,
                                 const linkSetPtr& ls) {
  const auto started = std::chrono::steady_clock::now();
  auto [pctx, cancel] = WithTimeout(ctx, opt_.probeLimit);
  // Probes without mu_, so a slow back end does not hold up the controller. ls must have a back
  // end; both collectReprobe and reprobeTarget select only such sets.
  Error perr = opt_.probe(pctx, *ls->backend);
  cancel();
  const auto taken = std::chrono::steady_clock::now() - started;
  std::optional<cfg::VFSConfig> def;
  if (perr) {
    // Loaded before taking mu_, and only on failure, where it helps describe the error; if it
    // cannot be loaded, the description is made without it.
    if (auto d = opt_.store->LoadVFS(vfsID)) def = *d;
  }
  std::unique_lock lk(mu_);
  // The set may have been replaced while the lock was free. Its outcome then says nothing about
  // the present connection, so the health record stays untouched and the caller gets no error.
  if (closed_ || !reconciler_.reprobeHolds(key, ls)) {
    cc(log_->Dbg(), "reprobeSet")
        .Str("vfsID", vfsID)
        .Comment("re probe outcome dropped: the connection was replaced or removed during the probe")
        .Write();
    return {};
  }
  if (perr) {
    auto [phase, reason] =
        vfsprobe::Describe(vfsprobe::MakeFailure(vfsprobe::Phase::OpenRoot, perr), def ? &*def : nullptr);
    BackendHealth rec = health_.recordProbeFailure(vfsID, phase, reason, taken);
    cc(log_->Wrn(), "reprobeSet")
        .Str("vfsID", vfsID)
        .Str("remoteEndpointID", ls->spec.ReID)
        .Str("phase", vfsprobe::PhaseText(phase))
        .Str("reason", reason)
        .Num("attempts", rec.Attempts)
        .Str("nextProbeAt", FormatRFC3339(rec.NextRetryAt))
        .Comment("installed storage backend stopped answering; link kept and marked degraded")
        .Write();
    return perr;
  }
  // Read before recordSuccess updates the record; the old state and attempt count are needed to
  // log a recovery, which is reported only when the back end was degraded.
  auto [before, had] = health_.get(vfsID);
  health_.recordSuccess(vfsID, taken);
  if (had && before.State == BackendDegraded) {
    cc(log_->Inf(), "reprobeSet")
        .Str("vfsID", vfsID)
        .Num("failedProbes", before.Attempts)
        .Comment("installed storage backend answering again")
        .Write();
  }
  return {};
}

Error connController::ReprobeVFS(const Context& ctx, const std::string& vfsID) {
  std::string key;
  linkSetPtr ls;
  {
    std::unique_lock lk(mu_);
    // Takes a shared reference and drops the lock before probing, because reprobeSet locks mu_
    // itself.
    std::tie(key, ls) = reconciler_.reprobeTarget(vfsID);
  }
  if (!ls) return Errorf("vfs %q has no installed connection to probe", vfsID);
  return reprobeSet(ctx, key, vfsID, ls);
}

}  // namespace vorn::node
