// backend_tracker.cpp — failure records, back-off and the due questions.
#include "vornd/server/backend_tracker.h"

#include "utilz/json.h"

namespace vorn::node {

namespace {

// The member order must match the brace initialiser in BackendHealth::JSON. The last probe is held
// as raw JSON because Last.JSON() has already encoded it; a plain string would be quoted and
// escaped a second time.
struct healthJSON {
  std::string vfsId;
  bool failed;
  std::string state;
  utilz::RawJSON last;
  TimePoint since;
  int64_t attempts;
  TimePoint nextRetryAt;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("vfsId", &healthJSON::vfsId), Field("failed", &healthJSON::failed),
                         Field("state", &healthJSON::state), Field("last", &healthJSON::last),
                         Field("since", &healthJSON::since), Field("attempts", &healthJSON::attempts),
                         Field("nextRetryAt", &healthJSON::nextRetryAt));
  }
};

// Cuts toward zero: 1900 microseconds become 1 ms, and anything under a millisecond becomes 0.
int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string BackendHealth::JSON() const {
  healthJSON j{VfsID, Failed, State, {Last.JSON()}, Since, Attempts, NextRetryAt};
  auto out = utilz::EncodeJSON(j);
  return out ? *out : std::string("{}");
}

BackendHealth backendTracker::recordFailed(const std::string& vfsID, const BackendState& state, vfsprobe::Phase phase,
                                           const std::string& reason, std::chrono::nanoseconds taken) {
  BackendHealth rec;
  {
    std::scoped_lock lk(mu_);
    // One reading of the clock serves Since, the check time and NextRetryAt, so they agree
    // exactly. It runs with mu_ held, so an injected clock must not call the tracker.
    const TimePoint t = now();
    auto it = byVFS_.find(vfsID);
    if (it != byVFS_.end()) rec = it->second;
    // A new VFS starts with an empty state and so enters here too. Repeated failures in the same
    // state keep Since and go on counting.
    if (rec.State != state) {
      rec.Since = t;
      rec.Attempts = 0;
    }
    rec.VfsID = vfsID;
    rec.Failed = true;
    rec.State = state;
    rec.Attempts += 1;
    rec.Last = vfsprobe::Result{false, phase, reason, t, wholeMillis(taken), {}};
    std::chrono::seconds delay = degradedRetry;
    if (state == BackendWithheld) {
      delay = firstRetry;
      // Attempt 1 waits 30 s, attempt 4 waits 240 s; attempt 5 doubles to 480 s and is cut to 300
      // s below. The test against maxRetry also ends the loop early, so a large attempt count can
      // neither overflow the delay nor cost time.
      for (int64_t a = rec.Attempts; a > 1 && delay < maxRetry; --a) delay *= 2;
      if (delay > maxRetry) delay = maxRetry;
    }
    rec.NextRetryAt = t + delay;
    byVFS_[vfsID] = rec;
  }
  // Must stay outside the locked block, since changed() locks the same non-recursive mutex.
  changed();
  return rec;
}

BackendHealth backendTracker::recordFailure(const std::string& vfsID, vfsprobe::Phase phase, const std::string& reason,
                                            std::chrono::nanoseconds taken) {
  return recordFailed(vfsID, BackendWithheld, phase, reason, taken);
}

BackendHealth backendTracker::recordProbeFailure(const std::string& vfsID, vfsprobe::Phase phase,
                                                 const std::string& reason, std::chrono::nanoseconds taken) {
  return recordFailed(vfsID, BackendDegraded, phase, reason, taken);
}

void backendTracker::recordSuccess(const std::string& vfsID, std::chrono::nanoseconds taken) {
  bool wasFailed = false;
  {
    std::scoped_lock lk(mu_);
    const TimePoint t = now();
    auto it = byVFS_.find(vfsID);
    // Read before the record is replaced below; afterwards the old failure could no longer be seen
    // and no notice would go out.
    wasFailed = it != byVFS_.end() && it->second.Failed;
    // A fresh record rather than an edited one, which drops the attempts and the planned retry of
    // earlier failures.
    BackendHealth rec;
    rec.VfsID = vfsID;
    rec.State = BackendProven;
    rec.Last = vfsprobe::Result{true, vfsprobe::Phase::None, "", t, wholeMillis(taken), {}};
    byVFS_[vfsID] = rec;
  }
  if (wasFailed) changed();
}

void backendTracker::forget(const std::string& vfsID) {
  bool wasFailed = false;
  {
    std::scoped_lock lk(mu_);
    auto it = byVFS_.find(vfsID);
    if (it == byVFS_.end()) return;
    wasFailed = it->second.Failed;
    byVFS_.erase(it);
  }
  if (wasFailed) changed();
}

std::pair<BackendHealth, bool> backendTracker::get(const std::string& vfsID) {
  std::scoped_lock lk(mu_);
  auto it = byVFS_.find(vfsID);
  if (it == byVFS_.end()) return {BackendHealth{}, false};
  return {it->second, true};
}

std::vector<BackendHealth> backendTracker::all() {
  std::scoped_lock lk(mu_);
  std::vector<BackendHealth> out;
  out.reserve(byVFS_.size());
  for (const auto& [id, rec] : byVFS_) out.push_back(rec);
  return out;
}

bool backendTracker::due(const std::string& vfsID) {
  std::scoped_lock lk(mu_);
  auto it = byVFS_.find(vfsID);
  // A VFS without a record has never failed as far as the tracker knows, so nothing holds its
  // build back.
  if (it == byVFS_.end() || !it->second.Failed) return true;
  return now() >= it->second.NextRetryAt;
}

bool backendTracker::reprobeDue(const std::string& vfsID, std::chrono::nanoseconds period) {
  std::scoped_lock lk(mu_);
  auto it = byVFS_.find(vfsID);
  if (it == byVFS_.end()) return true;
  const BackendHealth& r = it->second;
  // A degraded back end follows its own retry time and ignores the period; only a proven one is
  // measured from its last check plus the period.
  if (r.State == BackendDegraded) return now() >= r.NextRetryAt;
  if (r.State == BackendWithheld) return false;
  return now() >= r.Last.CheckedAt + period;
}

void backendTracker::setOnChange(std::function<void()> cb) {
  std::scoped_lock lk(mu_);
  onChange_ = std::move(cb);
}

void backendTracker::changed() {
  std::function<void()> cb;
  {
    std::scoped_lock lk(mu_);
    // Copied under the lock and called without it, so the callback may read the tracker or set
    // another callback without a deadlock.
    cb = onChange_;
  }
  if (cb) cb();
}

}  // namespace vorn::node
