#include "base/metrics.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace vorn {

std::shared_ptr<prometheus::Registry> MetricsRegistryPtr() {
  static auto reg = std::make_shared<prometheus::Registry>();
  return reg;
}

prometheus::Registry& MetricsRegistry() { return *MetricsRegistryPtr(); }

std::string RenderMetrics(const prometheus::Registry& registry) {
  prometheus::TextSerializer ser;
  return ser.Serialize(registry.Collect());
}

std::string RenderMetrics() { return RenderMetrics(MetricsRegistry()); }

}  // namespace vorn
