/*
 * Answers the calls on one named collection by adding its name and passing them to the database
 * object behind it. The collection holds that object weakly, so most operations start by building
 * a Guarded, which turns the weak reference into an owning one and opens an operation guard, and
 * they fail with ErrEngineClosed if either cannot be had. The guard is a local variable and
 * therefore covers the work up to the return. Operations that change indices also invalidate the
 * cached index set, from which the index lookups are answered without a guard.
 */
#include "orvel/db/collection_batch.h"
#include "orvel/db/collection_impl.h"
#include "orvel/db/collection_scroller.h"
#include "orvel/db/cursor_impl.h"
#include "orvel/db/database_private.h"
#include "orvel/db/query/finder.h"

namespace vorn::orvel::db {

namespace {

// Guarded holds the database open for one operation; a closed (or gone) database fails it.
struct Guarded {
  // Declared before guard, because members are destroyed in reverse order: the guard ends while
  // the database object it refers to is still held.
  std::shared_ptr<DatabaseImpl> db;
  // Optional because there is nothing to guard once the database object is gone.
  std::optional<OpGuard> guard;
  explicit Guarded(std::shared_ptr<DatabaseImpl> d) : db(std::move(d)) {
    if (db) guard.emplace(*db);
  }
  // The test of db comes first, since guard is empty without it and must not be dereferenced.
  [[nodiscard]] bool ok() const { return db && guard->ok(); }
};

}  // namespace

Result<BatchPtr> collection::Batch(const Context& ctx, int autoCommit) {
  Guarded g(db());
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  // The batch receives owning pointers to the database and to this collection, so both outlive the
  // guard, which ends when this call returns.
  auto b = newCollBatch(ctx, g.db, shared_from_this(), autoCommit);
  if (!b) return Unexpected(b.error());
  return BatchPtr(*b);
}

Result<int64_t> collection::Count(const Context& ctx, CountMode mode) {
  Guarded g(db());
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  return g.db->countDocuments(ctx, name_, mode);
}

Result<CountBoundedResult> collection::CountBounded(const Context& ctx, int64_t skip, int64_t limit) {
  Guarded g(db());
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  return g.db->countDocumentsBounded(ctx, name_, skip, limit);
}

Error collection::Delete(const Context& ctx, const std::string& id) {
  Guarded g(db());
  if (!g.ok()) return ErrEngineClosed;
  // A single ID takes the same path as a list of one. The last argument is what tells this call
  // from DeleteMany.
  return g.db->deleteInTransaction(ctx, name_, {id}, false);
}

Error collection::DeleteMany(const Context& ctx, const std::vector<std::string>& ids) {
  Guarded g(db());
  if (!g.ok()) return ErrEngineClosed;
  return g.db->deleteInTransaction(ctx, name_, ids, true);
}

std::shared_ptr<Finder> collection::Find() {
  auto db = db_.lock();
  // Building a finder has no way to fail: if the database object is gone, it gets a default
  // Logger.
  return std::make_shared<collectionFinder>(shared_from_this(), db ? db->logger() : Logger());
}

Error collection::Drop(const Context& ctx) {
  Guarded g(db());
  if (!g.ok()) return ErrEngineClosed;
  // The drop runs inside the callback, while the write lock on the collection is held, and it uses
  // the context passed to the callback, not ctx.
  return g.db->hub().WithCollectionWriteLock(ctx, name_,
                                             [&](const Context& c) { return g.db->dropCollectionLocked(c, name_); });
}

Result<bool> collection::Exists(const Context& ctx, const std::string& id) {
  Guarded g(db());
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  return g.db->exists(ctx, name_, id);
}

Result<DocumentPtr> collection::Get(const Context& ctx, const std::string& id, Condition cond) {
  Guarded g(db());
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  return g.db->get(ctx, name_, id, cond);
}

Result<std::string> collection::GetJSON(const Context& ctx, const std::string& id, Condition cond) {
  // No guard is needed here, since Get takes its own and the text is made from the document it
  // returned.
  auto doc = Get(ctx, id, cond);
  if (!doc) return Unexpected(doc.error());
  return (*doc)->JSON();
}

Result<CursorPtr> collection::GetMany(const Context& ctx, GetByCond by, const std::vector<std::string>& strings) {
  return GetManyEx(ctx, by, 0, 0, strings);
}

Result<CursorPtr> collection::GetManyEx(const Context& ctx, GetByCond by, int64_t skip, int64_t limit,
                                        const std::vector<std::string>& strings) {
  Guarded g(db());
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  auto found = g.db->getManyFound(ctx, name_, by, skip, limit, strings);
  if (!found) return Unexpected(found.error());
  return NewCursor(std::move(found->docs), std::move(found->ids), this, g.db->logger());
}

Result<std::shared_ptr<Scroller>> collection::Scroll(const Context& ctx) {
  return newScroller(ctx, shared_from_this(), {}, {});
}

Result<std::shared_ptr<Scroller>> collection::ScrollRange(const Context& ctx, const std::string& low,
                                                          const std::string& high) {
  return newScroller(ctx, shared_from_this(), low, high);
}

Result<std::string> collection::SetJSON(const Context& ctx, const SetOptionsPtr& opts, std::string json) {
  Guarded g(db());
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  return g.db->setJsonInternal(ctx, opts, name_, std::move(json));
}

Result<std::vector<std::string>> collection::SetManyJSON(const Context& ctx, const SetOptionsPtr& opts,
                                                         std::vector<std::string> docs) {
  Guarded g(db());
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  return g.db->setMany(ctx, opts, name_, std::move(docs));
}

// ---- indices ---------------------------------------------------------------------------------

Result<std::map<std::string, bool>> collection::EnsureIndices(const std::vector<IndexDescription>& descs) {
  Guarded g(db());
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  std::map<std::string, bool> out;
  // This follows the guard, so an empty list on a closed database is still an error, while on an
  // open one it changes nothing.
  if (descs.empty()) return out;
  auto done = g.db->ensureIndices(name_, descs);
  if (!done) return Unexpected(done.error());
  std::vector<std::string> changed;
  for (const auto& [name, made] : *done)
    if (made) changed.push_back(name);
  // The test matters because RebuildIndices passes an empty name list to the same function. If the
  // call reports a as made and b as already there, just a is rebuilt.
  if (!changed.empty()) {
    // The definitions have changed by now, so the cached set is dropped before the rebuild and
    // stays dropped if the rebuild fails.
    g.db->indexCache().invalidate(name_);
    // This method takes no context, so the rebuild runs under a fresh one that the caller cannot
    // cancel, and without a pause.
    if (Error e = g.db->rebuildSelectedIndices(Context(), name_, changed, {})) {
      g.db->log(LogLevel::Error, "EnsureIndices", "rebuildSelectedIndices", e, {}, {{"Coll", name_}});
      return Unexpected(e);
    }
  }
  return std::move(*done);
}

Error collection::DropIndex(const Context& ctx, const std::string& name) {
  Guarded g(db());
  if (!g.ok()) return ErrEngineClosed;
  if (Error e = g.db->dropIndex(ctx, name_, name)) return e;
  // Reached after a successful drop; on failure the cached set is kept.
  g.db->indexCache().invalidate(name_);
  return {};
}

Error collection::DropAllIndices(const Context& ctx) {
  Guarded g(db());
  if (!g.ok()) return ErrEngineClosed;
  if (Error e = g.db->dropAllIndices(ctx, name_)) return e;
  g.db->indexCache().invalidate(name_);
  return {};
}

Error collection::RebuildIndices(const Context& ctx, std::chrono::nanoseconds pause) {
  Guarded g(db());
  if (!g.ok()) return ErrEngineClosed;
  if (Error e = g.db->rebuildSelectedIndices(ctx, name_, {}, pause)) {
    g.db->log(LogLevel::Error, "RebuildIndices", "rebuildSelectedIndices", e, {}, {{"Coll", name_}});
    return e;
  }
  g.db->indexCache().invalidate(name_);
  return {};
}

IndicesPtr collection::GetAllIndices() {
  // An owning pointer is enough for a cache lookup. Null means no index set, and the methods below
  // read that as no indices: GetIndex gives null, HasIndex false and ListAllIndices an empty list.
  auto d = db();
  return d ? d->indexCache().get(name_) : nullptr;
}

IndexPtr collection::GetIndex(const std::string& name) {
  IndicesPtr set = GetAllIndices();
  return set ? set->Get(name) : nullptr;
}

bool collection::HasIndex(const std::string& name) { return GetIndex(name) != nullptr; }

std::vector<IndexDescription> collection::ListAllIndices() {
  std::vector<IndexDescription> out;
  if (IndicesPtr set = GetAllIndices())
    for (const auto& idx : set->IndexList()) out.push_back(indexDescriptionFromIndex(*idx));
  return out;
}

}  // namespace vorn::orvel::db
