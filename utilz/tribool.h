// tribool.h — a three-state value in one atomic 32-bit integer: 0 unknown, 1 false, 2 true.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.h"

namespace vorn::utilz {

class AtomicTriBool {
 public:
  static constexpr uint32_t kUnknown = 0, kFalse = 1, kTrue = 2;

  [[nodiscard]] uint32_t Load() const noexcept { return v_.load(std::memory_order_acquire); }
  // Store refuses a value above 2 with "value must be 0 (unknown), 1 (false), or 2 (true)".
  [[nodiscard]] Error Store(uint32_t v) noexcept {
    if (v > kTrue) return Error::New("value must be 0 (unknown), 1 (false), or 2 (true)");
    v_.store(v, std::memory_order_release);
    return {};
  }
  void SetBool(bool b) noexcept { v_.store(b ? kTrue : kFalse, std::memory_order_release); }
  void Reset() noexcept { v_.store(kUnknown, std::memory_order_release); }
  [[nodiscard]] bool IsUnknown() const noexcept { return Load() == kUnknown; }
  [[nodiscard]] bool IsTrue() const noexcept { return Load() == kTrue; }
  [[nodiscard]] bool IsFalse() const noexcept { return Load() == kFalse; }

 private:
  std::atomic<uint32_t> v_{kUnknown};
};

}  // namespace vorn::utilz
