// metrics.h — the process-wide Prometheus registry and its text exposition.
//
// Every subsystem registers its counters, gauges and histograms on MetricsRegistry(); the web
// server's "/metrics" route answers RenderMetrics(). The registry is safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace prometheus {
class Registry;
}

namespace vorn {

// MetricsRegistry gives the one registry of the process.
[[nodiscard]] prometheus::Registry& MetricsRegistry();
[[nodiscard]] std::shared_ptr<prometheus::Registry> MetricsRegistryPtr();

// AddCollectHook registers a hook that RenderMetrics() runs before it reads the process registry,
// so that gauges of figures that are read rather than counted (memory in use, cache sizes) are
// current when scraped. Hooks run one rendering at a time, in the order they were added, on the
// rendering task; a hook must not render the registry itself.
void AddCollectHook(std::function<void()> hook);

// RenderMetrics gives every metric of the registry in the text exposition format (version 0.0.4).
[[nodiscard]] std::string RenderMetrics();
[[nodiscard]] std::string RenderMetrics(const prometheus::Registry& registry);

}  // namespace vorn
