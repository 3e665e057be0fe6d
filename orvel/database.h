// database.h — the public face of an open document database, and the call that opens one with
// its options.
//
// OpenOrCreate opens the database of one name inside a folder. One holder at a time: the open
// takes the lock file in the database's folder, and a second open of the same database, from this
// process or another, waits for it up to Options::openLockTimeout and then fails.
//
// Threads. A Database and the collections it hands out are meant to be shared: every operation of
// Database and Collection may run on any number of threads at once. What they order:
//  - Reads take no locks and see the committed store.
//  - A write or deletion, which is a transaction of its own, holds its collection's lock shared
//    and the lock of every document it touches exclusively for as long as it runs; a Transaction
//    holds them from the first use of a document until Commit or Rollback, and a Batch until it
//    ends. Documents share a fixed set of locks (Options::documentLockStripes), so writes of
//    different documents seldom wait for each other and writes of one document follow each other.
//    A lock wait ends with the caller's context; writes, transactions and batches also give up
//    after 30 s when that context has no deadline, and a transaction whose wait fails is rolled
//    back. The locks are not reentrant: a thread that holds an unfinished transaction or batch
//    must not write the documents it holds outside it, nor drop their collection, since the call
//    would wait for the thread itself.
//  - Dropping a collection holds its lock exclusively: it waits for the writes, transactions and
//    batches that hold the collection, and new ones wait behind it.
//  - Backup reads one snapshot of the store and runs beside reads and writes. Restore, Import and
//    ImportOldV5 take neither collection nor document locks (Restore holds the whole store while
//    it loads, so every call beside it waits), so the writes that run beside them are not ordered
//    with them: call them when nothing else writes.
//  - Index changes (EnsureIndices, DropIndex, DropAllIndices, RebuildIndices, RebuildAllIndices)
//    take no collection lock: they run beside reads and writes, and two changes of the indices of
//    one collection at once are not ordered with each other.
//  - The compaction and the expiry of documents run on the database's own background tasks; the
//    expiry locks each document it deletes, as a write does.
// What the operations hand out: a Cursor is a finished result in memory that any number of
// threads may share (cursor.h); a Transaction and a Batch may be used from several threads
// (collection.h); a Scroller, a query (Finder) and an AtomicModifier serve one task at a time.
//
// Close refuses the operations of the Database and its collections that start after it
// (ErrEngineClosed), stops the background tasks, waits for those already running (queries
// included) to return, and then closes the store. It does not wait for transactions, batches,
// scrollers or atomic modifiers: end them first. What outlives the close fails from then on with
// an error for which Is(err, ErrEngineClosed) holds (a transaction's Commit with
// ErrTransactionCommitFailed, the closed store as its cause); a cursor keeps answering from
// memory. Letting go of the last reference without Close stops the background tasks and closes
// the store too, but does not store the counters or the close time.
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
#include "orvel/engine_option.h"
#include "orvel/log.h"
#include "orvel/loglib_sink.h"
#include "orvel/scroller.h"
#include "orvel/stream.h"
#include "orvel/uid.h"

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

// Database: one open database. Every operation may run on any number of threads at once (see the
// top of this file for what each one locks); after Close those that reach the store fail with
// ErrEngineClosed unless their line says otherwise.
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
  // Close refuses new operations, stops the background tasks, waits for the operations running
  // on the database and its collections (however long they take), stores the counters and the
  // close time, and closes the engine. ctx bounds only the writing of the close time. A second
  // Close, also one made while the first still runs, succeeds at once without work.
  [[nodiscard]] virtual Error Close(const Context& ctx) = 0;
  // Collection gives the named collection, writing its record the first time the name is used.
  // A name holding the byte 0x1F is refused: it would share keys with another collection.
  [[nodiscard]] virtual Result<std::shared_ptr<orvel::Collection>> Collection(const std::string& name) = 0;
  // DropCollection removes the collection with everything in it, holding it exclusively; its wait
  // for the writes, transactions and batches that hold the collection has no time limit.
  [[nodiscard]] virtual Error DropCollection(const std::string& name) = 0;
  // Transact begins a transaction; a context that already carries one is refused with
  // ErrNestedTransaction. The context bounds the transaction's lock waits and its commit.
  [[nodiscard]] virtual Result<std::shared_ptr<Transaction>> Transact(const Context& ctx) = 0;
  // Atomic gives a new, empty field-operation queue over this database; it never fails.
  [[nodiscard]] virtual std::shared_ptr<AtomicModifier> Atomic() = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Engine>> EngineOf() = 0;
  // IsEmpty: the store holds no record but the metadata; false once closed.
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

// ---- Opening ----------------------------------------------------------------------------------

struct Options {
  Logger logger;  // mandatory
  bool failSetOnMissingID = false;
  bool strictResultLimits = false;
  std::chrono::nanoseconds openLockTimeout = std::chrono::seconds(10);  // 0 means 5 s
  std::chrono::nanoseconds compactionInterval = std::chrono::hours(24);
  std::chrono::nanoseconds cleanupInterval = std::chrono::minutes(5);
  int documentLockStripes = 16384;  // not a positive power of two: 16384
  int64_t resultSetDefaultLimit = 1000;
  int64_t resultSetHardLimit = 10000;
  int64_t finderBatchSize = 10000;
  std::vector<engine::Option> engineOptions;
  UIDGenerator uidGenerator = UID;
  unsigned dirMode = 0;   // 0 means 0755
  unsigned fileMode = 0;  // 0 means 0666
};

using Option = std::function<void(Options&)>;

// WithLogger sets the database's logger and gives the storage engine the same one.
[[nodiscard]] Option WithLogger(Logger logger);
[[nodiscard]] Option WithLogger(loglib::LoggerPtr logger);

// OpenOrCreate opens (or creates) the database name inside folder: the sub-folder named by the
// lowercase hexadecimal text of the name's bytes. It may run on many threads at once for
// different databases.
[[nodiscard]] Result<std::shared_ptr<Database>> OpenOrCreate(const std::string& folder, const std::string& name,
                                                             const std::vector<Option>& opts = {});

// VerifyReadOnly opens the database name inside folder read-only and closes it again, writing
// nothing: its store must open and its metadata record must decode and name a layout this build
// reads. It holds the database's lock meanwhile, so no other process opens it in between. A
// database another process holds is not opened (ErrDatabaseHeld); a folder without the database
// gives ErrDatabaseMissing.
inline const Error ErrDatabaseHeld = Error::Sentinel("the database is held by another process");
inline const Error ErrDatabaseMissing = Error::Sentinel(ErrorCode::NotFound, "there is no such database");
[[nodiscard]] Error VerifyReadOnly(const std::string& folder, const std::string& name);

}  // namespace vorn::orvel
