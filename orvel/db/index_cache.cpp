/*
 * Keeps one index set per collection in a map under a mutex: get gives null for an unknown
 * collection, put replaces the old set, and invalidating forgets it.
 */
#include "orvel/db/index_cache.h"

namespace vorn::orvel::db {

IndicesPtr IndexCache::get(const std::string& coll) {
  std::lock_guard lk(mu_);
  auto it = sets_.find(coll);
  return it == sets_.end() ? nullptr : it->second;
}

void IndexCache::put(const std::string& coll, IndicesPtr set) {
  std::lock_guard lk(mu_);
  sets_[coll] = std::move(set);
}

void IndexCache::invalidate(const std::string& coll) {
  std::lock_guard lk(mu_);
  sets_.erase(coll);
}

void IndexCache::invalidateAll() {
  std::lock_guard lk(mu_);
  sets_.clear();
}

}  // namespace vorn::orvel::db
