// Index management of the database: declaring, dropping and rebuilding a collection's indices,
// migrating compound indices of older layouts, and the sweep of stale index entries.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/scope_exit.h"
#include "orvel/db/compare.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/index/index_set.h"

namespace vorn::orvel::db {

namespace {

// Keeps stored index entries in step with the index declarations and the documents. Declaring
// checks and applies descriptions, while dropping removes entries and metadata in one commit. A
// rebuild clears the chosen indices, walks the collection's documents and passes them in groups to
// processBatchForIndexing; the compound migration reuses it and then saves the new metadata. The
// sweep works in the other direction, from entries to documents, and checks its candidates again
// under write locks before deleting them. Apart from declaring, these paths find a collection's
// indices through indexCache_, which the migration must invalidate before and after its work.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

// A zero or negative pause returns at once. The wait does not watch a context, unlike
// sleepWithContext.
void sleepFor(std::chrono::nanoseconds pause) {
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

// sleepWithContext waits for the pause; a context that ends first ends the wait with its error.
Error sleepWithContext(const Context& ctx, std::chrono::nanoseconds pause) {
  // The mutex and condition variable are local and nobody notifies them. The predicate stays
  // false, so a spurious wakeup cannot end the wait; the timeout or the context's stop does.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, ctx.Done(), pause, [] { return false; });
  // After a plain timeout this is empty, provided the context is still live.
  return ctx.Err();
}

}  // namespace

// Accepts two forms: a single field, or a list of fields with the single field left empty. Field
// "x" alone passes, while "x" together with the list "y", "z" is refused. The type is restricted
// for the list form only.
Error validateIndexDescription(const std::string& name, const std::string& field, const std::vector<IndexField>& fields,
                               IndexType type) {
  if (name.empty()) return NewError("index name cannot be empty");
  if (fields.empty()) {
    if (field.empty()) return NewError("index field cannot be empty");
    return {};
  }
  if (!field.empty()) return NewError(Sprintf("index %s cannot set both field and fields", name));
  if (Error e = validateCompoundIndexFields(fields)) return e;
  if (type != IndexType::General && type != IndexType::Text)
    return NewError(Sprintf("compound index %s supports only general and text index types", name));
  return {};
}

// The answer maps each name to true if this call created or replaced the index and to false if it
// already matched. On an error no map is returned.
Result<std::map<std::string, bool>> DatabaseImpl::ensureIndices(const std::string& coll,
                                                                const std::vector<IndexDescription>& descs) {
  const char* fn = "ensureIndices";
  auto fail = [&](std::string_view tag, Error e) -> Result<std::map<std::string, bool>> {
    log(LogLevel::Error, fn, tag, e, {}, {{"Coll", coll}});
    return Unexpected(e);
  };
  // Every description is checked before any is applied, so a bad list changes nothing.
  for (const auto& d : descs)
    if (Error e = validateIndexDescription(d.Name, d.Field, d.Fields, d.Type)) return fail("validate", e);
  // The set is loaded through the engine here, not taken from indexCache_.
  auto loaded = loadIndices(engine_, coll);
  if (!loaded) return fail("loadIndices", wrapErr(loaded.error(), "failed to load indices for collection"));
  orvelIndices& set = **loaded;
  std::map<std::string, bool> out;
  for (const auto& d : descs) {
    if (IndexPtr have = set.Get(d.Name)) {
      // If a list names the same new index twice with equal descriptions, the first adds it and
      // answers true; the second finds a match and must not turn that into false.
      if (!indexMatchesDescription(*have, d.Name, d.Field, d.Fields, d.Type)) {
        // Already created or replaced by an earlier description of this list: keep its answer.
        if (!out.count(d.Name)) out[d.Name] = false;
        continue;
      }
      // A differing description under a known name replaces the index, so of two conflicting
      // descriptions in one list the later one wins.
      if (Error e = set.replaceDescription(d.Name, d.Field, d.Fields, d.Type))
        return fail("replaceDescription", wrapErr(e, "failed to replace index %s", d.Name));
      out[d.Name] = true;
      continue;
    }
    if (Error e = set.addDescription(d.Name, d.Field, d.Fields, d.Type))
      return fail("addDescription", wrapErr(e, "failed to create index %s on field %s", d.Name, d.Field));
    out[d.Name] = true;
  }
  return out;
}

// A collection without an index set counts as done, but a name missing from an existing set is an
// error. Entries and metadata are queued in one batch and so share one commit.
Error DatabaseImpl::dropIndex(const Context& ctx, const std::string& coll, const std::string& name) {
  const char* fn = "dropIndex";
  auto fail = [&](std::string_view tag, Error e) {
    log(LogLevel::Error, fn, tag, e, {}, {{"Coll", coll}});
    return e;
  };
  IndicesPtr set = indexCache_.get(coll);
  if (!set) return {};
  IndexPtr idx = set->Get(name);
  if (!idx) return fail("Get", NewError(Sprintf("index %s does not exist", name)));
  auto made = engine_->NewBatch(0);
  if (!made) return fail("engine.NewBatch", wrapErr(made.error(), "failed to create batch writer"));
  // Declared after the batch, so it runs before the batch is destroyed and its reference is still
  // valid. It also runs after a successful commit.
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  if (Error e = idx->ClearWithBatch(**made))
    return fail("ClearWithBatch", wrapErr(e, "failed to clear index %s", name));
  // The metadata record is keyed by the index's ID, not by the name the caller gave.
  if (Error e = (*made)->Delete(indexMetaKey(idx->ID())))
    return fail("batch.Delete", wrapErr(e, "failed to delete index metadata for %s", name));
  if (Error e = (*made)->Commit(ctx))
    return fail("engine.Commit", wrapErr(e, "failed to commit index drop operations"));
  return {};
}

// One batch covers the whole collection: if the third index fails to clear, the deletes queued for
// the first two are rolled back with it.
Error DatabaseImpl::dropAllIndices(const Context& ctx, const std::string& coll) {
  const char* fn = "dropAllIndices";
  auto fail = [&](std::string_view tag, Error e) {
    log(LogLevel::Error, fn, tag, e, {}, {{"Coll", coll}});
    return e;
  };
  IndicesPtr set = indexCache_.get(coll);
  if (!set) return {};
  auto all = set->IndexList();
  // With no indices there is nothing to queue, so no batch is opened.
  if (all.empty()) return {};
  auto made = engine_->NewBatch(0);
  if (!made) return fail("engine.NewBatch", wrapErr(made.error(), "failed to create batch writer"));
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  for (const auto& idx : all) {
    if (Error e = idx->ClearWithBatch(**made))
      return fail("ClearWithBatch", wrapErr(e, "failed to clear index %s", idx->Name()));
    if (Error e = (*made)->Delete(indexMetaKey(idx->ID())))
      return fail("batch.Delete", wrapErr(e, "failed to delete index metadata for %s", idx->Name()));
  }
  if (Error e = (*made)->Commit(ctx))
    return fail("engine.Commit", wrapErr(e, "failed to commit indices drop operations"));
  return {};
}

// Indexes one group of documents in a batch of its own. The set decides which indices are written,
// so a caller that wants only some of them rebuilt must pass a set holding just those.
Error processBatchForIndexing(const Context& ctx, DatabaseImpl& db, orvelIndices& set,
                              const std::vector<std::pair<std::string, utilz::JsonObject>>& items,
                              std::chrono::nanoseconds pause) {
  const char* fn = "processBatchForIndexing";
  auto made = db.engine().NewBatch(0);
  if (!made) {
    Error e = wrapErr(made.error(), "failed to create batch writer for document batch");
    db.log(LogLevel::Error, fn, "engine.NewBatch", e);
    return e;
  }
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  for (const auto& [id, body] : items) {
    // A clash on a unique index leaves the later document out of that index only.
    Error e = set.rebuildDocumentWithBatch(
        id, body, **made, [&](const std::string& index, const Value& value, const std::string& holder) {
          db.log(LogLevel::Warn, fn, "unique", {},
                 "unique constraint violation during index rebuild, skipping document",
                 {{"ID", id}, {"index", index}, {"value", renderValue(value)}, {"heldBy", holder}});
        });
    // Unlike a unique clash, this error drops the whole uncommitted group; groups committed by
    // earlier calls stay.
    if (e) {
      Error err = wrapErr(e, "failed to index document %s during rebuild", id);
      db.log(LogLevel::Error, fn, "rebuildDocumentWithBatch", err);
      return err;
    }
  }
  if (Error e = (*made)->Commit(ctx)) {
    Error err = wrapErr(e, "failed to commit index batch during rebuild");
    db.log(LogLevel::Error, fn, "engine.Commit", err);
    return err;
  }
  db.log(LogLevel::Info, fn, "engine.Commit", {}, "index batch committed during rebuild",
         {{"Coll", set.collectionName}, {"documents", std::to_string(items.size())}});
  // The pause follows the commit, so the group's entries are stored before the wait begins.
  sleepFor(pause);
  return {};
}

// An empty name list selects every index of the collection, and unknown names are ignored.
// Clearing must finish before the document walk, or it would delete entries the walk has just
// written.
Error DatabaseImpl::rebuildSelectedIndices(const Context& ctx, const std::string& coll,
                                           const std::vector<std::string>& names, std::chrono::nanoseconds pause) {
  const char* fn = "rebuildSelectedIndices";
  IndicesPtr cached = indexCache_.get(coll);
  if (!cached) return {};
  std::set<std::string> wanted(names.begin(), names.end());
  // A private set with only the selected indices, so that processBatchForIndexing leaves the
  // others alone. The index objects themselves are shared with the cached set.
  orvelIndices set(engine_, coll);
  std::vector<IndexPtr> selected;
  for (const auto& idx : cached->IndexList())
    if (wanted.empty() || wanted.count(idx->Name())) {
      selected.push_back(idx);
      set.put(idx);
    }
  if (selected.empty()) return {};
  // Each index is cleared in its own commit, with a pause between them; a later failure does not
  // bring back entries already cleared.
  for (const auto& idx : selected) {
    auto made = engine_->NewBatch(0);
    if (!made) return wrapErr(made.error(), "failed to create batch writer for clearing index %s", idx->Name());
    ScopeExit guard([&b = **made] {
      IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
    });  // drops the batch unless committed
    if (Error e = idx->ClearWithBatch(**made)) return wrapErr(e, "failed to clear index %s", idx->Name());
    if (Error e = (*made)->Commit(ctx)) return wrapErr(e, "failed to commit index clear operation for %s", idx->Name());
    sleepFor(pause);
  }
  // Each document's members are decoded only where a rebuilt index reads them: the top-level
  // member that each indexed field path starts with.
  std::set<std::string, std::less<>> members;
  // "address.city" adds "address". A path without a dot is added whole, because substr accepts
  // npos as its length. The set drops duplicates.
  auto addField = [&](std::string_view path) { members.emplace(path.substr(0, path.find('.'))); };
  for (const auto& idx : selected) {
    // A compound index reads several fields and all of them must be added; a member left out here
    // would be missing from the decoded body.
    if (auto ci = std::dynamic_pointer_cast<compoundIndex>(idx))
      for (const auto& f : ci->Fields()) addField(f.Field);
    else
      addField(idx->Field());
  }
  std::vector<std::pair<std::string, utilz::JsonObject>> items;
  // Matches the group size below, so the vector does not grow during the walk; clear keeps its
  // capacity.
  items.reserve(500);
  std::string p = documentPrefix(coll);
  Error walk = engine_->Iterate(ctx, p, prefixEnd(p), [&](std::string_view k, std::string_view v) -> Result<bool> {
    auto doc = NewDocumentFromRawBytes(v);
    // Returning true continues the walk: an unreadable or expired document gets no entries but
    // does not stop the rebuild.
    if (!doc || (*doc)->Expired()) return true;
    items.emplace_back(extractDocumentID(k), decodeMembers((*doc)->JSON(), members));
    // With 1,200 live documents, two groups of 500 are processed here and the last 200 after the
    // walk.
    if (items.size() >= 500) {
      if (Error e = processBatchForIndexing(ctx, *this, set, items, pause)) return Unexpected(e);
      items.clear();
    }
    return true;
  });
  // Also reached when a group failed inside the callback, since its error ends the walk.
  if (walk) {
    Error e = wrapErr(walk, "failed to iterate collection documents during index rebuild");
    log(LogLevel::Error, fn, "engine.Iterate", e, {}, {{"Coll", coll}});
    return e;
  }
  if (!items.empty())
    if (Error e = processBatchForIndexing(ctx, *this, set, items, pause)) return e;
  // Runs after the last group is committed, so that it works on what the rebuild has stored.
  return reloadListMarkers(*engine_, selected);
}

// Looks for indices without a stored marker and walks the documents until each has met one that
// marksList accepts. An index for which no such document turns up gets no marker.
Error DatabaseImpl::restoreListMarkers(const Context& ctx, const std::string& coll) {
  IndicesPtr set = indexCache_.get(coll);
  if (!set) return {};
  // The indices whose marker is not stored yet, and the top-level members their fields read.
  std::vector<std::pair<listMarker*, IndexPtr>> open;
  std::set<std::string, std::less<>> members;
  auto addField = [&](std::string_view path) { members.emplace(path.substr(0, path.find('.'))); };
  for (const auto& idx : set->IndexList()) {
    // An index type that does not implement listMarker has no marker to restore.
    auto* m = dynamic_cast<listMarker*>(idx.get());
    if (m == nullptr) continue;
    auto stored = engine_->Exists(ctx, m->listMarkerKey());
    if (!stored) return wrapErr(stored.error(), "failed to read the list marker of index %s", idx->Name());
    // A marker already stored settles the index, so its fields are not decoded.
    if (*stored) continue;
    // The raw pointer is a cast view of the index; the IndexPtr beside it keeps the object alive.
    open.emplace_back(m, idx);
    if (auto ci = std::dynamic_pointer_cast<compoundIndex>(idx))
      for (const auto& f : ci->Fields()) addField(f.Field);
    else
      addField(idx->Field());
  }
  // With no marker open, the collection is not walked at all.
  if (open.empty()) return {};
  std::vector<IndexPtr> found;
  std::string p = documentPrefix(coll);
  Error walk = engine_->Iterate(ctx, p, prefixEnd(p), [&](std::string_view, std::string_view v) -> Result<bool> {
    auto doc = NewDocumentFromRawBytes(v);
    // Only unreadable documents are passed over; an expired one still counts here, unlike in the
    // rebuild.
    if (!doc) return true;
    utilz::JsonObject body = decodeMembers((*doc)->JSON(), members);
    // The step is left out of the loop header because erase already returns the next position. The
    // owner is copied to found first, as erase destroys the pair.
    for (auto it = open.begin(); it != open.end();) {
      if (it->first->marksList(body)) {
        found.push_back(it->second);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    return !open.empty();  // every marker found: the rest of the walk changes nothing
  });
  if (walk) return wrapErr(walk, "failed to iterate collection documents for the list markers");
  if (found.empty()) return {};
  auto made = engine_->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create batch for the list markers");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  // The cast by reference would throw on another type, but found holds only indices whose
  // listMarker cast succeeded above.
  for (const auto& idx : found)
    if (Error e = (*made)->Put(dynamic_cast<listMarker&>(*idx).listMarkerKey(), ""))
      return wrapErr(e, "failed to add the list marker of index %s to batch", idx->Name());
  if (Error e = (*made)->Commit(ctx)) return wrapErr(e, "failed to commit the list markers");
  // Only the indices that gained a marker need reloading, and only once the commit has stored it.
  return reloadListMarkers(*engine_, found);
}

// Finds compound indices whose metadata version is below the current one and rebuilds them per
// collection. A second run skips those whose saved record carries the current version.
Error DatabaseImpl::migrateCompoundIndices(const Context& ctx) {
  // Keeps the collections in the order they were met, since the map sorts by name. Records for b,
  // a and b give the order b, a, with two names under b.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> byColl;
  std::string lo = indexMetaKey("");
  Error walk = engine_->Iterate(ctx, lo, prefixEnd(lo), [&](std::string_view, std::string_view v) -> Result<bool> {
    auto rec = decodeIndexMeta(v);
    // Undecodable records, indices with fewer than two fields and current versions are passed over
    // without ending the walk.
    if (!rec || rec->fields.size() < 2 || rec->version >= kCompoundMetaVersion) return true;
    // The test must precede the next line, whose subscript creates the map entry.
    if (!byColl.count(rec->collection)) order.push_back(rec->collection);
    byColl[rec->collection].push_back(rec->name);
    return true;
  });
  if (walk) return wrapErr(walk, "failed to read index metadata");
  for (const auto& coll : order) {
    auto started = std::chrono::steady_clock::now();
    // Drops the cached set so that the rebuild does not work with one cached earlier.
    indexCache_.invalidate(coll);
    const auto& names = byColl[coll];
    // The empty pause is zero, so sleepFor returns at once and the migration runs without
    // throttling.
    if (Error e = rebuildSelectedIndices(ctx, coll, names, {}))
      return wrapErr(e, "failed to rebuild compound indices %s of collection %s", joinNames(names), coll);
    if (IndicesPtr set = indexCache_.get(coll)) {
      for (const auto& name : names) {
        // The temporary IndexPtr ends with this statement, but set still owns the index. A missing
        // name gives null, and the cast of null is null too.
        auto* ci = dynamic_cast<compoundIndex*>(set->Get(name).get());
        if (!ci) continue;
        // Saved after the rebuild: if the rebuild fails, the old version stays in the record and
        // the next run picks the index up again.
        if (Error e = ci->saveMetadata()) return e;
        // Serves the log line only; if the statistics cannot be read it stays 0 and the migration
        // goes on.
        int64_t entries = 0;
        if (auto st = ci->Stats())
          if (const auto* n = (*st)["entries"].If<int64_t>()) entries = *n;
        // Measured from the start of the collection, so for two indices both times include the
        // shared rebuild.
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        log(LogLevel::Info, "migrateCompoundIndices", "rebuilt", {},
            Sprintf("compound index %s of collection %s was rebuilt with dense entries (metadata version %d)", name,
                    coll, kCompoundMetaVersion),
            {{"index", name}, {"entries", std::to_string(entries)}, {"took", std::to_string(took.count()) + "ms"}});
      }
    }
    // Drops the set once more, so that later users do not get one cached before the metadata was
    // saved.
    indexCache_.invalidate(coll);
  }
  return {};
}

// ---- sweep of stale index entries ------------------------------------------------------------

namespace {

// A single key, so the database holds one sweep position at a time.
const std::string kCheckpointKey = std::string("sw") + kKeySep + "checkpoint";

// What the sweep learns of one entry key.
struct sweptEntry {
  // Starts as false, so a key that cannot be taken apart is kept.
  bool stale = false;
  std::string coll;
  std::string id;  // empty when no index owns the entry
};

}  // namespace

// Walks the entry keys, gathers stale ones and deletes them in batches. The statistics come back
// with an error too, covering the deletions committed until then.
SweepResult DatabaseImpl::SweepStaleIndexEntries(const Context& ctx, const SweepOptions& opts) {
  SweepStats stats;
  OpGuard guard(*this);
  if (!guard.ok()) return {stats, ErrEngineClosed};
  auto pause = opts.SleepBetweenBatches;
  // With throttling on, a pause of zero or less becomes 100 ms; a batch size of zero or less
  // becomes 500.
  if (!opts.DisableThrottle && pause.count() <= 0) pause = std::chrono::milliseconds(100);
  int64_t batchSize = opts.BatchSize > 0 ? opts.BatchSize : 500;

  const std::string first = indexEntriesStart();
  std::string start = first;
  if (opts.Resume) {
    // If the checkpoint is missing or cannot be read, the walk begins at the first entry.
    auto cp = engine_->Get(ctx, kCheckpointKey);
    // A resumed walk never starts below the entries: every key it meets is taken for one.
    if (cp && !cp->empty() && *cp > start) start = *cp;
  }

  std::map<std::string, IndexPtr> owners;  // collection 0x1F field (or @compound name) -> owner
  auto resolve = [&](const std::string& coll, std::string_view second, std::string_view compoundName) -> IndexPtr {
    // Compound entries carry a tag where others carry the field, followed by the index name. The
    // cache key keeps that name, so two compound indices of one collection do not share an owner.
    bool compound = second == kCompoundTag;
    std::string cacheKey =
        coll + kKeySep +
        (compound ? std::string(kCompoundTag) + kKeySep + std::string(compoundName) : std::string(second));
    if (auto it = owners.find(cacheKey); it != owners.end()) return it->second;
    IndexPtr owner;
    if (IndicesPtr set = indexCache_.get(coll))
      for (const auto& idx : set->IndexList()) {
        // A matching name settles the search: if that index is not compound, the entry has no
        // owner.
        if (compound && idx->Name() == compoundName) {
          if (dynamic_cast<compoundIndex*>(idx.get())) owner = idx;
          break;
        }
        // Plain entries are matched by field, because their keys hold the field and not the index
        // name.
        if (!compound && dynamic_cast<orvelIndex*>(idx.get()) && idx->Field() == second) {
          owner = idx;
          break;
        }
      }
    // A missing owner is stored as null too, so the index list is not searched again for the next
    // entry of the same kind.
    owners[cacheKey] = owner;
    return owner;
  };
  // classify decides whether an entry is stale now.
  auto classify = [&](std::string_view key) -> sweptEntry {
    sweptEntry out;
    // Needs a key that begins with the entry prefix. After it come the collection, a separator,
    // the field or compound tag, and another separator: "users", "age" and a tail give collection
    // "users" and second "age".
    std::string_view rest = key.substr(first.size());
    size_t c = rest.find(kKeySep);
    if (c == std::string_view::npos) return out;
    out.coll = std::string(rest.substr(0, c));
    size_t s = rest.find(kKeySep, c + 1);
    if (s == std::string_view::npos) return out;
    std::string_view second = rest.substr(c + 1, s - c - 1), name;
    // In a compound key the index name follows the tag and must be closed by a separator of its
    // own.
    if (second == kCompoundTag) {
      size_t n = rest.find(kKeySep, s + 1);
      if (n == std::string_view::npos) return out;
      name = rest.substr(s + 1, n - s - 1);
    }
    IndexPtr owner = resolve(out.coll, second, name);
    // Without an owner the ID stays empty, which tells flush that there is no document to lock or
    // check again.
    if (!owner) {
      out.stale = true;
      return out;
    }
    const auto* space = dynamic_cast<const indexKeySpace*>(owner.get());
    out.id = space->getDocIDFromKey(key);
    // An entry whose document ID cannot be read from the key is kept.
    if (out.id.empty()) return out;
    auto raw = engine_->Get(ctx, documentKey(out.coll, out.id));
    if (!raw) {
      out.stale = true;
      return out;
    }
    auto doc = NewDocumentFromRawBytes(*raw);
    // A document that is present but unreadable cannot show which entries it should have, so the
    // entry is kept.
    if (!doc) return out;
    // Compares with the keys the document yields now. If age went from 30 to 31, the key for 30 is
    // no longer among them and is stale.
    auto keys = space->entryKeys(out.id, (*doc)->Map());
    out.stale = std::find(keys.begin(), keys.end(), key) == keys.end();
    return out;
  };

  // Holds candidates only; their staleness was judged without a lock and may have changed by the
  // time of the flush.
  std::vector<std::pair<std::string, sweptEntry>> pending;
  std::string lastKey;
  // Counts examined keys, not stale ones, so flushes and checkpoints come at a steady pace even
  // where little is stale.
  int64_t sinceFlush = 0;
  // flush checks every pending entry again under its document's write lock, so an entry a writer
  // made valid meanwhile stays, and deletes the rest in one commit.
  auto flush = [&]() -> Error {
    if (pending.empty()) return {};
    std::map<std::string, std::vector<std::string>> locks;
    for (const auto& [k, e] : pending)
      if (!e.id.empty()) locks[e.coll].push_back(e.id);
    int64_t deleted = 0;
    // The locks cover both the second check and the commit, so a writer that takes them cannot
    // make an entry valid between the two.
    Error err = hub_.WithDocumentWriteLocksByCollection(ctx, locks, [&](const Context& lc) -> Error {
      auto made = engine_->NewBatch(0);
      if (!made) return made.error();
      ScopeExit rg([&b = **made] {
        IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
      });  // drops the batch unless committed
      for (const auto& [k, e] : pending) {
        // Entries without an owner skip the second check, as they have no ID.
        if (!e.id.empty() && !classify(k).stale) continue;
        IgnoreError((*made)->Delete(k), "a batch delete only queues the key; the commit below reports");
        ++deleted;
      }
      if (Error c = (*made)->Commit(lc)) return c;
      return {};
    });
    if (err) return err;
    // Added only after the commit, so the total leaves out deletes that were rolled back.
    stats.Deleted += deleted;
    // Reached on success only; after a failure the candidates stay and the final flush tries them
    // again.
    pending.clear();
    return {};
  };
  auto checkpoint = [&] {
    // Appending a zero byte gives the smallest key above lastKey: after "ab" the next run starts
    // at "ab" plus that byte, which skips "ab" but not "aba". Before the first key, the start
    // itself is stored.
    IgnoreError(engine_->Put(ctx, kCheckpointKey, lastKey.empty() ? start : lastKey + '\0'),
                "best effort: without the checkpoint the next run starts from the beginning");
  };

  // Keeps the callback's own flush or pause error, which takes precedence over what the walk
  // returns.
  Error stepErr;
  Error walk =
      iterateEngineKeys(ctx, *engine_, start, prefixEnd(first), false, [&](std::string_view k) -> Result<bool> {
        if (Error e = ctx.Err()) return Unexpected(e);
        // Copied because k is only a view, while the checkpoint needs the key after the callback
        // has returned.
        lastKey = std::string(k);
        ++stats.Examined;
        ++sinceFlush;
        if (sweptEntry e = classify(k); e.stale) pending.emplace_back(lastKey, std::move(e));
        // With a batch size of 500 and three stale keys among them, the flush at the 500th key
        // checks just those three.
        if (sinceFlush < batchSize) return true;
        if (Error e = flush()) {
          stepErr = e;
          return Unexpected(e);
        }
        sinceFlush = 0;
        // Comes after the flush, so that the stored position does not pass over candidates still
        // waiting.
        checkpoint();
        if (opts.OnProgress) opts.OnProgress(stats);
        if (!opts.DisableThrottle) {
          // The locks of the flush are released by now, so writers are not held up during the
          // pause.
          if (Error e = sleepWithContext(ctx, pause)) {
            stepErr = e;
            return Unexpected(e);
          }
        }
        return true;
      });
  Error err = stepErr ? stepErr : walk;
  // Handles the last partial batch, and after an error whatever is still pending. An earlier error
  // is kept over a new one.
  if (Error e = flush(); e && !err) err = e;
  // An incomplete run stores its position for Resume; a complete one removes it, so the next run
  // covers the entries from the start.
  if (err) {
    checkpoint();
  } else {
    IgnoreError(engine_->Delete(ctx, kCheckpointKey),
                "a checkpoint left behind only makes the next run start later; it finds nothing stale");
    stats.Done = true;
  }
  // A last report, also made when the walk ended early or met no entry; Done tells the two
  // outcomes apart.
  if (opts.OnProgress) opts.OnProgress(stats);
  if (err) log(LogLevel::Error, "SweepStaleIndexEntries", "walk", err);
  return {stats, err};
}

}  // namespace vorn::orvel::db
