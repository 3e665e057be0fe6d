/*
 * Stages writes to one collection in an engine batch, answers reads that already include them, and
 * then applies or drops what is staged. A write locks its documents, goes through the engine batch
 * by way of view_, and keeps the locks until Commit, Rollback or the destructor releases them;
 * after that, further writes are refused. Write failures are recorded, and a single one makes
 * Commit refuse. The net number of documents added is tallied beside the staged changes and
 * reaches the database's counters after the engine has committed.
 */
#include "orvel/db/collection_batch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/mutex.h"
#include "orvel/db/cursor_impl.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/index/index_set.h"

namespace vorn::orvel::db {

namespace {

using namespace std::chrono_literals;

class collBatch final : public Batch {
 public:
  // Members are initialised in the order of their declaration, and that order matters: the ID is
  // drawn from the parameter db before the next member moves it away, name_ needs coll_, and view_
  // needs engineBatch_, db_ and ctx_.
  collBatch(const Context& ctx, std::shared_ptr<DatabaseImpl> db, std::shared_ptr<collection> coll,
            std::unique_ptr<EngineBatch> engineBatch)
      : ctx_(ctx),
        batchPrivateID_(db->newUID()),
        db_(std::move(db)),
        coll_(std::move(coll)),
        name_(coll_->Name()),
        engineBatch_(std::move(engineBatch)),
        view_(*engineBatch_, db_->uniqueLocks(), ctx_) {}

  // A batch that is dropped without Commit or Rollback must still give its locks back. After
  // either of them the lock handles are already gone and no unlock is repeated.
  ~collBatch() override { releaseLocks(); }

  Error Commit() override {
    if (hasErrors()) {
      // The engine batch stays as it is: nothing more is applied.
      releaseLocks();
      return ErrBatchHasErrors;
    }
    // Held shared across the engine commit and the counter updates, so that a holder of the
    // exclusive side does not see the one without the other.
    std::shared_lock gate(db_->countGate());
    Error e = engineBatch_->Commit(ctx_);
    // A batch that commits on its own along the way has made part of its changes long before
    // this: the exact count is learnt again.
    if (autoCommits_) db_->counters().forgetRecords(name_);
    if (!e) {
      // Inserting a and tmp, then deleting tmp and the stored old, sums to 0 and leaves the
      // counters untouched.
      if (int64_t n = setCounter_.load(); n != 0) {
        db_->counters().getCounter(name_)->fetch_add(n);
        // With auto commit the record count has just been forgotten, so there is no total to add n
        // to.
        if (!autoCommits_) db_->counters().addRecords(name_, n);
      }
      db_->log(LogLevel::Info, "Batch.Commit", "engine.Commit", {}, {}, {{"Coll", name_}, {"batch", batchPrivateID_}});
    }
    // Follows the counter updates and also runs after a failed commit, which therefore ends the
    // batch as well.
    releaseLocks();
    if (e) return wrapErr(e, "failed to commit batch");
    return {};
  }

  void setAutoCommits(bool on) { autoCommits_ = on; }

  Error Rollback() override {
    Error e = engineBatch_->Rollback();
    // Chunks applied earlier are beyond the reach of the rollback, so the known count may no
    // longer fit. The locks go back even if the engine reports an error.
    if (autoCommits_) db_->counters().forgetRecords(name_);
    releaseLocks();
    return e;
  }

  std::vector<Error> Errors() override {
    ReaderLock lk(mu_);
    return batchErrors_;
  }

  Result<std::string> SetJSON(const SetOptionsPtr& opts, std::string json) override {
    SetOptionsPtr o = opts ? opts : NewSetOptions();
    auto prepared = prepareBody(json);
    // If preparing the body gave no result, the fallback may write a new ID into json, so it has
    // to run before json is moved into the write.
    auto id = prepared ? Result<std::string>(prepared->id) : normalizeSetJSON(*o, json);
    if (!id) return Unexpected(record(wrapErr(id.error(), "failed to normalize JSON document")));
    // The lock comes before the write looks at the stored document, so that what r->existed
    // reports still holds at the commit.
    if (Error e = acquireDocuments({*id}))
      return Unexpected(record(wrapErr(e, "failed to acquire batch document lock")));
    auto r = db_->setJsonInternalWithBatch(ctx_, o, name_, view_, std::move(json), prepared ? &*prepared : nullptr);
    if (!r) return Unexpected(record(wrapErr(r.error(), "failed to set JSON document")));
    // Overwriting a document adds nothing to the net.
    if (!r->existed) setCounter_.fetch_add(1);
    return std::move(r->id);
  }

  Error Delete(const std::string& id) override {
    if (Error e = acquireDocuments({id})) return record(wrapErr(e, "failed to acquire batch document lock"));
    // Asked before the delete, which would hide the answer. The engine batch also knows staged
    // inserts, so deleting one of them takes back its +1.
    auto present = engineBatch_->Exists(ctx_, documentKey(name_, id));
    if (Error e = db_->deleteWithBatch(ctx_, name_, id, view_)) return record(wrapErr(e, "failed to delete document"));
    if (present && *present) setCounter_.fetch_sub(1);
    return {};
  }

  Result<bool> Exists(const std::string& id) override { return engineBatch_->Exists(ctx_, documentKey(name_, id)); }

  // A missing document, an expired one and one that fails the condition give the same plain
  // ErrDocumentNotFound, while other failures are wrapped. Read errors are not recorded and so do
  // not stop a later Commit.
  Result<DocumentPtr> Get(const std::string& id, Condition cond) override {
    auto raw = engineBatch_->Get(ctx_, documentKey(name_, id));
    if (!raw) {
      if (Is(raw.error(), ErrDocumentNotFound)) return Unexpected(ErrDocumentNotFound);
      return Unexpected(wrapErr(raw.error(), "failed to get document from engine batch"));
    }
    auto doc = NewDocumentFromRawBytes(*raw);
    if (!doc) return Unexpected(wrapErr(doc.error(), "failed to decode document"));
    if ((*doc)->Expired()) return Unexpected(ErrDocumentNotFound);
    if (cond) {
      auto ok = db_->matches(name_, cond, **doc);
      if (!ok) return Unexpected(ok.error());
      if (!*ok) return Unexpected(ErrDocumentNotFound);
    }
    return DocumentPtr(std::move(*doc));
  }

  Result<std::string> GetJSON(const std::string& id, Condition cond) override {
    auto doc = Get(id, cond);
    if (!doc) return Unexpected(doc.error());
    return (*doc)->JSON();
  }

  Result<CursorPtr> GetMany(GetByCond by, const std::vector<std::string>& strings) override {
    // The caller's own list bounds a read by IDs, so the hard limit is left out here. GetManyEx
    // applies it to this kind too.
    if (by == GetByCond::ByIDs) return read(by, 0, 0, strings);
    return read(by, 0, hardLimit(), strings);
  }

  Result<CursorPtr> GetManyEx(GetByCond by, int64_t skip, int64_t limit,
                              const std::vector<std::string>& strings) override {
    int64_t hard = hardLimit();
    // With a hard limit of 1000, limits of 0 and 5000 both become 1000 and 20 stays 20. A hard
    // limit of 0 leaves the caller's value alone.
    if (hard > 0 && (limit <= 0 || limit > hard)) limit = hard;
    return read(by, skip, limit, strings);
  }

 private:
  // A negative setting is turned into 0, which stands for no cap.
  int64_t hardLimit() const { return std::max<int64_t>(db_->ResultSetHardLimit(), 0); }

  // Returns the error it stores, so a caller can record and return it in one expression.
  Error record(Error e) {
    WriterLock lk(mu_);
    batchErrors_.push_back(e);
    return e;
  }
  bool hasErrors() {
    ReaderLock lk(mu_);
    return !batchErrors_.empty();
  }

  Result<std::string> normalizeSetJSON(const SetOptions& opts, std::string& json) {
    // An ID found in the body settles the matter at once. The validity check comes next, so that
    // broken text is reported as such and not as a missing ID. An update needs an ID whatever the
    // database setting, while other modes may get a new one written into json.
    if (auto id = extractIDFromJSON(json)) return *id;
    if (!isValidJSON(json)) return Unexpected(wrapErr({}, "invalid JSON"));
    if (db_->failSetOnMissingID() || opts.Mode() == SetMode::Update)
      return Unexpected(wrapErr({}, "document must have an `_id` field"));
    std::string id = db_->newUID();
    if (Error e = setIDInBody(json, id)) return Unexpected(wrapErr(e, "failed to add document ID"));
    return id;
  }

  // acquireDocuments locks the collection (shared, once) and the stripes of the IDs not yet held,
  // one acquisition at a time; the wait ends with the batch's deadline, else after 30 s.
  Error acquireDocuments(const std::vector<std::string>& ids) {
    // Kept until the new handle is stored, so threads that write through the same batch take turns
    // and a release cannot slip in between the check and the bookkeeping.
    MutexLock lk(lockMu_);
    if (released_) return wrapErr({}, "batch already finished");
    // A set, because different IDs can share a stripe: two new IDs on stripe 7 ask for it once.
    // Stripes the batch already holds are left out, or it would wait for itself.
    std::set<uint32_t> fresh;
    for (const auto& id : ids)
      if (!id.empty())
        if (uint32_t s = db_->hub().StripeOf(name_, id); !ownedStripes_.count(s)) fresh.insert(s);
    if (ownsColl_ && fresh.empty()) return {};
    auto handle = std::make_unique<LockHandle>(&db_->hub());
    // Shared, so other writers of the collection can go on, while a drop, which takes its write
    // lock, has to wait.
    if (!ownsColl_) handle->AddCollection(name_, false);
    for (uint32_t s : fresh) handle->AddStripe(s, true);
    // Locks that are free are taken at once; the bounded wait (and its timer) is built only when
    // one of them has to be waited for.
    if (!handle->TryLock()) {
      Error e;
      // A deadline set by the caller is used as it is, even if it lies further away than 30
      // seconds.
      if (ctx_.Deadline()) {
        e = handle->Lock(ctx_);
      } else {
        auto [bounded, cancel] = WithTimeout(ctx_, 30s);
        e = handle->Lock(bounded);
        cancel();
      }
      if (e) return e;
    }
    // Noted after the locks are held. A failed wait returns above, leaving the earlier locks in
    // place and the new stripes still counted as not owned.
    ownsColl_ = true;
    ownedStripes_.insert(fresh.begin(), fresh.end());
    lockHandles_.push_back(std::move(handle));
    return {};
  }

  void releaseLocks() {
    // Unique values held for the batch are given up before the document locks.
    view_.release();
    std::vector<std::unique_ptr<LockHandle>> handles;
    {
      MutexLock lk(lockMu_);
      if (released_) return;
      released_ = true;
      // The handles are swapped out so that unlocking happens outside lockMu_, and released_ keeps
      // a second call from unlocking again.
      handles.swap(lockHandles_);
    }
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) (*it)->Unlock();
  }

  // ---- reads through the engine batch --------------------------------------------------------

  Result<CursorPtr> read(GetByCond by, int64_t skip, int64_t limit, const std::vector<std::string>& strings) {
    DatabaseImpl::Found found;
    Error e;
    switch (by) {
      case GetByCond::ByIDs: {
        e = byIDs(strings, found);
        if (!e) {
          // Skip and limit count the documents found, not the IDs asked for.
          size_t from = std::min(found.docs.size(), static_cast<size_t>(std::max<int64_t>(skip, 0)));
          size_t to = limit > 0 ? std::min(found.docs.size(), from + static_cast<size_t>(limit)) : found.docs.size();
          found.docs = std::vector<DocumentPtr>(found.docs.begin() + from, found.docs.begin() + to);
          found.ids = std::vector<std::string>(found.ids.begin() + from, found.ids.begin() + to);
        }
        break;
      }
      case GetByCond::ByPrefixes:
      case GetByCond::ByPrefixesReverse: {
        bool reverse = by == GetByCond::ByPrefixesReverse;
        // One collector serves all the prefixes, so skip and limit run across them: with limit 3
        // and two documents under each prefix, the second prefix adds one.
        rangeCollector visit{skip, limit, found};
        for (const auto& p : strings) {
          if (visit.full()) break;
          std::string lo = documentKey(name_, p);
          e = range(lo, prefixEnd(lo), reverse, visit);
          if (e) {
            if (!reverse) e = wrapErr(e, "failed to iterate documents with prefix %s", p);
            break;
          }
        }
        break;
      }
      case GetByCond::ByRange:
      case GetByCond::ByRangeReverse: {
        bool reverse = by == GetByCond::ByRangeReverse;
        if (strings.size() != 2)
          return Unexpected(wrapErr({}, reverse ? "GetByRangeReverse requires exactly 2 strings (start and end)"
                                                : "GetByRange requires exactly 2 strings (start and end)"));
        rangeCollector visit{skip, limit, found};
        // The end is widened to whatever starts with it: an end of p takes in p1 and p3, not just
        // the document p.
        e = range(documentKey(name_, strings[0]), prefixEnd(documentKey(name_, strings[1])), reverse, visit);
        break;
      }
      default:
        return Unexpected(wrapErr({}, "invalid GetByCond value: %d", static_cast<int>(by)));
    }
    if (e) return Unexpected(wrapErr(e, "failed to retrieve documents"));
    return NewCursor(std::move(found.docs), std::move(found.ids), coll_.get(), db_->logger());
  }

  Error byIDs(const std::vector<std::string>& ids, DatabaseImpl::Found& out) {
    for (const auto& id : ids) {
      auto raw = engineBatch_->Get(ctx_, documentKey(name_, id));
      if (!raw) {
        // Missing and expired documents are passed over, so the result can be shorter than the
        // list. It keeps the order of the IDs asked for, and a repeated ID gives its document
        // again.
        if (Is(raw.error(), ErrDocumentNotFound)) continue;
        return wrapErr(raw.error(), "failed to get document %s", id);
      }
      auto doc = NewDocumentFromRawBytes(*raw);
      if (!doc || (*doc)->Expired()) continue;
      out.docs.emplace_back(std::move(*doc));
      out.ids.push_back(id);
    }
    return {};
  }

  // range collects the live documents of [lo, hi) through the engine batch, which walks ascending
  // only: a reverse read gathers the range first and visits it from the top.
  Error range(const std::string& lo, const std::string& hi, bool reverse, rangeCollector& visit) {
    // The lambda refers to the caller's collector, so its progress carries over from one range to
    // the next.
    auto walk = [&](std::string_view k, std::string_view v) { return visit(k, v); };
    if (!reverse) return engineBatch_->Iterate(ctx_, lo, hi, walk);
    std::vector<std::pair<std::string, std::string>> all;
    Error e = engineBatch_->Iterate(ctx_, lo, hi, [&](std::string_view k, std::string_view v) -> Result<bool> {
      // Keys and values are copied because they are visited after Iterate has returned. The whole
      // range is held in memory even when the limit is small.
      all.emplace_back(k, v);
      return true;
    });
    if (e) return e;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      auto go = visit(it->first, it->second);
      if (!go) return go.error();
      // The collector answers false when it wants no more.
      if (!*go) break;
    }
    return {};
  }

  Context ctx_;
  const std::string batchPrivateID_;
  std::shared_ptr<DatabaseImpl> db_;
  std::shared_ptr<collection> coll_;
  const std::string name_;
  std::unique_ptr<EngineBatch> engineBatch_;
  // Built on *engineBatch_, so it is declared after it and is destroyed before it.
  uniqueHoldingBatch view_;  // the engine batch as the write path sees it: it holds unique values
  std::atomic<int64_t> setCounter_{0};
  bool autoCommits_ = false;  // the engine batch commits by itself at its threshold
  // Separate from lockMu_, so that reading the recorded errors does not wait while a write waits
  // for a document lock.
  SharedMutex mu_;
  std::vector<Error> batchErrors_ GUARDED_BY(mu_);
  Mutex lockMu_;  // held across each lock wait
  std::vector<std::unique_ptr<LockHandle>> lockHandles_ GUARDED_BY(lockMu_);
  bool ownsColl_ GUARDED_BY(lockMu_) = false;
  std::set<uint32_t> ownedStripes_ GUARDED_BY(lockMu_);
  bool released_ GUARDED_BY(lockMu_) = false;
};

}  // namespace

Result<std::shared_ptr<Batch>> newCollBatch(const Context& ctx, std::shared_ptr<DatabaseImpl> db,
                                            std::shared_ptr<collection> coll, int autoCommit) {
  if (db->closed()) return Unexpected(ErrEngineClosed);
  auto eb = db->engine().NewBatch(autoCommit);
  if (!eb) return Unexpected(eb.error());
  auto b = std::make_shared<collBatch>(ctx, std::move(db), std::move(coll), std::move(*eb));
  // Set on the concrete type before the batch is handed out, so no other thread can see the flag
  // change. An autoCommit of 0 leaves committing to the caller.
  b->setAutoCommits(autoCommit > 0);
  return std::shared_ptr<Batch>(b);
}

}  // namespace vorn::orvel::db
