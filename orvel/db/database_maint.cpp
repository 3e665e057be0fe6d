// database_maint.cpp — backup and restore, compaction, the expired-document cleanup, the two
// background workers and the database statistics.

#include <thread>

#include "base/scope_exit.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/workers.h"
#include "utilz/fault.h"

namespace vorn::orvel::db {

// ---- background workers ----------------------------------------------------------------------

void BackgroundWorkers::start(std::chrono::nanoseconds interval, std::function<void()> cycle,
                              std::function<void()> onShutdown) {
  // The interval must be positive, since the catch-up step below divides by it. The first cycle
  // runs one interval after the start. The lock spans the stop check and the insertion, so a
  // worker is either refused or in the list that shutdown joins.
  MutexLock lk(mu_);
  if (stop_.stop_requested()) return;
  std::stop_token token = stop_.get_token();
  // The thread listens to the token of the shared stop_, not to the one its own jthread carries,
  // so a single request in shutdown wakes each worker.
  threads_.emplace_back([interval, token, cycle = std::move(cycle), onShutdown = std::move(onShutdown)] {
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      {
        std::unique_lock wl(m);
        // The predicate is false throughout, so a spurious wake-up goes back to waiting and the
        // wait ends at the deadline or on a stop request.
        cv.wait_until(wl, token, next, [] { return false; });
      }
      if (token.stop_requested()) break;
      if (cycle) cycle();
      // Ticks are not queued: a tick that fell due during the cycle runs at once, later ones
      // are lost and the next tick keeps the interval's grid.
      auto now = std::chrono::steady_clock::now();
      // With an interval of 10 and a tick due at 10, a cycle that ends at 14 moves next to 20. One
      // that ends at 35 gives missed = 2 and next = 30, which is already past, so one tick runs at
      // once; if that ends at 36, next becomes 40.
      if (now < next + interval) {
        next += interval;
      } else {
        auto missed = (now - next) / interval;
        next += missed * interval;
      }
    }
    if (onShutdown) onShutdown();
  });
}

void BackgroundWorkers::shutdown() {
  std::vector<std::jthread> running;
  {
    // Sharing this lock with start means no thread can be added once the list is taken. The joins
    // run outside it, or a worker calling back into this object would deadlock with them. A second
    // call finds an empty list and returns without waiting.
    MutexLock lk(mu_);
    stop_.request_stop();
    running.swap(threads_);
  }
  for (auto& t : running)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  for (auto& t : running)
    if (t.joinable()) t.detach();  // detach: the worker shutting down cannot join itself; it is past its cycle
}

DatabaseImpl::~DatabaseImpl() {
  // The cycles hold a bare this, so the threads must have ended before the members they use are
  // destroyed.
  if (workers_) workers_->shutdown();
}

namespace {
// runBackgroundCycle runs one cycle under a guard that turns any fault into a log line.
void runBackgroundCycle(DatabaseImpl& db, std::string_view label, const std::function<void()>& cycle) {
  if (!cycle) return;
  // An exception that leaves a thread's function ends the process through std::terminate. Caught
  // here, it costs one cycle and the worker tries again at its next tick.
  try {
    cycle();
  } catch (...) {
    Error fault = utilz::ConvertRecoverToError(std::current_exception());
    db.log(LogLevel::Error, label, "panic.recovery", {}, Sprintf("recovered from background worker panic: %v", fault));
  }
}
}  // namespace

void DatabaseImpl::startCompactionWorker(std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return;
  // Whichever worker is started first creates the object and the other one joins it, so one
  // shutdown ends both.
  if (!workers_) workers_ = std::make_unique<BackgroundWorkers>();
  workers_->start(
      interval,
      [this] {
        runBackgroundCycle(*this, "compactionWorker", [this] {
          log(LogLevel::Debug, "compactionWorker", "starting");
          if (Error e = Compact())
            log(LogLevel::Error, "compactionWorker", "engine.Compact", e);
          else
            log(LogLevel::Info, "compactionWorker", "success");
        });
      },
      [this] { log(LogLevel::Debug, "compactionWorker", "shutdown"); });
}

void DatabaseImpl::startTtlCleanupWorker(std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return;
  if (!workers_) workers_ = std::make_unique<BackgroundWorkers>();
  workers_->start(
      interval,
      [this] {
        runBackgroundCycle(*this, "ttlCleanupWorker",
                           [this] { cleanupExpiredDocumentsPaced(100, std::chrono::microseconds(250)); });
      },
      [this] { log(LogLevel::Debug, "ttlCleanupWorker", "shutdown"); });
}

void DatabaseImpl::safeStopTickers() {
  try {
    if (workers_) workers_->shutdown();
  } catch (...) {
    Error fault = utilz::ConvertRecoverToError(std::current_exception());
    log(LogLevel::Error, "safeStopTickers", "panic", {}, Sprintf("recovered from panic: %v", fault));
  }
}

// ---- compaction ------------------------------------------------------------------------------

Error DatabaseImpl::Compact() {
  OpGuard g(*this);
  if (!g.ok()) {
    log(LogLevel::Trace, "Compact", "engine.check", {}, "engine closed, no need for compaction");
    return {};
  }
  try {
    if (Error e = engine_->Compact()) {
      log(LogLevel::Error, "Compact", "engine.Compact", e);
      return wrapErr(e, "failed to compact database");
    }
  } catch (...) {
    // A fault inside the compaction is a failed compaction, never a success.
    Error fault = utilz::ConvertRecoverToError(std::current_exception());
    log(LogLevel::Error, "Compact", "panic.recovery", {}, Sprintf("panic during db.Compact(): %v", fault));
    return wrapErr(fault, "failed to compact database");
  }
  log(LogLevel::Debug, "Compact", "success", {}, "Database compacted successfully");
  return {};
}

// ---- expired documents -----------------------------------------------------------------------

namespace {
struct expiredDoc {
  std::string coll, id, docKey, dataKey;
};

// Gives one part more than there are separators, empty ones included: with ':' as separator,
// "d:a:" gives "d", "a" and "", and an empty input gives one empty part. The parts point into s
// and must not outlive it.
std::vector<std::string_view> splitSep(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}
}  // namespace

// Works in two phases: a read-only walk gathers the expired records, then each document is removed
// in its own batch under its own lock. What was gathered may be stale by then, so
// cleanupExpiredDocument checks it again.
void DatabaseImpl::cleanupExpiredDocumentsPaced(int every, std::chrono::nanoseconds pause) {
  try {
    if (closed()) return;
    std::vector<expiredDoc> found;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    auto [start, end] = makeTtlDataKeyIteratorPrefixes(now);
    Error walkErr;
    {
      // The guard covers the walk alone. Each removal below takes its own, so none is held while
      // the loop sleeps, and a close between two documents shows up as ErrEngineClosed.
      OpGuard g(*this);
      if (!g.ok()) return;
      walkErr = engine_->Iterate(Context(), start, end, [&](std::string_view k, std::string_view v) -> Result<bool> {
        auto parts = splitSep(v, kKeySep);
        if (parts.size() == 3 && parts[0] == "d")
          found.push_back({std::string(parts[1]), std::string(parts[2]), std::string(v), std::string(k)});
        return true;
      });
    }
    if (walkErr)
      log(LogLevel::Error, "cleanupExpiredDocuments", "engine.Iterate", walkErr,
          "loop will continue with collected TTL records");
    for (size_t i = 0; i < found.size(); ++i) {
      const auto& d = found[i];
      // A failed removal commits nothing, so its expiry record stays in the store for a later
      // cycle to find.
      if (Error e = cleanupExpiredDocument(d.coll, d.id, d.docKey, d.dataKey))
        log(LogLevel::Error, "cleanupExpiredDocuments", "cleanupExpiredDocument", e, "loop will continue anyway");
      // The index counts from 0, so with every = 100 and 250 documents the pauses fall after the
      // 1st, the 101st and the 201st. A zero or negative every or pause turns them off.
      if (every > 0 && pause.count() > 0 && i % static_cast<size_t>(every) == 0) std::this_thread::sleep_for(pause);
    }
  } catch (...) {
    Error fault = utilz::ConvertRecoverToError(std::current_exception());
    log(LogLevel::Error, "cleanupExpiredDocuments", "panic.recovery", {},
        Sprintf("panic during TTL cleanup: %v", fault));
  }
}

Error DatabaseImpl::cleanupExpiredDocument(const std::string& coll, const std::string& id, const std::string& docKey,
                                           const std::string& dataKey) {
  OpGuard g(*this);
  if (!g.ok()) return ErrEngineClosed;
  // The 30 seconds start before the lock is requested, so waiting for it uses up the same budget.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
  ScopeExit cancelAtEnd([&cancel] { cancel(); });
  try {
    // The write lock joins the checks and the commit into one step towards other holders of it.
    // Without it, a document rewritten between the meta check and the commit would be deleted.
    return hub_.WithDocumentWriteLock(ctx, coll, id, [&](const Context& lctx) -> Error {
      auto made = engine_->NewBatch(0);
      if (!made) return made.error();
      std::unique_ptr<EngineBatch> batch = std::move(*made);
      ScopeExit rollback(
          [&b = *batch] { IgnoreError(b.Rollback(), "a rollback of an uncommitted batch only frees it"); });

      std::string metaKey = ttlMetaKey(docKey);
      auto raw = engine_->Get(lctx, docKey);
      if (!raw) {
        // Only a clear not found means the document is gone; after another read error nothing may
        // be deleted.
        if (!Is(raw.error(), ErrDocumentNotFound)) return raw.error();
        // The document is gone: its left-over records go, the meta record only when it is ours.
        if (Error e = batch->Delete(dataKey)) return e;
        auto meta = engine_->Get(lctx, metaKey);
        // A meta record that names another data record belongs to a different expiry and is left
        // alone.
        if (meta && *meta == dataKey)
          if (Error e = batch->Delete(metaKey)) return e;
        if (!meta && !Is(meta.error(), ErrDocumentNotFound)) return meta.error();
        return batch->Commit(lctx);
      }
      // The document is deleted only while its meta record still names the data record that was
      // gathered: a document written again meanwhile (later expiry, or none) stays.
      auto meta = engine_->Get(lctx, metaKey);
      if (!meta && !Is(meta.error(), ErrDocumentNotFound)) return meta.error();
      if (!meta || *meta != dataKey) {
        auto still = engine_->Exists(lctx, dataKey);
        if (!still) return still.error();
        if (!*still) return {};
        if (Error e = batch->Delete(dataKey)) return e;
        return batch->Commit(lctx);
      }
      if (Error e = deleteWithBatch(lctx, coll, id, *batch)) return e;
      // exactCountWalk takes this gate exclusively for its snapshot. Holding it shared from the
      // commit to the counter change keeps a snapshot from falling between the two, which would
      // subtract this delete twice. Shared mode lets several deletes commit side by side.
      std::shared_lock gate(countGate_);
      if (Error e = batch->Commit(lctx)) return e;
      collCounters_.dec(coll, 1);
      collCounters_.addRecords(coll, -1);
      return {};
    });
  } catch (...) {
    Error fault = utilz::ConvertRecoverToError(std::current_exception());
    return wrapErr({}, "panic during TTL cleanup for document %s/%s: %v", coll, id, fault);
  }
}

// ---- backup and restore ----------------------------------------------------------------------

Error DatabaseImpl::Backup(const Context& ctx, Writer& sink) {
  OpGuard g(*this);
  if (!g.ok()) return ErrEngineClosed;
  // The counters live in memory between closes: stored first, the stream carries today's counts.
  storeCollCounters();
  return engine_->Backup(ctx, sink);
}

Error DatabaseImpl::Restore(const Context& ctx, Reader& source) {
  OpGuard g(*this);
  if (!g.ok()) return ErrEngineClosed;
  // Cached index sets describe the store about to be replaced. They are dropped again after the
  // engine call, on both outcomes, because a lookup during it may have filled the cache anew.
  indexCache_.invalidateAll();
  if (Error e = engine_->Restore(ctx, source)) {
    // A refused stream leaves the store as it was, and with it the counters in memory.
    log(LogLevel::Error, "Restore", "engine.Restore", e);
    indexCache_.invalidateAll();
    return e;
  }
  indexCache_.invalidateAll();
  // Loading only sets the names it finds, so without the clear a collection missing from the
  // restored store would keep its old count.
  collCounters_.clear();
  loadCollCounters();
  if (Error e = migrateCompoundIndices(ctx)) {
    log(LogLevel::Error, "Restore", "migrateCompoundIndices", e);
    return e;
  }
  return {};
}

}  // namespace vorn::orvel::db

namespace vorn::orvel::db {

// ---- statistics ------------------------------------------------------------------------------

namespace {
StatsMap indexStats(const Index& index) {
  StatsMap m;
  m["name"] = index.Name();
  m["field"] = index.Field();
  m["type"] = std::string(ToString(index.Type()));
  return m;
}
}  // namespace

Result<StatsMap> DatabaseImpl::Stats() {
  OpGuard g(*this);
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  StatsMap out;
  out["name"] = name_;
  out["path"] = path_;
  out["orvelVersion"] = std::string(kLibraryVersion);
  out["dataLayoutVersion"] = dataLayoutVer_;

  // When one of the reads below fails, its keys are left out and the rest is still returned, so
  // callers must test for a key before using it.
  if (auto meta = Metadata()) {
    StatsMap m;
    m["created"] = meta->Created.value_or(TimePoint{});
    m["lastOpened"] = meta->LastOpened.value_or(TimePoint{});
    m["lastClosed"] = meta->LastClosed.value_or(TimePoint{});
    m["dataLayoutVersion"] = meta->DataLayoutVersion;
    out["metadata"] = std::move(m);
    // A zero time is treated like an absent one, or it would pass for a real opening and give a
    // meaningless uptime.
    if (meta->LastOpened && *meta->LastOpened != TimePoint{}) {
      auto up = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *meta->LastOpened);
      out["uptime"] = FormatDuration(up);
      out["uptimeSeconds"] = std::chrono::duration<double>(up).count();
    }
  }

  if (auto st = engine_->Stats()) {
    StatsMap e;
    e["diskSize"] = st->DiskSize;
    // The divisor is 1024 x 1024, so 5242880 bytes show as 5.0.
    e["diskSizeMB"] = static_cast<double>(st->DiskSize) / 1048576.0;
    e["documentCount"] = st->DocumentCount;
    e["lastCompaction"] = st->LastCompaction.value_or(TimePoint{});
    e["compactionStatus"] = st->CompactionStatus;
    out["engine"] = std::move(e);
  }

  // Stats fails only when closed: a failed walk of the collection records leaves their keys out.
  if (auto listed = ListCollections()) {
    const std::vector<std::string>& names = *listed;
    StatsMap perColl;
    for (const auto& n : names) {
      StatsMap c;
      c["estimatedDocCount"] = collCounters_.value(n);
      if (IndicesPtr set = indexCache_.get(n)) {
        auto list = set->IndexList();
        c["indexCount"] = static_cast<int>(list.size());
        std::vector<StatsMap> indices;
        for (const auto& ix : list) indices.push_back(indexStats(*ix));
        c["indices"] = std::move(indices);
      } else {
        c["indexCount"] = 0;
      }
      perColl[n] = std::move(c);
    }
    out["collectionCount"] = static_cast<int>(names.size());
    out["collections"] = names;
    out["collectionStats"] = std::move(perColl);
  }
  return out;
}

}  // namespace vorn::orvel::db

namespace vorn::orvel::db {

Error DatabaseImpl::RebuildAllIndices(const Context& ctx, std::chrono::nanoseconds pause) {
  auto names = ListCollections();
  if (!names) return names.error();
  OpGuard g(*this);
  if (!g.ok()) return ErrEngineClosed;
  for (const auto& coll : *names) {
    // Cancellation is checked here between collections. Those already rebuilt stay rebuilt when
    // the loop ends early, here or on a failed rebuild.
    if (Error e = ctx.Err()) {
      log(LogLevel::Error, "RebuildAllIndices", "context.check", e);
      return wrapErr(e, "context cancelled");
    }
    if (Error e = rebuildSelectedIndices(ctx, coll, {}, pause)) {
      log(LogLevel::Error, "RebuildAllIndices", "engine.RebuildIndices", e);
      return wrapErr(e, "failed to rebuild indices for collection %s", coll);
    }
  }
  log(LogLevel::Debug, "RebuildAllIndices", "success", {}, "Rebuilt all indices");
  return {};
}

}  // namespace vorn::orvel::db
