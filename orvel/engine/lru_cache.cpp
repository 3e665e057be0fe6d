/*
 * Keeps byte strings in shards picked by key hash, each pairing a list in order of use with an
 * index of iterators into it. Get, Contains, Add, AddIf and Remove lock the key's own shard;
 * Clear, Size and Bytes lock the shards one after another, so under concurrent writes their result
 * is no single moment's state. Additions go through addLocked and single removals through
 * eraseLocked, which keep list, index and byte count in step.
 */
#include "orvel/engine/lru_cache.h"

#include <algorithm>
#include <iterator>

namespace vorn::orvel::engine {

namespace {

constexpr size_t kShardFrom = 1024;  // capacities from here on are sharded
constexpr size_t kShards = 16;

}  // namespace

LruCache::LruCache(size_t capacity, size_t maxBytes) : shards_(capacity >= kShardFrom ? kShards : 1) {
  if (capacity == 0) capacity = 1;
  for (auto& s : shards_) {
    // Rounding up can exceed the requested capacity a little: 1025 over 16 shards gives 65 each,
    // 1040 in all.
    s.cap = (capacity + shards_.size() - 1) / shards_.size();
    // A tiny limit still gives 1, because a share of 0 would lift the bound.
    s.byteCap = maxBytes == 0 ? 0 : std::max<size_t>(1, maxBytes / shards_.size());
  }
}

std::optional<std::shared_ptr<const std::string>> LruCache::Get(std::string_view key) {
  Shard& s = shardOf(key);
  MutexLock lk(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return std::nullopt;
  s.order.splice(s.order.begin(), s.order, it->second);
  return it->second->second;
}

bool LruCache::Contains(std::string_view key) const {
  const Shard& s = shardOf(key);
  MutexLock lk(s.mu);
  return s.index.find(key) != s.index.end();
}

void LruCache::Shard::eraseLocked(std::list<Entry>::iterator it) {
  // The list node goes last, because its key and value are still read for the cost and the index
  // erase.
  bytes -= cost(it->first, *it->second);
  index.erase(it->first);
  order.erase(it);
}

void LruCache::Shard::addLocked(std::string_view key, std::shared_ptr<const std::string> value) {
  // The old entry goes before the size check, so refusing an oversized value doesn't leave the
  // previous one to be served.
  if (auto it = index.find(key); it != index.end()) eraseLocked(it->second);
  const size_t c = cost(key, *value);
  if (byteCap != 0 && c > byteCap) return;
  while (!order.empty() && (index.size() >= cap || (byteCap != 0 && bytes + c > byteCap)))
    eraseLocked(std::prev(order.end()));
  order.emplace_front(std::string(key), std::move(value));
  index.emplace(order.front().first, order.begin());
  bytes += c;
}

void LruCache::Add(std::string_view key, std::shared_ptr<const std::string> value) {
  Shard& s = shardOf(key);
  MutexLock lk(s.mu);
  s.addLocked(key, std::move(value));
}

void LruCache::AddIf(std::string_view key, std::shared_ptr<const std::string> value,
                     const std::function<bool()>& keep) {
  Shard& s = shardOf(key);
  MutexLock lk(s.mu);
  if (keep()) s.addLocked(key, std::move(value));
}

void LruCache::Remove(std::string_view key) {
  Shard& s = shardOf(key);
  MutexLock lk(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return;
  s.eraseLocked(it->second);
}

void LruCache::Clear() {
  for (auto& s : shards_) {
    MutexLock lk(s.mu);
    s.index.clear();
    s.order.clear();
    s.bytes = 0;
  }
}

size_t LruCache::Size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    MutexLock lk(s.mu);
    n += s.index.size();
  }
  return n;
}

size_t LruCache::Bytes() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    MutexLock lk(s.mu);
    n += s.bytes;
  }
  return n;
}

size_t LruCache::ByteLimit() const {
  size_t n = 0;
  for (const auto& s : shards_) n += s.byteCap;
  return n;
}

}  // namespace vorn::orvel::engine
