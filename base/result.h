// result.h — Result<T>: a value or an Error, read like std::expected.
#pragma once

#include <tl/expected.hpp>

#include "base/error.h"

namespace vorn {

template <class T>
using Result = tl::expected<T, Error>;

// Unexpected wraps an error for returning from a function that returns Result<T>.
inline tl::unexpected<Error> Unexpected(Error err) { return tl::unexpected<Error>(std::move(err)); }

}  // namespace vorn
