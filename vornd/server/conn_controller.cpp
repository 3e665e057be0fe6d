// conn_controller.cpp — creation, the full, per-VFS and per-endpoint reconciliations, removals,
// the primary-link look-up, and the stop.
#include "vornd/server/conn_controller.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "orvel/errors.h"
#include "vornd/server/health_reporter.h"
#include "vornd/server/log_util.h"
#include "vornd/server/metrics.h"
#include "vornd/server/vfs_builder.h"
#include "vornd/shared/build_info.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::node {

using detail::cc;

// Keeps the link count of a set within 1 to 8: 0 or a negative value gives 1, 12 gives 8. The cast
// cannot lose anything because the value is in range by then.
int clampLinks(int64_t n) {
  if (n <= 0) return 1;
  if (n > 8) return 8;
  return static_cast<int>(n);
}

// ---- small pieces -------------------------------------------------------------------------------

void doneSignal::close() {
  {
    // The flag is set under the mutex so that a waiter which has just tested it and is about to
    // sleep cannot miss the notification.
    std::scoped_lock lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// True as soon as the signal is closed, at once when it already was; false when the time runs out
// first.
bool doneSignal::waitFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

// Each call needs one doneBuild on every path out of the build, or waitBuilds runs to its full
// limit at the stop.
void connController::addBuild() {
  std::scoped_lock lk(buildsMu_);
  ++buildsCount_;
}

void connController::doneBuild() {
  {
    std::scoped_lock lk(buildsMu_);
    --buildsCount_;
  }
  buildsCv_.notify_all();
}

// Must be called without mu_: a build in flight needs that lock to settle its result before it
// reports itself done.
bool connController::waitBuilds(std::chrono::nanoseconds d) {
  std::unique_lock lk(buildsMu_);
  return buildsCv_.wait_for(lk, d, [&] { return buildsCount_ <= 0; });
}

Result<std::vector<cfg::VFSConfig>> cfgStore::LoadAllVFS() { return cfg::VFSConfigLoadAll(false); }
Result<cfg::RemoteEndpoint> cfgStore::LoadRemote(const std::string& id) { return cfg::RemEndpointLoad(id); }
Result<std::map<std::string, cfg::RemoteEndpoint>> cfgStore::LoadRemotes() { return cfg::RemEnpointsLoadAllAsMap(); }
Result<cfg::VFSConfig> cfgStore::LoadVFS(const std::string& id) { return cfg::VFSConfigLoad(id); }

// ---- creation -----------------------------------------------------------------------------------

connController::connController(loglib::LoggerPtr l, ConnControllerOptions o)
    : log_(l ? std::move(l) : loglib::NewDiscard()), opt_(std::move(o)) {
  if (!opt_.store) opt_.store = std::make_shared<cfgStore>();
  if (!opt_.config) opt_.config = [] { return cfg::GetAtomicConfig(); };
  if (opt_.agentVersion.empty()) opt_.agentVersion = std::string(shared::Version);
  // The default closures below hold this copy of the logger, so they do not depend on the
  // controller for it.
  loglib::LoggerPtr lg = log_;
  if (!opt_.build) {
    vfsz::LogCB logCB = [lg](vfsz::Severity sev, std::string_view svc, std::string_view fn, std::string_view tag,
                             const Error& err, TimePoint start, int64_t recv, int64_t sent, const vfsz::LogKVs& kvs) {
      detail::backendLogLine(*lg, sev, svc, fn, tag, err, start, recv, sent, kvs);
    };
    opt_.build = [logCB](const cfg::VFSConfig& def) { return vfsToVfsz(logCB, def); };
  }
  if (!opt_.probe)
    opt_.probe = [lg](const Context& ctx, vfsz::VirtualFS& fs) { return vfsprobe::ProbeFS(ctx, lg, fs); };
  if (!opt_.newServer) {
    // Captures the bare pointer on purpose: the closure is stored in the controller itself, and an
    // owning pointer here would form a cycle that keeps the controller alive for good.
    opt_.newServer = [this](const cfg::VFSConfig& def, const std::string& nodeID, const cfg::RemoteEndpoint& ep,
                            const vornIdentity& id, uint32_t index, vfsz::VirtualFSPtr fs) {
      return defaultNewServer(def, nodeID, ep, id, index, std::move(fs));
    };
  }
  if (!opt_.start) {
    opt_.start = [this](IServerPtr s) { linkLoops_.Go([s] { s->ReConnectLoop(); }); };
  }
  dispatch_ = std::make_shared<fsOpDispatcher>(opt_.events);
  if (opt_.healthClock) health_.now = opt_.healthClock;
  reporter_ = std::make_unique<healthReporter>(this);
  reporter_->debounce = opt_.reportDebounce;
  reporter_->heartbeat = opt_.reportHeartbeat;
  healthReporter* rep = reporter_.get();
  // The tracker is also changed while mu_ is held exclusively, as in reconcileKeys and RemoveVFS,
  // so this callback runs under that lock and notify must not take it.
  health_.setOnChange([rep] { rep->notify(); });
}

// The operations that call shared_from_this need a shared owner, which the controller gets here.
connControllerPtr newConnController(loglib::LoggerPtr log, ConnControllerOptions opts) {
  gauge::Set(0);
  return connControllerPtr(new connController(std::move(log), std::move(opts)));
}

connController::~connController() {
  // Links still installed (a controller let go without Close) are shut down here, so their loops
  // end and can be joined.
  for (const auto& [key, set] : reconciler_.sets()) detail::stopLinks(*set);
}

// ---- full reconciliation --------------------------------------------------------------------------

Error connController::Reconcile() {
  // Holds the controller for the whole call, so it cannot be destroyed while a build runs without
  // the lock.
  auto self = shared_from_this();
  const cfg::SrvConfig settings = opt_.config();
  auto id = resolveIdentity("Reconcile", settings);
  if (!id) {
    // Credentials that no longer resolve (a retired or blanked identity) take every installed
    // set down; the wanted entries stay, so the retry pass builds them again once new
    // credentials resolve.
    std::unique_lock lk(mu_);
    // A closed controller is left alone, since Close shuts down the installed sets itself and
    // waits for them.
    if (!closed_ && !reconciler_.sets().empty()) {
      cc(log_->Wrn(), "Reconcile")
          .Num("sets", static_cast<int64_t>(reconciler_.sets().size()))
          .Comment("node credentials no longer resolve; shutting down every installed connection")
          .Write();
      for (const auto& set : reconciler_.takeAll()) shutdownSet("Reconcile", set);
    }
    return id.error();
  }
  // Both loads finish before anything is touched, so a store that cannot be read leaves the
  // installed links running.
  auto all = opt_.store->LoadAllVFS();
  if (!all) return all.error();
  auto remotes = opt_.store->LoadRemotes();
  if (!remotes) {
    cc(log_->Err(), "Reconcile").Error(remotes.error()).Comment("Error loading remote endpoints").Write();
    return remotes.error();
  }
  std::vector<buildCandidate> cands;
  {
    std::unique_lock lk(mu_);
    if (closed_) return ErrControllerClosed;
    std::map<std::string, connSpec> desired;
    for (const auto& def : *all) {
      for (const auto& reID : def.RemoteEndpointIDs) {
        auto it = remotes->find(reID);
        if (it == remotes->end()) {
          cc(log_->Wrn(), "Reconcile")
              .Str("vfsID", def.ID)
              .Str("remoteEndpointID", reID)
              .Comment("Skipping VFS connection because remote endpoint was not found")
              .Write();
          // The skipped pair does not enter the desired map, so a set still installed for it is
          // shut down below.
          continue;
        }
        connSpec s{def.ID, reID, it->second.DialAddr, clampLinks(def.ParallelLinks)};
        // An endpoint listed twice in one definition yields the same key and so only one entry.
        desired[s.key()] = s;
      }
    }
    const uint64_t e = reconciler_.nextEpoch();
    shutdownWhereLocked("Reconcile", [&](const connSpec& s) { return desired.count(s.key()) == 0; });
    reconciler_.replaceWanted(desired, e);
    forgetUnwantedHealthLocked();
    cands = reconciler_.collectMissing(false, health_);
    // Counted in the same locked section that tested closed_. beginStop sets closed_ under this
    // lock, so a build is either refused or already counted when Close starts to wait.
    addBuild();
  }
  // Runs without mu_, so look-ups and removals go on during slow builds. What fails in the batch
  // is not part of the return value: Reconcile gives an error only for what stops it beforehand.
  buildBatch(Background(), std::move(cands), TimePoint{}, *id);
  doneBuild();
  return {};
}

// ---- per-key reconciliation -----------------------------------------------------------------------

Error connController::reconcileKeys(const Context& ctx, const std::string& vfsID, const std::vector<connSpec>& specs,
                                    bool replaceAll, const vornIdentity& id) {
  auto self = shared_from_this();
  (void)ctx;
  std::vector<buildCandidate> cands;
  uint64_t e = 0;
  {
    std::unique_lock lk(mu_);
    if (closed_) return ErrControllerClosed;
    e = reconciler_.nextEpoch();
    cands = reconciler_.wantKeys(vfsID, specs, replaceAll, e);
    // Drops the back-off of earlier failures, so a save is tried at once and, if it fails, starts
    // counting anew: attempt 1 with a retry after 30 s rather than up to 300 s.
    health_.forget(vfsID);
    addBuild();
  }

  // The builds run on a context of their own: a caller that gives up does not cut them short.
  std::vector<linkSetPtr> built;
  std::optional<cfg::VFSConfig> lastDef;
  Error failed;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cands) {
    // Each spec gets the full build limit for itself, so three specs may take up to three times
    // the limit together.
    auto [bctx, cancel] = WithTimeout(Background(), opt_.buildLimit);
    buildOutcome out = buildSet(bctx, c.spec, id);
    cancel();
    // Kept for describing a failure; it stays empty when no build got as far as giving a
    // definition.
    if (out.def) lastDef = out.def;
    if (out.err) {
      failed = out.err;
      // The remaining specs are not built, because the sets already built will be discarded
      // anyway.
      break;
    }
    built.push_back(out.set);
  }
  const auto taken = std::chrono::steady_clock::now() - started;

  std::unique_lock lk(mu_);
  // Done before the outcome is examined, so a superseded or failed build gives up its keys as
  // well.
  for (const auto& c : cands) reconciler_.release(c.key);
  auto discard = [](const std::vector<linkSetPtr>& sets) {
    for (const auto& s : sets) detail::stopLinks(*s);
  };
  bool current = true;
  for (const auto& c : cands) {
    // A later save, a removal or the stop may have run while mu_ was free, so each candidate is
    // asked again before its set is installed.
    if (closed_ || !reconciler_.current(c)) {
      current = false;
      break;
    }
  }
  // Tested before the failure: an outdated build that also failed must not write its error into
  // the health record of the newer configuration.
  if (!current) {
    discard(built);
    lk.unlock();
    // Called only once the built sets have been stopped, so a stop that waits for builds does not
    // go on past sets nobody has settled yet.
    doneBuild();
    cc(log_->Dbg(), "reconcileKeys")
        .Str("vfsID", vfsID)
        .Comment("reconcile discarded: the vfs changed under the build (a later save, a removal, or the stop)")
        .Write();
    return Errorf("reconcile vfs %q: %w", vfsID, ErrSuperseded);
  }
  if (failed) {
    discard(built);
    auto [phase, reason] = vfsprobe::Describe(failed, lastDef ? &*lastDef : nullptr);
    // Recorded while mu_ is still held, so no other change can slip in between the check above and
    // the record. The lock order is mu_ first, then the tracker's.
    BackendHealth rec = health_.recordFailure(vfsID, phase, reason, taken);
    lk.unlock();
    doneBuild();
    withheldLine("reconcileKeys", vfsID, "", phase, reason, rec);
    return Errorf("reconcile vfs %q: %w", vfsID, failed);
  }
  // Old sets are taken out before the new ones start. With an empty spec list this shuts down
  // every set of the VFS and installs nothing, which is how a VFS without endpoints goes offline.
  if (replaceAll) {
    shutdownWhereLocked("reconcileKeys", [&](const connSpec& s) { return s.VfsID == vfsID; });
  } else {
    // The sets of this VFS toward other endpoints keep running.
    for (const auto& c : cands) {
      if (linkSetPtr old = reconciler_.installed(c.key)) {
        shutdownSet("reconcileKeys", old);
        (void)reconciler_.take(c.key);
      }
    }
  }
  // built follows the order of cands and, without a failure, has the same length, so the same
  // index names the same key in both.
  for (size_t i = 0; i < built.size(); ++i) {
    built[i]->epoch = e;
    startSet(built[i]);
    reconciler_.install(cands[i].key, built[i]);
  }
  // With nothing built, nothing was proven, and the record stays forgotten.
  if (!built.empty()) health_.recordSuccess(vfsID, taken);
  lk.unlock();
  doneBuild();
  return {};
}

Error connController::ReconcileVFS(const std::string& vfsID) {
  auto self = shared_from_this();
  const cfg::SrvConfig settings = opt_.config();
  auto id = resolveIdentity("ReconcileVFS", settings);
  // Returns before any set is touched; unlike Reconcile, this path does not shut down installed
  // sets over unresolved credentials.
  if (!id) return id.error();
  auto def = opt_.store->LoadVFS(vfsID);
  if (!def) {
    cc(log_->Err(), "ReconcileVFS").Error(def.error()).Str("vfsID", vfsID).Comment("Error loading VFS config").Write();
    return def.error();
  }
  std::vector<connSpec> specs;
  std::set<std::string> seen;
  for (const auto& reID : def->RemoteEndpointIDs) {
    // The specs go into a list and not into a map by key, so an endpoint named twice has to be
    // dropped here.
    if (!seen.insert(reID).second) continue;
    auto ep = opt_.store->LoadRemote(reID);
    if (!ep) {
      // Only a missing endpoint may be skipped. Any other load error ends the call, because going
      // on with a shorter list would shut down a working link over a passing store error.
      if (Is(ep.error(), orvel::ErrDocumentNotFound)) {
        cc(log_->Wrn(), "ReconcileVFS")
            .Str("vfsID", vfsID)
            .Str("remoteEndpointID", reID)
            .Comment("Skipping VFS connection because remote endpoint was not found")
            .Write();
        continue;
      }
      cc(log_->Err(), "ReconcileVFS")
          .Error(ep.error())
          .Str("vfsID", vfsID)
          .Str("remoteEndpointID", reID)
          .Comment("Error loading remote endpoint")
          .Write();
      return Errorf("load remote endpoint %q for VFS %q: %w", reID, vfsID, ep.error());
    }
    specs.push_back(connSpec{def->ID, reID, ep->DialAddr, clampLinks(def->ParallelLinks)});
  }
  return reconcileKeys(Background(), vfsID, specs, true, *id);
}

Error connController::ReconcileRemoteEndpoint(const std::string& endpointID) {
  auto self = shared_from_this();
  if (endpointID.empty()) {
    cc(log_->Err(), "ReconcileRemoteEndpoint").Error(ErrEmptyRemoteEndpointID).Write();
    return ErrEmptyRemoteEndpointID;
  }
  auto all = opt_.store->LoadAllVFS();
  if (!all) {
    cc(log_->Err(), "ReconcileRemoteEndpoint").Error(all.error()).Comment("Error loading VFS configs").Write();
    return all.error();
  }
  // Points into the loaded list, which therefore has to outlive the loop at the end.
  std::vector<const cfg::VFSConfig*> affected;
  for (const auto& d : *all) {
    if (std::find(d.RemoteEndpointIDs.begin(), d.RemoteEndpointIDs.end(), endpointID) != d.RemoteEndpointIDs.end()) {
      affected.push_back(&d);
    }
  }
  // An endpoint no definition names is a success and is not even loaded.
  if (affected.empty()) return {};
  auto ep = opt_.store->LoadRemote(endpointID);
  if (!ep) {
    if (Is(ep.error(), orvel::ErrDocumentNotFound)) {
      // A deleted endpoint counts as a removal, not as an error. It is handled before the identity
      // is resolved, so its links can be retired without valid credentials.
      RemoveRemoteEndpoint(endpointID);
      return {};
    }
    cc(log_->Err(), "ReconcileRemoteEndpoint")
        .Error(ep.error())
        .Str("remoteEndpointID", endpointID)
        .Comment("Error loading remote endpoint")
        .Write();
    return ep.error();
  }
  const cfg::SrvConfig settings = opt_.config();
  auto id = resolveIdentity("ReconcileRemoteEndpoint", settings);
  if (!id) return id.error();
  Error first;
  for (const cfg::VFSConfig* d : affected) {
    connSpec s{d->ID, endpointID, ep->DialAddr, clampLinks(d->ParallelLinks)};
    // Only this endpoint's key is replaced in each VFS. A failure does not end the loop, so one
    // broken back end does not keep the other definitions from their new links.
    Error err = reconcileKeys(Background(), d->ID, {s}, false, *id);
    if (!err) continue;
    if (Is(err, ErrSuperseded)) {
      cc(log_->Dbg(), "ReconcileRemoteEndpoint").Error(err).Str("vfsID", d->ID).Write();
      continue;
    }
    cc(log_->Wrn(), "ReconcileRemoteEndpoint")
        .Error(err)
        .Str("vfsID", d->ID)
        .Str("remoteEndpointID", endpointID)
        .Comment("VFS not presented toward this endpoint; the retry loop keeps trying")
        .Write();
    // Only the first failure reaches the caller; the later ones are in the log, and superseded
    // builds do not count as failures.
    if (!first) first = err;
  }
  return first;
}

// The caller must hold mu_ exclusively, since sets are taken out of the reconciler.
void connController::shutdownWhereLocked(const std::string& op, const std::function<bool(const connSpec&)>& match) {
  for (const auto& set : reconciler_.takeWhere(match)) shutdownSet(op, set);
}

void connController::withheldLine(const std::string& fn, const std::string& vfsID, const std::string& reID,
                                  vfsprobe::Phase phase, const std::string& reason, const BackendHealth& rec) {
  auto e = cc(log_->Wrn(), fn);
  e.Str("vfsID", vfsID);
  // reconcileKeys passes an empty endpoint id, as its failure concerns the VFS as a whole; the
  // field is then left out.
  if (!reID.empty()) e.Str("remoteEndpointID", reID);
  e.Str("phase", vfsprobe::PhaseText(phase))
      .Str("reason", reason)
      .Num("attempts", rec.Attempts)
      .Str("nextRetryAt", FormatRFC3339(rec.NextRetryAt))
      .Comment("storage backend not presented to the head; it will be retried")
      .Write();
}

void connController::RemoveVFS(const std::string& vfsID) {
  std::unique_lock lk(mu_);
  // Wanted entries go first, within the same lock as the shutdown, so no other task can see the
  // sets gone while they are still wanted.
  reconciler_.unwantWhere([&](const connSpec& s) { return s.VfsID == vfsID; });
  shutdownWhereLocked("RemoveVFS", [&](const connSpec& s) { return s.VfsID == vfsID; });
  health_.forget(vfsID);
}

void connController::RemoveRemoteEndpoint(const std::string& endpointID) {
  if (endpointID.empty()) return;
  std::unique_lock lk(mu_);
  reconciler_.unwantWhere([&](const connSpec& s) { return s.ReID == endpointID; });
  shutdownWhereLocked("RemoveRemoteEndpoint", [&](const connSpec& s) { return s.ReID == endpointID; });
  // Health belongs to the VFS and not to the link, so a VFS still wanted toward another head must
  // keep its record; RemoveVFS can forget it outright.
  forgetUnwantedHealthLocked();
}

std::pair<IServerPtr, bool> connController::PrimaryFor(const std::string& headID) {
  std::shared_lock lk(mu_);
  for (const auto& [key, set] : reconciler_.sets()) {
    if (set->spec.ReID != headID || set->servers.empty()) continue;
    // Only the first link of a set can be the primary: a set whose second link is up but whose
    // first is down is passed over. The state may change as soon as the lock is released.
    if (set->servers[0]->Status().Linked) return {set->servers[0], true};
  }
  return {nullptr, false};
}

std::vector<std::string> connController::headIDs() {
  std::shared_lock lk(mu_);
  return reconciler_.headIDs();
}

// Refuses new work but leaves the installed links up, so open transfers can go on until Close.
// Builds in flight find closed_ set and discard their sets.
void connController::beginStop() {
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    reconciler_.unwantWhere([](const connSpec&) { return true; });
  }
  retry_.stop();
  cancelHealthReporter();
}

void connController::Close(std::chrono::nanoseconds d) {
  beginStop();
  if (d <= std::chrono::nanoseconds::zero()) d = std::chrono::seconds(1);
  // The limit of each smaller wait: a d of 10 s gives 1 s, a d of 2 s gives 500 ms.
  const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(d / 4, std::chrono::seconds(1));
  waitRetryLoop(step);
  waitHealthReporter(step);
  if (!waitBuilds(step)) {
    cc(log_->Wrn(), "Close").Comment("builds still in flight at close; each is discarded when it returns").Write();
  }
  // Taken only after the waits above, as builds need mu_ to finish. It stays held while the links
  // shut down; the shutdown tasks work on captured copies and do not take it.
  std::unique_lock lk(mu_);
  struct pending {
    std::mutex mu;  // guards left
    std::condition_variable cv;
    size_t left = 0;
  };
  // Shared with the tasks, because a shutdown slower than d still uses it after this function has
  // returned.
  auto p = std::make_shared<pending>();
  loglib::LoggerPtr l = log_;
  for (const auto& [key, set] : reconciler_.sets()) {
    for (size_t i = 0; i < set->servers.size(); ++i) {
      IServerPtr s = set->servers[i];
      vfsz::VirtualFSPtr fs = i < set->backends.size() ? set->backends[i] : nullptr;
      {
        std::scoped_lock plk(p->mu);
        // Counted before the task starts; a quick task would otherwise take the unsigned count
        // below zero and wrap it.
        ++p->left;
      }
      shutdowns_.Go([s, fs, p, l, spec = set->spec] {
        // The link goes down before its back end is detached, so it does not lose the storage
        // while still serving. A failed shutdown is logged and the detach follows all the same.
        if (Error err = s->Shutdown()) {
          cc(l->Err(), "Close")
              .Error(err)
              .Str("vfsID", spec.VfsID)
              .Str("remoteEndpointID", spec.ReID)
              .Comment("Error shutting down connection")
              .Write();
        }
        if (fs) IgnoreError(fs->Detach(), "the link is gone; the back end's detach has no one to tell");
        {
          std::scoped_lock plk(p->mu);
          --p->left;
        }
        p->cv.notify_all();
      });
    }
  }
  {
    std::unique_lock plk(p->mu);
    // Returns at once when there was no link. When d runs out, the close goes on and the late
    // shutdowns finish on their own.
    p->cv.wait_for(plk, d, [&] { return p->left == 0; });
  }
  (void)reconciler_.takeAll();
  gauge::Set(0);
  // Released before the link loops are waited for, so tasks blocked on mu_ can go on and find the
  // controller closed.
  lk.unlock();
  // The link loops end on their own once shut down; give them a moment so their tasks are gone.
  linkLoops_.WaitFor(step);
}

}  // namespace vorn::node
