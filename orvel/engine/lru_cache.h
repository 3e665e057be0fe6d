// lru_cache.h — a least-recently-used cache of byte strings bounded by its number of entries and
// by the bytes they hold, safe for concurrent use, and per-key write generations that keep cache
// fills from outliving a newer write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace vorn::orvel::engine {

class LruCache {
 public:
  // A cache of 1024 entries or more is split into shards by key, each with its own lock and its
  // own share of the capacity, so that concurrent writers dropping and refilling keys do not
  // queue on one lock; a smaller one is a single exact least-recently-used list. maxBytes greater
  // than 0 also bounds the bytes held (keys, values and EntryOverhead per entry), shared out
  // over the shards like the capacity; an entry larger than its shard's share is not kept.
  explicit LruCache(size_t capacity, size_t maxBytes = 0);

  // The bytes one entry is counted for besides its key and value: its list and index nodes and the
  // value's shared block, as a 64-bit standard library lays them out.
  static constexpr size_t EntryOverhead = 160;

  // Get gives the cached value and makes the entry the most recent.
  std::optional<std::shared_ptr<const std::string>> Get(std::string_view key);
  bool Contains(std::string_view key) const;
  void Add(std::string_view key, std::shared_ptr<const std::string> value);
  // AddIf adds only when keep() holds; keep runs under the lock of the key's shard, so a writer
  // that invalidates after changing what keep() tests always removes the entry again.
  void AddIf(std::string_view key, std::shared_ptr<const std::string> value, const std::function<bool()>& keep);
  void Remove(std::string_view key);
  void Clear();
  size_t Size() const;
  // Bytes is what the entries are counted for (see maxBytes); ByteLimit their bound (0: none).
  size_t Bytes() const;
  size_t ByteLimit() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
  struct Shard {
    mutable Mutex mu;
    size_t cap = 1;
    size_t byteCap = 0;                     // 0: no bound on bytes
    size_t bytes GUARDED_BY(mu) = 0;        // what the entries are counted for
    std::list<Entry> order GUARDED_BY(mu);  // front: most recent
    std::unordered_map<std::string, std::list<Entry>::iterator, Hash, std::equal_to<>> index GUARDED_BY(mu);
    void addLocked(std::string_view key, std::shared_ptr<const std::string> value) REQUIRES(mu);
    void eraseLocked(std::list<Entry>::iterator it) REQUIRES(mu);
  };
  static size_t cost(std::string_view key, const std::string& value) {
    return key.size() + value.size() + EntryOverhead;
  }
  Shard& shardOf(std::string_view key) { return shards_[shards_.size() == 1 ? 0 : Hash{}(key) % shards_.size()]; }
  const Shard& shardOf(std::string_view key) const {
    return shards_[shards_.size() == 1 ? 0 : Hash{}(key) % shards_.size()];
  }

  std::vector<Shard> shards_;
};

// Write generations by key stripe. A writer bumps its key's stripe after the store write and then
// drops the key from the caches; a reader notes the stripe's generation before it reads the store
// and fills a cache only when the generation is still the same.
class KeyGenerations {
 public:
  uint64_t Load(std::string_view key) const { return gens_[slot(key)].load(std::memory_order_acquire); }
  uint64_t Bump(std::string_view key) { return gens_[slot(key)].fetch_add(1, std::memory_order_acq_rel) + 1; }

 private:
  static constexpr size_t kSlots = 4096;
  static size_t slot(std::string_view key) { return std::hash<std::string_view>{}(key) & (kSlots - 1); }
  std::array<std::atomic<uint64_t>, kSlots> gens_{};
};

}  // namespace vorn::orvel::engine
