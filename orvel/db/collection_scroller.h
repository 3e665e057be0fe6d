// collection_scroller.h — the store-backed scroller of a collection.
#pragma once

#include <memory>
#include <string>

#include "orvel/db/collection_impl.h"
#include "orvel/scroller.h"

namespace vorn::orvel::db {

// newScroller walks the whole collection, or with a bound the IDs from low through high (an empty
// bound leaves its side open). It never fails.
[[nodiscard]] Result<std::shared_ptr<Scroller>> newScroller(const Context& ctx, std::shared_ptr<collection> coll,
                                                            const std::string& low, const std::string& high);

}  // namespace vorn::orvel::db
