// tavrine_batch.h — the engine's write batch: atomic puts and deletes that read their own writes.
// Internal to orvel/engine: callers get it as an orvel::EngineBatch from Engine::NewBatch.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "orvel/engine.h"

namespace rocksdb {
class WriteBatchWithIndex;
}

namespace vorn::orvel::engine {

struct EngineCore;

class TavrineBatchWriter final : public EngineBatch {
 public:
  TavrineBatchWriter(std::shared_ptr<EngineCore> core, int autoCommitThreshold);
  ~TavrineBatchWriter() override;

  Error Commit(const Context& ctx) override;
  Error Delete(std::string_view key) override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Error Iterate(const Context& ctx, std::string_view start, std::string_view end, const EntryFn& fn) override;
  Error Put(std::string_view key, std::string_view value) override;
  Error Rollback() override;

 private:
  struct Pending {
    std::unordered_set<std::string> deletedKeys;
    std::unordered_set<std::string> addedKeys;
    std::unordered_map<std::string, std::string> originalVals;  // encrypted engines: plaintexts
  };
  Error usable(std::string_view fn);
  Error autoCommitCheck(std::string_view fn);
  Error commitLocked(std::string_view fn);
  void startFresh();
  void finish();

  std::shared_ptr<EngineCore> core_;
  std::unique_ptr<rocksdb::WriteBatchWithIndex> batch_;  // empty once finished
  Pending pending_;
  Error err_;
  int autoCommitThreshold_;
  std::mutex mu_;
};

}  // namespace vorn::orvel::engine
