// collections.h — the collections of the two databases, as the entity records open them.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "orvel/collection.h"

namespace vorn::cfg::detail {

// mainCollection opens a collection of the main database; "storage engine use after close"
// when the configuration is not open.
[[nodiscard]] Result<std::shared_ptr<orvel::Collection>> mainCollection(std::string_view name);
// opLogCollection opens "OpLog" of the operations-log database.
[[nodiscard]] Result<std::shared_ptr<orvel::Collection>> opLogCollection();

}  // namespace vorn::cfg::detail
