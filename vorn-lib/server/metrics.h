// metrics.h — the link library's metrics on the process registry (MetricsRegistry()).
//
// "vornlib_failed_conn_attempts" (gauge vector, labels "vfs_name" and "node_id"),
// "vornlib_bytes_recv_total" and "vornlib_bytes_sent_total" (counters). InitVornLibMetrics
// registers them once per process; later calls change nothing. Links made with WithMetrics and
// their handles count only after it has run.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::server {

void InitVornLibMetrics();

namespace metrics {
// Each does nothing before InitVornLibMetrics.
void AddBytesSent(int64_t n);
void AddBytesRecv(int64_t n);
void AddFailedConnAttempt(const std::string& vfsName, const std::string& nodeID);
void ResetFailedConnAttempts(const std::string& vfsName, const std::string& nodeID);
}  // namespace metrics

}  // namespace vorn::server
