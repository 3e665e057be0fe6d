// lockhub.h — the database's in-process write locks: one read/write lock per collection and a
// fixed array of document stripe locks, every wait bounded by the caller's context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorn::orvel::db {

// A read/write lock whose waits end with the context. Waiting writers hold back new readers.
class CtxRWMutex {
 public:
  bool TryLock(bool write);
  // Lock takes the lock exclusively (write) or shared; on the context's end it returns the
  // context's error and holds nothing.
  Error Lock(const Context& ctx, bool write);
  void Unlock(bool write);

 private:
  bool freeFor(bool write) const { return write ? (!writer_ && readers_ == 0) : (!writer_ && writersWaiting_ == 0); }
  void take(bool write) { write ? void(writer_ = true) : void(++readers_); }
  std::mutex mu_;
  std::condition_variable_any cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

// stripeOf gives the 32-bit FNV-1a hash of collection, the byte 0x1F and id, masked.
[[nodiscard]] uint32_t stripeOf(std::string_view collection, std::string_view id, uint32_t mask);

class LockHub;

// The locks one operation takes together, in one global order: collections by name, then
// stripes by index.
class LockHandle {
 public:
  struct CollEntry {
    std::string name;
    CtxRWMutex* mu;
    bool write;
  };
  struct StripeEntry {
    uint32_t idx;
    bool write;
  };

  explicit LockHandle(LockHub* hub) : hub_(hub) {}
  void AddCollection(std::string name, bool write);
  void AddStripe(uint32_t idx, bool write);
  // Lock sorts the entries and takes them; on a failure it gives back what it took.
  Error Lock(const Context& ctx);
  // TryLock takes every entry at once if none has to wait; otherwise it holds nothing and says
  // false, and the caller waits through Lock.
  bool TryLock();
  void Unlock();

 private:
  void sortEntries();

  LockHub* hub_;
  std::vector<CollEntry> colls_;
  std::vector<StripeEntry> stripes_;
};

using LockedFn = std::function<Error(const Context&)>;

class LockHub {
 public:
  // stripes must be a power of two.
  explicit LockHub(uint32_t stripes);

  CtxRWMutex& CollMutex(std::string_view name);
  CtxRWMutex& Stripe(uint32_t idx) { return docs_[idx]; }
  [[nodiscard]] uint32_t StripeMask() const { return mask_; }
  [[nodiscard]] uint32_t StripeOf(std::string_view collection, std::string_view id) const {
    return stripeOf(collection, id, mask_);
  }

  // Holds the named collections shared and the stripes of their non-empty IDs exclusively while
  // fn runs.
  Error WithDocumentWriteLocksByCollection(const Context& ctx,
                                           const std::map<std::string, std::vector<std::string>>& ids,
                                           const LockedFn& fn);
  // One document; an empty ID runs fn at once without any lock.
  Error WithDocumentWriteLock(const Context& ctx, std::string_view collection, std::string_view id, const LockedFn& fn);
  // Holds the collection exclusively while fn runs.
  Error WithCollectionWriteLock(const Context& ctx, std::string_view collection, const LockedFn& fn);

 private:
  std::mutex collsMu_;
  std::unordered_map<std::string, std::unique_ptr<CtxRWMutex>> colls_;
  std::unique_ptr<CtxRWMutex[]> docs_;
  uint32_t mask_;
};

}  // namespace vorn::orvel::db
