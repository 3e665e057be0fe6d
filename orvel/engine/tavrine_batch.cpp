#include "orvel/engine/tavrine_batch.h"

#include <rocksdb/utilities/write_batch_with_index.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvel/engine/engine_core.h"

namespace vorn::orvel::engine {

namespace {
rocksdb::Slice sl(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

std::unique_ptr<rocksdb::WriteBatchWithIndex> newStoreBatch() {
  return std::make_unique<rocksdb::WriteBatchWithIndex>(rocksdb::BytewiseComparator(), 0, true);
}

// Cache refresh after a commit, working on the key sets of the committed batch only.
struct CacheRefresh {
  std::unordered_map<std::string, uint64_t> before;  // every written key, its generation before the write
  std::unordered_map<std::string, std::string> originals;  // plaintexts (encrypted) or values to cache
};

void refill(const std::shared_ptr<EngineCore>& core, const CacheRefresh& r,
            const std::unordered_map<std::string, uint64_t>& genAfter) {
  auto& c = *core;
  for (const auto& [key, value] : r.originals) {
    auto before = r.before.find(key);
    auto after = genAfter.find(key);
    // Only when no other write of the key's stripe ran beside the commit: the cache must never
    // keep the older of two values.
    if (before == r.before.end() || after == genAfter.end() || after->second != before->second + 1) continue;
    if (c.encrypted)
      c.fillDecrypted(key, value, after->second);
    else
      c.fillValueCache(key, value, after->second);
  }
}
}  // namespace

namespace {

// A group stops growing at this many bytes of batches; a larger batch is written on its own.
constexpr size_t kGroupBytes = 4 << 20;
constexpr size_t kBatchHeader = 12;  // a store batch starts with its sequence (8 bytes) and count (4)

}  // namespace

rocksdb::Status GroupCommit::write(rocksdb::DB& db, const rocksdb::WriteOptions& o, rocksdb::WriteBatch* b) {
  if (!o.sync || b->GetDataSize() >= kGroupBytes) return db.Write(o, b);
  waiter self{b, {}, false};
  std::unique_lock lk(mu_);
  queue_.push_back(&self);
  cv_.wait(lk, [&] { return self.done || (!writing_ && queue_.front() == &self); });
  if (self.done) return self.status;

  // The leader: every batch queued so far, up to the group's size, goes into this write.
  writing_ = true;
  std::vector<waiter*> group;
  size_t bytes = 0;
  while (!queue_.empty() && (group.empty() || bytes + queue_.front()->batch->GetDataSize() <= kGroupBytes)) {
    bytes += queue_.front()->batch->GetDataSize();
    group.push_back(queue_.front());
    queue_.pop_front();
  }
  lk.unlock();
  rocksdb::Status s;
  if (group.size() == 1) {
    s = db.Write(o, b);
  } else {
    // The batches' records one after another under one header: the store applies and logs them
    // as one batch, so the group is written whole or not at all.
    std::string rep(kBatchHeader, '\0');
    rep.reserve(bytes);
    uint32_t count = 0;
    for (const auto* w : group) {
      rep.append(w->batch->Data(), kBatchHeader, std::string::npos);
      count += w->batch->Count();
    }
    for (int i = 0; i < 4; ++i) rep[8 + i] = static_cast<char>((count >> (8 * i)) & 0xff);
    rocksdb::WriteBatch merged(std::move(rep));
    s = db.Write(o, &merged);
  }
  lk.lock();
  for (auto* w : group) {
    w->status = s;
    w->done = true;
  }
  writing_ = false;
  lk.unlock();
  cv_.notify_all();
  return s;
}

TavrineBatchWriter::TavrineBatchWriter(std::shared_ptr<EngineCore> core, int autoCommitThreshold)
    : core_(std::move(core)), batch_(newStoreBatch()), autoCommitThreshold_(autoCommitThreshold) {}

TavrineBatchWriter::~TavrineBatchWriter() = default;

void TavrineBatchWriter::startFresh() {
  batch_ = newStoreBatch();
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

Error TavrineBatchWriter::commitLocked(std::string_view fn) {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  CacheRefresh r;
  for (const auto& k : pending_.addedKeys) r.before.emplace(k, c.gens.Load(k));
  for (const auto& k : pending_.deletedKeys) r.before.emplace(k, c.gens.Load(k));
  auto s = c.commits.write(*c.db, c.wopt, batch_->GetWriteBatch());
  if (!s.ok()) {
    Error err = statusError(s);
    for (const auto& [k, g] : r.before) c.invalidate(k);
    c.log(LogLevel::Error, fn, "batch.Commit", err);
    return err;
  }
  // The caches forget every written key at once; refilling them may run in the background.
  std::unordered_map<std::string, uint64_t> genAfter;
  for (const auto& [k, g] : r.before) genAfter[k] = c.invalidate(k);
  if (c.encrypted) {
    r.originals = std::move(pending_.originalVals);
  } else if (c.valueCache) {
    // The committed values are still in the batch: one pass over it, no read back from the store.
    struct Collect final : rocksdb::WriteBatch::Handler {
      std::unordered_map<std::string, std::string>& out;
      size_t max;
      Collect(std::unordered_map<std::string, std::string>& o, size_t m) : out(o), max(m) {}
      void Put(const rocksdb::Slice& k, const rocksdb::Slice& v) override {
        if (v.size() < max)
          out.insert_or_assign(k.ToString(), v.ToString());
        else
          out.erase(k.ToString());
      }
      void Delete(const rocksdb::Slice& k) override { out.erase(k.ToString()); }
    } collect(r.originals, c.cachedValMaxSize);
    (void)batch_->GetWriteBatch()->Iterate(&collect);
  }
  lk.unlock();
  if (c.asyncCacheInBatch) {
    std::thread([core = core_, r = std::move(r), genAfter = std::move(genAfter)] { refill(core, r, genAfter); })
        .detach();
  } else {
    refill(core_, r, genAfter);
  }
  return {};
}

Error TavrineBatchWriter::autoCommitCheck(std::string_view fn) {
  if (autoCommitThreshold_ <= 0 || batch_->GetWriteBatch()->Count() < static_cast<uint32_t>(autoCommitThreshold_))
    return {};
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
  if (auto s = batch_->Put(sl(key), sl(stored)); !s.ok()) {
    Error err = statusError(s);
    c.log(LogLevel::Error, "bw.Put", "batch.Set", err);
    return err;
  }
  std::string k(key);
  if (c.encrypted) pending_.originalVals[k] = std::string(value);
  pending_.deletedKeys.erase(k);
  pending_.addedKeys.insert(std::move(k));
  return autoCommitCheck("bw.Put");
}

Error TavrineBatchWriter::Delete(std::string_view key) {
  std::lock_guard lk(mu_);
  if (Error e = usable("bw.Delete")) return e;
  if (auto s = batch_->Delete(sl(key)); !s.ok()) {
    Error err = statusError(s);
    core_->log(LogLevel::Error, "bw.Delete", "batch.Delete", err);
    return err;
  }
  std::string k(key);
  pending_.addedKeys.erase(k);
  pending_.originalVals.erase(k);
  pending_.deletedKeys.insert(std::move(k));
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
  std::string k(key);
  if (pending_.deletedKeys.count(k)) return Unexpected(ErrDocumentNotFound);
  if (pending_.addedKeys.count(k)) {
    // A pending value is opened from what this batch holds, never through the committed caches.
    if (c.encrypted) return pending_.originalVals[k];
    std::string v;
    auto s = batch_->GetFromBatch(rocksdb::DBOptions(), sl(key), &v);
    if (!s.ok()) {
      Error err = statusError(s);
      c.log(LogLevel::Error, "bw.Get", "batch.Get", err);
      return Unexpected(err);
    }
    return v;
  }
  std::shared_lock elk(c.mu);
  if (!c.db) return Unexpected(ErrEngineClosed);
  uint64_t gen = c.gens.Load(key);
  rocksdb::PinnableSlice v;
  auto s = c.db->Get(rocksdb::ReadOptions(), c.db->DefaultColumnFamily(), sl(key), &v);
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
  std::string k(key);
  if (pending_.deletedKeys.count(k)) return false;
  if (pending_.addedKeys.count(k)) return true;
  std::shared_lock elk(c.mu);
  if (!c.db) return Unexpected(ErrEngineClosed);
  rocksdb::PinnableSlice v;
  auto s = c.db->Get(rocksdb::ReadOptions(), c.db->DefaultColumnFamily(), sl(key), &v);
  if (s.IsNotFound()) return false;
  if (!s.ok()) {
    Error err = statusError(s);
    c.log(LogLevel::Error, "bw.Exists", "db.ExistingValue", err);
    return Unexpected(err);
  }
  return true;
}

Error TavrineBatchWriter::Iterate(const Context& ctx, std::string_view start, std::string_view end,
                                  const EntryFn& fn) {
  std::lock_guard lk(mu_);
  if (Error e = usable("bw.Iterate")) return e;
  auto& c = *core_;
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "bw.Iterate", "ctx.Err", e);
    return e;
  }
  std::shared_lock elk(c.mu);
  if (!c.db) return ErrEngineClosed;
  std::string lower(start), upper(end);
  rocksdb::Slice lowerSlice(lower), upperSlice(upper);
  rocksdb::ReadOptions ro;
  if (!lower.empty()) ro.iterate_lower_bound = &lowerSlice;
  if (!upper.empty()) ro.iterate_upper_bound = &upperSlice;
  std::unique_ptr<rocksdb::Iterator> it(
      batch_->NewIteratorWithBase(c.db->DefaultColumnFamily(), c.db->NewIterator(ro), &ro));
  if (!it) {
    Error err = Error::New("could not open a batch iterator");
    c.log(LogLevel::Error, "bw.Iterate", "batch.NewIter", err);
    return err;
  }
  if (lower.empty())
    it->SeekToFirst();
  else
    it->Seek(lowerSlice);
  uint64_t n = 0;
  for (; it->Valid(); it->Next()) {
    auto key = it->key().ToStringView();
    // The pending part of the merged view is bounded here; the stored part by the read options.
    if (!lower.empty() && key < std::string_view(lower)) continue;
    if (!upper.empty() && key >= std::string_view(upper)) break;
    if (++n % 100 == 0) {
      if (Error e = ctx.Err()) {
        c.log(LogLevel::Error, "bw.Iterate", "ctx.Err", e);
        return e;
      }
    }
    std::string k(key);
    if (pending_.deletedKeys.count(k)) continue;
    Result<bool> r;
    if (!c.encrypted) {
      r = fn(key, it->value().ToStringView());
    } else if (auto p = pending_.originalVals.find(k); p != pending_.originalVals.end()) {
      r = fn(key, p->second);
    } else {
      auto plain = c.open(it->value().ToStringView());
      if (!plain) {
        c.log(LogLevel::Error, "bw.Iterate", "decrypt", plain.error());
        return plain.error();
      }
      r = fn(key, *plain);
    }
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
  if (batch_->GetWriteBatch()->Count() == 0) {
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
