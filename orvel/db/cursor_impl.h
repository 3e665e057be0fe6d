// cursor_impl.h — the in-memory cursor handed out by queries and multi-document reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvel/cursor.h"
#include "orvel/database.h"
#include "orvel/log.h"

namespace vorn::orvel::db {

// NewCursor makes a cursor over the documents and the IDs at the same indices, used as handed
// over. The collection only names the database and collection in error records (null names none);
// without a logger the cursor makes a discarding one of its own, which Close closes.
[[nodiscard]] std::shared_ptr<Cursor> NewCursor(std::vector<DocumentPtr> docs, std::vector<std::string> ids,
                                                const Collection* collection, Logger logger);

}  // namespace vorn::orvel::db
