// The document write path: ID completion, the mode check, the stored record, its index entries
// and its expiry records in one engine batch.
#include "base/scope_exit.h"
#include "orvel/db/collection_impl.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/transaction.h"

namespace vorn::orvel::db {

namespace {

SetOptionsPtr orFresh(const SetOptionsPtr& opts) { return opts ? opts : NewSetOptions(); }

bool knownMode(SetMode m) { return m == SetMode::Upsert || m == SetMode::Insert || m == SetMode::Update; }

}  // namespace

Result<std::string> DatabaseImpl::completeID(std::string& body) {
  if (auto id = extractIDFromJSON(body)) return *id;
  if (!isValidJSON(body)) return Unexpected(wrapErr({}, "invalid JSON"));
  if (failSetOnMissingID()) return Unexpected(wrapErr({}, "document must have an `_id` field"));
  std::string id = newUID();
  if (Error e = setIDInBody(body, id)) return Unexpected(wrapErr(e, "failed to add document ID"));
  return id;
}

Result<std::vector<std::string>> DatabaseImpl::normalizeSetManyJSON(std::vector<std::string>& bodies) {
  std::vector<std::string> ids;
  ids.reserve(bodies.size());
  for (auto& b : bodies) {
    auto id = completeID(b);
    if (!id) return Unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

Result<std::optional<std::string>> DatabaseImpl::getBatchSetDocument(const Context& ctx, const std::string& key,
                                                                     EngineBatch& batch) {
  Result<std::string> got = Unexpected(Error());
  if (txContext* tx = transactionFromContext(ctx)) {
    auto staged = tx->stagedRaw(key);
    if (staged.deleted) return std::optional<std::string>();
    if (staged.written) return std::optional<std::string>(std::move(staged.value));
    // Not the snapshot: the existence test sees what others committed since the transaction began.
    got = engine_->Get(ctx, key);
  } else {
    got = batch.Get(ctx, key);
  }
  if (got) return std::optional<std::string>(std::move(*got));
  if (Is(got.error(), ErrDocumentNotFound)) return std::optional<std::string>();
  return Unexpected(got.error());
}

// putDocument builds the record and puts it, its index entries and its expiry records into batch.
// old is the current record when the document existed.
Error DatabaseImpl::putDocument(const Context& ctx, const SetOptions& opts, const std::string& coll,
                                const std::string& key, const std::string& id, bool existed,
                                const std::optional<std::string>& old, std::string body, EngineBatch& batch,
                                const utilz::JsonObject* members) {
  const char* fn = "setJsonInternalWithBatch";
  auto fail = [&](std::string_view tag, Error e) {
    log(LogLevel::Error, fn, tag, e, {}, {{"Coll", coll}});
    return e;
  };
  SetMode mode = opts.Mode();
  // completeID has checked the body and its ID: the document needs only its metadata.
  std::unique_ptr<document> doc = stampedDocument(std::move(body), opts.TTL());
  if (members) doc->markBodyChecked();
  // Extended metadata that is not JSON is left out; the write goes on.
  if (std::string ext = opts.ExtMeta(); !ext.empty())
    IgnoreError(doc->SetExtendedJSON(std::move(ext)),
                "extended metadata that is not JSON is left out; the write goes on");
  if (Error e = batch.Put(key, doc->Export()))
    return fail("batch.Put", wrapErr(e, "failed to write document to engine"));

  if (IndicesPtr set = indexCache_.get(coll)) {
    utilz::JsonObject decoded;
    if (!members) decoded = doc->Map();
    const utilz::JsonObject& newMap = members ? *members : decoded;
    if (mode == SetMode::Insert || !existed) {
      if (Error e = set->IndexDocumentWithBatch(id, newMap, batch))
        return fail("IndexDocumentWithBatch", wrapErr(e, "failed to index document"));
    } else {
      std::unique_ptr<document> oldDoc;
      if (old && !old->empty())
        if (auto d = NewDocumentFromRawBytes(*old)) oldDoc = std::move(*d);
      utilz::JsonObject oldMap;
      if (oldDoc) oldMap = oldDoc->Map();
      if (Error e = set->UpdateDocumentWithBatch(id, oldDoc ? &oldMap : nullptr, newMap, batch))
        return fail("UpdateDocumentWithBatch", wrapErr(e, "failed to update document in indices"));
    }
  }

  if (mode != SetMode::Insert) deleteTTLItemsWithBatch(ctx, key, batch);
  if (opts.TTL().count() > 0) {
    noteExpiryRecords();
    if (Error e = addOrUpdateTTLItemsWithBatch(logger_, name_, doc->Metadata().Expiration, key, batch)) return e;
  }
  return {};
}

Result<DatabaseImpl::SetResult> DatabaseImpl::setJsonInternalWithBatch(const Context& ctx, const SetOptionsPtr& opts,
                                                                       const std::string& coll, EngineBatch& batch,
                                                                       std::string body, const preparedBody* prepared) {
  const char* fn = "setJsonInternalWithBatch";
  auto fail = [&](std::string_view tag, Error e) -> Result<SetResult> {
    log(LogLevel::Error, fn, tag, e, {}, {{"Coll", coll}});
    return Unexpected(e);
  };
  auto id = prepared ? Result<std::string>(prepared->id) : completeID(body);
  if (!id) return fail("completeID", id.error());
  SetOptionsPtr o = orFresh(opts);
  if (closed()) return Unexpected(ErrEngineClosed);
  std::string key = documentKey(coll, *id);
  SetMode mode = o->Mode();
  if (!knownMode(mode)) return fail("mode", wrapErr({}, "invalid set mode %d", static_cast<int>(mode)));

  // An insert needs to know only whether the document is there, so it copies no stored value:
  // in a transaction its own staged writes decide first, then what others committed (as for
  // getBatchSetDocument); outside one, the batch's own existence check.
  Result<std::optional<std::string>> current = std::optional<std::string>();
  if (mode == SetMode::Insert) {
    Result<bool> there = false;
    txContext* tx = transactionFromContext(ctx);
    auto staged = tx ? tx->stagedRaw(key) : txContext::Staged{};
    if (staged.written)
      there = true;
    else if (!staged.deleted)
      there = tx ? engine_->Exists(ctx, key) : batch.Exists(ctx, key);
    if (!there)
      current = Unexpected(there.error());
    else if (*there)
      current = std::optional<std::string>(std::string());
  } else {
    current = getBatchSetDocument(ctx, key, batch);
  }
  bool existed = false;
  switch (mode) {
    case SetMode::Insert:
      if (!current) return fail("getBatchSetDocument", wrapErr(current.error(), "failed to check document existence"));
      if (*current) return Unexpected(ErrDocumentExists);
      break;
    case SetMode::Update:
      if (!current) return fail("getBatchSetDocument", wrapErr(current.error(), "failed to get document for update"));
      if (!*current) return Unexpected(ErrDocumentMissing);
      existed = true;
      break;
    default:
      if (!current) return fail("getBatchSetDocument", wrapErr(current.error(), "failed to get document for update"));
      existed = *current && !(*current)->empty();
  }
  if (Error e = putDocument(ctx, *o, coll, key, *id, existed, current ? *current : std::nullopt, std::move(body), batch,
                            prepared ? &prepared->members : nullptr))
    return Unexpected(e);
  return SetResult{std::move(*id), existed};
}

Result<std::string> DatabaseImpl::setJsonInternalLocked(const Context& ctx, const SetOptionsPtr& opts,
                                                        const std::string& coll, std::string body) {
  const char* fn = "setJsonInternalLocked";
  auto fail = [&](std::string_view tag, Error e) -> Result<std::string> {
    log(LogLevel::Error, fn, tag, e, {}, {{"Coll", coll}});
    return Unexpected(e);
  };
  auto id = completeID(body);
  if (!id) return fail("completeID", id.error());
  SetOptionsPtr o = orFresh(opts);
  if (closed()) return Unexpected(ErrEngineClosed);
  std::string key = documentKey(coll, *id);
  SetMode mode = o->Mode();
  if (!knownMode(mode)) return fail("mode", wrapErr({}, "invalid set mode %d", static_cast<int>(mode)));

  bool existed = false;
  std::optional<std::string> old;
  if (mode == SetMode::Insert) {
    auto there = engine_->Exists(ctx, key);
    if (!there) return fail("engine.Exists", wrapErr(there.error(), "failed to check document existence"));
    if (*there) return Unexpected(ErrDocumentExists);
  } else {
    auto got = engine_->Get(ctx, key);
    if (got) {
      if (mode == SetMode::Update && got->empty()) return Unexpected(ErrDocumentMissing);
      existed = mode == SetMode::Update || !got->empty();
      old = std::move(*got);
    } else if (mode == SetMode::Update) {
      return fail("engine.Get", got.error());
    } else if (!Is(got.error(), ErrDocumentNotFound)) {
      return fail("engine.Get", wrapErr(got.error(), "failed to get document for update"));
    }
  }

  auto made = engine_->NewBatch(0);
  if (!made) return fail("engine.NewBatch", wrapErr(made.error(), "failed to create batch writer"));
  std::unique_ptr<EngineBatch> batch = std::move(*made);
  ScopeExit rollback([&b = *batch] { IgnoreError(b.Rollback(), "a rollback of an uncommitted batch only frees it"); });
  if (Error e = putDocument(ctx, *o, coll, key, *id, existed, old, std::move(body), *batch)) return Unexpected(e);
  std::shared_lock gate(countGate_);
  if (Error e = batch->Commit(ctx)) return fail("engine.Commit", wrapErr(e, "failed to commit batch"));
  if (!existed) {
    collCounters_.getCounter(coll)->fetch_add(1);
    collCounters_.addRecords(coll, 1);
  }
  return *id;
}

// ---- plain writes: each a transaction of one operation ----------------------------------------

namespace {

template <class Op>
auto inOwnTransaction(DatabaseImpl& db, const Context& ctx, const std::string& coll, Op op)
    -> decltype(op(std::declval<TransactionalCollection&>())) {
  auto tx = db.Transact(ctx);
  if (!tx) return Unexpected(tx.error());
  auto view = (*tx)->Collection(coll);
  if (!view) {
    IgnoreError((*tx)->Rollback(), "the collection error is the one reported; the rollback only frees the transaction");
    return Unexpected(view.error());
  }
  auto out = op(**view);
  if (!out) {
    IgnoreError((*tx)->Rollback(),
                "the operation's error is the one reported; the rollback only frees the transaction");
    return out;
  }
  if (Error e = (*tx)->Commit()) return Unexpected(e);
  return out;
}

}  // namespace

Result<std::string> DatabaseImpl::setJsonInternal(const Context& ctx, const SetOptionsPtr& opts,
                                                  const std::string& coll, std::string body) {
  if (auto prepared = prepareBody(body)) {
    return inOwnTransaction(*this, ctx, coll, [&](TransactionalCollection& view) {
      return static_cast<txCollection&>(view).setPreparedJSON(ctx, opts, std::move(body), std::move(*prepared));
    });
  }
  auto id = completeID(body);
  if (!id) {
    log(LogLevel::Error, "setJsonInternal", "completeID", id.error(), {}, {{"Coll", coll}});
    return Unexpected(id.error());
  }
  return inOwnTransaction(*this, ctx, coll,
                          [&](TransactionalCollection& view) { return view.SetJSON(ctx, opts, std::move(body)); });
}

Result<std::vector<std::string>> DatabaseImpl::setMany(const Context& ctx, const SetOptionsPtr& opts,
                                                       const std::string& coll, std::vector<std::string> bodies) {
  auto ids = normalizeSetManyJSON(bodies);
  if (!ids) {
    log(LogLevel::Error, "setMany", "normalizeSetManyJSON", ids.error(), {}, {{"Coll", coll}});
    return Unexpected(ids.error());
  }
  return inOwnTransaction(
      *this, ctx, coll, [&](TransactionalCollection& view) { return view.SetManyJSON(ctx, opts, std::move(bodies)); });
}

Error DatabaseImpl::deleteInTransaction(const Context& ctx, const std::string& coll,
                                        const std::vector<std::string>& ids, bool many) {
  // A deletion reads the old document from the transaction's snapshot; when another writer
  // changed it between the snapshot and the lock, the commit refuses, and a fresh transaction
  // (which sees the change) deletes it cleanly.
  for (int attempt = 0;; ++attempt) {
    auto done = inOwnTransaction(*this, ctx, coll, [&](TransactionalCollection& view) -> Result<bool> {
      Error e = many ? view.DeleteMany(ctx, ids) : view.Delete(ctx, ids.empty() ? std::string() : ids.front());
      if (e) return Unexpected(e);
      return true;
    });
    if (done) return {};
    if (!isTransactionConflict(done.error()) || attempt >= 8) return done.error();
  }
}

}  // namespace vorn::orvel::db
