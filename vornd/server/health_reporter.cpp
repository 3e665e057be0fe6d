// health_reporter.cpp — the reporting loop, one send per head, and the per-head bookkeeping.
#include "vornd/server/health_reporter.h"

#include <algorithm>

#include "vorn-lib/server/errors.h"
#include "vornd/server/conn_controller.h"

namespace vorn::node {

namespace {

// Relays the node's storage health to remote heads. A kick or a heartbeat wakes the loop, which
// takes one snapshot and starts a send task for each head that can be asked; the answer then
// updates that head's record and picks the log line. Head records, the kick flag and the count of
// unfinished sends each have their own mutex. The controller methods at the end run the life cycle
// in the order start, cancel, wait.
loglib::LogEntry hr(loglib::LogEntry&& e, const std::string& headID) {
  e.Svc("connctrl").Fn("healthReport").Str("remoteEndpointID", headID);
  return std::move(e);
}

constexpr size_t kMaxEntries = 2048;

}  // namespace

healthReporter::~healthReporter() = default;

void healthReporter::notify() {
  {
    std::scoped_lock lk(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_all();
}

// A new generation outdates any "not supported" answer still on its way from the old link, which
// clearing the flag alone would not do.
void healthReporter::linkUp(const std::string& headID) {
  {
    std::scoped_lock lk(mu_);
    auto& st = heads_[headID];
    st.gen += 1;
    st.unsupported = false;
  }
  notify();
}

headReportState healthReporter::stateOf(const std::string& headID) {
  std::scoped_lock lk(mu_);
  auto it = heads_.find(headID);
  return it == heads_.end() ? headReportState{} : it->second;
}

// At the deadline or on cancellation the result is still the flag's value, so a kick already set
// is not lost. Taking it clears the flag, so several kicks count as one.
bool healthReporter::takeKick(const Context& ctx, TimePoint until) {
  std::unique_lock lk(kickMu_);
  std::stop_token st = ctx.Done();
  const bool got = kickCv_.wait_until(lk, st, until, [&] { return kicked_; });
  if (got) kicked_ = false;
  return got;
}

void healthReporter::run(Context ctx, std::shared_ptr<doneSignal> d) {
  // A kicked pass does not move the beat. With a beat due at 300 s and a kick at 299 s, the
  // debounced pass runs at 301 s, the overdue beat follows at once, and the next is due at 601 s.
  auto beat = now() + heartbeat;
  while (!ctx.IsDone()) {
    if (takeKick(ctx, beat)) {
      // Debounce: changes within the wait cost no extra pass.
      if (ctx.WaitFor(debounce)) break;
      {
        // Cleared before the snapshot is taken: a kick that comes later sets the flag again and
        // gets its own pass.
        std::scoped_lock lk(kickMu_);
        kicked_ = false;
      }
      sendAll(ctx);
      continue;
    }
    if (ctx.IsDone()) break;
    if (now() >= beat) {
      beat = now() + heartbeat;
      sendAll(ctx);
    }
  }
  d->close();
}

// Passes must not overlap, because a head's inflight flag is checked and set under separate locks.
void healthReporter::sendAll(const Context& ctx) {
  if (ctx.IsDone()) return;
  const vornlib::VFSHealthReport report = cc->snapshotHealth();
  const std::vector<std::string> wanted = wantedHeads ? wantedHeads() : cc->headIDs();
  for (const std::string& head : wanted) {
    uint64_t gen = 0;
    {
      std::scoped_lock lk(mu_);
      auto& st = heads_[head];
      if (st.inflight) {
        // The running send carries an older snapshot, so its end has to trigger another pass.
        st.pending = true;
        continue;
      }
      if (st.unsupported && st.unsupportedGen == st.gen) continue;
      gen = st.gen;
    }
    auto [link, found] = primaryFor ? primaryFor(head) : cc->PrimaryFor(head);
    if (!found) {
      hr(cc->logger()->Dbg(), head)
          .Comment("no linked primary link to this endpoint; nothing to ride the report on")
          .Write();
      continue;
    }
    {
      std::scoped_lock lk(mu_);
      heads_[head].inflight = true;
    }
    {
      // Counted before the task starts, so wait() cannot see zero while a send is still queued.
      std::scoped_lock lk(sendsMu_);
      ++sends_;
    }
    tasks.Go([this, self = cc->shared_from_this(), ctx, head, gen, link = link, report] {
      send(ctx, head, gen, link, report);
    });
  }
}

void healthReporter::endSend() {
  {
    std::scoped_lock lk(sendsMu_);
    --sends_;
  }
  sendsCv_.notify_all();
}

void healthReporter::send(Context ctx, std::string headID, uint64_t gen, std::shared_ptr<vornlib::IServer> link,
                          vornlib::VFSHealthReport report) {
  Error err;
  // A link without the reporting interface is treated like a head that answered "unsupported".
  if (auto* r = dynamic_cast<vornlib::IVFSHealthReporter*>(link.get())) {
    err = r->ReportVFSHealth(ctx, report);
  } else {
    err = server::ErrVFSHealthUnsupported;
  }
  bool pending = false;
  {
    // Clearing inflight and taking pending under one lock means a concurrent pass either leaves
    // its mark in time or finds the head free.
    std::scoped_lock lk(mu_);
    auto& st = heads_[headID];
    st.inflight = false;
    pending = st.pending;
    st.pending = false;
  }
  if (Is(err, server::ErrVFSHealthUnsupported)) {
    noteUnsupported(headID, gen, err);
  } else if (Is(err, server::ErrLinkNotUp) || Is(err, ErrCanceled) || ctx.IsDone()) {
    hr(cc->logger()->Dbg(), headID)
        .Error(err)
        .Comment("report not delivered; the next link up, change or heartbeat sends it again")
        .Write();
  } else if (err) {
    noteError(headID, err);
  } else {
    noteSent(headID, static_cast<int64_t>(report.Failed.size()));
  }
  // Kicks only after the answer is recorded, so the follow-up pass skips a head just found
  // unsupported.
  if (pending) notify();
  endSend();
}

void healthReporter::noteSent(const std::string& headID, int64_t count) {
  bool loud = false;
  {
    std::scoped_lock lk(mu_);
    auto& st = heads_[headID];
    // Failure counts of 0, 0, 2, 1, 0 log loud, quiet, loud, quiet, loud.
    loud = !st.sent || ((st.lastFailed == 0) != (count == 0));
    st.sent = true;
    st.lastFailed = count;
  }
  if (loud)
    hr(cc->logger()->Inf(), headID).Num("failed", count).Comment("storage failure set relayed to the head").Write();
  else
    hr(cc->logger()->Dbg(), headID).Num("failed", count).Comment("vfs health reported").Write();
}

void healthReporter::noteUnsupported(const std::string& headID, uint64_t gen, const Error& err) {
  bool first = false;
  {
    std::scoped_lock lk(mu_);
    auto& st = heads_[headID];
    first = !st.unsupported || st.unsupportedGen != gen;
    st.unsupported = true;
    // Stores the generation the send began with, not the current one. If a send of generation 1 is
    // overtaken by a relink to 2, the two differ and sendAll asks again.
    st.unsupportedGen = gen;
  }
  if (first) {
    hr(cc->logger()->Inf(), headID)
        .Error(err)
        .Comment(
            "this remote endpoint does not accept VFS health reports yet (Brenmoor 8.5.0 or newer does); not "
            "asking again until the link is re established")
        .Write();
  }
}

void healthReporter::noteError(const std::string& headID, const Error& err) {
  bool warn = false;
  {
    std::scoped_lock lk(mu_);
    auto& st = heads_[headID];
    const TimePoint t = now();
    // Debug lines leave the time alone, so with a 300 s heartbeat, steady refusals warn at 0, 300
    // and 600 s.
    if (st.lastErrLogAt == TimePoint{} || t - st.lastErrLogAt >= heartbeat) {
      st.lastErrLogAt = t;
      warn = true;
    }
  }
  if (warn) {
    hr(cc->logger()->Wrn(), headID)
        .Error(err)
        .Comment("vfs health report refused by the head; retried on the next change or heartbeat")
        .Write();
  } else {
    hr(cc->logger()->Dbg(), headID).Error(err).Comment("vfs health report failed").Write();
  }
}

void healthReporter::wait(std::chrono::nanoseconds limit) {
  if (!done) return;
  (void)done->waitFor(limit);
  // This wait gets the full limit afresh, so a limit of 2 s can take 4 s in all.
  std::unique_lock lk(sendsMu_);
  sendsCv_.wait_for(lk, limit, [&] { return sends_ <= 0; });
}

// ---- the controller's side --------------------------------------------------------------------------

void connController::StartHealthReporter() {
  std::call_once(reporter_->startOnce, [this] {
    std::unique_lock lk(mu_);
    if (closed_) return;
    auto [ctx, cancel] = WithCancel(Background());
    reporter_->cancelFn = cancel;
    reporter_->done = std::make_shared<doneSignal>();
    auto d = reporter_->done;
    lk.unlock();
    // The task holds the controller alive until its context is cancelled.
    reporter_->tasks.Go([self = shared_from_this(), ctx = ctx, d] { self->reporter_->run(ctx, d); });
    // Without this kick the first report would wait for a whole heartbeat.
    reporter_->notify();
  });
}

void connController::cancelHealthReporter() {
  std::call_once(reporter_->stopOnce, [this] {
    CancelFunc c;
    {
      std::unique_lock lk(mu_);
      c = reporter_->cancelFn;
    }
    if (c) c();
  });
}

// Cancel first, or the loop keeps running and the wait uses up its limit.
void connController::waitHealthReporter(std::chrono::nanoseconds limit) {
  std::shared_ptr<doneSignal> d;
  {
    std::unique_lock lk(mu_);
    d = reporter_->done;
  }
  if (!d) return;
  reporter_->wait(limit);
}

void connController::KickHealthReport() { reporter_->notify(); }

vornlib::VFSHealthReport connController::snapshotHealth() {
  vornlib::VFSHealthReport r;
  r.ConnectorName = connectorName();
  r.AgentVersion = opt_.agentVersion;
  r.ReportedAt = reporter_->now();
  for (const auto& rec : health_.all()) {
    if (!rec.Failed) continue;
    // The cap applies in the order all() yields, before the sort, so that order decides which
    // entries are kept.
    if (r.Failed.size() >= kMaxEntries) break;
    vornlib::VFSHealthEntry e;
    e.VFSName = rec.VfsID;
    if (auto d = opt_.store->LoadVFS(rec.VfsID)) e.DisplayName = d->Name;
    e.State = rec.State;
    e.Phase = std::string(vfsprobe::PhaseText(rec.Last.Phase));
    e.Reason = rec.Last.Reason;
    e.Since = rec.Since;
    e.CheckedAt = rec.Last.CheckedAt;
    e.NextRetryAt = rec.NextRetryAt;
    e.Attempts = rec.Attempts;
    r.Failed.push_back(std::move(e));
  }
  std::sort(r.Failed.begin(), r.Failed.end(),
            [](const vornlib::VFSHealthEntry& a, const vornlib::VFSHealthEntry& b) { return a.VFSName < b.VFSName; });
  return r;
}

}  // namespace vorn::node
