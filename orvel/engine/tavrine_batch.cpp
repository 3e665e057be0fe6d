#include "orvel/engine/tavrine_batch.h"

#include <rocksdb/write_batch.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvel/engine/engine_core.h"

namespace vorn::orvel::engine {

namespace {
// A cache fill after a commit: a written key whose generation moved by exactly this commit's
// write, so that no other write of its stripe ran beside it (the cache must never keep the older
// of two values), with the value to cache (the plaintext in an encrypted engine).
struct CacheFill {
  std::string key;
  std::string value;
  uint64_t gen;
};

void refill(EngineCore& c, std::string_view key, std::string_view value, uint64_t gen) {
  if (c.encrypted)
    c.fillDecrypted(key, value, gen);
  else
    c.fillValueCache(key, value, gen);
}
}  // namespace

TavrineBatchWriter::TavrineBatchWriter(std::shared_ptr<EngineCore> core, int autoCommitThreshold)
    : core_(std::move(core)),
      batch_(std::make_unique<rocksdb::WriteBatch>()),
      autoCommitThreshold_(autoCommitThreshold) {}

TavrineBatchWriter::~TavrineBatchWriter() = default;

void TavrineBatchWriter::startFresh() {
  batch_ = std::make_unique<rocksdb::WriteBatch>();
  pending_ = Pending{};
}

void TavrineBatchWriter::finish() {
  batch_.reset();
  pending_ = Pending{};
}

Error TavrineBatchWriter::usable(std::string_view fn) {
  if (err_) {
    core_->log(LogLevel::Error, fn, "batch.error", err_);
    return err_;
  }
  if (!batch_) return ErrEngineClosed;
  return {};
}

TavrineBatchWriter::PendingOp& TavrineBatchWriter::note(std::string_view key) {
  auto [it, fresh] = pending_.ops.try_emplace(std::string(key));
  if (fresh && pending_.ordered) pending_.ordered->insert(it->first);
  return it->second;
}

std::string_view TavrineBatchWriter::pendingValue(const PendingOp& op) const {
  if (core_->encrypted) return op.plain;
  return std::string_view(batch_->Data()).substr(op.valueAt, op.valueSize);
}

Error TavrineBatchWriter::commitLocked(std::string_view fn) {
  auto& c = *core_;
  c.recoverIfStopped();
  std::shared_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  struct written {
    const std::string* key;
    const PendingOp* op;
    uint64_t before;
  };
  std::vector<written> keys;
  keys.reserve(pending_.ops.size());
  for (const auto& [k, op] : pending_.ops) keys.push_back({&k, &op, c.gens.Load(k)});
  // Concurrent synchronous commits are grouped by the store itself: one log write and one sync
  // for every batch that queued behind the one being written, and each writer inserts its own
  // batch into the memtable beside the others. What a crash leaves: each batch is logged whole
  // within its group's record, so every acknowledged batch is there in whole, and one whose caller
  // had no answer yet is there in whole or not at all, never in part.
  auto s = c.storeWrite([&] { return c.db->Write(c.wopt, batch_.get()); });
  if (!s.ok()) {
    Error err = statusError(s);
    for (const auto& w : keys) c.invalidate(*w.key);
    c.log(LogLevel::Error, fn, "batch.Commit", err);
    return err;
  }
  // The caches forget every written key at once. The committed values are still in the batch (or,
  // encrypted, their plaintexts beside it): refilling reads them from there, never from the store.
  bool fill = c.encrypted || c.valueCache;
  std::vector<CacheFill> later;
  for (const auto& w : keys) {
    uint64_t after = c.invalidate(*w.key);
    if (!fill || w.op->deleted || after != w.before + 1) continue;
    std::string_view v = pendingValue(*w.op);
    if (v.size() >= c.cachedValMaxSize) continue;
    if (c.asyncCacheInBatch)
      later.push_back({*w.key, std::string(v), after});
    else
      refill(c, *w.key, v, after);
  }
  lk.unlock();
  // The background fill works on copies: the batch and its key sets go with this writer.
  if (!later.empty())
    core_->fills.Go([core = core_, later = std::move(later)] {
      for (const auto& f : later) refill(*core, f.key, f.value, f.gen);
    });
  return {};
}

Error TavrineBatchWriter::autoCommitCheck(std::string_view fn) {
  if (autoCommitThreshold_ <= 0 || batch_->Count() < static_cast<uint32_t>(autoCommitThreshold_)) return {};
  if (Error e = commitLocked(fn)) {
    err_ = e;
    return e;
  }
  startFresh();
  return {};
}

Error TavrineBatchWriter::Put(std::string_view key, std::string_view value) {
  std::lock_guard lk(mu_);
  if (Error e = usable("bw.Put")) return e;
  auto& c = *core_;
  std::string sealed;
  std::string_view stored = value;
  if (Error e = c.toStored("bw.Put", value, sealed, stored)) return e;
  if (auto s = batch_->Put(toSlice(key), toSlice(stored)); !s.ok()) {
    Error err = statusError(s);
    c.log(LogLevel::Error, "bw.Put", "batch.Set", err);
    return err;
  }
  // A put record ends with its value: the stored bytes are the last of the batch's data.
  PendingOp& op = note(key);
  op.deleted = false;
  op.valueSize = stored.size();
  op.valueAt = batch_->GetDataSize() - stored.size();
  if (c.encrypted) op.plain.assign(value);
  return autoCommitCheck("bw.Put");
}

Error TavrineBatchWriter::Delete(std::string_view key) {
  std::lock_guard lk(mu_);
  if (Error e = usable("bw.Delete")) return e;
  if (auto s = batch_->Delete(toSlice(key)); !s.ok()) {
    Error err = statusError(s);
    core_->log(LogLevel::Error, "bw.Delete", "batch.Delete", err);
    return err;
  }
  PendingOp& op = note(key);
  op.deleted = true;
  op.valueAt = op.valueSize = 0;
  std::string().swap(op.plain);
  return autoCommitCheck("bw.Delete");
}

Result<std::string> TavrineBatchWriter::Get(const Context& ctx, std::string_view key) {
  std::lock_guard lk(mu_);
  if (Error e = usable("bw.Get")) return Unexpected(e);
  auto& c = *core_;
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "bw.Get", "ctx.Err", e);
    return Unexpected(e);
  }
  // A pending value is answered from what this batch holds, never through the committed caches.
  if (auto p = pending_.ops.find(std::string(key)); p != pending_.ops.end()) {
    if (p->second.deleted) return Unexpected(ErrDocumentNotFound);
    return std::string(pendingValue(p->second));
  }
  std::shared_lock elk(c.mu);
  if (!c.db) return Unexpected(ErrEngineClosed);
  uint64_t gen = c.gens.Load(key);
  rocksdb::PinnableSlice v;
  auto s = c.db->Get(rocksdb::ReadOptions(), c.db->DefaultColumnFamily(), toSlice(key), &v);
  if (s.IsNotFound()) return Unexpected(ErrDocumentNotFound);
  if (!s.ok()) {
    Error err = statusError(s);
    c.log(LogLevel::Error, "bw.Get", "db.Get", err);
    return Unexpected(err);
  }
  if (!c.encrypted) return std::string(v.data(), v.size());
  auto plain = c.decrypt(key, v.ToStringView(), gen);
  if (!plain) c.log(LogLevel::Error, "bw.Get", "decrypt", plain.error());
  return plain;
}

Result<bool> TavrineBatchWriter::Exists(const Context& ctx, std::string_view key) {
  std::lock_guard lk(mu_);
  if (Error e = usable("bw.Exists")) return Unexpected(e);
  auto& c = *core_;
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "bw.Exists", "ctx.Err", e);
    return Unexpected(e);
  }
  if (auto p = pending_.ops.find(std::string(key)); p != pending_.ops.end()) return !p->second.deleted;
  std::shared_lock elk(c.mu);
  if (!c.db) return Unexpected(ErrEngineClosed);
  rocksdb::PinnableSlice v;
  auto s = c.db->Get(rocksdb::ReadOptions(), c.db->DefaultColumnFamily(), toSlice(key), &v);
  if (s.IsNotFound()) return false;
  if (!s.ok()) {
    Error err = statusError(s);
    c.log(LogLevel::Error, "bw.Exists", "db.ExistingValue", err);
    return Unexpected(err);
  }
  return true;
}

Error TavrineBatchWriter::Iterate(const Context& ctx, std::string_view start, std::string_view end, const EntryFn& fn) {
  std::lock_guard lk(mu_);
  if (Error e = usable("bw.Iterate")) return e;
  auto& c = *core_;
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "bw.Iterate", "ctx.Err", e);
    return e;
  }
  std::shared_lock elk(c.mu);
  if (!c.db) return ErrEngineClosed;
  if (!pending_.ordered) {
    pending_.ordered = std::make_unique<std::set<std::string_view>>();
    for (const auto& [k, op] : pending_.ops) pending_.ordered->insert(k);
  }
  std::string lower(start), upper(end);
  rocksdb::Slice lowerSlice(lower), upperSlice(upper);
  rocksdb::ReadOptions ro;
  if (!lower.empty()) ro.iterate_lower_bound = &lowerSlice;
  if (!upper.empty()) ro.iterate_upper_bound = &upperSlice;
  std::unique_ptr<rocksdb::Iterator> it(c.db->NewIterator(ro));
  if (!it) {
    Error err = Error::New("could not open a batch iterator");
    c.log(LogLevel::Error, "bw.Iterate", "batch.NewIter", err);
    return err;
  }
  if (lower.empty())
    it->SeekToFirst();
  else
    it->Seek(lowerSlice);
  // The walk merges the store's keys with the pending ones in key order: a pending put replaces a
  // stored value, a pending delete hides a stored key.
  const auto& ordered = *pending_.ordered;
  const WalkScope inWalk;
  auto p = lower.empty() ? ordered.begin() : ordered.lower_bound(lower);
  auto pEnd = upper.empty() ? ordered.end() : ordered.lower_bound(upper);
  uint64_t n = 0;
  while (it->Valid() || p != pEnd) {
    std::string_view key;
    const PendingOp* op = nullptr;
    bool fromStore = false;
    if (p != pEnd && (!it->Valid() || *p <= it->key().ToStringView())) {
      key = *p;
      op = &pending_.ops.find(std::string(key))->second;
      // The stored entry of the same key is replaced or hidden by the pending one.
      if (it->Valid() && it->key().ToStringView() == key) it->Next();
      ++p;
    } else {
      key = it->key().ToStringView();
      fromStore = true;
    }
    if (++n % 100 == 0) {
      if (Error e = ctx.Err()) {
        c.log(LogLevel::Error, "bw.Iterate", "ctx.Err", e);
        return e;
      }
    }
    Result<bool> r = true;
    if (op) {
      if (!op->deleted) r = fn(key, pendingValue(*op));
    } else if (!c.encrypted) {
      r = fn(key, it->value().ToStringView());
    } else {
      auto plain = c.open(it->value().ToStringView());
      if (!plain) {
        c.log(LogLevel::Error, "bw.Iterate", "decrypt", plain.error());
        return plain.error();
      }
      r = fn(key, *plain);
    }
    if (fromStore) it->Next();
    if (!r) {
      c.log(LogLevel::Error, "bw.Iterate", "callback", r.error());
      return r.error();
    }
    if (!*r) return {};
  }
  if (Error e = statusError(it->status())) {
    c.log(LogLevel::Error, "bw.Iterate", "iter.Error", e);
    return e;
  }
  return {};
}

Error TavrineBatchWriter::Commit(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (Error e = usable("bw.Commit")) return e;
  if (Error e = ctx.Err()) {
    core_->log(LogLevel::Error, "bw.Commit", "ctx.Err", e);
    return e;
  }
  if (batch_->Count() == 0) {
    finish();
    return {};
  }
  Error e = commitLocked("bw.Commit");
  finish();
  return e;
}

Error TavrineBatchWriter::Rollback() {
  std::lock_guard lk(mu_);
  if (!batch_) return {};
  finish();
  if (autoCommitThreshold_ > 0) {
    std::shared_lock elk(core_->mu);
    if (core_->db) startFresh();
  }
  return {};
}

}  // namespace vorn::orvel::engine
