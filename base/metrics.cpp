#include "base/metrics.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>
#include <vector>

namespace vorn {

std::shared_ptr<prometheus::Registry> MetricsRegistryPtr() {
  static auto reg = std::make_shared<prometheus::Registry>();
  return reg;
}

prometheus::Registry& MetricsRegistry() { return *MetricsRegistryPtr(); }

namespace {
struct Hooks {
  std::mutex mu;  // guards list, and runs one rendering's hooks at a time
  std::vector<std::function<void()>> list;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
}  // namespace

void AddCollectHook(std::function<void()> hook) {
  Hooks& h = hooks();
  std::scoped_lock lock(h.mu);
  h.list.push_back(std::move(hook));
}

std::string RenderMetrics(const prometheus::Registry& registry) {
  prometheus::TextSerializer ser;
  return ser.Serialize(registry.Collect());
}

std::string RenderMetrics() {
  {
    Hooks& h = hooks();
    std::scoped_lock lock(h.mu);
    for (const auto& hook : h.list) hook();
  }
  return RenderMetrics(MetricsRegistry());
}

}  // namespace vorn
