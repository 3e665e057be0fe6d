// index_set.h — the index set of one collection (`orvelIndices`) and the per-database locks that
// serialise the check and the commit of unique values.
//
// The set holds the collection's stored indices by name. Document writes call its WithBatch
// operations with the batch that carries the document record; the set's read lock is taken after
// the database's document locks and never together with the index cache's lock. Adding, replacing
// and removing an index hold the set's write lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "orvel/db/index/index.h"
#include "orvel/indices.h"

namespace vorn::orvel::db {

// uniqueValueLocks: one owner at a time per key (an index ID and an encoded value). A writer takes
// the key before it checks the value and keeps it until its batch is committed or dropped, so two
// writers of different documents never both commit one unique value.
class uniqueValueLocks {
 public:
  // acquire waits until the key is free or already the owner's; the wait ends with the context.
  Error acquire(const Context& ctx, const std::string& key, const void* owner);
  void releaseAll(const void* owner);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, const void*> owners_ GUARDED_BY(mu_);
};

// uniqueLockScope is a batch that can hold unique-value keys until it ends.
class uniqueLockScope {
 public:
  virtual ~uniqueLockScope() = default;
  virtual Error holdUniqueValue(const std::string& key) = 0;
  // getLatest reads a record as the batch would leave it over the latest committed store (not
  // over a read snapshot); ErrDocumentNotFound when absent.
  [[nodiscard]] virtual Result<std::string> getLatest(std::string_view key) = 0;
};

// uniqueHoldingBatch is a view of an engine batch that holds unique values for its owner (a
// collection batch) until release; reads and writes go to the inner batch.
class uniqueHoldingBatch final : public EngineBatch, public uniqueLockScope {
 public:
  uniqueHoldingBatch(EngineBatch& inner, uniqueValueLocks& locks, Context ctx)
      : inner_(inner), locks_(locks), ctx_(std::move(ctx)) {}
  ~uniqueHoldingBatch() override { release(); }
  Error Commit(const Context& ctx) override { return inner_.Commit(ctx); }
  Error Delete(std::string_view key) override { return inner_.Delete(key); }
  Result<bool> Exists(const Context& ctx, std::string_view key) override { return inner_.Exists(ctx, key); }
  Result<std::string> Get(const Context& ctx, std::string_view key) override { return inner_.Get(ctx, key); }
  Error Iterate(const Context& ctx, std::string_view start, std::string_view end, const EntryFn& fn) override {
    return inner_.Iterate(ctx, start, end, fn);
  }
  Error Put(std::string_view key, std::string_view value) override { return inner_.Put(key, value); }
  Error Rollback() override { return inner_.Rollback(); }
  // A wait without a deadline of the batch's own is bounded by 30 s.
  Error holdUniqueValue(const std::string& key) override;
  Result<std::string> getLatest(std::string_view key) override { return inner_.Get(Context(), key); }
  void release() { locks_.releaseAll(this); }

 private:
  EngineBatch& inner_;
  uniqueValueLocks& locks_;
  Context ctx_;
};

class orvelIndices final : public Indices {
 public:
  orvelIndices(std::shared_ptr<Engine> engine, std::string collection)
      : collectionName(std::move(collection)), engine(std::move(engine)) {}

  Error Add(const std::string& name, const std::string& field, IndexType type) override;
  [[nodiscard]] std::vector<IndexPtr> AllQuerableIndices() const override;
  Error Clear() override;
  [[nodiscard]] std::string Collection() const override { return collectionName; }
  [[nodiscard]] IndexPtr Get(const std::string& name) const override;
  [[nodiscard]] Result<std::vector<std::string>> GetMatches(const std::map<std::string, Value>& query) override;
  [[nodiscard]] bool HasIndex(const std::string& name) const override;
  Error IndexDocument(const std::string& id, const utilz::JsonObject& body) override;
  Error IndexDocumentWithBatch(const std::string& id, const utilz::JsonObject& body, EngineBatch& batch) override;
  [[nodiscard]] std::vector<IndexPtr> IndexList() const override;
  Error Rebuild() override;
  Error Remove(const std::string& name) override;
  Error RemoveDocument(const std::string& id, const utilz::JsonObject* body) override;
  Error RemoveDocumentWithBatch(const std::string& id, const utilz::JsonObject* body, EngineBatch& batch) override;
  [[nodiscard]] Result<std::map<std::string, IndexStats>> Stats() override;
  Error UpdateDocument(const std::string& id, const utilz::JsonObject* oldBody,
                       const utilz::JsonObject& newBody) override;
  Error UpdateDocumentWithBatch(const std::string& id, const utilz::JsonObject* oldBody,
                                const utilz::JsonObject& newBody, EngineBatch& batch) override;

  // Operations of index management.
  Error addDescription(const std::string& name, const std::string& field, const std::vector<IndexField>& fields,
                       IndexType type);
  Error replaceDescription(const std::string& name, const std::string& field, const std::vector<IndexField>& fields,
                           IndexType type);
  [[nodiscard]] Result<IndexPtr> newUnsavedIndex(const std::string& name, const std::string& field,
                                                 const std::vector<IndexField>& fields, IndexType type) const;
  // findClash gives the ID of another document that holds a value equal to v in the unique
  // index (seen through the batch), or an empty text.
  [[nodiscard]] Result<std::string> findClash(const Index& idx, const std::string& id, const Value& v,
                                              EngineBatch& batch) const;
  // rebuildDocumentWithBatch adds a document's entries for a rebuild: a value another document
  // already holds leaves this document out of that unique index only, and is reported.
  using clashFn = std::function<void(const std::string& index, const Value& value, const std::string& holder)>;
  Error rebuildDocumentWithBatch(const std::string& id, const utilz::JsonObject& body, EngineBatch& batch,
                                 const clashFn& onClash);
  // put installs an index object as it is (a private set of a rebuild).
  void put(IndexPtr index);

  const std::string collectionName;
  const std::shared_ptr<Engine> engine;

 private:
  // checkUnique runs every unique test of the body before anything is written.
  Error checkUnique(const std::string& id, const utilz::JsonObject& body, EngineBatch& batch) const
      REQUIRES_SHARED(mu_);
  // storedBody reads the document's body through the batch (nullptr: the committed store).
  [[nodiscard]] std::optional<utilz::JsonObject> storedBody(const std::string& id, EngineBatch* batch) const;
  Error removeByKeyScan(const std::string& id, EngineBatch& batch) const REQUIRES_SHARED(mu_);
  Error withOwnBatch(const std::function<Error(EngineBatch&)>& fill);

  mutable SharedMutex mu_;
  std::map<std::string, IndexPtr> indices_ GUARDED_BY(mu_);
};

[[nodiscard]] Result<std::shared_ptr<orvelIndices>> newIndices(std::shared_ptr<Engine> engine,
                                                               const std::string& collection);
// loadIndices builds the set from the collection's metadata records "im" coll 0x1F ...
[[nodiscard]] Result<std::shared_ptr<orvelIndices>> loadIndices(std::shared_ptr<Engine> engine,
                                                                const std::string& collection);

// validateIndexDescription checks a description before it is applied.
[[nodiscard]] Error validateIndexDescription(const std::string& name, const std::string& field,
                                             const std::vector<IndexField>& fields, IndexType type);

// reloadListMarkers reads the stored list markers of the indices into them, once a rebuild has
// cleared and refilled their entries.
Error reloadListMarkers(Engine& engine, const std::vector<IndexPtr>& indices);

// putIndexMetadataWithBatch writes the index's metadata record into the batch.
Error putIndexMetadataWithBatch(const Index& index, EngineBatch& batch);
[[nodiscard]] IndexDescription indexDescriptionFromIndex(const Index& index);
// indexMatchesDescription: none when the index already is what the description asks for.
[[nodiscard]] Error indexMatchesDescription(const Index& index, const std::string& name, const std::string& field,
                                            const std::vector<IndexField>& fields, IndexType type);

}  // namespace vorn::orvel::db
