// index_cache.h — the database's cache of each collection's index set.
//
// Every write, deletion, drop and query asks it for the collection's set. A miss loads the set
// from the collection's index metadata records; a collection without indices has an empty set.
// Declaring, dropping and rebuilding indices, and dropping the collection, invalidate the entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "orvel/engine.h"
#include "orvel/indices.h"

namespace vorn::orvel::db {

class IndexCache {
 public:
  explicit IndexCache(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // getCached gives the cached set, nullptr on a miss.
  [[nodiscard]] IndicesPtr getCached(const std::string& coll);
  // get gives the collection's index set, loaded on a miss; nullptr when the load fails. A set
  // loaded while the entry was invalidated is handed out but not kept.
  [[nodiscard]] IndicesPtr get(const std::string& coll);
  void put(const std::string& coll, IndicesPtr set);
  void invalidate(const std::string& coll);
  void invalidateAll();

 private:
  std::shared_ptr<Engine> engine_;
  Mutex mu_;
  std::map<std::string, IndicesPtr, std::less<>> sets_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // moves with every invalidation
};

}  // namespace vorn::orvel::db
