// dashboard.cpp — the dashboard's rows: one per link of every installed set, one made-up row per
// wanted connection without a set, each with its VFS's back-end health when that fails.
#include <set>

#include "utilz/json.h"
#include "vornd/server/conn_controller.h"

namespace vorn::node {

namespace {

// The back-end fields that follow the link's own status fields, each left out when empty.
struct backendFields {
  bool backend_failed;
  std::string backend_state;
  std::string backend_phase;
  std::string backend_reason;
  TimePoint backend_since;
  int64_t backend_attempts;
  TimePoint next_retry_at;
  bool synthesized;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    return utilz::Fields(Field("backend_failed", &backendFields::backend_failed, OmitEmpty),
                         Field("backend_state", &backendFields::backend_state, OmitEmpty),
                         Field("backend_phase", &backendFields::backend_phase, OmitEmpty),
                         Field("backend_reason", &backendFields::backend_reason, OmitEmpty),
                         Field("backend_since", &backendFields::backend_since, OmitEmpty),
                         Field("backend_attempts", &backendFields::backend_attempts, OmitEmpty),
                         Field("next_retry_at", &backendFields::next_retry_at, OmitEmpty),
                         Field("synthesized", &backendFields::synthesized, OmitEmpty));
  }
};

// rowJSON: the link status flattened into the row, then the back-end fields.
std::string rowJSON(const dashboardConn& c) {
  auto st = vornlib::EncodeConnStatus(c.status);
  auto extra = utilz::EncodeJSON(backendFields{c.backendFailed, c.backendState, c.backendPhase, c.backendReason,
                                               c.backendSince, c.backendAttempts, c.nextRetryAt, c.synthesized});
  // If either part fails to encode, the row shrinks to an empty object, so the array around it
  // stays well-formed and the other rows still appear.
  if (!st || !extra) return "{}";
  // With no back-end field set there is nothing to splice, and joining anyway would leave a comma
  // before the closing brace.
  if (*extra == "{}") return *st;
  // Drops the closing brace of the first object and the opening brace of the second: {"a":1} and
  // {"b":2} become {"a":1,"b":2}.
  return st->substr(0, st->size() - 1) + "," + extra->substr(1);
}

}  // namespace

std::string dashboardConn::JSON() const { return rowJSON(*this); }

std::string EncodeDashboardConns(const std::vector<dashboardConn>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ",";
    out += rowJSON(rows[i]);
  }
  return out + "]";
}

std::vector<dashboardConn> connController::GetForDashboard() {
  std::vector<dashboardConn> rows;
  // Runs parallel to rows: each push to rows needs a matching push here, because the health join
  // below pairs them by index.
  std::vector<std::string> vfsOf;
  {
    // One shared hold covers both walks, so the test for a missing set below looks at the same
    // sets that were just listed.
    std::shared_lock lk(mu_);
    for (const auto& [key, set] : reconciler_.sets()) {
      for (const auto& s : set->servers) {
        dashboardConn row;
        row.status = s->Status();
        rows.push_back(std::move(row));
        vfsOf.push_back(set->spec.VfsID);
      }
    }
    for (const auto& [key, w] : reconciler_.wanted()) {
      // The test is for a set, not for links: a wanted key whose set has no servers gets no row
      // from either loop.
      if (reconciler_.sets().count(key)) continue;
      dashboardConn row;
      row.status.VfsName = w.spec.VfsID;
      row.status.NodeID = w.spec.ReID;
      row.status.DialAddr = w.spec.DialAddr;
      row.synthesized = true;
      rows.push_back(std::move(row));
      vfsOf.push_back(w.spec.VfsID);
    }
  }
  std::map<std::string, BackendHealth> failing;
  // Health is read after mu_ is released, so it can be slightly newer than the rows. Should a
  // VfsID repeat among the failing records, emplace keeps the first.
  for (auto& rec : health_.all()) {
    if (rec.Failed) failing.emplace(rec.VfsID, std::move(rec));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    auto f = failing.find(vfsOf[i]);
    // Rows of a healthy VFS keep their default back-end fields. Links that share a failing VFS all
    // get the same values.
    if (f == failing.end()) continue;
    dashboardConn& row = rows[i];
    row.backendFailed = true;
    row.backendState = f->second.State;
    row.backendPhase = std::string(vfsprobe::PhaseText(f->second.Last.Phase));
    row.backendReason = f->second.Last.Reason;
    row.backendAttempts = f->second.Attempts;
    row.backendSince = f->second.Since;
    row.nextRetryAt = f->second.NextRetryAt;
  }
  return rows;
}

// Counts failing tracker records, not rows: one failing VFS with three links adds 1 here but marks
// three rows in GetForDashboard.
int64_t connController::BackendFailedCount() {
  int64_t n = 0;
  for (const auto& rec : health_.all()) {
    if (rec.Failed) ++n;
  }
  return n;
}

}  // namespace vorn::node
