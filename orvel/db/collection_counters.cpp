/*
 * Keeps two in-memory numbers per collection name: a plain counter that dec stops at zero, and an
 * exact record count that has to be learnt first. The mutex guards the two maps, while their
 * entries are shared atomics that a caller goes on using after the lock is released. An exact
 * count takes beginRecordWalk, then the walk, then learnRecords with the values the first call
 * gave; addRecords sums changes all the while.
 */
#include "orvel/db/collection_counters.h"

namespace vorn::orvel::db {

std::string encodeCounter(int64_t n) {
  std::string v(8, '\0');
  auto u = static_cast<uint64_t>(n);
  for (int i = 0; i < 8; ++i) v[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return v;
}

std::shared_ptr<Counter> CollCounters::getCounter(std::string_view name) {
  MutexLock lk(mu_);
  auto& c = counters_[std::string(name)];
  if (!c) c = std::make_shared<Counter>(0);
  return c;
}

void CollCounters::dec(std::string_view name, int64_t n) {
  auto c = getCounter(name);
  int64_t cur = c->load();
  // A failed exchange reloads cur, so the clamp is worked out again from the newest count: with 3
  // stored, taking off 5 stores 0.
  while (!c->compare_exchange_weak(cur, cur - n < 0 ? 0 : cur - n)) {
  }
}

int64_t CollCounters::value(std::string_view name) const {
  MutexLock lk(mu_);
  auto it = counters_.find(std::string(name));
  return it == counters_.end() ? 0 : it->second->load();
}

bool CollCounters::exists(std::string_view name) const {
  MutexLock lk(mu_);
  return counters_.count(std::string(name)) > 0;
}

std::map<std::string, int64_t> CollCounters::getMap() const {
  MutexLock lk(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : counters_) out[k] = v->load();
  return out;
}

void CollCounters::set(std::string_view name, int64_t n) { getCounter(name)->store(n); }

void CollCounters::remove(std::string_view name) {
  MutexLock lk(mu_);
  counters_.erase(std::string(name));
  records_.erase(std::string(name));
}

void CollCounters::clear() {
  MutexLock lk(mu_);
  counters_.clear();
  records_.clear();
}

std::shared_ptr<CollCounters::recordCount> CollCounters::recordsOf(std::string_view name) {
  MutexLock lk(mu_);
  auto& r = records_[std::string(name)];
  if (!r) r = std::make_shared<recordCount>();
  return r;
}

void CollCounters::addRecords(std::string_view name, int64_t delta) {
  if (delta != 0) recordsOf(name)->adds.fetch_add(delta);
}

std::pair<std::shared_ptr<CollCounters::recordCount>, int64_t> CollCounters::beginRecordWalk(std::string_view name) {
  auto r = recordsOf(name);
  return {r, r->adds.load()};
}

void CollCounters::learnRecords(std::string_view name, const std::shared_ptr<recordCount>& entry, int64_t n,
                                int64_t addsAtWalk) {
  MutexLock lk(mu_);
  auto it = records_.find(std::string(name));
  // A dropped and remade collection has the same name but another entry, so comparing the pointer
  // turns away a count of the old one.
  if (it == records_.end() || it->second != entry) return;
  // With adds at 4 when the walk starts and 10 records counted, base becomes 6; two later inserts
  // raise adds to 6 and records gives 12.
  entry->base.store(n - addsAtWalk);
  // Set after base, so a reader that sees known as true never adds up an unset base.
  entry->known.store(true);
}

std::optional<int64_t> CollCounters::records(std::string_view name) const {
  std::shared_ptr<recordCount> r;
  {
    MutexLock lk(mu_);
    auto it = records_.find(std::string(name));
    if (it == records_.end()) return std::nullopt;
    r = it->second;
  }
  if (!r->known.load()) return std::nullopt;
  return r->base.load() + r->adds.load();
}

void CollCounters::forgetRecords(std::string_view name) {
  MutexLock lk(mu_);
  records_.erase(std::string(name));
}

}  // namespace vorn::orvel::db
