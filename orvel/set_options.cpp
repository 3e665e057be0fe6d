/*
 * Holds the mode, expiry and extended metadata of a document write behind one reader-writer lock.
 * Getters copy a value out under the shared lock, and setters replace one under the exclusive lock
 * and return the same object.
 */
#include "orvel/set_options.h"

#include <mutex>
#include <shared_mutex>

namespace vorn::orvel {

namespace {

// setOptions guards its three settings with mu.
class setOptions final : public SetOptions {
 public:
  explicit setOptions(SetMode mode) : mode_(mode) {}

  std::string ExtMeta() const override {
    std::shared_lock lk(mu_);
    return extMeta_;
  }
  // Goes through Mode() for the lock; locking here too would take mu_ twice on one thread, which
  // std::shared_mutex forbids.
  bool IsInsert() const override { return Mode() == SetMode::Insert; }
  SetMode Mode() const override {
    std::shared_lock lk(mu_);
    return mode_;
  }
  std::chrono::nanoseconds TTL() const override {
    std::shared_lock lk(mu_);
    return ttl_;
  }
  SetOptions& WithExtMetaJSON(std::string json) override {
    std::unique_lock lk(mu_);
    extMeta_ = std::move(json);
    return *this;
  }
  SetOptions& WithMode(SetMode mode) override {
    std::unique_lock lk(mu_);
    mode_ = mode;
    return *this;
  }
  SetOptions& WithTTL(std::chrono::nanoseconds ttl) override {
    std::unique_lock lk(mu_);
    ttl_ = ttl;
    return *this;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::shared_mutex mu_;
  std::chrono::nanoseconds ttl_{0};
  SetMode mode_;
  std::string extMeta_;
};

}  // namespace

SetOptionsPtr NewSetOptions(SetMode mode) { return std::make_shared<setOptions>(mode); }

}  // namespace vorn::orvel
