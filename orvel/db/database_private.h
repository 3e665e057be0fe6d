// database_private.h — the database object, seen by the code of this folder only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "orvel/db/collection_counters.h"
#include "orvel/db/database.h"
#include "orvel/db/lockfile.h"
#include "orvel/db/lockhub.h"
#include "orvel/layout.h"

namespace vorn::orvel::db {

inline constexpr std::string_view kDbService = "orveldb";

class DatabaseImpl;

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

class DatabaseImpl final : public Database, public std::enable_shared_from_this<DatabaseImpl> {
 public:
  DatabaseImpl(std::string name, std::string path, std::shared_ptr<engine::TavrineEngine> engine,
               std::unique_ptr<FileLock> lock, const Options& opts, std::string layoutVersion);

  Error Close(const Context& ctx) override;
  Result<std::shared_ptr<CollectionEx>> Collection(const std::string& name) override;
  Error DropCollection(const std::string& name) override;
  Result<std::shared_ptr<Engine>> EngineOf() override;
  bool IsEmpty() override;
  Result<std::vector<std::string>> ListCollections() override;
  Result<std::vector<CollectionInfo>> ListCollectionsEx() override;
  Result<DatabaseMeta> Metadata() override;
  std::string Name() const override { return name_; }
  std::string Path() const override { return path_; }
  std::pair<std::string, std::string> Versions() const override;

  [[nodiscard]] int64_t ResultSetDefaultLimit() const { return resultSetDefaultLimit_.load(); }
  [[nodiscard]] int64_t ResultSetHardLimit() const { return resultSetHardLimit_.load(); }

  // Counters and their records.
  void ApplyCounterDeltas(const std::map<std::string, int64_t>& deltas);
  void loadCollCounters();
  void storeCollCounters();
  void releaseLock();
  CollCounters& counters() { return collCounters_; }
  LockHub& hub() { return hub_; }
  Engine& engine() { return *engine_; }
  const Logger& logger() const { return logger_; }
  [[nodiscard]] bool closed() const { return engineClosed_.load() != 0; }

  // Collections and documents.
  Result<std::shared_ptr<CollectionEx>> newCollection(const std::string& name);
  Error dropCollectionLocked(const Context& ctx, const std::string& name);
  Error deleteWithBatch(const Context& ctx, std::string_view coll, std::string_view id, EngineBatch& batch);
  Result<int64_t> countDocuments(const Context& ctx, const std::string& coll, CountMode mode);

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
};

}  // namespace vorn::orvel::db
