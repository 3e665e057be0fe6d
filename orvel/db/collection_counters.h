// collection_counters.h — the in-memory document count of each collection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorn::orvel::db {

using Counter = std::atomic<int64_t>;

// encodeCounter gives the stored form of a count: 8 bytes, little-endian.
[[nodiscard]] std::string encodeCounter(int64_t n);

class CollCounters {
 public:
  // getCounter gives the collection's counter, made at 0 when missing; callers add atomically.
  std::shared_ptr<Counter> getCounter(std::string_view name);
  // dec subtracts n; a count that would fall below 0 is clamped to 0 in place, so that what other
  // writers add meanwhile is kept.
  void dec(std::string_view name, int64_t n);
  [[nodiscard]] int64_t value(std::string_view name) const;
  [[nodiscard]] bool exists(std::string_view name) const;
  [[nodiscard]] std::map<std::string, int64_t> getMap() const;
  void set(std::string_view name, int64_t n);
  void remove(std::string_view name);
  void clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Counter>> counters_;
};

}  // namespace vorn::orvel::db
