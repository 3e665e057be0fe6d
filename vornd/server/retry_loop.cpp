// retry_loop.cpp — the controller's background loop: every tick a retry pass (build what is
// missing or stale, as the tracker allows) and a re-probe pass (check installed back ends, mark
// the silent ones degraded without taking their links down).
#include <algorithm>
#include <set>
#include <thread>

#include "base/format.h"
#include "vornd/server/conn_controller.h"
#include "vornd/server/log_util.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::node {

using detail::cc;

void connController::StartRetryLoop() {
  std::call_once(retryStartOnce, [this] {
    std::unique_lock lk(mu);
    if (closed) return;
    auto [ctx, cancel] = WithCancel(Background());
    retryCancel = cancel;
    retryDone = std::make_shared<doneSignal>();
    addBuild();
    auto done = retryDone;
    lk.unlock();
    std::thread([self = shared_from_this(), ctx = ctx, done] { self->runRetryLoop(ctx, done); }).detach();
  });
}

void connController::cancelRetryLoop() {
  std::call_once(retryStopOnce, [this] {
    CancelFunc c;
    {
      std::shared_lock lk(mu);
      c = retryCancel;
    }
    if (c) c();
  });
}

void connController::waitRetryLoop(std::chrono::nanoseconds wait) {
  std::shared_ptr<doneSignal> d;
  {
    std::shared_lock lk(mu);
    d = retryDone;
  }
  if (!d) return;
  if (!d->waitFor(wait)) {
    cc(log->Wrn(), "waitRetryLoop")
        .Comment("the retry loop did not end within the stop wait; its build will be discarded when it returns")
        .Write();
  }
}

void connController::runRetryLoop(Context ctx, std::shared_ptr<doneSignal> done) {
  auto next = std::chrono::steady_clock::now() + retryEvery;
  while (!ctx.IsDone()) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      if (ctx.WaitFor(next - now)) break;
      continue;
    }
    retryPass(ctx);
    reprobePass(ctx);
    // Ticks that fell during a long pass are not queued beyond one.
    next += retryEvery;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
  }
  doneBuild();
  done->close();
}

void connController::retryPass(const Context& ctx) {
  std::vector<buildCandidate> cands;
  {
    std::unique_lock lk(mu);
    if (closed || ctx.IsDone()) return;
    cands = collectMissingLocked(true);
  }
  if (cands.empty()) return;
  const cfg::SrvConfig settings = config();
  auto [id, err] = resolveIdentity("retryPass", settings);
  if (err) {
    release(cands);
    return;
  }
  buildBatch(ctx, std::move(cands), std::chrono::system_clock::now() + passBudget, id);
}

void connController::reprobePass(const Context& ctx) {
  std::vector<reprobeCandidate> cands;
  {
    std::unique_lock lk(mu);
    if (closed || ctx.IsDone()) return;
    cands = collectReprobeLocked();
  }
  const auto deadline = std::chrono::steady_clock::now() + reprobePassBudget;
  for (const auto& c : cands) {
    if (ctx.IsDone() || std::chrono::steady_clock::now() > deadline) return;
    (void)reprobeSet(ctx, c.key, c.vfsID, c.ls);
  }
}

std::vector<reprobeCandidate> connController::collectReprobeLocked() {
  struct withTime {
    reprobeCandidate c;
    bool hasRecord;
    TimePoint checked;
  };
  std::vector<withTime> found;
  std::set<std::string> seen;
  for (const auto& [key, w] : wanted) {
    if (seen.count(w.spec.VfsID)) continue;
    auto inst = conns.find(key);
    if (inst == conns.end() || inst->second->epoch != w.epoch || !inst->second->backend) continue;
    if (auto b = building.find(key); b != building.end() && b->second >= 1) continue;
    if (!health.reprobeDue(w.spec.VfsID, reprobeEvery)) continue;
    seen.insert(w.spec.VfsID);
    auto [rec, has] = health.get(w.spec.VfsID);
    found.push_back({{key, w.spec.VfsID, inst->second}, has, rec.Last.CheckedAt});
  }
  std::stable_sort(found.begin(), found.end(), [](const withTime& a, const withTime& b) {
    if (a.hasRecord != b.hasRecord) return !a.hasRecord;
    return a.checked < b.checked;
  });
  std::vector<reprobeCandidate> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.c));
  return out;
}

Error connController::reprobeSet(const Context& ctx, const std::string& key, const std::string& vfsID,
                                 const linkSetPtr& ls) {
  const auto started = std::chrono::steady_clock::now();
  auto [pctx, cancel] = WithTimeout(ctx, probeLimit);
  Error perr = probe(pctx, *ls->backend);
  cancel();
  const auto taken = std::chrono::steady_clock::now() - started;
  std::optional<cfg::VFSConfig> def;
  if (perr) {
    if (auto d = store->LoadVFS(vfsID)) def = *d;
  }
  std::unique_lock lk(mu);
  auto inst = conns.find(key);
  auto w = wanted.find(key);
  if (closed || inst == conns.end() || inst->second != ls || w == wanted.end() || w->second.epoch != ls->epoch) {
    cc(log->Dbg(), "reprobeSet")
        .Str("vfsID", vfsID)
        .Comment("re probe outcome dropped: the connection was replaced or removed during the probe")
        .Write();
    return {};
  }
  if (perr) {
    auto [phase, reason] = vfsprobe::Describe(vfsprobe::MakeFailure("open_root", perr), def ? &*def : nullptr);
    BackendHealth rec = health.recordProbeFailure(vfsID, phase, reason, taken);
    cc(log->Wrn(), "reprobeSet")
        .Str("vfsID", vfsID)
        .Str("remoteEndpointID", ls->spec.ReID)
        .Str("phase", phase)
        .Str("reason", reason)
        .Num("attempts", rec.Attempts)
        .Str("nextProbeAt", FormatRFC3339(rec.NextRetryAt))
        .Comment("installed storage backend stopped answering; link kept and marked degraded")
        .Write();
    return perr;
  }
  auto [before, had] = health.get(vfsID);
  health.recordSuccess(vfsID, taken);
  if (had && before.State == BackendDegraded) {
    cc(log->Inf(), "reprobeSet")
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
    std::unique_lock lk(mu);
    for (const auto& [k, w] : wanted) {
      if (w.spec.VfsID != vfsID) continue;
      auto inst = conns.find(k);
      if (inst == conns.end() || inst->second->epoch != w.epoch || !inst->second->backend) continue;
      key = k;
      ls = inst->second;
      break;
    }
  }
  if (!ls) return Errorf("vfs %q has no installed connection to probe", vfsID);
  return reprobeSet(ctx, key, vfsID, ls);
}

}  // namespace vorn::node
