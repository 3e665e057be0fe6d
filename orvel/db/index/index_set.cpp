// The index set of a collection: index declarations, document maintenance with unique tests,
// clearing, rebuilding, statistics and matching.
#include "orvel/db/index/index_set.h"

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/scope_exit.h"
#include "orvel/db/compare.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/query/condition_eval.h"

namespace vorn::orvel::db {

namespace {

// indexedValues: the elements of a non-empty list, else the value itself.
std::vector<Value> indexedValues(const Value& v) {
  // An empty list is kept as a value of its own, so callers still get one value to look up instead
  // of none.
  const Value::List* l = extractSliceValues(v);
  if (l && !l->empty()) return *l;
  return {v};
}

// Both sides of a comparison must pass through this with the same flag, or "Alpha" and "alpha"
// would count as different in a text index.
Value folded(const Value& v, bool text) { return text ? lowerQueryValue(v) : v; }

}  // namespace

// ---- unique-value locks --------------------------------------------------------------------

Error uniqueValueLocks::acquire(const Context& ctx, const std::string& key, const void* owner) {
  // mu_ guards the owner map, and the wait below gives it up while sleeping. The key therefore has
  // to be looked up afresh in each round, as it may have been freed or taken by another owner
  // meanwhile.
  MutexLock lk(mu_);
  while (true) {
    auto it = owners_.find(key);
    if (it == owners_.end()) {
      owners_.emplace(key, owner);
      return {};
    }
    // Taking a key twice is no wait: a batch may meet the same value again, for example in a list
    // that repeats an element. Without this test it would wait for itself.
    if (it->second == owner) return {};
    // The context is tested only when another owner has the key, so a free key is granted even
    // under an ended context. An error leaves the keys this owner took earlier in place until
    // releaseAll.
    if (Error e = ctx.Err()) return e;
    // The short timeout brings the loop back to the context test even when no release wakes it, so
    // cancellation is noticed within a few milliseconds.
    cv_.wait_for(lk.native(), std::chrono::milliseconds(5));
  }
}

// Drops every key of this owner in one pass over the map. All waiters are woken because they may
// want different keys; waking a single one could pick a waiter whose key is still held. Notifying
// after the mutex is released lets them take it at once.
void uniqueValueLocks::releaseAll(const void* owner) {
  {
    MutexLock lk(mu_);
    for (auto it = owners_.begin(); it != owners_.end();) it = it->second == owner ? owners_.erase(it) : std::next(it);
  }
  cv_.notify_all();
}

// The batch object itself is the owner, so all its keys can be released together. A caller's
// deadline is used as it is; otherwise the wait ends after 30 seconds. Some limit is needed: if
// one batch holds x and wants y while another holds y and wants x, neither could go on.
Error uniqueHoldingBatch::holdUniqueValue(const std::string& key) {
  if (ctx_.Deadline()) return locks_.acquire(ctx_, key, this);
  auto [bounded, cancel] = WithTimeout(ctx_, std::chrono::seconds(30));
  Error e = locks_.acquire(bounded, key, this);
  cancel();
  if (e) return wrapErr(e, "failed to acquire the lock of a unique value");
  return {};
}

// ---- construction --------------------------------------------------------------------------

Result<std::shared_ptr<orvelIndices>> newIndices(std::shared_ptr<Engine> engine, const std::string& collection) {
  // The engine is tested here because the methods of the set use it without a null test of their
  // own.
  if (!engine) return Unexpected(NewError("index engine cannot be nil"));
  if (collection.empty()) return Unexpected(NewError("collection name cannot be empty"));
  return std::make_shared<orvelIndices>(std::move(engine), collection);
}

// Rebuilds the set from its metadata records. The first record that cannot be loaded ends the
// walk, and the caller gets an error instead of a partly filled set.
Result<std::shared_ptr<orvelIndices>> loadIndices(std::shared_ptr<Engine> engine, const std::string& collection) {
  // The separator behind the collection name matters: without it a load of "log" would also read
  // the records of "logs".
  auto set = std::make_shared<orvelIndices>(engine, collection);
  std::string lo = indexMetaKey(collection) + kKeySep;
  // Set inside the callback so that an index failure is returned with its own message, and told
  // apart from a failure of the walk itself.
  Error loadErr;
  Error walk =
      engine->Iterate(Context(), lo, prefixEnd(lo), [&](std::string_view k, std::string_view v) -> Result<bool> {
        // The ID is the key without the tag and one separator, so for "im" the first three bytes
        // go.
        std::string id(k.substr(kIndexMetaTag.size() + 1));
        auto idx = loadIndexFromMetadata(engine, id, v);
        if (!idx) {
          loadErr = wrapErr(idx.error(), "failed to load index %s", id);
          return Unexpected(loadErr);
        }
        // Whether an index has held a list value is stored under a separate key and not in the
        // metadata record, so it has to be read in addition, before the index joins the set.
        if (auto* m = dynamic_cast<listMarker*>(idx->get()))
          if (Error e = m->loadListMarker(*engine)) {
            loadErr = wrapErr(e, "failed to load index %s", id);
            return Unexpected(loadErr);
          }
        set->put(*idx);
        return true;
      });
  if (loadErr) return Unexpected(loadErr);
  if (walk) return Unexpected(wrapErr(walk, "failed to load indices"));
  return set;
}

// Changes the set in memory without writing anything to the store. An index already held under the
// same name is replaced.
void orvelIndices::put(IndexPtr index) {
  WriterLock lk(mu_);
  std::string name = index->Name();
  indices_[name] = std::move(index);
}

// ---- lookups of the set ----------------------------------------------------------------------

std::vector<IndexPtr> orvelIndices::IndexList() const {
  // The list holds shared pointers, so callers can use the indices after the lock is gone, even if
  // one is removed from the set meanwhile.
  ReaderLock lk(mu_);
  std::vector<IndexPtr> out;
  out.reserve(indices_.size());
  for (const auto& [name, idx] : indices_) out.push_back(idx);
  return out;
}

// The virtual ID index is made anew for each call and is not kept in the set, so document
// maintenance, which walks indices_, does not meet it.
std::vector<IndexPtr> orvelIndices::AllQuerableIndices() const {
  std::vector<IndexPtr> out = IndexList();
  out.push_back(std::make_shared<virtualIdIndex>(collectionName, engine));
  return out;
}

// Gives null for an unknown name. The result shares ownership and stays valid after a later
// Remove.
IndexPtr orvelIndices::Get(const std::string& name) const {
  ReaderLock lk(mu_);
  auto it = indices_.find(name);
  return it == indices_.end() ? nullptr : it->second;
}

bool orvelIndices::HasIndex(const std::string& name) const { return Get(name) != nullptr; }

// ---- declarations --------------------------------------------------------------------------

Error orvelIndices::Add(const std::string& name, const std::string& field, IndexType type) {
  // An empty field list is what marks a single-field index in all the declaration methods.
  return addDescription(name, field, {}, type);
}

// The writer lock covers both the tests and the insertion, so two callers cannot both find a name
// or field free. The set changes only after the index was created without error.
Error orvelIndices::addDescription(const std::string& name, const std::string& field,
                                   const std::vector<IndexField>& fields, IndexType type) {
  WriterLock lk(mu_);
  if (indices_.count(name)) return NewError(Sprintf("index with name %s already exists", name));
  if (fields.empty()) {
    // Single-field entries are keyed by field, not by name: a second index on the field would
    // share them, and clearing one would empty the other.
    for (const auto& [other, idx] : indices_)
      if (dynamic_cast<const orvelIndex*>(idx.get()) && idx->Field() == field)
        return NewError(Sprintf("index %s already covers field %s of collection %s", other, field, collectionName));
    auto idx = newIndex(engine, collectionName, name, field, type);
    if (!idx) return wrapErr(idx.error(), "failed to create index");
    indices_[name] = *idx;
    return {};
  }
  // No test for shared fields is needed here: compound entries have the index name in their keys,
  // so two indices over the same fields keep separate entries.
  auto idx = newCompoundIndex(engine, collectionName, name, fields, type);
  if (!idx) return wrapErr(idx.error(), "failed to create compound index");
  indices_[name] = *idx;
  return {};
}

// Builds the index object and leaves storing its metadata to the caller, which lets
// replaceDescription put that write into its own batch. Compound indices are limited to the
// general and text types, so a unique one is refused here.
Result<IndexPtr> orvelIndices::newUnsavedIndex(const std::string& name, const std::string& field,
                                               const std::vector<IndexField>& fields, IndexType type) const {
  if (!fields.empty()) {
    if (Error e = validateCompoundIndexFields(fields)) return Unexpected(e);
    if (type != IndexType::General && type != IndexType::Text)
      return Unexpected(NewError("compound indices currently support only general and text index types"));
    return IndexPtr(std::make_shared<compoundIndex>(engine, collectionName, name, fields, type, kCompoundMetaVersion));
  }
  return IndexPtr(std::make_shared<orvelIndex>(engine, collectionName, name, field, type));
}

// Swaps an index's description under the same name. Clearing, deleting the old record and writing
// the new one share a batch, so they are committed together. No entries are written for the new
// index here; filling it is left to the caller.
Error orvelIndices::replaceDescription(const std::string& name, const std::string& field,
                                       const std::vector<IndexField>& fields, IndexType type) {
  WriterLock lk(mu_);
  auto it = indices_.find(name);
  if (it == indices_.end()) return NewError(Sprintf("index with name %s does not exist", name));
  IndexPtr old = it->second;
  // The index being replaced is left out of the test, since it may well keep its own field, for
  // example when only the type changes.
  if (fields.empty())
    for (const auto& [other, idx] : indices_)
      if (other != name && dynamic_cast<const orvelIndex*>(idx.get()) && idx->Field() == field)
        return NewError(Sprintf("index %s already covers field %s of collection %s", other, field, collectionName));
  auto repl = newUnsavedIndex(name, field, fields, type);
  if (!repl) return repl.error();
  auto made = engine->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create batch writer");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  if (Error e = old->ClearWithBatch(**made)) return wrapErr(e, "failed to clear old index %s", name);
  // The delete has to come before the new record is put. A single-field ID is made of collection,
  // name and field, so a change of type alone keeps the ID, and in the opposite order the delete
  // would drop the new record.
  if (Error e = (*made)->Delete(indexMetaKey(old->ID())))
    return wrapErr(e, "failed to delete old index metadata for %s", name);
  if (Error e = putIndexMetadataWithBatch(**repl, **made)) return e;
  if (Error e = (*made)->Commit(Context())) return wrapErr(e, "failed to commit index replacement");
  // The object in memory is exchanged after the commit, so on a failure above the set still has
  // the old index.
  it->second = *repl;
  return {};
}

// Entries and metadata go in a single batch, so no record is left to be loaded for an index whose
// entries are gone. The name leaves the set after the commit; the writer lock held throughout
// keeps the iterator valid until then.
Error orvelIndices::Remove(const std::string& name) {
  WriterLock lk(mu_);
  auto it = indices_.find(name);
  if (it == indices_.end()) return NewError(Sprintf("index with name %s does not exist", name));
  auto made = engine->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create batch writer");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  if (Error e = it->second->ClearWithBatch(**made)) return wrapErr(e, "failed to clear index %s", name);
  if (Error e = (*made)->Delete(indexMetaKey(it->second->ID())))
    return wrapErr(e, "failed to add metadata delete operation to batch");
  if (Error e = (*made)->Commit(Context())) return wrapErr(e, "failed to commit batch operations");
  indices_.erase(it);
  return {};
}

Error putIndexMetadataWithBatch(const Index& index, EngineBatch& batch) {
  // Version 0 and an empty field list are the single-field form; a compound index fills in both
  // below.
  indexMetaRecord rec{0, index.Name(), index.Collection(), index.Field(), {}, static_cast<int64_t>(index.Type())};
  if (const auto* ci = dynamic_cast<const compoundIndex*>(&index)) {
    rec.version = kCompoundMetaVersion;
    rec.fields = ci->Fields();
  }
  auto text = encodeIndexMeta(rec);
  if (!text) return wrapErr(text.error(), "failed to encode index metadata");
  if (Error e = batch.Put(indexMetaKey(index.ID()), *text)) return wrapErr(e, "failed to save index metadata");
  return {};
}

// Fields stays empty for a single-field index, which indexMatchesDescription relies on to tell the
// two kinds apart.
IndexDescription indexDescriptionFromIndex(const Index& index) {
  IndexDescription d{index.Name(), index.Field(), {}, index.Type()};
  if (const auto* ci = dynamic_cast<const compoundIndex*>(&index)) d.Fields = ci->Fields();
  return d;
}

// An empty error means that the index fits the request. The type is compared first, then the
// compound fields by position, so the same fields in another sequence do not match. The field
// argument counts only when neither side has a field list.
Error indexMatchesDescription(const Index& index, const std::string& name, const std::string& field,
                              const std::vector<IndexField>& fields, IndexType type) {
  if (index.Type() != type)
    return Error::New(Sprintf("index %s already exists with different type: %d (requested: %d)", name,
                              static_cast<int64_t>(index.Type()), static_cast<int64_t>(type)));
  IndexDescription have = indexDescriptionFromIndex(index);
  if (!fields.empty() || !have.Fields.empty()) {
    // Comparing the sizes first keeps the loop within both lists and also rejects a compound
    // request against a single-field index. An order is either descending or not: any value other
    // than SortDescending counts as ascending.
    bool same = fields.size() == have.Fields.size();
    for (size_t i = 0; same && i < fields.size(); ++i)
      same = fields[i].Field == have.Fields[i].Field && fields[i].Presence == have.Fields[i].Presence &&
             (fields[i].Order == SortDescending) == (have.Fields[i].Order == SortDescending);
    if (!same) return Error::New(Sprintf("index %s already exists with different compound fields", name));
    return {};
  }
  if (have.Field != field)
    return Error::New(
        Sprintf("index %s already exists with different field: %s (requested: %s)", name, have.Field, field));
  return {};
}

// ---- document maintenance ------------------------------------------------------------------

std::optional<utilz::JsonObject> orvelIndices::storedBody(const std::string& id, EngineBatch* batch) const {
  // Reads the body from the engine, from a lock scope's getLatest or through the batch, depending
  // on what was passed. A missing document, a failed read and an unreadable body all give nullopt,
  // so callers cannot tell them apart.
  std::string key = documentKey(collectionName, id);
  Result<std::string> raw = Unexpected(Error());
  if (!batch)
    raw = engine->Get(Context(), key);
  else if (auto* scope = dynamic_cast<uniqueLockScope*>(batch))
    raw = scope->getLatest(key);
  else
    raw = batch->Get(Context(), key);
  if (!raw) return std::nullopt;
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc) return std::nullopt;
  return (*doc)->Map();
}

// Gives the ID of another document that holds the value, or an empty string if there is none. The
// index lookup yields candidates, and each candidate's stored body then decides.
Result<std::string> orvelIndices::findClash(const Index& idx, const std::string& id, const Value& v,
                                            EngineBatch& batch) const {
  bool text = idx.Type() == IndexType::Text;
  auto found = const_cast<Index&>(idx).FindWithBatch(v, 0, &batch);
  if (!found) return Unexpected(found.error());
  Value want = folded(v, text);
  for (const auto& other : *found) {
    // A document may keep its own value when it is written again.
    if (other == id) continue;
    // Keys carry no type tag and numbers keep six decimals: only a stored equal value clashes.
    auto otherBody = storedBody(other, &batch);
    if (!otherBody) continue;
    // The other document may hold a list, so each element is compared: a stored [1, 2] clashes
    // with a wanted 2.
    for (const Value& held : indexedValues(idx.ExtractValue(*otherBody)))
      if (compareEqual(folded(held, text), want)) return other;
  }
  return std::string();
}

// Tests a body against the unique indices without staging anything. It walks indices_ without
// locking, so the caller must hold mu_.
Error orvelIndices::checkUnique(const std::string& id, const utilz::JsonObject& body, EngineBatch& batch) const {
  auto* scope = dynamic_cast<uniqueLockScope*>(&batch);
  for (const auto& [name, idx] : indices_) {
    if (!idx->IsUnique()) continue;
    Value value = idx->ExtractValue(body);
    // A null value is exempt, so any number of documents may lack the field.
    if (value.IsNull()) continue;
    bool text = idx->Type() == IndexType::Text;
    for (const Value& v : indexedValues(value)) {
      // The value is locked before the lookup. In the opposite order two batches could both find
      // it free and then both write it. The lock is not released here: it has to outlast the check
      // until the entries are written. A batch that is no uniqueLockScope goes on with the lookup
      // alone.
      if (scope) {
        std::string lockKey = idx->ID();
        lockKey += kKeySep;
        lockKey += mustEncodeIndexValue(v, text);
        if (Error e = scope->holdUniqueValue(lockKey))
          return wrapErr(e, "failed to check uniqueness for index %s", name);
      }
      auto clash = findClash(*idx, id, v, batch);
      if (!clash) return wrapErr(clash.error(), "failed to check uniqueness for index %s", name);
      // The message shows the whole value, not the element that clashed: if 2 is taken, a body
      // with [1, 2] is reported with the full list.
      if (!clash->empty())
        return NewError(
            Sprintf("unique constraint violation for index %s: value %v already exists", name, renderValue(value)));
    }
  }
  return {};
}

// Adds one document to the indices but, unlike IndexDocumentWithBatch, does not fail on a unique
// clash. The document is left out of that index, the clash is reported through onClash, and the
// other indices still get their entries. No unique-value locks are taken.
Error orvelIndices::rebuildDocumentWithBatch(const std::string& id, const utilz::JsonObject& body, EngineBatch& batch,
                                             const clashFn& onClash) {
  ReaderLock lk(mu_);
  for (const auto& [name, idx] : indices_) {
    Value value = idx->ExtractValue(body);
    if (idx->IsUnique() && !value.IsNull()) {
      std::string holder;
      // One clashing element is enough to keep the whole value out of this index, so the search
      // stops at the first.
      for (const Value& v : indexedValues(value)) {
        auto clash = findClash(*idx, id, v, batch);
        if (!clash) return wrapErr(clash.error(), "failed to check uniqueness for index %s", name);
        if (!clash->empty()) {
          holder = *clash;
          break;
        }
      }
      if (!holder.empty()) {
        // The callback is optional. It runs while mu_ is held for reading, so it must not call a
        // method that takes the writer lock, such as Remove.
        if (onClash) onClash(name, value, holder);
        continue;
      }
    }
    if (Error e = idx->AddWithBatch(id, value, batch))
      return wrapErr(e, "failed to index document %s in index %s", id, name);
  }
  return {};
}

// All unique tests run before the first entry is staged, so a violation adds nothing for this
// document to the batch. A failure in the loop below can leave some entries staged, and the caller
// must then drop the batch.
Error orvelIndices::IndexDocumentWithBatch(const std::string& id, const utilz::JsonObject& body, EngineBatch& batch) {
  ReaderLock lk(mu_);
  if (indices_.empty()) return {};
  if (Error e = checkUnique(id, body, batch)) return e;
  for (const auto& [name, idx] : indices_)
    if (Error e = idx->AddWithBatch(id, idx->ExtractValue(body), batch))
      return wrapErr(e, "failed to index document %s in index %s", id, name);
  return {};
}

// The old values decide which entries go and the new ones which are added, so a passed oldBody has
// to be the body from which the present entries were made.
Error orvelIndices::UpdateDocumentWithBatch(const std::string& id, const utilz::JsonObject* oldBody,
                                            const utilz::JsonObject& newBody, EngineBatch& batch) {
  std::optional<utilz::JsonObject> stored;
  // Without an old body the committed one is read from the engine; if there is none, the document
  // is indexed as new. This happens before the reader lock is taken, because
  // IndexDocumentWithBatch takes that lock itself and it must not be taken twice on one thread.
  // The pointer refers into stored, which therefore lives outside this block.
  if (!oldBody) {
    stored = storedBody(id, nullptr);
    if (!stored) return IndexDocumentWithBatch(id, newBody, batch);
    oldBody = &*stored;
  }
  ReaderLock lk(mu_);
  if (indices_.empty()) return {};
  if (Error e = checkUnique(id, newBody, batch)) return e;
  for (const auto& [name, idx] : indices_)
    if (Error e = idx->UpdateWithBatch(id, idx->ExtractValue(*oldBody), idx->ExtractValue(newBody), batch))
      return wrapErr(e, "failed to update document %s in index %s", id, name);
  return {};
}

// The fallback when no body tells which values were indexed: it walks all entries of each index
// and compares the document ID in the key, so its cost grows with the size of the indices. The
// caller holds mu_.
Error orvelIndices::removeByKeyScan(const std::string& id, EngineBatch& batch) const {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const auto& [name, idx] : indices_) {
    const auto* space = dynamic_cast<const indexKeySpace*>(idx.get());
    if (!space) continue;
    std::string p = space->entryPrefix();
    // Keys are copied and gathered first and deleted after the walks, so the batch is not changed
    // while it is being iterated. An entry met in both the batch and the engine is kept once,
    // thanks to seen.
    auto take = [&](std::string_view k) -> Result<bool> {
      if (space->getDocIDFromKey(k) == id && seen.insert(std::string(k)).second) keys.emplace_back(k);
      return true;
    };
    Error e = batch.Iterate(Context(), p, prefixEnd(p), [&](std::string_view k, std::string_view) { return take(k); });
    // The engine is walked as well as the batch, since an entry may be staged or already
    // committed; an error in the first walk skips the second.
    if (!e) e = iterateEngineKeys(Context(), *engine, p, prefixEnd(p), false, take);
    if (e) return wrapErr(e, "failed to scan index %s for document %s", name, id);
  }
  for (const auto& k : keys)
    if (Error e = batch.Delete(k)) return wrapErr(e, "failed to add delete operation to batch");
  return {};
}

Error orvelIndices::RemoveDocumentWithBatch(const std::string& id, const utilz::JsonObject* body, EngineBatch& batch) {
  ReaderLock lk(mu_);
  if (indices_.empty()) return {};
  std::optional<utilz::JsonObject> stored;
  if (!body) {
    // Through the batch: a write of this document staged earlier in it made the entries to go.
    stored = storedBody(id, &batch);
    if (!stored) return removeByKeyScan(id, batch);
    body = &*stored;
  }
  // The entries to delete are worked out from the body's values, so a passed body has to be the
  // one that was indexed; entries for other values would remain.
  for (const auto& [name, idx] : indices_)
    if (Error e = idx->RemoveWithBatch(id, idx->ExtractValue(*body), batch))
      return wrapErr(e, "failed to remove document %s from index %s", id, name);
  return {};
}

// Runs one maintenance step in a batch of its own. When fill fails, the early return makes the
// guard roll back whatever was staged.
Error orvelIndices::withOwnBatch(const std::function<Error(EngineBatch&)>& fill) {
  // Saves creating a batch when there is nothing to maintain. IndexList releases its lock before
  // returning, so the lock that fill takes is not nested in it.
  if (IndexList().empty()) return {};
  auto made = engine->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create batch writer");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  if (Error e = fill(**made)) return e;
  if (Error e = (*made)->Commit(Context())) return wrapErr(e, "failed to commit batch operations");
  return {};
}

Error orvelIndices::IndexDocument(const std::string& id, const utilz::JsonObject& body) {
  return withOwnBatch([&](EngineBatch& b) { return IndexDocumentWithBatch(id, body, b); });
}

// A null oldBody is passed on, and UpdateDocumentWithBatch then reads the stored body itself.
Error orvelIndices::UpdateDocument(const std::string& id, const utilz::JsonObject* oldBody,
                                   const utilz::JsonObject& newBody) {
  return withOwnBatch([&](EngineBatch& b) { return UpdateDocumentWithBatch(id, oldBody, newBody, b); });
}

Error orvelIndices::RemoveDocument(const std::string& id, const utilz::JsonObject* body) {
  return withOwnBatch([&](EngineBatch& b) { return RemoveDocumentWithBatch(id, body, b); });
}

// ---- the whole set -------------------------------------------------------------------------

Error orvelIndices::Clear() {
  // A reader lock is enough, because entries are removed but indices_ itself stays as it is. The
  // declarations and their metadata records are not touched. All indices are cleared by one
  // commit.
  ReaderLock lk(mu_);
  if (indices_.empty()) return {};
  auto made = engine->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create batch writer");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  for (const auto& [name, idx] : indices_)
    if (Error e = idx->ClearWithBatch(**made)) return wrapErr(e, "failed to clear index %s", name);
  if (Error e = (*made)->Commit(Context())) return wrapErr(e, "failed to commit batch operations");
  return {};
}

// Clears first, then collects the documents, tests the unique indices and writes the entries in
// chunks. These steps are committed separately, so an error after Clear leaves the indices empty
// or partly filled until a later Rebuild succeeds. All live bodies are in memory at once.
Error orvelIndices::Rebuild() {
  if (Error e = Clear()) return e;
  std::vector<IndexPtr> all = IndexList();
  if (all.empty()) return {};
  std::vector<std::pair<std::string, utilz::JsonObject>> docs;
  std::string p = documentPrefix(collectionName);
  Error walk = engine->Iterate(Context(), p, prefixEnd(p), [&](std::string_view k, std::string_view v) -> Result<bool> {
    // A document that cannot be read stops the rebuild instead of being passed over.
    auto doc = NewDocumentFromRawBytes(v);
    if (!doc) return Unexpected(NewError(Sprintf("failed to unmarshal document %s", std::string(k))));
    if ((*doc)->Expired()) return true;  // an expired document gets no entries
    docs.emplace_back(extractDocumentID(k), (*doc)->Map());
    return true;
  });
  if (walk) return wrapErr(walk, "failed to collect documents for rebuild");
  for (const auto& idx : all) {
    if (!idx->IsUnique()) continue;
    // Maps each rendered value to the first document that holds it. emplace keeps that first
    // entry, so the error can name both documents. This runs for all unique indices before any new
    // entry is staged.
    std::map<std::string, std::string> owner;
    for (const auto& [id, body] : docs) {
      Value v = idx->ExtractValue(body);
      if (v.IsNull()) continue;
      auto [it, fresh] = owner.emplace(renderValue(v), id);
      if (!fresh)
        return NewError(Sprintf("unique constraint violation for index %s: value %v is used by documents %s and %s",
                                idx->Name(), renderValue(v), it->second, id));
    }
  }
  // Limits the size of a batch: 25000 documents are written as 10000, 10000 and 5000.
  constexpr size_t kChunk = 10000;
  for (size_t start = 0; start < docs.size(); start += kChunk) {
    auto made = engine->NewBatch(0);
    if (!made) return wrapErr(made.error(), "failed to create batch writer");
    ScopeExit guard([&b = **made] {
      IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
    });  // drops the batch unless committed
    size_t end = std::min(docs.size(), start + kChunk);
    for (size_t i = start; i < end; ++i)
      for (const auto& idx : all)
        if (Error e = idx->AddWithBatch(docs[i].first, idx->ExtractValue(docs[i].second), **made))
          return wrapErr(e, "failed to index document %s in index %s", docs[i].first, idx->Name());
    // A full chunk and a shorter last one give different messages. With exactly 20000 documents
    // the last batch is full too and is reported like the first.
    if (Error e = (*made)->Commit(Context()))
      return wrapErr(e, end - start == kChunk ? "failed to commit batch during rebuild"
                                              : "failed to commit final batch during rebuild");
  }
  // The markers are read from the engine, so this has to follow the last commit.
  return reloadListMarkers(*engine, all);
}

// Indices that have no list marker are passed over. The first failure ends the loop, with the
// earlier indices already reloaded.
Error reloadListMarkers(Engine& engine, const std::vector<IndexPtr>& indices) {
  for (const auto& idx : indices)
    if (auto* m = dynamic_cast<listMarker*>(idx.get()))
      if (Error e = m->loadListMarker(engine)) return wrapErr(e, "failed to reload index %s", idx->Name());
  return {};
}

// One failing index fails the whole call; no partial map is returned.
Result<std::map<std::string, IndexStats>> orvelIndices::Stats() {
  ReaderLock lk(mu_);
  std::map<std::string, IndexStats> out;
  for (const auto& [name, idx] : indices_) {
    auto s = idx->Stats();
    if (!s) return Unexpected(wrapErr(s.error(), "failed to get stats for index %s", name));
    out[name] = std::move(*s);
  }
  return out;
}

// The query maps index names, not field names, to values, and a document must match all of them.
// An empty query gives no documents rather than all of them.
Result<std::vector<std::string>> orvelIndices::GetMatches(const std::map<std::string, Value>& query) {
  ReaderLock lk(mu_);
  std::vector<std::string> result;
  if (indices_.empty() || query.empty()) return result;
  bool first = true;
  for (const auto& [name, value] : query) {
    auto it = indices_.find(name);
    if (it == indices_.end()) return Unexpected(NewError(Sprintf("index %s does not exist", name)));
    Result<std::vector<std::string>> found = std::vector<std::string>{};
    const std::string* text = value.If<std::string>();
    // A closing * or % asks for a prefix search: "ab*" becomes the range from "ab" to "ab"
    // followed by kPrefixEnd. Elsewhere in the text these characters are ordinary, and a value
    // that really ends in one cannot be looked up exactly here.
    if (text && !text->empty() && (text->back() == '*' || text->back() == '%')) {
      std::string prefix = text->substr(0, text->size() - 1);
      found = it->second->FindRange(Value(prefix), Value(prefix + kPrefixEnd), 0);
      if (!found) return Unexpected(wrapErr(found.error(), "failed to find prefix matches for index %s", name));
    } else {
      found = it->second->Find(value, 0);
      if (!found) return Unexpected(wrapErr(found.error(), "failed to find matches for index %s", name));
    }
    if (first) {
      result = std::move(*found);
      first = false;
    } else {
      // Later results only filter the first, so the order of the first index's result is kept.
      std::unordered_set<std::string> keep(found->begin(), found->end());
      std::erase_if(result, [&](const std::string& id) { return !keep.count(id); });
    }
    // Nothing can come back into an empty intersection, so the remaining lookups are skipped; an
    // unknown index name further on is then not reported.
    if (result.empty()) return result;
  }
  return result;
}

}  // namespace vorn::orvel::db
