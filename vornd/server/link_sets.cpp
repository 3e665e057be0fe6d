// link_sets.cpp — building a link set (load, back ends, root probe, links), batches of builds,
// installing or discarding outcomes, and starting and shutting sets down.
//
// A set that is shut down for any reason also detaches each link's back end after its link has
// stopped, so a replaced SFTP set leaves no session behind that keeps reconnecting.
#include <semaphore>
#include <thread>

#include "base/format.h"
#include "vornd/server/conn_controller.h"
#include "vornd/server/log_util.h"
#include "vornd/server/metrics.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::node {

using detail::cc;
using detail::stopLinks;

namespace detail {

// Builds link sets, puts them into service and takes them down. buildBatch runs one thread per
// VFS; there buildSet does the slow work without mu_, and finishBuild then takes mu_ to install,
// record or discard the outcome. The desired state can change during a build, so that decision
// rests on the candidate's epoch and on the set it was meant to replace. A candidate's claim in
// reconciler_ is given back by finishBuild, or by release if it was not built. Sets that were not
// started end in stopLinks, which leaves the link gauge alone; installed ones end in shutdownSet,
// which takes back what startSet counted.
void stopLinks(const linkSet& set) {
  for (size_t i = 0; i < set.servers.size(); ++i) {
    IgnoreError(set.servers[i]->Shutdown(), "the links are going either way; a failed shutdown leaves nothing to undo");
    if (i < set.backends.size() && set.backends[i])
      IgnoreError(set.backends[i]->Detach(),
                  "the links are going either way; the back end's detach has no one to tell");
  }
}

}  // namespace detail

// Returns either a complete set that is not yet started or an error tagged with the phase that
// failed, never a partial set. out.def is filled as soon as the definition loads, so finishBuild
// can use it to describe a later failure.
connController::buildOutcome connController::buildSet(const Context& ctx, const connSpec& spec,
                                                      const vornIdentity& id) {
  buildOutcome out;
  auto def = opt_.store->LoadVFS(spec.VfsID);
  if (!def) {
    out.err = vfsprobe::MakeFailure(vfsprobe::Phase::Load, Errorf("load VFS %q: %w", spec.VfsID, def.error()));
    return out;
  }
  out.def = *def;
  auto ep = opt_.store->LoadRemote(spec.ReID);
  if (!ep) {
    out.err = vfsprobe::MakeFailure(
        vfsprobe::Phase::Load, Errorf("load remote endpoint %q for VFS %q: %w", spec.ReID, spec.VfsID, ep.error()));
    return out;
  }
  const int n = clampLinks(def->ParallelLinks);
  auto set = std::make_shared<linkSet>();
  set->spec = spec;
  for (int i = 0; i < n; ++i) {
    // Every link gets its own copy of the definition and its own back end; links of a set do not
    // share one.
    const cfg::VFSConfig copy = *def;
    auto built = opt_.build(copy);
    // Two failures meet here: the builder returned an error, or it succeeded with a null back end,
    // which is reported as an unknown type.
    if (!built || !*built) {
      Error cause = built ? Errorf("no backend for VFS type %q", def->Type) : built.error();
      // Links made in earlier rounds are undone. If the third of four builds fails, links 0 and 1
      // are shut down and their back ends detached.
      stopLinks(*set);
      out.err = vfsprobe::MakeFailure(vfsprobe::Phase::Build, Errorf("create VFS %q: %w", def->ID, cause));
      return out;
    }
    vfsz::VirtualFSPtr fs = *built;
    // Only the first back end is probed, since the others come from the same definition. A root
    // that cannot be opened therefore ends the build before any link exists, and there is nothing
    // for stopLinks to do.
    if (i == 0) {
      auto [pctx, cancel] = WithTimeout(ctx, opt_.probeLimit);
      Error perr = opt_.probe(pctx, *fs);
      cancel();
      if (perr) {
        IgnoreError(fs->Detach(), "the probe error is the one reported; the detach only frees the back end");
        out.err = vfsprobe::MakeFailure(vfsprobe::Phase::OpenRoot, perr);
        return out;
      }
      set->backend = fs;
    }
    auto link = opt_.newServer(copy, spec.ReID, *ep, id, static_cast<uint32_t>(i), fs);
    if (!link) {
      // This back end is not in the set yet, so stopLinks would miss it; it has to be detached on
      // its own.
      IgnoreError(fs->Detach(), "the link error is the one reported; the detach only frees the back end");
      stopLinks(*set);
      out.err = vfsprobe::MakeFailure(vfsprobe::Phase::Server,
                                      Errorf("create connection for VFS %q and remote endpoint %q link %d: %w", def->ID,
                                             spec.ReID, i, link.error()));
      return out;
    }
    // Both vectors grow together, so index i names a link and its own back end. stopLinks and
    // shutdownSet rely on that pairing.
    set->servers.push_back(*link);
    set->backends.push_back(fs);
  }
  out.set = set;
  return out;
}

void connController::buildBatch(const Context& ctx, std::vector<buildCandidate> cands, TimePoint deadline,
                                const vornIdentity& id) {
  if (cands.empty()) return;
  // Held by every task, so the controller outlives the builds even if its other owners let go
  // meanwhile.
  auto self = shared_from_this();
  std::vector<std::vector<buildCandidate>> groups;
  std::map<std::string, size_t> groupOf;
  for (auto& c : cands) {
    // The index offered is the one a new group would get; emplace ignores it when the VFS is
    // already known. Candidates for a, b, a give group 0 with two entries and group 1 with one.
    auto [it, added] = groupOf.emplace(c.spec.VfsID, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(std::move(c));
  }
  // A width of 0 or less counts as 1; with no slot at all the first acquire would block for good.
  const int slots = opt_.width <= 0 ? 1 : opt_.width;
  std::counting_semaphore<> sem(slots);
  std::vector<std::thread> tasks;
  tasks.reserve(groups.size());
  for (auto& g : groups) {
    // A group's task starts once a slot is free, so no more than `width` VFSs build at once.
    sem.acquire();
    tasks.emplace_back([this, self, &sem, &ctx, deadline, &id, group = std::move(g)] {
      for (size_t i = 0; i < group.size(); ++i) {
        // A default TimePoint means no deadline. The check comes before each build, so one already
        // running is not cut off by the deadline, only by buildLimit or ctx.
        const bool late = deadline != TimePoint{} && std::chrono::system_clock::now() > deadline;
        if (ctx.IsDone() || late) {
          // Starts at i, because this candidate was not built and still holds its claim.
          release(std::vector<buildCandidate>(group.begin() + static_cast<std::ptrdiff_t>(i), group.end()));
          break;
        }
        const auto started = std::chrono::steady_clock::now();
        auto [bctx, cancel] = WithTimeout(ctx, opt_.buildLimit);
        buildOutcome out = buildSet(bctx, group[i].spec, id);
        cancel();
        const bool failed = finishBuild(out, std::chrono::steady_clock::now() - started, group[i]);
        if (failed) {
          // Starts at i + 1, because finishBuild has already released candidate i. If the second
          // of three fails, only the third is released here, and it is not tried against the same
          // VFS.
          release(std::vector<buildCandidate>(group.begin() + static_cast<std::ptrdiff_t>(i) + 1, group.end()));
          break;
        }
      }
      sem.release();
    });
  }
  // The tasks hold sem, ctx and id by reference, so this function must not return before they end.
  for (auto& t : tasks) t.join();
}

// Returns true only for a failed build, which makes buildBatch drop the rest of the group. A good
// build that is discarded returns false, and the group goes on.
bool connController::finishBuild(const buildOutcome& out, std::chrono::nanoseconds taken, const buildCandidate& cand) {
  std::unique_lock lk(mu_);
  reconciler_.release(cand.key);
  const std::string& vfsID = cand.spec.VfsID;
  const bool vfsWanted = reconciler_.wantsVFS(vfsID);
  // The epoch tells whether the wish the build was started for still stands; a closed controller
  // accepts nothing.
  const bool wishHolds = !closed_ && reconciler_.wishHolds(cand.key, cand.epoch);
  if (out.err) {
    auto [phase, reason] = vfsprobe::Describe(out.err, out.def ? &*out.def : nullptr);
    if (wishHolds) {
      BackendHealth rec = health_.recordFailure(vfsID, phase, reason, taken);
      withheldLine("finishBuild", vfsID, cand.spec.ReID, phase, reason, rec);
    } else {
      // A VFS that some other candidate still wants keeps its health record.
      if (!vfsWanted) health_.forget(vfsID);
      cc(log_->Dbg(), "finishBuild")
          .Str("vfsID", vfsID)
          .Str("remoteEndpointID", cand.spec.ReID)
          .Str("phase", vfsprobe::PhaseText(phase))
          .Comment("build failed after the vfs changed or was removed; nothing recorded")
          .Write();
    }
    return true;
  }
  // The installed set must still be the one seen when the candidate was made (null for a new
  // connection); otherwise another set took its place and this one is discarded.
  if (wishHolds && reconciler_.installed(cand.key) == cand.orig) {
    // The old set goes down before the new one starts, so the two do not run side by side.
    if (cand.orig) shutdownSet("finishBuild", cand.orig);
    out.set->epoch = cand.epoch;
    startSet(out.set);
    reconciler_.install(cand.key, out.set);
    health_.recordSuccess(vfsID, taken);
    cc(log_->Inf(), "finishBuild")
        .Str("vfsID", vfsID)
        .Str("remoteEndpointID", cand.spec.ReID)
        .Num("links", static_cast<int64_t>(out.set->servers.size()))
        .Comment("storage backend reachable; connection installed")
        .Write();
    return false;
  }
  // The links were created but not started or counted, hence stopLinks and not shutdownSet, which
  // would lower the gauge.
  stopLinks(*out.set);
  if (!vfsWanted) health_.forget(vfsID);
  cc(log_->Dbg(), "finishBuild")
      .Str("vfsID", vfsID)
      .Str("remoteEndpointID", cand.spec.ReID)
      .Comment("build discarded: the desired set changed during the build")
      .Write();
  return false;
}

void connController::release(const std::vector<buildCandidate>& cands) {
  if (cands.empty()) return;
  std::unique_lock lk(mu_);
  for (const auto& c : cands) reconciler_.release(c.key);
}

void connController::startSet(const linkSetPtr& set) {
  for (const auto& s : set->servers) {
    opt_.start(s);
    gauge::Inc();
  }
}

void connController::shutdownSet(const std::string& op, const linkSetPtr& set) {
  for (size_t i = 0; i < set->servers.size(); ++i) {
    // A failed shutdown is logged and the loop goes on, so the remaining links and back ends are
    // still taken down and the gauge falls by one per link.
    if (Error err = set->servers[i]->Shutdown()) {
      cc(log_->Err(), op)
          .Error(err)
          .Str("vfsID", set->spec.VfsID)
          .Str("remoteEndpointID", set->spec.ReID)
          .Comment("Error shutting down connection")
          .Write();
    }
    gauge::Dec();
    if (i < set->backends.size() && set->backends[i])
      IgnoreError(set->backends[i]->Detach(), "the link is gone; the back end's detach has no one to tell");
  }
}

// Takes no lock itself: the caller must hold mu_, which guards reconciler_ and health_ in
// finishBuild.
void connController::forgetUnwantedHealthLocked() {
  for (const auto& rec : health_.all()) {
    if (!reconciler_.wantsVFS(rec.VfsID)) health_.forget(rec.VfsID);
  }
}

}  // namespace vorn::node
