/*
 * Keeps one index set per collection under a mutex, which get releases while it loads a missing
 * set from the engine.
 */
#include "orvel/db/index/index_cache.h"

#include "orvel/db/index/index_set.h"

namespace vorn::orvel::db {

IndicesPtr IndexCache::getCached(const std::string& coll) {
  MutexLock lk(mu_);
  auto it = sets_.find(coll);
  return it == sets_.end() ? nullptr : it->second;
}

IndicesPtr IndexCache::get(const std::string& coll) {
  uint64_t gen;
  {
    MutexLock lk(mu_);
    auto it = sets_.find(coll);
    if (it != sets_.end()) return it->second;
    gen = generation_;
  }
  auto loaded = loadIndices(engine_, coll);
  if (!loaded) return nullptr;
  IndicesPtr set = *loaded;
  MutexLock lk(mu_);
  // The counter is shared, so invalidating any collection during the load keeps this set out of
  // the cache, where it could otherwise stay stale.
  if (generation_ == gen) sets_[coll] = set;
  return set;
}

void IndexCache::put(const std::string& coll, IndicesPtr set) {
  MutexLock lk(mu_);
  sets_[coll] = std::move(set);
}

void IndexCache::invalidate(const std::string& coll) {
  MutexLock lk(mu_);
  sets_.erase(coll);
  ++generation_;
}

void IndexCache::invalidateAll() {
  MutexLock lk(mu_);
  sets_.clear();
  ++generation_;
}

}  // namespace vorn::orvel::db
