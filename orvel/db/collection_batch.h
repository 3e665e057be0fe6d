// collection_batch.h — the collection batch: writes and deletions of one collection gathered in
// one engine batch, with the documents it touches locked until it ends and a list of deferred
// errors that stops it from committing.
#pragma once

#include <memory>

#include "orvel/db/collection_impl.h"

namespace vorn::orvel::db {

// newCollBatch makes a batch whose engine batch commits by itself at autoCommit key operations.
[[nodiscard]] Result<std::shared_ptr<Batch>> newCollBatch(const Context& ctx, std::shared_ptr<DatabaseImpl> db,
                                                          std::shared_ptr<collection> coll, int autoCommit);

}  // namespace vorn::orvel::db
