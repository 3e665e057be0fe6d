// transaction.h — transactions: a snapshot read view, a staging batch, accumulated document locks
// and per-collection counter deltas, applied in one atomic engine batch at commit; and the
// collection view inside a transaction.
//
// Every document the transaction reads or writes through its views is locked (its collection
// shared, its stripe exclusively) before it is used, and stays locked until the transaction ends.
// At commit, under those locks, every document the transaction read from its snapshot and then
// wrote or deleted must still be what the snapshot held; otherwise the commit fails with
// ErrTransactionCommitFailed and applies nothing, so no update is lost.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "orvel/collection.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/index/index_set.h"
#include "orvel/db/lockhub.h"
#include "orvel/engine.h"

namespace vorn::orvel::db {

class DatabaseImpl;
class collection;
class txContext;

// The context key under which the write path finds the transaction it runs in.
inline const ContextKey<txContext*> kTxContextKey{"orvel.transaction"};
[[nodiscard]] txContext* transactionFromContext(const Context& ctx);

// isTransactionConflict: the commit failed because a document changed since the snapshot.
[[nodiscard]] bool isTransactionConflict(const Error& err);

// txEngineBatch is the staging view: writes and deletions go to the inner engine batch and are
// remembered; reads see them over the snapshot.
class txEngineBatch final : public EngineBatch, public uniqueLockScope {
 public:
  txEngineBatch(txContext& tx, EngineBatch& inner) : tx_(tx), inner_(inner) {}
  Error Commit(const Context& ctx) override;
  Error Delete(std::string_view key) override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  // Iterate visits [start, end) ascending, or [end, start) descending when start sorts after end.
  Error Iterate(const Context& ctx, std::string_view start, std::string_view end, const EntryFn& fn) override;
  Error Put(std::string_view key, std::string_view value) override;
  Error Rollback() override;
  // holdUniqueValue keeps a unique value of an index for this transaction until it ends.
  Error holdUniqueValue(const std::string& key) override;
  Result<std::string> getLatest(std::string_view key) override;

 private:
  friend class txContext;
  txContext& tx_;
  EngineBatch& inner_;
  // Guarded by the transaction's mu_; a key is in at most one of them.
  std::unordered_map<std::string, std::string> writeSet_;
  std::unordered_set<std::string> deletedSet_;
};

class txContext final : public Transaction, public std::enable_shared_from_this<txContext> {
 public:
  // begin starts a transaction (Transact of the database).
  [[nodiscard]] static Result<std::shared_ptr<txContext>> begin(std::shared_ptr<DatabaseImpl> db, const Context& ctx);
  ~txContext() override;

  Result<std::shared_ptr<TransactionalCollection>> Collection(const std::string& name) override;
  Error Commit() override;
  Error Rollback() override;

  struct Mutations {
    std::map<std::string, std::string> writes;
    std::vector<std::string> deletes;
    std::map<std::string, int64_t> counterDeltas;
  };
  [[nodiscard]] Result<Mutations> StagedMutations();

  Error checkOpen(const Context& ctx);
  // acquireDocuments locks the collection (shared, once) and the stripes of the IDs not yet held;
  // a failed wait rolls the whole transaction back.
  Error acquireDocuments(const Context& ctx, const std::string& coll, const std::vector<std::string>& ids);
  [[nodiscard]] Result<std::string> getRaw(std::string_view key);
  struct Staged {
    std::string value;
    bool written = false;
    bool deleted = false;
  };
  [[nodiscard]] Staged stagedRaw(std::string_view key);
  [[nodiscard]] Result<DocumentPtr> getDocument(const Context& ctx, const std::string& coll, const std::string& id,
                                                Condition cond);
  [[nodiscard]] Result<bool> documentExists(const Context& ctx, const std::string& coll, const std::string& id);
  [[nodiscard]] Result<int64_t> countDocuments(const Context& ctx, const std::string& coll);
  [[nodiscard]] Result<CountBoundedResult> countDocumentsBounded(const Context& ctx, const std::string& coll,
                                                                 int64_t skip, int64_t limit);
  void addCounterDelta(const std::string& coll, int64_t delta);

  [[nodiscard]] DatabaseImpl& db() { return *db_; }
  [[nodiscard]] txEngineBatch& txBatch() { return *txBatch_; }
  [[nodiscard]] const std::string& id() const { return id_; }

  // snapshotRange reads [lower, upper) of the snapshot into a sorted map of opened values.
  Error snapshotRange(std::string_view lower, std::string_view upper, std::map<std::string, std::string>& out);

  txContext(std::shared_ptr<DatabaseImpl> db, Context ctx, std::unique_ptr<StoreSnapshot> snap,
            std::unique_ptr<EngineBatch> batch);

 private:
  friend class txEngineBatch;
  // lockContext bounds a lock wait: the call's deadline, else the transaction's, else 30 s.
  std::pair<Context, CancelFunc> lockContext(const Context& ctx);
  Error verifyReads();
  void release();

  std::string id_;
  Context ctx_;
  std::shared_ptr<DatabaseImpl> db_;
  std::unique_ptr<StoreSnapshot> snapshot_;
  std::unique_ptr<EngineBatch> batch_;
  std::unique_ptr<txEngineBatch> txBatch_;

  std::mutex acquireMu_;  // serialises lock acquisitions of this transaction
  Mutex mu_;              // also guards the staging maps of txBatch_
  std::vector<std::unique_ptr<LockHandle>> lockHandles_ GUARDED_BY(mu_);
  std::unordered_set<std::string> ownedColls_ GUARDED_BY(mu_);
  std::unordered_set<uint32_t> ownedStripes_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> counterDelta_ GUARDED_BY(mu_);
  // What each key read from the snapshot held (nullopt: absent), checked again at commit.
  std::unordered_map<std::string, std::optional<std::string>> snapshotReads_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;

  std::shared_mutex snapMu_;  // readers of snapshot_ hold it shared; release closes it exclusively
  bool snapClosed_ = false;
};

// txCollection is the view of one collection inside a transaction; it keeps no state of its own.
class txCollection final : public TransactionalCollection {
 public:
  txCollection(std::shared_ptr<txContext> tx, std::shared_ptr<Collection> coll)
      : tx_(std::move(tx)), coll_(std::move(coll)) {}

  std::string Name() const override { return coll_->Name(); }
  std::string DBName() const override { return coll_->DBName(); }
  Result<int64_t> Count(const Context& ctx, CountMode mode) override;
  Result<CountBoundedResult> CountBounded(const Context& ctx, int64_t skip, int64_t limit) override;
  Error Delete(const Context& ctx, const std::string& id) override;
  Error DeleteMany(const Context& ctx, const std::vector<std::string>& ids) override;
  Result<bool> Exists(const Context& ctx, const std::string& id) override;
  Result<DocumentPtr> Get(const Context& ctx, const std::string& id, Condition cond) override;
  Result<std::string> GetJSON(const Context& ctx, const std::string& id, Condition cond) override;
  Result<CursorPtr> GetMany(const Context& ctx, GetByCond by, const std::vector<std::string>& strings) override;
  Result<CursorPtr> GetManyEx(const Context& ctx, GetByCond by, int64_t skip, int64_t limit,
                              const std::vector<std::string>& strings) override;
  Result<std::string> SetJSON(const Context& ctx, const SetOptionsPtr& opts, std::string json) override;
  Result<std::vector<std::string>> SetManyJSON(const Context& ctx, const SetOptionsPtr& opts,
                                               std::vector<std::string> docs) override;
  // setPreparedJSON is SetJSON for a body that has been read once already.
  Result<std::string> setPreparedJSON(const Context& ctx, const SetOptionsPtr& opts, std::string json,
                                      preparedBody prepared);

 private:
  Result<std::string> normalizeSetJSON(std::string& json, const SetOptionsPtr& opts);
  // writeLocked runs the write path for a document whose lock is held.
  Result<std::string> writeLocked(const Context& ctx, const SetOptionsPtr& opts, std::string json,
                                  const preparedBody* prepared = nullptr);
  Result<bool> deleteWithBatch(const Context& ctx, const std::string& id);
  Error collectRange(const Context& ctx, const std::string& start, const std::string& end, int64_t& skip, int64_t limit,
                     std::vector<DocumentPtr>& docs, std::vector<std::string>& ids);

  std::shared_ptr<txContext> tx_;
  std::shared_ptr<Collection> coll_;
};

}  // namespace vorn::orvel::db
