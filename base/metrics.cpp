/*
 * Holds one process-wide Prometheus registry and a list of hooks, and renders a registry as text.
 * RenderMetrics() runs the hooks before it collects, so what they set in the registry shows in
 * that output.
 */
#include "base/metrics.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>
#include <vector>

#include "base/mutex.h"

namespace vorn {

std::shared_ptr<prometheus::Registry> MetricsRegistryPtr() {
  static auto reg = std::make_shared<prometheus::Registry>();
  return reg;
}

prometheus::Registry& MetricsRegistry() { return *MetricsRegistryPtr(); }

namespace {
struct Hooks {
  Mutex mu;  // also runs one rendering's hooks at a time
  std::vector<std::function<void()>> list GUARDED_BY(mu);
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
}  // namespace

void AddCollectHook(std::function<void()> hook) {
  Hooks& h = hooks();
  MutexLock lock(h.mu);
  h.list.push_back(std::move(hook));
}

std::string RenderMetrics(const prometheus::Registry& registry) {
  prometheus::TextSerializer ser;
  return ser.Serialize(registry.Collect());
}

std::string RenderMetrics() {
  {
    // The lock is held while hooks run: one that adds a hook or calls RenderMetrics() would lock
    // mu again.
    Hooks& h = hooks();
    MutexLock lock(h.mu);
    for (const auto& hook : h.list) hook();
  }
  return RenderMetrics(MetricsRegistry());
}

}  // namespace vorn
