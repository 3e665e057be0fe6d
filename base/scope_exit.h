// scope_exit.h — ScopeExit runs a callable when the scope that holds it ends, unless released.
//
//   ScopeExit rollback([&] { undo(); });
//   ... work that may return early ...
//   rollback.Release();  // the work is done: nothing to undo
//
// The callable runs at most once, from the destructor, and must not throw. A guard is move-only:
// the moved-from guard no longer runs anything.
#pragma once

#include <type_traits>
#include <utility>

namespace vorn {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ScopeExit(ScopeExit&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
      : f_(std::move(o.f_)), armed_(std::exchange(o.armed_, false)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }

  // Release dismisses the guard: the callable will not run.
  void Release() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace vorn
