// database_private.h — the database object, seen by the code of this folder only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvel/db/collection_counters.h"
#include "orvel/db/database_impl.h"
#include "orvel/db/index/index_cache.h"
#include "orvel/db/index/index_set.h"
#include "orvel/db/lockfile.h"
#include "orvel/db/lockhub.h"
#include "orvel/engine/tavrine_engine.h"
#include "orvel/layout.h"

namespace vorn::orvel::db {

struct preparedBody;

inline constexpr std::string_view kDbService = "orveldb";

class DatabaseImpl;
class BackgroundWorkers;

// OpGuard keeps the engine open while an operation runs: Close waits for every guard to end.
class OpGuard {
 public:
  explicit OpGuard(DatabaseImpl& db);
  ~OpGuard();
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  DatabaseImpl& db_;
  bool ok_;
};

// rangeCollector gathers the live documents of one or more walks, with one skip and one limit
// counted across them; undecodable and expired records are passed over without counting.
struct FoundDocs {
  std::vector<DocumentPtr> docs;
  std::vector<std::string> ids;
};
struct rangeCollector {
  rangeCollector(int64_t skipN, int64_t limitN, FoundDocs& into) : skip(skipN), limit(limitN), out(into) {}
  int64_t skip;
  int64_t limit;  // <= 0: none
  FoundDocs& out;
  int64_t skipped = 0;
  [[nodiscard]] bool full() const { return limit > 0 && static_cast<int64_t>(out.docs.size()) >= limit; }
  Result<bool> operator()(std::string_view key, std::string_view record);
};

// boundedCounter counts the live documents after skip, up to limit, and notes whether more follow.
struct boundedCounter {
  boundedCounter(int64_t skipN, int64_t limitN) : skip(skipN), limit(limitN) {}
  int64_t skip;
  int64_t limit;
  int64_t seen = 0;
  CountBoundedResult result;
  // add takes one record; false ends the walk.
  bool add(std::string_view record);
};

class DatabaseImpl final : public Database, public std::enable_shared_from_this<DatabaseImpl> {
 public:
  DatabaseImpl(std::string name, std::string path, std::shared_ptr<engine::TavrineEngine> engine,
               std::unique_ptr<FileLock> lock, const Options& opts, std::string layoutVersion);

  Error Close(const Context& ctx) override;
  Result<std::shared_ptr<orvel::Collection>> Collection(const std::string& name) override;
  Error DropCollection(const std::string& name) override;
  Result<std::shared_ptr<Transaction>> Transact(const Context& ctx) override;
  std::shared_ptr<AtomicModifier> Atomic() override;
  Result<std::shared_ptr<Engine>> EngineOf() override;
  bool IsEmpty() override;
  Result<std::vector<std::string>> ListCollections() override;
  Result<std::vector<CollectionInfo>> ListCollectionsEx() override;
  Result<DatabaseMeta> Metadata() override;
  std::string Name() const override { return name_; }
  std::string Path() const override { return path_; }
  std::pair<std::string, std::string> Versions() const override;
  ~DatabaseImpl() override;

  // Maintenance: backup, workers, statistics, export and import (database_maint.cpp,
  // database_export.cpp, database_legacy.cpp).
  Error Backup(const Context& ctx, Writer& sink) override;
  Error Restore(const Context& ctx, Reader& source) override;
  Error Compact() override;
  Error Export(const Context& ctx, const std::string& path, bool zip, const std::string& password,
               const std::vector<std::string>& collections) override;
  Error Import(const Context& ctx, const std::string& path, const std::string& password, bool replace,
               const std::vector<std::string>& collections) override;
  Error ImportOldV5(const Context& ctx, const std::string& path, const std::string& password) override;
  Result<StatsMap> Stats() override;
  Error RebuildAllIndices(const Context& ctx, std::chrono::nanoseconds pause) override;
  void startCompactionWorker(std::chrono::nanoseconds interval);
  void startTtlCleanupWorker(std::chrono::nanoseconds interval);
  // safeStopTickers fires the shutdown signal and waits for both workers to end.
  void safeStopTickers();
  // One expired-document cycle, pausing after every n-th document (counted from the first).
  void cleanupExpiredDocumentsPaced(int every, std::chrono::nanoseconds pause);
  Error cleanupExpiredDocument(const std::string& coll, const std::string& id, const std::string& docKey,
                               const std::string& dataKey);

  [[nodiscard]] int64_t ResultSetDefaultLimit() const { return resultSetDefaultLimit_.load(); }
  [[nodiscard]] int64_t ResultSetHardLimit() const { return resultSetHardLimit_.load(); }
  [[nodiscard]] int64_t FinderBatchSize() const { return finderBatchSize_.load(); }
  [[nodiscard]] bool StrictResultLimits() const { return strictResultLimits_.load(); }

  // Counters and their records.
  void ApplyCounterDeltas(const std::map<std::string, int64_t>& deltas);
  void loadCollCounters();
  void storeCollCounters();
  // noteExpiryRecords: a write is about to store expiry records (see expiryRecords_).
  void noteExpiryRecords() { expiryRecords_.store(true); }
  void releaseLock();
  CollCounters& counters() { return collCounters_; }
  // countGate is held shared by every write from before its commit until its count change is
  // applied, and exclusively while a count walk takes its snapshot: the walk then sees exactly
  // the writes whose changes the counters already hold.
  std::shared_mutex& countGate() { return countGate_; }
  LockHub& hub() { return hub_; }
  Engine& engine() { return *engine_; }
  const Logger& logger() const { return logger_; }
  [[nodiscard]] bool closed() const { return engineClosed_.load() != 0; }

  // Collections and documents.
  Result<std::shared_ptr<orvel::Collection>> newCollection(const std::string& name);
  Error dropCollectionLocked(const Context& ctx, const std::string& name);
  // deleteWithBatch deletes a document with its expiry records and, unless told not to, its
  // index entries.
  Error deleteWithBatch(const Context& ctx, std::string_view coll, std::string_view id, EngineBatch& batch,
                        bool withIndices = true);
  Result<int64_t> countDocuments(const Context& ctx, const std::string& coll, CountMode mode);
  // exactCountWalk counts the collection's live documents into n by a walk, and learns the number
  // of its records for the counts that follow.
  Error exactCountWalk(const Context& ctx, const std::string& coll, int64_t& n);
  // expiredDocuments counts the collection's documents whose expiry has passed.
  Result<int64_t> expiredDocuments(const Context& ctx, const std::string& coll);
  Result<CountBoundedResult> countDocumentsBounded(const Context& ctx, const std::string& coll, int64_t skip,
                                                   int64_t limit);

  // The write path. completeID makes sure the body carries an ID and gives it.
  Result<std::string> completeID(std::string& body);
  struct SetResult {
    std::string id;
    bool existed = false;
  };
  // prepared, when given, is the one reading of the body: its ID is taken as completed and its
  // members give the index keys, so the body is not read again.
  Result<SetResult> setJsonInternalWithBatch(const Context& ctx, const SetOptionsPtr& opts, const std::string& coll,
                                             EngineBatch& batch, std::string body,
                                             const preparedBody* prepared = nullptr);
  Result<std::string> setJsonInternalLocked(const Context& ctx, const SetOptionsPtr& opts, const std::string& coll,
                                            std::string body);
  Error putDocument(const Context& ctx, const SetOptions& opts, const std::string& coll, const std::string& key,
                    const std::string& id, bool existed, const std::optional<std::string>& old, std::string body,
                    EngineBatch& batch, const utilz::JsonObject* members = nullptr);
  Result<std::optional<std::string>> getBatchSetDocument(const Context& ctx, const std::string& key,
                                                         EngineBatch& batch);
  Result<std::vector<std::string>> normalizeSetManyJSON(std::vector<std::string>& bodies);
  Result<std::string> setJsonInternal(const Context& ctx, const SetOptionsPtr& opts, const std::string& coll,
                                      std::string body);
  Result<std::vector<std::string>> setMany(const Context& ctx, const SetOptionsPtr& opts, const std::string& coll,
                                           std::vector<std::string> bodies);
  // deleteInTransaction runs a deletion of the IDs as a transaction of its own.
  Error deleteInTransaction(const Context& ctx, const std::string& coll, const std::vector<std::string>& ids,
                            bool many);

  // Reads of the committed store.
  Result<bool> exists(const Context& ctx, const std::string& coll, const std::string& id);
  Result<DocumentPtr> get(const Context& ctx, const std::string& coll, const std::string& id, Condition cond);
  using Found = FoundDocs;
  Result<Found> getManyFound(const Context& ctx, const std::string& coll, GetByCond by, int64_t skip, int64_t limit,
                             const std::vector<std::string>& strings);
  Result<Found> getManyByIDs(const Context& ctx, const std::string& coll, int64_t skip, int64_t limit,
                             const std::vector<std::string>& ids);
  Result<Found> getManyByRanges(const Context& ctx, const std::string& coll, int64_t skip, int64_t limit,
                                const std::vector<std::pair<std::string, std::string>>& ranges, bool reverse,
                                bool prefixes);
  // Index management (index declarations, drops, rebuilds, the compound migration).
  Result<std::map<std::string, bool>> ensureIndices(const std::string& coll,
                                                    const std::vector<IndexDescription>& descs);
  Error dropIndex(const Context& ctx, const std::string& coll, const std::string& name);
  Error dropAllIndices(const Context& ctx, const std::string& coll);
  // rebuildSelectedIndices clears the named indices (every one without names) and indexes the
  // stored documents again, 500 a commit.
  Error rebuildSelectedIndices(const Context& ctx, const std::string& coll, const std::vector<std::string>& names,
                               std::chrono::nanoseconds pause);
  Error migrateCompoundIndices(const Context& ctx);
  // restoreListMarkers puts the list marker of every index of the collection that one of its
  // stored documents would have set, for entries that were stored without their documents'
  // writes (an import); markers already stored stay.
  Error restoreListMarkers(const Context& ctx, const std::string& coll);
  SweepResult SweepStaleIndexEntries(const Context& ctx, const SweepOptions& opts) override;
  uniqueValueLocks& uniqueLocks() { return uniqueLocks_; }

  // matches tests a document against a condition with the collection's evaluator.
  Result<bool> matches(const std::string& coll, Condition cond, const Document& doc);

  [[nodiscard]] bool failSetOnMissingID() const { return failSetOnMissingID_.load(); }
  [[nodiscard]] std::string newUID() const { return uidGenerator_(); }
  IndexCache& indexCache() { return indexCache_; }
  engine::TavrineEngine& tavrine() { return *engine_; }

  void log(LogLevel level, std::string_view fn, std::string_view tag, const Error& err = {},
           std::string_view comment = {}, std::vector<std::pair<std::string, std::string>> fields = {}) const;

 private:
  friend class OpGuard;
  std::atomic<int32_t> engineClosed_{0};
  Logger logger_;
  std::string path_;
  std::string name_;
  std::string dataLayoutVer_;
  LockHub hub_;
  std::unique_ptr<FileLock> lock_;
  std::shared_ptr<engine::TavrineEngine> engine_;
  CollCounters collCounters_;
  std::shared_mutex countGate_;
  // Whether the store may hold expiry records: found by loadCollCounters, set by every write that
  // stores one and never cleared. Until then an exact count is the kept record count alone.
  std::atomic<bool> expiryRecords_{false};
  IndexCache indexCache_;
  uniqueValueLocks uniqueLocks_;
  std::atomic<int64_t> resultSetDefaultLimit_;
  std::atomic<int64_t> resultSetHardLimit_;
  std::atomic<int64_t> finderBatchSize_;
  std::atomic<bool> failSetOnMissingID_;
  std::atomic<bool> strictResultLimits_;
  UIDGenerator uidGenerator_;

  std::mutex opsMu_;
  std::condition_variable opsCv_;
  std::mutex newCollMu_;  // serialises first requests for a collection name
  int activeOps_ = 0;
  // Last, so that the workers end before anything they use goes.
  std::unique_ptr<BackgroundWorkers> workers_;
};

}  // namespace vorn::orvel::db
