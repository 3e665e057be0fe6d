// memory_metrics.cpp — gauges of the node's memory, refreshed before each rendering of the registry.
#include "vornd/server/memory_metrics.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/metrics.h"
#include "orvel/database.h"
#include "orvel/engine/tavrine_engine.h"
#include "vornd/cfg/state.h"

// jemalloc's control interface, present when the program is linked with jemalloc (vornd); a weak
// reference stays null in programs that are not (tests, the sanitizer build).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace vorn::node {

namespace {

// The resident set of this process, from /proc/self/statm (pages).
double residentBytes() {
  // The first two numbers of the file are the total and the resident size in pages; the first is
  // read only to reach the second. With pages of 4096 bytes, 2500 resident pages give 10240000
  // bytes.
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  // A file that cannot be opened or parsed gives 0, so the gauge drops to 0 instead of keeping its
  // last figure.
  if (!(in >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The pointers own nothing: they refer to objects in the process registry and are null until
// RegisterMemoryMetrics fills them. resident is a finished gauge without labels; the others are
// families, whose gauges are made per label set during a refresh.
struct Gauges {
  prometheus::Gauge* resident = nullptr;
  prometheus::Family<prometheus::Gauge>* allocator = nullptr;
  prometheus::Family<prometheus::Gauge>* cacheEntries = nullptr;
  prometheus::Family<prometheus::Gauge>* cacheBytes = nullptr;
  prometheus::Family<prometheus::Gauge>* cacheLimit = nullptr;
  prometheus::Family<prometheus::Gauge>* store = nullptr;
};

void refreshAllocator(Gauges& g) {
  // Without jemalloc no labelled gauge is added, so the allocator family stays without figures
  // instead of showing zeros.
  if (mallctl == nullptr) return;
  // Writing the epoch makes jemalloc refresh the figures it reports.
  uint64_t epoch = 1;
  // The same variable serves as input and output, and len both as the size of the old value and of
  // the new one. mallctl rejects a size that does not match the type.
  size_t len = sizeof epoch;
  if (mallctl("epoch", &epoch, &len, &epoch, len) != 0) return;
  for (const char* kind : {"allocated", "active", "resident", "mapped", "retained"}) {
    size_t v = 0;
    size_t vlen = sizeof v;
    // A figure jemalloc does not offer, as in a build without statistics, is skipped on its own;
    // the others are still set.
    if (mallctl((std::string("stats.") + kind).c_str(), &v, &vlen, nullptr, 0) == 0)
      g.allocator->Add({{"kind", kind}}).Set(static_cast<double>(v));
  }
}

// Leaves early for a database that is not open, has no engine or runs on another kind of engine.
// Gauges set by an earlier refresh then keep their last values; they are neither removed nor
// zeroed.
void refreshDatabase(Gauges& g, const std::string& name, const std::shared_ptr<orvel::Database>& db) {
  if (!db) return;
  auto eng = db->EngineOf();
  if (!eng) return;
  auto te = std::dynamic_pointer_cast<orvel::engine::TavrineEngine>(*eng);
  if (!te) return;
  // One call supplies the figures for all the gauges below, so the engine is asked once per
  // refresh.
  const orvel::engine::MemoryFigures m = te->Memory();
  const struct {
    const char* cache;
    size_t entries;
    size_t bytes;
  } caches[] = {{"value", m.valueCacheEntries, m.valueCacheBytes},
                {"decrypted", m.decryptedCacheEntries, m.decryptedCacheBytes},
                {"encrypted", m.encryptedCacheEntries, m.encryptedCacheBytes}};
  for (const auto& c : caches) {
    // Add returns the existing gauge when the labels are already known, so repeated refreshes
    // update the same series. Two databases with three caches each make six series in this family.
    g.cacheEntries->Add({{"db", name}, {"cache", c.cache}}).Set(static_cast<double>(c.entries));
    g.cacheBytes->Add({{"db", name}, {"cache", c.cache}}).Set(static_cast<double>(c.bytes));
  }
  // Labelled by database only: the one limit stands for each of its three caches, not for their
  // sum.
  g.cacheLimit->Add({{"db", name}}).Set(static_cast<double>(m.cacheByteLimit));
  const struct {
    const char* part;
    uint64_t bytes;
  } parts[] = {{"memtables", m.memTableBytes},
               {"block_cache", m.blockCacheBytes},
               {"block_cache_capacity", m.blockCacheCapacity},
               {"table_readers", m.tableReaderBytes}};
  // block_cache_capacity is a bound, not memory in use, so adding up the parts of a database would
  // overstate what it holds.
  for (const auto& p : parts) g.store->Add({{"db", name}, {"part", p.part}}).Set(static_cast<double>(p.bytes));
}

}  // namespace

void RegisterMemoryMetrics() {
  // Guards against a second registration, which would also add a second hook and do the work twice
  // per scrape.
  static std::once_flag once;
  std::call_once(once, [] {
    // Shared because the hook outlives this call: its copy keeps the struct alive for as long as
    // the hook is registered.
    auto g = std::make_shared<Gauges>();
    auto& reg = MetricsRegistry();
    g->resident = &prometheus::BuildGauge()
                       .Name("vornd_process_resident_memory_bytes")
                       .Help("Resident memory of the node process")
                       .Register(reg)
                       .Add({});
    g->allocator = &prometheus::BuildGauge()
                        .Name("vornd_allocator_bytes")
                        .Help("The memory allocator's figures: allocated, active, resident, mapped and retained bytes")
                        .Register(reg);
    g->cacheEntries = &prometheus::BuildGauge()
                           .Name("vornd_db_cache_entries")
                           .Help("Entries of the configuration databases' value caches")
                           .Register(reg);
    g->cacheBytes = &prometheus::BuildGauge()
                         .Name("vornd_db_cache_bytes")
                         .Help("Bytes held by the configuration databases' value caches")
                         .Register(reg);
    g->cacheLimit = &prometheus::BuildGauge()
                         .Name("vornd_db_cache_limit_bytes")
                         .Help("The bound of the bytes of each value cache of a configuration database")
                         .Register(reg);
    g->store = &prometheus::BuildGauge()
                    .Name("vornd_db_store_memory_bytes")
                    .Help(
                        "Memory of the configuration databases' stores: memory tables, block cache and its "
                        "capacity, table readers")
                    .Register(reg);
    // The hook asks for the databases anew each time, so one opened or replaced after registration
    // is picked up at the next refresh. Registration itself sets no figures.
    AddCollectHook([g] {
      g->resident->Set(residentBytes());
      refreshAllocator(*g);
      refreshDatabase(*g, "main", cfg::MainDB());
      refreshDatabase(*g, "oplog", cfg::OpLogDB());
    });
  });
}

}  // namespace vorn::node
