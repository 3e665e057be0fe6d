/*
 * Keeps a document count for each collection in memory with a copy in the store, and creates,
 * drops and counts collections. The stored counts are loaded into memory, changed there by deltas,
 * and written back on request or after a count that walked the documents. Document deletes are
 * staged in a batch that the caller commits. Counting picks between the kept estimate, a walk over
 * the keys, and an exact count that leaves out expired documents. The exact count first learns the
 * number of records from a snapshot; later calls subtract only the expired ones.
 */
#include "orvel/db/database_private.h"

#include <charconv>
#include <cstring>
#include <tuple>

#include "base/scope_exit.h"
#include "orvel/db/collection_impl.h"
#include "orvel/db/database_json.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/index/index.h"

namespace vorn::orvel::db {

// ---- counters --------------------------------------------------------------------------------

void DatabaseImpl::ApplyCounterDeltas(const std::map<std::string, int64_t>& deltas) {
  // The estimate and the record count move together, because the exact count is built on the
  // latter. A delta of zero, say one insert and one delete, touches neither.
  for (const auto& [name, d] : deltas) {
    if (d == 0) continue;
    collCounters_.getCounter(name)->fetch_add(d);
    collCounters_.addRecords(name, d);
  }
}

void DatabaseImpl::loadCollCounters() {
  std::string prefix = counterKey("");
  Error e = engine_->Iterate(Context(), prefix, prefixEnd(prefix),
                             [&](std::string_view k, std::string_view v) -> Result<bool> {
                               auto name = k.substr(prefix.size());
                               if (name.empty()) return true;
                               int64_t n = 0;
                               if (v.size() == 8) {
                                 uint64_t u = 0;
                                 // Eight bytes are read as a little-endian integer, highest byte
                                 // first in the loop: 2C 01 followed by six zero bytes gives 300.
                                 // Another length is taken as decimal text, and text that does not
                                 // parse to its very end counts as 0.
                                 for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(v[i]);
                                 n = static_cast<int64_t>(u);
                               } else {
                                 auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                                 if (ec != std::errc() || p != v.data() + v.size()) n = 0;
                               }
                               collCounters_.set(name, n);
                               return true;
                             });
  if (e) log(LogLevel::Error, "loadCollCounters", "engine.Iterate", wrapErr(e, "failed to load collection counters"));
  // Opening, restoring and importing all come here: an expiry record in what the store now holds
  // makes exact counts look the expired documents up. A failing look counts as one found.
  std::string ttl = ttlDataKey(0, "").substr(0, 2);
  bool any = false;
  Error walk =
      engine_->Iterate(Context(), ttl, prefixEnd(ttl), [&](std::string_view, std::string_view) -> Result<bool> {
        any = true;
        return false;
      });
  if (any || walk) noteExpiryRecords();
}

// Goes on after a failed write: the counts in memory are unaffected, and the next call tries each
// name again.
void DatabaseImpl::storeCollCounters() {
  for (const auto& [name, n] : collCounters_.getMap()) {
    if (Error e = engine_->Put(Context(), counterKey(name), encodeCounter(n)))
      log(LogLevel::Error, "storeCollCounters", "engine.Put", wrapErr(e, "failed to store collection counter"));
  }
}

// ---- collections -----------------------------------------------------------------------------

Result<std::shared_ptr<Collection>> DatabaseImpl::newCollection(const std::string& name) {
  auto make = [&] {
    return std::shared_ptr<orvel::Collection>(std::make_shared<collection>(weak_from_this(), name, name_));
  };
  if (collCounters_.exists(name)) return make();
  // Two first requests for one name must not both reset the counter: the second would wipe what
  // writes through the first collection object have counted meanwhile.
  std::lock_guard lk(newCollMu_);
  if (collCounters_.exists(name)) return make();
  std::string key = collectionKey(name);
  auto stored = engine_->Get(Context(), key);
  if (stored) return make();
  // Only a clear not found permits creation. After another read error the record may well exist,
  // and writing a new one would replace its creation time and reset the count.
  if (!Is(stored.error(), ErrDocumentNotFound)) {
    Error e = wrapErr(stored.error(), "failed to load collection metadata");
    log(LogLevel::Error, "newCollection", "engine.Get", e, {}, {{"Coll", name}});
    return Unexpected(e);
  }
  auto text = encodeCollectionMeta(CollectionMeta{name, Clock::now()});
  if (!text) {
    Error e = wrapErr(text.error(), "failed to encode collection metadata");
    log(LogLevel::Error, "newCollection", "utilz.EncodeJSON", e, {}, {{"Coll", name}});
    return Unexpected(e);
  }
  if (Error err = engine_->Put(Context(), key, *text)) {
    Error e = wrapErr(err, "failed to store collection metadata");
    log(LogLevel::Error, "newCollection", "engine.Put", e, {}, {{"Coll", name}});
    return Unexpected(e);
  }
  // Set only once the record is stored. From here on the name counts as known, so setting it
  // earlier would make the next request skip a record whose Put had failed.
  collCounters_.set(name, 0);
  return make();
}

// Stages the removal of one document with its index entries and expiry records. Nothing changes in
// the store until the caller commits, and adjusting the counters is the caller's task too. After
// an error the batch may hold part of the removal and must not be committed. A document that is
// not found is no error.
Error DatabaseImpl::deleteWithBatch(const Context& ctx, std::string_view coll, std::string_view id, EngineBatch& batch,
                                    bool withIndices) {
  std::string key = documentKey(coll, id);
  IndicesPtr set = withIndices ? indexCache_.get(std::string(coll)) : nullptr;
  if (set && !set->IndexList().empty()) {
    // Through the batch: a write of the document staged earlier in it made the entries to go.
    auto raw = batch.Get(ctx, key);
    if (!raw && !Is(raw.error(), ErrDocumentNotFound))
      return wrapErr(raw.error(), "failed to get document for deletion");
    Error removed;
    if (raw) {
      auto old = NewDocumentFromRawBytes(*raw);
      if (!old) return wrapErr(old.error(), "failed to decode document for deletion");
      utilz::JsonObject m = (*old)->Map();
      removed = set->RemoveDocumentWithBatch(std::string(id), &m, batch);
    } else {
      removed = set->RemoveDocumentWithBatch(std::string(id), nullptr, batch);
    }
    if (removed) return wrapErr(removed, "failed to remove document from indices");
  }
  deleteTTLItemsWithBatch(ctx, key, batch);
  if (Error e = batch.Delete(key)) return wrapErr(e, "failed to delete document");
  return {};
}

// The collection record, the index key ranges, the documents with their expiry records and the
// stored counter go in one batch, so a failure before the commit leaves the collection whole. The
// separator that ends each index range keeps a drop of "user" from reaching the keys of "users".
Error DatabaseImpl::dropCollectionLocked(const Context& ctx, const std::string& name) {
  auto fail = [&](std::string_view tag, Error e) {
    log(LogLevel::Error, "dropCollectionLocked", tag, e, {}, {{"Coll", name}});
    return e;
  };
  auto made = engine_->NewBatch(0);
  if (!made) return fail("engine.NewBatch", wrapErr(made.error(), "failed to create batch writer"));
  std::unique_ptr<EngineBatch> batch = std::move(*made);
  ScopeExit rollback([&b = *batch] { IgnoreError(b.Rollback(), "a rollback of an uncommitted batch only frees it"); });

  if (Error e = batch->Delete(collectionKey(name)))
    return fail("batch.Delete", wrapErr(e, "failed to delete collection metadata"));
  // Every index goes with its entries and its metadata record, stale ones included: the whole
  // index key space of the collection is deleted, so the documents below go without it.
  for (const std::string& space :
       {indexEntriesStart() + name + kKeySep, indexMetaKey(name) + kKeySep, indexListMarkerKey(name) + kKeySep})
    if (Error e = deleteKeysWithBatch(*engine_, space, *batch, "failed to iterate through index entries",
                                      "failed to add delete operation to batch"))
      return fail("deleteKeysWithBatch", wrapErr(e, "failed to clear the indices"));

  std::string prefix = documentPrefix(name);
  std::vector<std::string> ids;
  Error walkErr =
      iterateEngineKeys(ctx, *engine_, prefix, prefixEnd(prefix), false, [&](std::string_view k) -> Result<bool> {
        ids.push_back(extractDocumentID(k));
        return true;
      });
  if (walkErr) return fail("iterateEngineKeys", wrapErr(walkErr, "error during document iteration"));
  for (const auto& id : ids)
    if (Error e = deleteWithBatch(ctx, name, id, *batch, false))
      return fail("deleteWithBatch", wrapErr(e, "failed to delete document %s", id));
  // The stored counter goes with the collection: left behind, a reopened database would count the
  // dropped collection as known and never write its record again.
  if (Error e = batch->Delete(counterKey(name))) return fail("batch.Delete", e);
  if (Error e = batch->Commit(ctx)) return fail("engine.Commit", wrapErr(e, "failed to commit batch"));
  // Memory follows the store only after the commit; when that fails, the cache and counters still
  // match the collection that remains.
  indexCache_.invalidate(name);
  collCounters_.remove(name);
  log(LogLevel::Info, "DropCollection", "success", {}, {}, {{"Coll", name}});
  return {};
}

// Estimated answers from memory without looking at the context or the store. Fast counts keys
// without decoding them, so expired documents and undecodable records are included. A walk that
// succeeds replaces the estimate and stores the counters; a failed one leaves the estimate as it
// was.
Result<int64_t> DatabaseImpl::countDocuments(const Context& ctx, const std::string& coll, CountMode mode) {
  if (mode == CountMode::Estimated) return collCounters_.value(coll);
  std::string prefix = documentPrefix(coll);
  int64_t n = 0;
  auto cancelled = [&]() -> Error {
    if (Error e = ctx.Err()) return wrapErr(e, "context cancelled during count");
    return {};
  };
  Error e = cancelled();
  if (e) {
  } else if (mode == CountMode::Fast) {
    e = iterateEngineKeys(ctx, *engine_, prefix, prefixEnd(prefix), false, [&](std::string_view) -> Result<bool> {
      if (Error c = cancelled()) return Unexpected(c);
      ++n;
      return true;
    });
  } else {
    // An exact count leaves out records that do not decode and documents that have expired. Once
    // the collection's records are known, the writes keep their number and only the expired ones
    // are looked up; the first count learns it from a walk.
    if (auto known = collCounters_.records(coll)) {
      // With no expiry record in the store, the kept count is the answer.
      if (!expiryRecords_.load()) return *known;
      auto expired = expiredDocuments(ctx, coll);
      if (expired) {
        // The kept number covers decodable records, expired or not: 120 records with 5 expired
        // give 115, which also becomes the new estimate.
        collCounters_.set(coll, *known - *expired);
        return *known - *expired;
      }
      e = expired.error();
    } else {
      e = exactCountWalk(ctx, coll, n);
    }
  }
  if (e) {
    Error err = wrapErr(e, "failed to count documents in collection");
    log(LogLevel::Error, "countDocuments", "iterate", err, {}, {{"Coll", coll}});
    return Unexpected(err);
  }
  collCounters_.set(coll, n);
  storeCollCounters();
  return n;
}

Error DatabaseImpl::exactCountWalk(const Context& ctx, const std::string& coll, int64_t& n) {
  std::string prefix = documentPrefix(coll);
  std::unique_ptr<StoreSnapshot> snap;
  std::shared_ptr<CollCounters::recordCount> entry;
  int64_t addsAtWalk = 0;
  {
    // Writers that hold the gate shared across commit and counter change are kept out for this
    // moment, so the snapshot and addsAtWalk match. The gate is released before the walk, which
    // may be long, and writes go on beside it.
    std::unique_lock gate(countGate_);
    auto made = engine_->Snapshot();
    if (!made) return made.error();
    snap = std::move(*made);
    std::tie(entry, addsAtWalk) = collCounters_.beginRecordWalk(coll);
  }
  struct CloseOnExit {
    StoreSnapshot& s;
    ~CloseOnExit() { s.Close(); }
  } closer{*snap};
  auto it = snap->NewIterator(prefix, prefixEnd(prefix));
  if (!it) return it.error();
  int64_t records = 0;
  Error e;
  for ((*it)->First(); (*it)->Valid(); (*it)->Next()) {
    if (Error c = ctx.Err()) {
      e = wrapErr(c, "context cancelled during count");
      break;
    }
    // The snapshot iterator hands out the stored form, so each value is decrypted here together
    // with its key. A failure to decrypt ends the count, whereas a record that decrypts but does
    // not decode is merely left out.
    auto plain = tavrine().Decrypt((*it)->Key(), (*it)->Value());
    if (!plain) {
      e = plain.error();
      break;
    }
    auto doc = NewDocumentFromRawBytes(*plain);
    if (!doc) continue;
    ++records;
    // The two numbers differ by the expired documents: with 10 decodable records of which 3 have
    // expired, records is 10 and n is 7. A walk cut short teaches nothing, as it has seen only
    // some of them.
    if (!(*doc)->Expired()) ++n;
  }
  if (!e) e = (*it)->Err();
  (*it)->Close();
  if (!e) collCounters_.learnRecords(coll, entry, records, addsAtWalk);
  return e;
}

// The range ends at the present time and spans the whole store, so the cost follows the number of
// expired records in all collections, not the size of this one. The value of an expiry record is
// the document key, whose prefix tells the collection.
Result<int64_t> DatabaseImpl::expiredDocuments(const Context& ctx, const std::string& coll) {
  auto [start, end] = makeTtlDataKeyIteratorPrefixes(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::string prefix = documentPrefix(coll);
  int64_t n = 0;
  Error e = engine_->Iterate(ctx, start, end, [&](std::string_view, std::string_view docKey) -> Result<bool> {
    if (docKey.substr(0, prefix.size()) == prefix) ++n;
    return true;
  });
  if (e) return Unexpected(e);
  return n;
}

Result<CountBoundedResult> DatabaseImpl::countDocumentsBounded(const Context& ctx, const std::string& coll,
                                                               int64_t skip, int64_t limit) {
  if (skip < 0) return Unexpected(wrapErr({}, "skip cannot be negative"));
  if (limit <= 0) return Unexpected(wrapErr({}, "limit must be greater than zero"));
  std::string prefix = documentPrefix(coll);
  boundedCounter counter{skip, limit};
  Error e = engine_->Iterate(ctx, prefix, prefixEnd(prefix), [&](std::string_view, std::string_view v) -> Result<bool> {
    if (Error c = ctx.Err()) return Unexpected(wrapErr(c, "context cancelled during bounded count"));
    return counter.add(v);
  });
  CountBoundedResult out = counter.result;
  if (e) {
    Error err = wrapErr(e, "failed to count bounded documents in collection");
    log(LogLevel::Error, "countDocumentsBounded", "iterate", err, {}, {{"Coll", coll}});
    return Unexpected(err);
  }
  // A partial count, or one taken with a skip, does not stand for the whole collection and must
  // not replace the estimate.
  if (skip == 0 && !out.Partial) {
    collCounters_.set(coll, out.Count);
    storeCollCounters();
  }
  return out;
}

}  // namespace vorn::orvel::db
