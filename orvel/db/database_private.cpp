#include <charconv>
#include <cstring>

#include "orvel/db/collection.h"
#include "orvel/db/database_json.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document.h"

namespace vorn::orvel::db {

// ---- counters --------------------------------------------------------------------------------

void DatabaseImpl::ApplyCounterDeltas(const std::map<std::string, int64_t>& deltas) {
  for (const auto& [name, d] : deltas)
    if (d != 0) collCounters_.getCounter(name)->fetch_add(d);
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
}

void DatabaseImpl::storeCollCounters() {
  for (const auto& [name, n] : collCounters_.getMap()) {
    std::string v(8, '\0');
    auto u = static_cast<uint64_t>(n);
    for (int i = 0; i < 8; ++i) v[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    if (Error e = engine_->Put(Context(), counterKey(name), v))
      log(LogLevel::Error, "storeCollCounters", "engine.Put", wrapErr(e, "failed to store collection counter"));
  }
}

// ---- collections -----------------------------------------------------------------------------

Result<std::shared_ptr<CollectionEx>> DatabaseImpl::newCollection(const std::string& name) {
  auto make = [&] { return std::shared_ptr<CollectionEx>(std::make_shared<collection>(weak_from_this(), name, name_)); };
  if (collCounters_.exists(name)) return make();
  // Two first requests for one name must not both reset the counter: the second would wipe what
  // writes through the first collection object have counted meanwhile.
  std::lock_guard lk(newCollMu_);
  if (collCounters_.exists(name)) return make();
  std::string key = collectionKey(name);
  auto stored = engine_->Get(Context(), key);
  if (stored) return make();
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
  collCounters_.set(name, 0);
  return make();
}

Error DatabaseImpl::deleteWithBatch(const Context& ctx, std::string_view coll, std::string_view id,
                                    EngineBatch& batch) {
  std::string key = documentKey(coll, id);
  deleteTTLItemsWithBatch(ctx, key, batch);
  if (Error e = batch.Delete(key)) return wrapErr(e, "failed to delete document");
  return {};
}

Error DatabaseImpl::dropCollectionLocked(const Context& ctx, const std::string& name) {
  auto made = engine_->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create batch writer");
  std::unique_ptr<EngineBatch> batch = std::move(*made);
  struct Rollback {
    EngineBatch& b;
    ~Rollback() { (void)b.Rollback(); }
  } rollback{*batch};

  if (Error e = batch->Delete(collectionKey(name))) return wrapErr(e, "failed to delete collection metadata");
  std::string prefix = documentPrefix(name);
  Error deleteErr;
  Error walkErr = iterateEngineKeys(ctx, *engine_, prefix, prefixEnd(prefix), false,
                                    [&](std::string_view k) -> Result<bool> {
                                      std::string id(k.substr(prefix.size()));
                                      if (Error e = deleteWithBatch(ctx, name, id, *batch)) {
                                        deleteErr = wrapErr(e, "failed to delete document %s", id);
                                        return false;
                                      }
                                      return true;
                                    });
  if (walkErr) return wrapErr(walkErr, "error during document iteration");
  if (deleteErr) return deleteErr;
  // The stored counter goes with the collection: left behind, a reopened database would count the
  // dropped collection as known and never write its record again.
  if (Error e = batch->Delete(counterKey(name))) return wrapErr(e, "failed to delete collection metadata");
  if (Error e = batch->Commit(ctx)) return wrapErr(e, "failed to commit batch");
  collCounters_.remove(name);
  log(LogLevel::Info, "DropCollection", "success", {}, {}, {{"Coll", name}});
  return {};
}

Result<int64_t> DatabaseImpl::countDocuments(const Context& ctx, const std::string& coll, CountMode mode) {
  if (mode == CountMode::Estimated) return collCounters_.value(coll);
  std::string prefix = documentPrefix(coll);
  int64_t n = 0;
  Error e;
  if (mode == CountMode::Fast) {
    e = iterateEngineKeys(ctx, *engine_, prefix, prefixEnd(prefix), false, [&](std::string_view) -> Result<bool> {
      ++n;
      return true;
    });
  } else {
    // An exact count leaves out records that do not decode and documents that have expired.
    e = engine_->Iterate(ctx, prefix, prefixEnd(prefix), [&](std::string_view, std::string_view v) -> Result<bool> {
      auto doc = NewDocumentFromRawBytes(v);
      if (doc && !(*doc)->Expired()) ++n;
      return true;
    });
  }
  if (e) return Unexpected(wrapErr(e, "failed to count documents in collection"));
  collCounters_.set(coll, n);
  storeCollCounters();
  return n;
}

}  // namespace vorn::orvel::db
