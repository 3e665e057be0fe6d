// database.h — the public face of an open document database and its collections.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "orvel/collection.h"
#include "orvel/engine.h"
#include "orvel/scroller.h"
#include "orvel/stream.h"

namespace vorn::orvel {

class AtomicModifier;

// The metadata record of a database. An empty time is the zero time (year 1), which a database
// that was never closed holds in LastClosed.
struct DatabaseMeta {
  std::optional<TimePoint> LastOpened;
  std::optional<TimePoint> LastClosed;
  std::string DataLayoutVersion;
  std::optional<TimePoint> Created;
};

// The stored record that marks a collection as existing.
struct CollectionMeta {
  std::string Name;
  TimePoint Created;
};

struct CollectionInfo {
  std::string Name;
  int64_t DocumentCount = 0;
};

// The counts of one sweep of stale index entries.
struct SweepStats {
  int64_t Examined = 0;  // entries looked at in this run
  int64_t Deleted = 0;   // stale entries whose deletion was committed in this run
  bool Done = false;     // the run reached the end of the entries without an error
};

// What a sweep did: its counts, which hold the work done also when it stopped at an error.
struct [[nodiscard]] SweepResult {
  SweepStats stats;
  Error err;
};

struct SweepOptions {
  int BatchSize = 0;                                  // entries between two flushes; <= 0: 500
  std::chrono::nanoseconds SleepBetweenBatches{0};    // <= 0: 100 ms unless DisableThrottle
  bool Resume = false;                                // start from the stored checkpoint
  bool DisableThrottle = false;                       // never pause between batches
  std::function<void(const SweepStats&)> OnProgress;  // after every flush and once at the end
};

// The figures of Stats: texts (std::string), integers (int64_t, int), floating-point numbers
// (double), times (TimePoint), lists of texts, nested maps (StatsMap) and lists of them.
using StatsMap = std::map<std::string, std::any>;

class Database {
 public:
  virtual ~Database() = default;
  // Backup writes the backup stream of the whole store (one snapshot) to the sink.
  [[nodiscard]] virtual Error Backup(const Context& ctx, Writer& sink) = 0;
  // Restore replaces the whole database with a backup stream and reloads the counters and the
  // index state; a stream that is not complete and well formed changes nothing.
  [[nodiscard]] virtual Error Restore(const Context& ctx, Reader& source) = 0;
  // Compact asks the engine to compact its files; success without work once closed.
  [[nodiscard]] virtual Error Compact() = 0;
  // Export writes the records of the database, or of the named collections, as JSON lines into
  // the file, plain or as the one entry "export.jsonl" of a zip archive (AES-256 when a password
  // is given).
  [[nodiscard]] virtual Error Export(const Context& ctx, const std::string& path, bool zip, const std::string& password,
                                     const std::vector<std::string>& collections = {}) = 0;
  // Import reads such a file (plain or zip, told by its first bytes) and merges it, or replaces
  // each collection the file brings documents for; with names, only those collections.
  [[nodiscard]] virtual Error Import(const Context& ctx, const std::string& path, const std::string& password,
                                     bool replace, const std::vector<std::string>& collections = {}) = 0;
  // ImportOldV5 replaces the whole database with a legacy archive; no error when it completed.
  [[nodiscard]] virtual Error ImportOldV5(const Context& ctx, const std::string& path, const std::string& password) = 0;
  // RebuildAllIndices rebuilds every index of every collection from the stored documents, pausing
  // that long between the steps of each rebuild; it stops at the first collection that fails.
  [[nodiscard]] virtual Error RebuildAllIndices(const Context& ctx, std::chrono::nanoseconds pause) = 0;
  // Stats describes the open database; it fails only when the database is closed.
  [[nodiscard]] virtual Result<StatsMap> Stats() = 0;
  // Close waits for running operations, stores the counters and the close time, and closes the
  // engine; a second Close succeeds without work.
  [[nodiscard]] virtual Error Close(const Context& ctx) = 0;
  // Collection gives the named collection, writing its record the first time the name is used.
  // A name holding the byte 0x1F is refused: it would share keys with another collection.
  [[nodiscard]] virtual Result<std::shared_ptr<CollectionEx>> Collection(const std::string& name) = 0;
  [[nodiscard]] virtual Error DropCollection(const std::string& name) = 0;
  // Transact begins a transaction; a context that already carries one is refused with
  // ErrNestedTransaction. The context bounds the transaction's lock waits and its commit.
  [[nodiscard]] virtual Result<std::shared_ptr<Transaction>> Transact(const Context& ctx) = 0;
  // Atomic gives a new, empty field-operation queue over this database; it never fails.
  [[nodiscard]] virtual std::shared_ptr<AtomicModifier> Atomic() = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Engine>> EngineOf() = 0;
  [[nodiscard]] virtual bool IsEmpty() = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> ListCollections() = 0;
  [[nodiscard]] virtual Result<std::vector<CollectionInfo>> ListCollectionsEx() = 0;
  [[nodiscard]] virtual Result<DatabaseMeta> Metadata() = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
  [[nodiscard]] virtual std::string Path() const = 0;
  // Versions gives the library version and the data-layout version of this database.
  [[nodiscard]] virtual std::pair<std::string, std::string> Versions() const = 0;
  // SweepStaleIndexEntries walks every index entry and deletes those that no current index would
  // make for a current document, in batches, leaving a checkpoint to resume from. The counts come
  // back also with an error. It runs beside ordinary writes.
  virtual SweepResult SweepStaleIndexEntries(const Context& ctx, const SweepOptions& opts) = 0;
};

}  // namespace vorn::orvel
