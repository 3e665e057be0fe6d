#include "orvel/engine/lru_cache.h"

namespace vorn::orvel::engine {

namespace {

constexpr size_t kShardFrom = 1024;  // capacities from here on are sharded
constexpr size_t kShards = 16;

}  // namespace

LruCache::LruCache(size_t capacity) : shards_(capacity >= kShardFrom ? kShards : 1) {
  if (capacity == 0) capacity = 1;
  for (auto& s : shards_) s.cap = (capacity + shards_.size() - 1) / shards_.size();
}

std::optional<std::shared_ptr<const std::string>> LruCache::Get(std::string_view key) {
  Shard& s = shardOf(key);
  std::lock_guard lk(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return std::nullopt;
  s.order.splice(s.order.begin(), s.order, it->second);
  return it->second->second;
}

bool LruCache::Contains(std::string_view key) const {
  const Shard& s = shardOf(key);
  std::lock_guard lk(s.mu);
  return s.index.find(key) != s.index.end();
}

void LruCache::Shard::addLocked(std::string_view key, std::shared_ptr<const std::string> value) {
  if (auto it = index.find(key); it != index.end()) {
    it->second->second = std::move(value);
    order.splice(order.begin(), order, it->second);
    return;
  }
  if (index.size() >= cap) {
    index.erase(order.back().first);
    order.pop_back();
  }
  order.emplace_front(std::string(key), std::move(value));
  index.emplace(order.front().first, order.begin());
}

void LruCache::Add(std::string_view key, std::shared_ptr<const std::string> value) {
  Shard& s = shardOf(key);
  std::lock_guard lk(s.mu);
  s.addLocked(key, std::move(value));
}

void LruCache::AddIf(std::string_view key, std::shared_ptr<const std::string> value,
                     const std::function<bool()>& keep) {
  Shard& s = shardOf(key);
  std::lock_guard lk(s.mu);
  if (keep()) s.addLocked(key, std::move(value));
}

void LruCache::Remove(std::string_view key) {
  Shard& s = shardOf(key);
  std::lock_guard lk(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return;
  s.order.erase(it->second);
  s.index.erase(it);
}

void LruCache::Clear() {
  for (auto& s : shards_) {
    std::lock_guard lk(s.mu);
    s.index.clear();
    s.order.clear();
  }
}

size_t LruCache::Size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lk(s.mu);
    n += s.index.size();
  }
  return n;
}

}  // namespace vorn::orvel::engine
