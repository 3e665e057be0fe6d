// store_options.h — the store settings that an engine's options give, for what must compare
// itself with the store at the same settings (benchmarks, tools). It includes the store's
// headers, which tavrine_engine.h keeps out.
#pragma once

#include <rocksdb/options.h>

#include "orvel/engine/tavrine_engine.h"

namespace vorn::orvel::engine {

// StoreOptions gives the settings that New opens the store with for these options: memory
// tables, level thresholds, block cache, table filters and pinning, compression, block size and
// open files. What New adds besides (the store's logger, the mode wrapper) is left out.
[[nodiscard]] rocksdb::Options StoreOptions(const Options& o);

}  // namespace vorn::orvel::engine
