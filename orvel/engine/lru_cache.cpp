#include "orvel/engine/lru_cache.h"

namespace vorn::orvel::engine {

std::optional<std::shared_ptr<const std::string>> LruCache::Get(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

bool LruCache::Contains(std::string_view key) const {
  std::lock_guard lk(mu_);
  return index_.find(key) != index_.end();
}

void LruCache::addLocked(std::string_view key, std::shared_ptr<const std::string> value) {
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(value);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= cap_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(std::string(key), std::move(value));
  index_.emplace(order_.front().first, order_.begin());
}

void LruCache::Add(std::string_view key, std::shared_ptr<const std::string> value) {
  std::lock_guard lk(mu_);
  addLocked(key, std::move(value));
}

void LruCache::AddIf(std::string_view key, std::shared_ptr<const std::string> value,
                     const std::function<bool()>& keep) {
  std::lock_guard lk(mu_);
  if (keep()) addLocked(key, std::move(value));
}

void LruCache::Remove(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

void LruCache::Clear() {
  std::lock_guard lk(mu_);
  index_.clear();
  order_.clear();
}

size_t LruCache::Size() const {
  std::lock_guard lk(mu_);
  return index_.size();
}

}  // namespace vorn::orvel::engine
