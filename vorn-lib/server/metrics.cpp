/*
 * Registers three Prometheus metrics once and lets callers update them through free functions. A
 * single atomic pointer joins the two halves: InitVornLibMetrics publishes the filled struct
 * through it, and each update loads it and does nothing while it is still null. Updates therefore
 * take no lock of their own here and may run before or during the set-up.
 */
#include "vorn-lib/server/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <atomic>
#include <mutex>

#include "base/metrics.h"

namespace vorn::server {

namespace {
struct linkMetrics {
  // Kept as a family because its labels vary per call; the two counters have no labels and are
  // resolved once.
  prometheus::Family<prometheus::Gauge>* failed = nullptr;
  prometheus::Counter* recv = nullptr;
  prometheus::Counter* sent = nullptr;
};
std::atomic<linkMetrics*> gMetrics{nullptr};
std::once_flag gOnce;
}  // namespace

void InitVornLibMetrics() {
  std::call_once(gOnce, [] {
    auto& reg = MetricsRegistry();
    auto* m = new linkMetrics();  // lives as long as the process, like the registry
    m->failed = &prometheus::BuildGauge()
                     .Name("vornlib_failed_conn_attempts")
                     .Help(
                         "The total number of ongoing consecutive failed connection attempts (will reset to zero "
                         "on successful connection)")
                     .Register(reg);
    m->recv = &prometheus::BuildCounter()
                   .Name("vornlib_bytes_recv_total")
                   .Help("Total number of bytes received by the VORN server during file_write operations")
                   .Register(reg)
                   .Add({});
    m->sent = &prometheus::BuildCounter()
                   .Name("vornlib_bytes_sent_total")
                   .Help("Total number of bytes sent by the VORN server during file_read operations")
                   .Register(reg)
                   .Add({});
    // Stored last, so a concurrent update sees either null or a struct with all three pointers
    // set.
    gMetrics.store(m);
  });
}

namespace metrics {
void AddBytesSent(int64_t n) {
  if (auto* m = gMetrics.load()) m->sent->Increment(static_cast<double>(n));
}
void AddBytesRecv(int64_t n) {
  if (auto* m = gMetrics.load()) m->recv->Increment(static_cast<double>(n));
}
void AddFailedConnAttempt(const std::string& vfsName, const std::string& nodeID) {
  // Add returns the existing gauge for a known label pair, so three failures in a row raise it by
  // 3.
  if (auto* m = gMetrics.load()) m->failed->Add({{"vfs_name", vfsName}, {"node_id", nodeID}}).Increment();
}
void ResetFailedConnAttempts(const std::string& vfsName, const std::string& nodeID) {
  if (auto* m = gMetrics.load()) m->failed->Add({{"vfs_name", vfsName}, {"node_id", nodeID}}).Set(0);
}
}  // namespace metrics

}  // namespace vorn::server
