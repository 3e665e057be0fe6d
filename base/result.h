// result.h — Result<T>: a value or an Error, read like std::expected, and must-use like Error.
//
// Result<T> is tl::expected<T, Error> with [[nodiscard]] on the type: dropping a returned Result is a
// compile warning (an error in CI); a caller that means to ignore one says so with IgnoreError and the
// reason. In every other respect it is tl::expected: its monadic helpers (map, and_then, ...)
// answer a tl::expected, which converts back to a Result implicitly.
#pragma once

#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace vorn {

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // Implicit on purpose: the answers of the monadic helpers are tl::expected.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(b)) {}

  // Assigning a value or an error, as to tl::expected.
  template <class U = T>
    requires(!std::is_base_of_v<Base, std::remove_cvref_t<U>> && std::is_constructible_v<T, U &&> &&
             std::is_assignable_v<T&, U &&>)
  Result& operator=(U&& v) {
    Base::operator=(std::forward<U>(v));
    return *this;
  }
  template <class G>
  Result& operator=(const tl::unexpected<G>& e) {
    Base::operator=(e);
    return *this;
  }
  template <class G>
  Result& operator=(tl::unexpected<G>&& e) {
    Base::operator=(std::move(e));
    return *this;
  }
};

// IgnoreError drops a Result (its value and its error) on purpose; see the Error form in error.h.
template <class T>
inline void IgnoreError(const Result<T>& /*result*/, std::string_view /*reason*/) noexcept {}

// Unexpected wraps an error for returning from a function that returns Result<T>.
inline tl::unexpected<Error> Unexpected(Error err) { return tl::unexpected<Error>(std::move(err)); }

}  // namespace vorn
