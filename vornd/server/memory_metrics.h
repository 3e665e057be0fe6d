// memory_metrics.h — the node's memory on the process registry, read at every scrape: the
// process's resident set, the allocator's own figures (when the node runs on jemalloc), and what
// each configuration database holds in memory (its value caches, memory tables, block cache and
// table readers), each beside the bound that holds it.
//
// RegisterMemoryMetrics registers the gauges and their collect hook once per process (later calls
// change nothing). Safe from any task.
#pragma once

namespace vorn::node {

void RegisterMemoryMetrics();

}  // namespace vorn::node
