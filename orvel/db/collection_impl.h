// collection_impl.h — the collection object: a handle on one named set of documents. It keeps no data;
// every operation forwards with the collection's name to the path that does the work.
#pragma once

#include <memory>
#include <string>

#include "orvel/database.h"

namespace vorn::orvel::db {

class DatabaseImpl;

// A handle has to be owned by a shared_ptr before an operation calls shared_from_this, which
// throws otherwise. It can outlive its database, so an operation first turns the weak reference
// into an owning one through db().
class collection final : public Collection, public std::enable_shared_from_this<collection> {
 public:
  collection(std::weak_ptr<DatabaseImpl> db, std::string name, std::string dbName)
      : db_(std::move(db)), name_(std::move(name)), dbName_(std::move(dbName)) {}
  std::string Name() const override { return name_; }
  std::string DBName() const override { return dbName_; }
  // Gives null once the last owner of the database is gone. A non-null result keeps the object
  // alive for as long as the caller holds it, but says nothing of whether the engine is still
  // open; the scroller, for one, tests closed() as well.
  [[nodiscard]] std::shared_ptr<DatabaseImpl> db() const { return db_.lock(); }

  Result<BatchPtr> Batch(const Context& ctx, int autoCommit) override;
  Result<int64_t> Count(const Context& ctx, CountMode mode) override;
  Result<CountBoundedResult> CountBounded(const Context& ctx, int64_t skip, int64_t limit) override;
  Error Delete(const Context& ctx, const std::string& id) override;
  Error DeleteMany(const Context& ctx, const std::vector<std::string>& ids) override;
  Error Drop(const Context& ctx) override;
  std::shared_ptr<Finder> Find() override;
  Result<bool> Exists(const Context& ctx, const std::string& id) override;
  Result<DocumentPtr> Get(const Context& ctx, const std::string& id, Condition cond) override;
  Result<std::string> GetJSON(const Context& ctx, const std::string& id, Condition cond) override;
  Result<CursorPtr> GetMany(const Context& ctx, GetByCond by, const std::vector<std::string>& strings) override;
  Result<CursorPtr> GetManyEx(const Context& ctx, GetByCond by, int64_t skip, int64_t limit,
                              const std::vector<std::string>& strings) override;
  Result<std::shared_ptr<Scroller>> Scroll(const Context& ctx) override;
  Result<std::shared_ptr<Scroller>> ScrollRange(const Context& ctx, const std::string& low,
                                                const std::string& high) override;
  Result<std::string> SetJSON(const Context& ctx, const SetOptionsPtr& opts, std::string json) override;
  Result<std::vector<std::string>> SetManyJSON(const Context& ctx, const SetOptionsPtr& opts,
                                               std::vector<std::string> docs) override;

  Error DropAllIndices(const Context& ctx) override;
  Error DropIndex(const Context& ctx, const std::string& name) override;
  Result<std::map<std::string, bool>> EnsureIndices(const std::vector<IndexDescription>& descs) override;
  IndicesPtr GetAllIndices() override;
  IndexPtr GetIndex(const std::string& name) override;
  bool HasIndex(const std::string& name) override;
  std::vector<IndexDescription> ListAllIndices() override;
  Error RebuildIndices(const Context& ctx, std::chrono::nanoseconds pause) override;

 private:
  // Weak, because a shared_ptr here would let any handle that is kept, or a scroller holding one,
  // prolong the life of the database.
  std::weak_ptr<DatabaseImpl> db_;
  // Both names are fixed at construction, so threads sharing a handle can read them without a
  // lock. Being const, they also rule out assigning one handle to another.
  const std::string name_;
  const std::string dbName_;
};

}  // namespace vorn::orvel::db
