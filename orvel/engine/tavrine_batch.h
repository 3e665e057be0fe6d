// tavrine_batch.h — the engine's write batch: atomic puts and deletes that read their own writes.
// Internal to orvel/engine: callers get it as an orvel::EngineBatch from Engine::NewBatch.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "orvel/engine.h"

namespace rocksdb {
class WriteBatch;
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
  // The last pending operation of one key. The batch itself is a plain store batch: what reads
  // within the batch need is kept here, so a write costs one append and one hash insert.
  struct PendingOp {
    bool deleted = false;
    size_t valueAt = 0;  // a put: where its stored bytes sit in the batch's data
    size_t valueSize = 0;
    std::string plain;  // a put in an encrypted engine: the plaintext
  };
  struct Pending {
    // Keys are never erased before the batch is finished, so views of them stay valid.
    std::unordered_map<std::string, PendingOp> ops;
    // The pending keys in key order, built by the first Iterate and kept up to date after it:
    // batches that are never walked do not pay for ordering their writes.
    std::unique_ptr<std::set<std::string_view>> ordered;
  };
  Error usable(std::string_view fn);
  PendingOp& note(std::string_view key);
  std::string_view pendingValue(const PendingOp& op) const;
  Error autoCommitCheck(std::string_view fn);
  Error commitLocked(std::string_view fn);
  void startFresh();
  void finish();

  std::shared_ptr<EngineCore> core_;
  std::unique_ptr<rocksdb::WriteBatch> batch_;  // empty once finished
  Pending pending_;
  Error err_;
  int autoCommitThreshold_;
  std::mutex mu_;
};

}  // namespace vorn::orvel::engine
