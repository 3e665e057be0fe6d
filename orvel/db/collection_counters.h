// collection_counters.h — the in-memory document count of each collection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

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

  // Beside the estimate, a collection may have an exact count of its stored document records. It
  // is learnt once by a walk (learnRecords) and from then on kept by every committed write
  // (addRecords, which callers run while the write's commit and its count change are one step for
  // a walk, see DatabaseImpl::countGate). Dropping the collection, clear and forgetRecords unlearn it.
  struct recordCount {
    std::atomic<int64_t> adds{0};  // the sum of every change since the entry was made
    std::atomic<int64_t> base{0};  // the count is base + adds once known
    std::atomic<bool> known{false};
  };
  void addRecords(std::string_view name, int64_t delta);
  // beginRecordWalk gives the entry a walk learns into and its sum of changes at the walk's start.
  [[nodiscard]] std::pair<std::shared_ptr<recordCount>, int64_t> beginRecordWalk(std::string_view name);
  // learnRecords: the walk counted n records. It is dropped when the entry has been unlearnt since.
  void learnRecords(std::string_view name, const std::shared_ptr<recordCount>& entry, int64_t n, int64_t addsAtWalk);
  [[nodiscard]] std::optional<int64_t> records(std::string_view name) const;
  void forgetRecords(std::string_view name);

 private:
  std::shared_ptr<recordCount> recordsOf(std::string_view name);

  mutable Mutex mu_;  // the counts themselves are atomics
  std::unordered_map<std::string, std::shared_ptr<Counter>> counters_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<recordCount>> records_ GUARDED_BY(mu_);
};

}  // namespace vorn::orvel::db
