// dashboard.cpp — the dashboard's rows: one per link of every installed set, one made-up row per
// wanted connection without a set, each with its VFS's back-end health when that fails.
#include <set>

#include "utilz/json.h"
#include "vornd/server/conn_controller.h"

namespace vorn::node {

namespace {

struct connRow {
  bool link_up;
  bool linked;
  std::string error;
  std::string vfs_name;
  std::string node_id;
  std::string dial_addr;
  int64_t link_index;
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
    return utilz::Fields(
        Field("link_up", &connRow::link_up), Field("linked", &connRow::linked), Field("error", &connRow::error),
        Field("vfs_name", &connRow::vfs_name), Field("node_id", &connRow::node_id),
        Field("dial_addr", &connRow::dial_addr), Field("link_index", &connRow::link_index),
        Field("backend_failed", &connRow::backend_failed, OmitEmpty),
        Field("backend_state", &connRow::backend_state, OmitEmpty),
        Field("backend_phase", &connRow::backend_phase, OmitEmpty),
        Field("backend_reason", &connRow::backend_reason, OmitEmpty),
        Field("backend_since", &connRow::backend_since, OmitEmpty),
        Field("backend_attempts", &connRow::backend_attempts, OmitEmpty),
        Field("next_retry_at", &connRow::next_retry_at, OmitEmpty),
        Field("synthesized", &connRow::synthesized, OmitEmpty));
  }
};

connRow rowOf(const dashboardConn& c) {
  const auto& s = c.status;
  return connRow{s.LinkUp,          s.Linked,          s.Error,         s.VfsName,          s.NodeID,
                 s.DialAddr,        s.LinkIndex,       c.backendFailed, c.backendState,     c.backendPhase,
                 c.backendReason,   c.backendSince,    c.backendAttempts, c.nextRetryAt,    c.synthesized};
}

}  // namespace

std::string dashboardConn::JSON() const {
  auto out = utilz::EncodeJSON(rowOf(*this));
  return out ? *out : std::string("{}");
}

std::string EncodeDashboardConns(const std::vector<dashboardConn>& rows) {
  std::vector<connRow> r;
  r.reserve(rows.size());
  for (const auto& c : rows) r.push_back(rowOf(c));
  auto out = utilz::EncodeJSON(r);
  return out ? *out : std::string("[]");
}

std::vector<dashboardConn> connController::GetForDashboard() {
  std::vector<dashboardConn> rows;
  std::vector<std::string> vfsOf;
  {
    std::shared_lock lk(mu);
    for (const auto& [key, set] : conns) {
      for (const auto& s : set->servers) {
        dashboardConn row;
        row.status = s->Status();
        rows.push_back(std::move(row));
        vfsOf.push_back(set->spec.VfsID);
      }
    }
    for (const auto& [key, w] : wanted) {
      if (conns.count(key)) continue;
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
  for (auto& rec : health.all()) {
    if (rec.Failed) failing.emplace(rec.VfsID, std::move(rec));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    auto f = failing.find(vfsOf[i]);
    if (f == failing.end()) continue;
    dashboardConn& row = rows[i];
    row.backendFailed = true;
    row.backendState = f->second.State;
    row.backendPhase = f->second.Last.Phase;
    row.backendReason = f->second.Last.Reason;
    row.backendAttempts = f->second.Attempts;
    row.backendSince = f->second.Since;
    row.nextRetryAt = f->second.NextRetryAt;
  }
  return rows;
}

int64_t connController::BackendFailedCount() {
  int64_t n = 0;
  for (const auto& rec : health.all()) {
    if (rec.Failed) ++n;
  }
  return n;
}

}  // namespace vorn::node
