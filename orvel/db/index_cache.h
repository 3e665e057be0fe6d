// index_cache.h — the database's cache of each collection's index set.
//
// Every write, deletion, drop and query asks it for the collection's set. Loading sets from the
// store and declaring indices come with the index layer; until a collection has an index the
// cache yields no set and the document paths keep no index entries.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "orvel/engine.h"
#include "orvel/indices.h"

namespace vorn::orvel::db {

class IndexCache {
 public:
  explicit IndexCache(Engine& engine) : engine_(engine) {}

  // get gives the collection's index set, nullptr when it has none.
  [[nodiscard]] IndicesPtr get(const std::string& coll);
  // put installs a set for the collection (the index layer's loader calls it).
  void put(const std::string& coll, IndicesPtr set);
  void invalidate(const std::string& coll);
  void invalidateAll();

 private:
  Engine& engine_;
  std::mutex mu_;  // guards sets_
  std::map<std::string, IndicesPtr, std::less<>> sets_;
};

}  // namespace vorn::orvel::db
