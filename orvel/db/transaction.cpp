/*
 * Runs a transaction from begin to Commit or Rollback. begin takes a snapshot and an engine batch;
 * document calls on a txCollection then lock what they touch, read staged changes first and the
 * snapshot second, and stage writes in txEngineBatch, which feeds the engine batch and its own
 * lookup maps alike. Commit compares keys both read and changed with the live engine, commits the
 * batch, then applies the counter deltas. done_ is set by whichever of Commit and Rollback comes
 * first, and that call alone runs release(). mu_ and snapMu_ are taken one after the other, never
 * nested.
 */
#include "orvel/db/transaction.h"

#include <algorithm>
#include <set>

#include "orvel/db/cursor_impl.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"

namespace vorn::orvel::db {

namespace {

using namespace std::chrono_literals;

// One shared instance, made on first use, is both what verifyReads returns and what
// isTransactionConflict looks for.
const Error& errConflict() {
  static const Error e = NewError("a document changed after the transaction read it");
  return e;
}

// commitFailed is "transaction commit failed" that also leaves the cause reachable.
Error commitFailed(const Error& cause) {
  return Error::Typed(DbErrorInfo{ErrTransactionCommitFailed.Message()},
                      ErrTransactionCommitFailed.Message() + ": " + cause.Message(),
                      Error::Join({ErrTransactionCommitFailed, cause}));
}

}  // namespace

// Null means the context belongs to no transaction; begin relies on this to refuse a nested one.
txContext* transactionFromContext(const Context& ctx) {
  auto* p = ctx.Value(kTxContextKey);
  return p ? *p : nullptr;
}

// Works on the error of Commit because commitFailed joins the cause to ErrTransactionCommitFailed;
// dropping that join would hide conflicts from callers.
bool isTransactionConflict(const Error& err) { return Is(err, errConflict()); }

// ---- txEngineBatch ---------------------------------------------------------------------------

Error txEngineBatch::Put(std::string_view key, std::string_view value) {
  // The inner batch goes first: if it refuses the write, the maps stay as they were and reads do
  // not show a change that the batch lacks.
  if (Error e = inner_.Put(key, value)) return e;
  MutexLock lk(tx_.mu_);
  std::string k(key);
  deletedSet_.erase(k);
  writeSet_[std::move(k)] = std::string(value);
  return {};
}

// A deletion is remembered even for a key the snapshot does not hold; it hides the key from getRaw
// and Iterate until a later Put takes it out of deletedSet_.
Error txEngineBatch::Delete(std::string_view key) {
  if (Error e = inner_.Delete(key)) return e;
  MutexLock lk(tx_.mu_);
  std::string k(key);
  writeSet_.erase(k);
  deletedSet_.insert(std::move(k));
  return {};
}

Result<std::string> txEngineBatch::Get(const Context&, std::string_view key) { return tx_.getRaw(key); }

// Only a missing key becomes false; a closed transaction or a failed decryption stays an error, so
// callers cannot mistake it for absence.
Result<bool> txEngineBatch::Exists(const Context&, std::string_view key) {
  auto v = tx_.getRaw(key);
  if (v) return true;
  if (Is(v.error(), ErrDocumentNotFound)) return false;
  return Unexpected(v.error());
}

// Builds a sorted copy of the range, lays the staged changes over it and only then calls fn. No
// lock is held during fn, so it may call back into the transaction, as collectRange does to lock
// documents; what it stages does not show up in the running scan. With start "d" and end "a" the
// bounds become lo "a" and hi "d", and keys a, b, c are visited as c, b, a.
Error txEngineBatch::Iterate(const Context& ctx, std::string_view start, std::string_view end, const EntryFn& fn) {
  bool ascending = start <= end;
  std::string lo(ascending ? start : end), hi(ascending ? end : start);
  if (lo == hi) return {};
  std::map<std::string, std::string> view;
  if (Error e = tx_.snapshotRange(lo, hi, view)) return e;
  {
    MutexLock lk(tx_.mu_);
    auto inRange = [&](const std::string& k) { return k >= lo && k < hi; };
    for (const auto& k : deletedSet_)
      if (inRange(k)) view.erase(k);
    for (const auto& [k, v] : writeSet_)
      if (inRange(k)) view[k] = v;
  }
  auto visit = [&](const std::string& k, const std::string& v) -> Result<bool> {
    if (Error e = ctx.Err()) return Unexpected(e);
    return fn(k, v);
  };
  if (ascending) {
    for (const auto& [k, v] : view) {
      auto go = visit(k, v);
      if (!go) return go.error();
      if (!*go) break;
    }
  } else {
    for (auto it = view.rbegin(); it != view.rend(); ++it) {
      auto go = visit(it->first, it->second);
      if (!go) return go.error();
      if (!*go) break;
    }
  }
  return {};
}

// Commit and Rollback here act on the inner batch alone: done_, the locks, the snapshot and the
// counter deltas are untouched. Ending the transaction is the work of the txContext methods of the
// same names.
Error txEngineBatch::Commit(const Context& ctx) { return inner_.Commit(ctx); }
Error txEngineBatch::Rollback() { return inner_.Rollback(); }

// ---- txContext -------------------------------------------------------------------------------

txContext::txContext(std::shared_ptr<DatabaseImpl> db, Context ctx, std::unique_ptr<StoreSnapshot> snap,
                     std::unique_ptr<EngineBatch> batch)
    : id_(db->newUID()),
      ctx_(std::move(ctx)),
      db_(std::move(db)),
      snapshot_(std::move(snap)),
      batch_(std::move(batch)) {
  // The staging view keeps references to this object and to *batch_, so batch_ must not be
  // replaced while txBatch_ lives.
  txBatch_ = std::make_unique<txEngineBatch>(*this, *batch_);
}

txContext::~txContext() {
  IgnoreError(Rollback(), "a destructor has nobody to report to; an unfinished transaction only frees its batch");
}

// The snapshot is taken before any document lock, so a document can still change between this
// point and its first lock; verifyReads exists to catch that.
Result<std::shared_ptr<txContext>> txContext::begin(std::shared_ptr<DatabaseImpl> db, const Context& ctx) {
  if (transactionFromContext(ctx)) return Unexpected(ErrNestedTransaction);
  if (db->closed()) return Unexpected(ErrEngineClosed);
  auto snap = db->engine().Snapshot();
  if (!snap) return Unexpected(wrapErr(snap.error(), "failed to create transaction snapshot"));
  auto batch = db->engine().NewBatch(0);
  if (!batch) {
    (*snap)->Close();
    return Unexpected(wrapErr(batch.error(), "failed to create transaction batch"));
  }
  // Shared ownership is required, since Collection calls shared_from_this.
  return std::make_shared<txContext>(std::move(db), ctx, std::move(*snap), std::move(*batch));
}

Error txContext::checkOpen(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (done_) return ErrTransactionClosed;
  }
  if (Error e = ctx_.Err()) return e;
  return ctx.Err();
}

// The CancelFunc is null when an existing deadline is used, because no new context was made;
// callers must test it before calling.
std::pair<Context, CancelFunc> txContext::lockContext(const Context& ctx) {
  if (ctx.Deadline()) return {ctx, nullptr};
  if (ctx_.Deadline()) return {ctx_, nullptr};
  return WithTimeout(ctx_, 30s);
}

// Locks pile up over the calls of a transaction and are not given back before its end. Two
// transactions can therefore wait for each other; the bounded wait breaks that, and the loser is
// rolled back so that its locks become free.
Error txContext::acquireDocuments(const Context& ctx, const std::string& coll, const std::vector<std::string>& ids) {
  if (Error e = checkOpen(ctx)) return e;
  // One acquisition at a time: two threads of this transaction must not wait for each other.
  std::lock_guard acquiring(acquireMu_);
  bool owned;
  std::set<uint32_t> fresh;
  {
    MutexLock lk(mu_);
    owned = ownedColls_.count(coll) != 0;
    for (const auto& id : ids) {
      if (id.empty()) continue;
      // Locks are per stripe, not per ID. If the IDs fall on stripes 7, 3 and 7 and stripe 3 is
      // already owned, fresh ends as {7}: asking again for an exclusive stripe this transaction
      // holds would make it wait for itself.
      uint32_t s = db_->hub().StripeOf(coll, id);
      if (!ownedStripes_.count(s)) fresh.insert(s);
    }
  }
  if (owned && fresh.empty()) return {};
  auto handle = std::make_unique<LockHandle>(&db_->hub());
  // The flag chooses the mode: false for shared, true for exclusive.
  if (!owned) handle->AddCollection(coll, false);
  for (uint32_t s : fresh) handle->AddStripe(s, true);
  // Locks that are free are taken at once; only a wait needs the bounded lock context.
  Error e;
  if (!handle->TryLock()) {
    auto [lctx, cancel] = lockContext(ctx);
    e = handle->Lock(lctx);
    if (cancel) cancel();
  }
  if (e) {
    // Rollback takes mu_ but not acquireMu_, so it can run while this function still holds the
    // latter. Afterwards done_ is set and further calls get ErrTransactionClosed.
    IgnoreError(Rollback(), "the lock error is the one reported; the rollback only frees the batch");
    Error err = wrapErr(e, "failed to acquire transaction document locks");
    db_->log(LogLevel::Error, "acquireDocuments", "lock", err, {}, {{"Coll", coll}, {"tx", id_}});
    return err;
  }
  MutexLock lk(mu_);
  // release() has already emptied lockHandles_ or is about to, and nothing would unlock a handle
  // added after it, so this one is unlocked here.
  if (done_) {  // ended by another thread while this one waited
    handle->Unlock();
    return ErrTransactionClosed;
  }
  ownedColls_.insert(coll);
  ownedStripes_.insert(fresh.begin(), fresh.end());
  lockHandles_.push_back(std::move(handle));
  return {};
}

// Answers from the staging maps if they know the key, else from the snapshot. This is the one
// place that fills snapshotReads_, so a read has to pass through here to be checked at commit.
Result<std::string> txContext::getRaw(std::string_view key) {
  std::string k(key);
  {
    MutexLock lk(mu_);
    if (done_) return Unexpected(ErrTransactionClosed);
    if (txBatch_->deletedSet_.count(k)) return Unexpected(ErrDocumentNotFound);
    if (auto it = txBatch_->writeSet_.find(k); it != txBatch_->writeSet_.end()) return it->second;
  }
  std::optional<std::string> opened;
  {
    // The shared hold keeps release() from closing the snapshot in the middle of the read.
    std::shared_lock lk(snapMu_);
    if (snapClosed_) return Unexpected(ErrTransactionClosed);
    auto stored = snapshot_->Get(key);
    if (!stored) return Unexpected(stored.error());
    if (*stored) {
      auto plain = db_->tavrine().Decrypt(key, **stored);
      if (!plain) return Unexpected(plain.error());
      opened = std::move(*plain);
    }
  }
  {
    MutexLock lk(mu_);
    // Absence is recorded too, as nullopt, so a key that someone else creates later counts as a
    // change. A repeated read keeps the first entry, which is the same value since the snapshot
    // does not move.
    snapshotReads_.try_emplace(k, opened);
  }
  if (!opened) return Unexpected(ErrDocumentNotFound);
  return std::move(*opened);
}

// With both flags false the transaction has not touched the key, and the caller must look
// elsewhere.
txContext::Staged txContext::stagedRaw(std::string_view key) {
  MutexLock lk(mu_);
  std::string k(key);
  if (txBatch_->deletedSet_.count(k)) return {{}, false, true};
  if (auto it = txBatch_->writeSet_.find(k); it != txBatch_->writeSet_.end()) return {it->second, true, false};
  return {};
}

Error txContext::snapshotRange(std::string_view lower, std::string_view upper,
                               std::map<std::string, std::string>& out) {
  {
    MutexLock lk(mu_);
    if (done_) return ErrTransactionClosed;
  }
  // done_ was checked above, but the transaction may have ended since; snapClosed_, read under
  // snapMu_, is what decides whether the snapshot can be used.
  std::shared_lock lk(snapMu_);
  if (snapClosed_) return ErrTransactionClosed;
  auto it = snapshot_->NewIterator(lower, upper);
  if (!it) return it.error();
  for ((*it)->First(); (*it)->Valid(); (*it)->Next()) {
    auto plain = db_->tavrine().Decrypt((*it)->Key(), (*it)->Value());
    if (!plain) {
      (*it)->Close();
      return plain.error();
    }
    out.emplace(std::string((*it)->Key()), std::move(*plain));
  }
  // The loop also stops when the iterator fails, so its error must be asked for; without this a
  // cut-off scan would pass for a complete one.
  Error e = (*it)->Err();
  (*it)->Close();
  return e;
}

Result<DocumentPtr> txContext::getDocument(const Context& ctx, const std::string& coll, const std::string& id,
                                           Condition cond) {
  // Locking comes before reading, so that the document stays put from here until the transaction
  // ends.
  if (Error e = acquireDocuments(ctx, coll, {id})) return Unexpected(e);
  auto raw = getRaw(documentKey(coll, id));
  if (!raw) return Unexpected(raw.error());
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc) return Unexpected(wrapErr(doc.error(), "failed to decode document"));
  // An expired document, like one that fails cond, is reported as not found although its entry is
  // still stored.
  if ((*doc)->Expired()) return Unexpected(ErrDocumentNotFound);
  if (cond) {
    auto ok = db_->matches(coll, cond, **doc);
    if (!ok) return Unexpected(ok.error());
    if (!*ok) return Unexpected(ErrDocumentNotFound);
  }
  return DocumentPtr(std::move(*doc));
}

// The result is true or an error: an absent or expired document arrives as ErrDocumentNotFound.
Result<bool> txContext::documentExists(const Context& ctx, const std::string& coll, const std::string& id) {
  auto doc = getDocument(ctx, coll, id, nullptr);
  if (!doc) return Unexpected(doc.error());
  return true;
}

// Walks the whole collection as the transaction sees it, staged changes included, rather than
// using the counter deltas. It locks no documents, and entries that cannot be decoded or have
// expired are left out.
Result<int64_t> txContext::countDocuments(const Context& ctx, const std::string& coll) {
  std::string prefix = documentPrefix(coll);
  int64_t n = 0;
  Error e =
      txBatch_->Iterate(ctx, prefix, prefixEnd(prefix), [&](std::string_view, std::string_view v) -> Result<bool> {
        auto doc = NewDocumentFromRawBytes(v);
        if (doc && !(*doc)->Expired()) ++n;
        return true;
      });
  if (e) return Unexpected(e);
  return n;
}

Result<CountBoundedResult> txContext::countDocumentsBounded(const Context& ctx, const std::string& coll, int64_t skip,
                                                            int64_t limit) {
  if (skip < 0) return Unexpected(NewError("skip cannot be negative"));
  if (limit <= 0) return Unexpected(NewError("limit must be greater than zero"));
  std::string prefix = documentPrefix(coll);
  boundedCounter counter{skip, limit};
  Error e = txBatch_->Iterate(ctx, prefix, prefixEnd(prefix),
                              [&](std::string_view, std::string_view v) -> Result<bool> { return counter.add(v); });
  if (e) return Unexpected(e);
  return counter.result;
}

void txContext::addCounterDelta(const std::string& coll, int64_t delta) {
  if (delta == 0) return;
  MutexLock lk(mu_);
  counterDelta_[coll] += delta;
}

// Hands out copies made under mu_, so the result stays valid while the transaction goes on. writes
// comes sorted by key; deletes has no defined order.
Result<txContext::Mutations> txContext::StagedMutations() {
  MutexLock lk(mu_);
  if (done_) return Unexpected(ErrTransactionClosed);
  Mutations m;
  m.writes.insert(txBatch_->writeSet_.begin(), txBatch_->writeSet_.end());
  m.deletes.assign(txBatch_->deletedSet_.begin(), txBatch_->deletedSet_.end());
  m.counterDeltas = counterDelta_;
  return m;
}

Result<std::shared_ptr<TransactionalCollection>> txContext::Collection(const std::string& name) {
  // The empty context leaves only the transaction's own state and context to be checked, as this
  // call has none.
  if (Error e = checkOpen(Context())) return Unexpected(e);
  auto coll = db_->Collection(name);
  if (!coll) return Unexpected(coll.error());
  // The view shares ownership of the transaction, which thus lives at least as long as its views.
  return std::shared_ptr<TransactionalCollection>(std::make_shared<txCollection>(shared_from_this(), *coll));
}

Error txContext::verifyReads() {
  std::vector<std::pair<std::string, std::optional<std::string>>> toCheck;
  {
    MutexLock lk(mu_);
    // Keys that were read but not changed are not checked, so a change to them by others does not
    // fail the commit. The list is copied so that the engine is read without holding mu_.
    for (const auto& [k, v] : snapshotReads_)
      if (txBatch_->writeSet_.count(k) || txBatch_->deletedSet_.count(k)) toCheck.emplace_back(k, v);
  }
  for (const auto& [k, was] : toCheck) {
    auto now = db_->engine().Get(Context(), k);
    if (!now && !Is(now.error(), ErrDocumentNotFound)) return now.error();
    // Two absences match, and so do two equal values. A key that was absent (nullopt) and now has
    // a value is a conflict, as is a value that has since gone.
    bool same = now ? (was && *was == *now) : !was;
    if (!same) return errConflict();
  }
  return {};
}

Error txContext::Commit() {
  {
    MutexLock lk(mu_);
    if (done_) return ErrTransactionClosed;
    // Set before any work, so a second Commit gets ErrTransactionClosed and the Rollback of the
    // destructor does nothing. In return, each path below must call release() itself.
    done_ = true;
  }
  if (Error e = ctx_.Err()) {
    IgnoreError(batch_->Rollback(), "the cancel is the one reported; the rollback only frees the batch");
    release();
    return e;
  }
  // The locks are still held: what was read can no longer change under the check.
  Error cause = verifyReads();
  // Held shared across both the engine commit and ApplyCounterDeltas, so whoever takes the gate
  // exclusively cannot see new documents without their counts.
  std::shared_lock gate(db_->countGate());
  if (!cause) cause = batch_->Commit(ctx_);
  if (cause) {
    gate.unlock();
    IgnoreError(batch_->Rollback(), "the earlier error is the one reported; the rollback only frees the batch");
    release();
    Error err = commitFailed(cause);
    db_->log(LogLevel::Error, "Commit", "engine.Commit", err, {}, {{"tx", id_}});
    return err;
  }
  std::map<std::string, int64_t> deltas;
  {
    MutexLock lk(mu_);
    deltas = counterDelta_;
  }
  // Reached only after the engine has committed, so a failed commit leaves the counters alone.
  db_->ApplyCounterDeltas(deltas);
  gate.unlock();
  release();
  return {};
}

Error txContext::Rollback() {
  {
    MutexLock lk(mu_);
    // Rolling back a finished transaction is a success, which lets the destructor and error paths
    // call this without asking first.
    if (done_) return {};
    done_ = true;
  }
  Error e = batch_->Rollback();
  release();
  return e;
}

// The lock is registered under the address of the transaction, the same owner that release()
// passes to releaseAll. Unlike a failed document lock, a failure here does not roll the
// transaction back.
Error txEngineBatch::holdUniqueValue(const std::string& key) {
  auto [lctx, cancel] = tx_.lockContext(tx_.ctx_);
  Error e = tx_.db().uniqueLocks().acquire(lctx, key, &tx_);
  if (cancel) cancel();
  if (e) return wrapErr(e, "failed to acquire the lock of a unique value");
  return {};
}

// Looks past the snapshot: apart from staged changes it reads the live engine, so it also sees
// what others committed after this transaction began. Such reads are not recorded for verifyReads.
Result<std::string> txEngineBatch::getLatest(std::string_view key) {
  auto staged = tx_.stagedRaw(key);
  if (staged.deleted) return Unexpected(ErrDocumentNotFound);
  if (staged.written) return std::move(staged.value);
  return tx_.db().engine().Get(Context(), key);
}

// Runs after the batch has been committed or rolled back; the document locks go last, newest
// first. The exclusive snapMu_ waits for running snapshot reads before the close.
void txContext::release() {
  db_->uniqueLocks().releaseAll(this);
  {
    std::unique_lock lk(snapMu_);
    if (!snapClosed_) {
      snapClosed_ = true;
      snapshot_->Close();
    }
  }
  std::vector<std::unique_ptr<LockHandle>> handles;
  {
    MutexLock lk(mu_);
    // Swapped out so that the unlocking runs without mu_.
    handles.swap(lockHandles_);
  }
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) (*it)->Unlock();
}

// ---- txCollection ----------------------------------------------------------------------------

Result<std::string> txCollection::normalizeSetJSON(std::string& json, const SetOptionsPtr& opts) {
  // No ID can mean a broken body or merely a missing field; the validity check that follows tells
  // the two apart.
  if (auto id = extractIDFromJSON(json)) return *id;
  if (!isValidJSON(json)) return Unexpected(wrapErr({}, "invalid JSON"));
  bool update = opts && opts->Mode() == SetMode::Update;
  if (tx_->db().failSetOnMissingID() || update) return Unexpected(wrapErr({}, "document must have an `_id` field"));
  std::string id = tx_->db().newUID();
  // The new ID is written into the body as well, so the stored document and the returned ID agree.
  if (Error e = setIDInBody(json, id)) return Unexpected(wrapErr(e, "failed to add document ID"));
  return id;
}

Result<std::string> txCollection::writeLocked(const Context& ctx, const SetOptionsPtr& opts, std::string json,
                                              const preparedBody* prepared) {
  // The write path finds its transaction through this context value. It is a plain pointer, kept
  // valid by tx_ for the length of the call.
  Context inTx = WithValue(ctx, kTxContextKey, tx_.get());
  auto r = tx_->db().setJsonInternalWithBatch(inTx, opts, Name(), tx_->txBatch(), std::move(json), prepared);
  if (!r) return Unexpected(r.error());
  // Only a document that did not exist raises the count, and only in the pending deltas until
  // Commit.
  if (!r->existed) tx_->addCounterDelta(Name(), 1);
  return std::move(r->id);
}

Result<std::string> txCollection::setPreparedJSON(const Context& ctx, const SetOptionsPtr& opts, std::string json,
                                                  preparedBody prepared) {
  if (Error e = tx_->acquireDocuments(ctx, Name(), {prepared.id})) return Unexpected(e);
  return writeLocked(ctx, opts, std::move(json), &prepared);
}

Result<std::string> txCollection::SetJSON(const Context& ctx, const SetOptionsPtr& opts, std::string json) {
  if (auto prepared = prepareBody(json)) return setPreparedJSON(ctx, opts, std::move(json), std::move(*prepared));
  auto id = normalizeSetJSON(json, opts);
  if (!id) return Unexpected(id.error());
  if (Error e = tx_->acquireDocuments(ctx, Name(), {*id})) return Unexpected(e);
  return writeLocked(ctx, opts, std::move(json));
}

Result<std::vector<std::string>> txCollection::SetManyJSON(const Context& ctx, const SetOptionsPtr& opts,
                                                           std::vector<std::string> docs) {
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  // All IDs are settled before anything is locked or written, so one bad body fails the call with
  // nothing staged, and the locks can be taken in a single acquisition.
  for (auto& d : docs) {
    auto id = normalizeSetJSON(d, opts);
    if (!id) return Unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  if (Error e = tx_->acquireDocuments(ctx, Name(), ids)) return Unexpected(e);
  for (auto& d : docs) {
    auto r = writeLocked(ctx, opts, std::move(d));
    if (!r) return Unexpected(r.error());
  }
  return ids;
}

Result<bool> txCollection::Exists(const Context& ctx, const std::string& id) {
  return tx_->documentExists(ctx, Name(), id);
}

Result<DocumentPtr> txCollection::Get(const Context& ctx, const std::string& id, Condition cond) {
  return tx_->getDocument(ctx, Name(), id, cond);
}

Result<std::string> txCollection::GetJSON(const Context& ctx, const std::string& id, Condition cond) {
  auto doc = Get(ctx, id, cond);
  if (!doc) return Unexpected(doc.error());
  return (*doc)->JSON();
}

Result<CursorPtr> txCollection::GetMany(const Context& ctx, GetByCond by, const std::vector<std::string>& strings) {
  return GetManyEx(ctx, by, 0, 0, strings);
}

// skip is a reference because it runs on across several calls, and limit is compared with all
// documents gathered so far. With skip 3 and prefixes holding 2 and 4 documents, the first call
// returns none and leaves skip at 1; the second passes over one and returns three. Expired or
// undecodable entries use up neither.
Error txCollection::collectRange(const Context& ctx, const std::string& start, const std::string& end, int64_t& skip,
                                 int64_t limit, std::vector<DocumentPtr>& docs, std::vector<std::string>& ids) {
  return tx_->txBatch().Iterate(ctx, start, end, [&](std::string_view k, std::string_view v) -> Result<bool> {
    // Tested before the lock, so the document just beyond the limit is not locked needlessly.
    if (limit > 0 && static_cast<int64_t>(docs.size()) >= limit) return false;
    std::string id = extractDocumentID(k);
    if (Error e = tx_->acquireDocuments(ctx, Name(), {id})) return Unexpected(e);
    auto doc = NewDocumentFromRawBytes(v);
    if (!doc || (*doc)->Expired()) return true;
    if (skip > 0) {
      --skip;
      return true;
    }
    docs.emplace_back(std::move(*doc));
    ids.push_back(std::move(id));
    return true;
  });
}

Result<CursorPtr> txCollection::GetManyEx(const Context& ctx, GetByCond by, int64_t skip, int64_t limit,
                                          const std::vector<std::string>& strings) {
  if (Error e = tx_->checkOpen(ctx)) return Unexpected(e);
  int64_t hard = tx_->db().ResultSetHardLimit();
  // With a hard limit of 1000, a limit of 0 (no limit) or 5000 becomes 1000, while 50 stays 50.
  if (hard > 0 && (limit <= 0 || limit > hard)) limit = hard;
  std::vector<DocumentPtr> docs;
  std::vector<std::string> ids;
  const std::string& coll = Name();
  switch (by) {
    case GetByCond::ByIDs: {
      std::vector<std::string> want = strings;
      // Here skip and limit cut the list of IDs, not the documents found. For a, b, c, d with skip
      // 1 and limit 2 the lookups are b and c; if b is missing, only c comes back.
      if (skip > 0) {
        if (skip >= static_cast<int64_t>(want.size()))
          want.clear();
        else
          want.erase(want.begin(), want.begin() + skip);
      }
      if (limit > 0 && limit < static_cast<int64_t>(want.size())) want.resize(static_cast<size_t>(limit));
      if (!want.empty())
        if (Error e = tx_->acquireDocuments(ctx, coll, want)) return Unexpected(e);
      for (const auto& id : want) {
        auto doc = tx_->getDocument(ctx, coll, id, nullptr);
        if (!doc) {
          if (Is(doc.error(), ErrDocumentNotFound)) continue;
          return Unexpected(doc.error());
        }
        docs.push_back(std::move(*doc));
        ids.push_back(id);
      }
      break;
    }
    case GetByCond::ByPrefixes:
    case GetByCond::ByPrefixesReverse: {
      // Reverse turns the order inside each prefix, while the prefixes themselves keep the order
      // given. Each prefix is scanned on its own, so without a limit a document under both "a" and
      // "ab" is returned twice.
      bool reverse = by == GetByCond::ByPrefixesReverse;
      for (const auto& p : strings) {
        if (limit > 0 && static_cast<int64_t>(docs.size()) >= limit) break;
        std::string lo = documentKey(coll, p), hi = prefixEnd(lo);
        if (Error e = collectRange(ctx, reverse ? hi : lo, reverse ? lo : hi, skip, limit, docs, ids))
          return Unexpected(e);
      }
      break;
    }
    case GetByCond::ByRange:
    case GetByCond::ByRangeReverse: {
      bool reverse = by == GetByCond::ByRangeReverse;
      if (strings.size() != 2)
        return Unexpected(NewError(reverse ? "GetByRangeReverse requires exactly 2 strings (start and end)"
                                           : "GetByRange requires exactly 2 strings (start and end)"));
      // prefixEnd makes the end inclusive and stretches it over longer IDs: an end of "c" also
      // takes in "c9".
      std::string lo = documentKey(coll, strings[0]), hi = prefixEnd(documentKey(coll, strings[1]));
      if (Error e = collectRange(ctx, reverse ? hi : lo, reverse ? lo : hi, skip, limit, docs, ids))
        return Unexpected(e);
      break;
    }
    default:
      return Unexpected(NewError(Sprintf("invalid GetByCond value: %d", static_cast<int>(by))));
  }
  return NewCursor(std::move(docs), std::move(ids), coll_.get(), tx_->db().logger());
}

// The caller must already hold the document's lock, and it also does the counting: true means a
// document was there and is now staged for deletion.
Result<bool> txCollection::deleteWithBatch(const Context& ctx, const std::string& id) {
  std::string key = documentKey(Name(), id);
  auto raw = tx_->getRaw(key);
  if (!raw) {
    if (Is(raw.error(), ErrDocumentNotFound)) return false;
    return Unexpected(wrapErr(raw.error(), "failed to get document for deletion"));
  }
  EngineBatch& batch = tx_->txBatch();
  if (IndicesPtr set = tx_->db().indexCache().get(Name()); set && !set->IndexList().empty()) {
    auto old = NewDocumentFromRawBytes(*raw);
    if (!old) return Unexpected(wrapErr(old.error(), "failed to decode document for deletion"));
    // The old body is needed because index entries are found through the values the document had;
    // the decoding is skipped when the collection has no indices.
    utilz::JsonObject m = (*old)->Map();
    if (Error e = set->RemoveDocumentWithBatch(id, &m, batch))
      return Unexpected(wrapErr(e, "failed to remove document from indices"));
  }
  deleteTTLItemsWithBatch(WithValue(ctx, kTxContextKey, tx_.get()), key, batch);
  if (Error e = batch.Delete(key)) return Unexpected(wrapErr(e, "failed to delete document"));
  return true;
}

Error txCollection::Delete(const Context& ctx, const std::string& id) {
  if (Error e = tx_->acquireDocuments(ctx, Name(), {id})) return e;
  auto existed = deleteWithBatch(ctx, id);
  if (!existed) return existed.error();
  if (*existed) tx_->addCounterDelta(Name(), -1);
  return {};
}

// Duplicates and absent IDs are harmless to the count: for a, a, b with b absent, the second a is
// already in deletedSet_, so n is 1 and the delta -1.
Error txCollection::DeleteMany(const Context& ctx, const std::vector<std::string>& ids) {
  if (Error e = tx_->acquireDocuments(ctx, Name(), ids)) return e;
  int64_t n = 0;
  for (const auto& id : ids) {
    auto existed = deleteWithBatch(ctx, id);
    if (!existed) return existed.error();
    if (*existed) ++n;
  }
  tx_->addCounterDelta(Name(), -n);
  return {};
}

// The mode has no effect here: the documents are counted one by one in each case.
Result<int64_t> txCollection::Count(const Context& ctx, CountMode) { return tx_->countDocuments(ctx, Name()); }

Result<CountBoundedResult> txCollection::CountBounded(const Context& ctx, int64_t skip, int64_t limit) {
  return tx_->countDocumentsBounded(ctx, Name(), skip, limit);
}

}  // namespace vorn::orvel::db
