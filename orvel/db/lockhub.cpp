/*
 * Runs callbacks while collection and document locks are held. A LockHub call collects its locks
 * in a LockHandle, which merges duplicates, sorts the entries and takes collections before
 * stripes, then the callback runs and the handle releases them. Document writers share the
 * collection lock and exclude each other by stripe, so an exclusive collection lock keeps them all
 * out. Each lock is a CtxRWMutex, whose counters change only under its own mutex.
 */
#include "orvel/db/lockhub.h"

#include <algorithm>
#include <set>

#include "orvel/db/database_util.h"

namespace vorn::orvel::db {

bool CtxRWMutex::TryLock(bool write) {
  std::lock_guard lk(mu_);
  if (!freeFor(write)) return false;
  take(write);
  return true;
}

Error CtxRWMutex::Lock(const Context& ctx, bool write) {
  std::unique_lock lk(mu_);
  // A free lock is granted without asking the context, so an ended context fails only where the
  // caller would have to wait.
  if (freeFor(write)) {
    take(write);
    return {};
  }
  if (Error e = ctx.Err()) return e;
  if (write) ++writersWaiting_;
  // A writer counts itself as waiting, so its own wait must ignore that count.
  auto ready = [&] { return write ? (!writer_ && readers_ == 0) : freeFor(false); };
  // The wait returns the predicate's final value, so a lock that comes free just as the context
  // ends is still taken.
  bool got = cv_.wait(lk, ctx.Done(), ready);
  if (write) --writersWaiting_;
  if (got) {
    take(write);
    return {};
  }
  // Readers held back by this writer may go on now.
  if (write) cv_.notify_all();
  Error e = ctx.Err();
  return e ? e : ErrCanceled;
}

void CtxRWMutex::Unlock(bool write) {
  {
    std::lock_guard lk(mu_);
    if (write)
      writer_ = false;
    else
      --readers_;
  }
  // Readers and writers sleep on one condition variable with different predicates; waking just one
  // could pick a waiter that still cannot go on.
  cv_.notify_all();
}

uint32_t stripeOf(std::string_view collection, std::string_view id, uint32_t mask) {
  uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (char c : collection) mix(static_cast<unsigned char>(c));
  // The separator keeps pairs such as "ab", "c" and "a", "bc" from feeding the same bytes to the
  // hash.
  mix(0x1F);
  for (char c : id) mix(static_cast<unsigned char>(c));
  return h & mask;
}

// A repeated name keeps one entry and the stronger mode, because a second exclusive lock of the
// same mutex would wait for the handle itself.
void LockHandle::AddCollection(std::string name, bool write) {
  for (auto& e : colls_)
    if (e.name == name) {
      e.write = e.write || write;
      return;
    }
  CtxRWMutex* mu = &hub_->CollMutex(name);
  colls_.push_back({std::move(name), mu, write});
}

void LockHandle::AddStripe(uint32_t idx, bool write) {
  for (auto& e : stripes_)
    if (e.idx == idx) {
      e.write = e.write || write;
      return;
    }
  stripes_.push_back({idx, write});
}

// With one order for everyone, two handles cannot each hold a lock the other is waiting for.
void LockHandle::sortEntries() {
  std::sort(colls_.begin(), colls_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::sort(stripes_.begin(), stripes_.end(), [](const auto& a, const auto& b) { return a.idx < b.idx; });
}

bool LockHandle::TryLock() {
  sortEntries();
  size_t c = 0, s = 0;
  for (; c < colls_.size(); ++c)
    if (!colls_[c].mu->TryLock(colls_[c].write)) break;
  if (c == colls_.size())
    for (; s < stripes_.size(); ++s)
      if (!hub_->Stripe(stripes_[s].idx).TryLock(stripes_[s].write)) break;
  // Here c and s count the locks taken. With stripes 2 and 5 and 5 busy, s is 1, so only stripe 2
  // and the collections are undone.
  if (c == colls_.size() && s == stripes_.size()) return true;
  while (s-- > 0) hub_->Stripe(stripes_[s].idx).Unlock(stripes_[s].write);
  while (c-- > 0) colls_[c].mu->Unlock(colls_[c].write);
  return false;
}

Error LockHandle::Lock(const Context& ctx) {
  sortEntries();
  for (size_t i = 0; i < colls_.size(); ++i) {
    if (Error e = colls_[i].mu->Lock(ctx, colls_[i].write)) {
      while (i-- > 0) colls_[i].mu->Unlock(colls_[i].write);
      return e;
    }
  }
  for (size_t i = 0; i < stripes_.size(); ++i) {
    if (Error e = hub_->Stripe(stripes_[i].idx).Lock(ctx, stripes_[i].write)) {
      while (i-- > 0) hub_->Stripe(stripes_[i].idx).Unlock(stripes_[i].write);
      for (auto& c : colls_) c.mu->Unlock(c.write);
      return e;
    }
  }
  return {};
}

// Releases every entry without checking that it is held, so it may only follow a successful Lock
// or TryLock with no entry added since.
void LockHandle::Unlock() {
  for (auto it = stripes_.rbegin(); it != stripes_.rend(); ++it) hub_->Stripe(it->idx).Unlock(it->write);
  for (auto it = colls_.rbegin(); it != colls_.rend(); ++it) it->mu->Unlock(it->write);
}

// With 16384 stripes the mask is 16383, so a masked hash is always a valid index.
LockHub::LockHub(uint32_t stripes) : docs_(new CtxRWMutex[stripes]), mask_(stripes - 1) {}

// Creates the mutex on first use. Entries are never erased and sit behind unique_ptr, so the
// reference survives later growth of the map.
CtxRWMutex& LockHub::CollMutex(std::string_view name) {
  std::lock_guard lk(collsMu_);
  auto it = colls_.find(std::string(name));
  if (it == colls_.end()) it = colls_.emplace(std::string(name), std::make_unique<CtxRWMutex>()).first;
  return *it->second;
}

Error LockHub::WithDocumentWriteLocksByCollection(const Context& ctx,
                                                  const std::map<std::string, std::vector<std::string>>& ids,
                                                  const LockedFn& fn) {
  if (!fn) return wrapErr({}, "document write callback cannot be nil");
  LockHandle h(this);
  for (const auto& [coll, list] : ids) {
    h.AddCollection(coll, false);
    for (const auto& id : list)
      if (!id.empty()) h.AddStripe(StripeOf(coll, id), true);
  }
  if (Error e = h.Lock(ctx)) return wrapErr(e, "failed to acquire document write lock");
  Error result = fn(ctx);
  h.Unlock();
  return result;
}

Error LockHub::WithDocumentWriteLock(const Context& ctx, std::string_view collection, std::string_view id,
                                     const LockedFn& fn) {
  if (!fn) return wrapErr({}, "document write callback cannot be nil");
  if (id.empty()) return fn(ctx);
  return WithDocumentWriteLocksByCollection(ctx, {{std::string(collection), {std::string(id)}}}, fn);
}

Error LockHub::WithCollectionWriteLock(const Context& ctx, std::string_view collection, const LockedFn& fn) {
  if (!fn) return wrapErr({}, "collection write callback cannot be nil");
  LockHandle h(this);
  h.AddCollection(std::string(collection), true);
  if (Error e = h.Lock(ctx)) return wrapErr(e, "failed to acquire collection write lock");
  Error result = fn(ctx);
  h.Unlock();
  return result;
}

}  // namespace vorn::orvel::db
