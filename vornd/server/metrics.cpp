// metrics.cpp — the link-count gauge.
#include "vornd/server/metrics.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <atomic>
#include <mutex>

#include "base/metrics.h"

namespace vorn::node {

namespace {
// Keeps one process-wide count of links behind an atomic pointer that is null until registration,
// so the update functions need no lock. Registration must come before links start: two links
// started earlier and shut down later would leave the gauge at -2.
std::atomic<prometheus::Gauge*> gGauge{nullptr};
std::once_flag gOnce;
}  // namespace

void RegisterConnCtrlGauge() {
  std::call_once(gOnce, [] {
    auto* g = &prometheus::BuildGauge()
                   .Name("vornd_connctrl_objs")
                   .Help(
                       "Number of VORN virtual file system connections currently under management by the "
                       "connection controller")
                   .Register(MetricsRegistry())
                   .Add({});
    // Published last, so whoever sees a non-null pointer finds a registered gauge.
    gGauge.store(g);
  });
}

namespace gauge {
void Set(double v) {
  if (auto* g = gGauge.load()) g->Set(v);
}
void Inc() {
  if (auto* g = gGauge.load()) g->Increment();
}
void Dec() {
  if (auto* g = gGauge.load()) g->Decrement();
}
double Value() {
  auto* g = gGauge.load();
  return g ? g->Value() : 0;
}
}  // namespace gauge

}  // namespace vorn::node
