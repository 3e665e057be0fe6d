// record_loads.h — reads of a record collection of the main database, in ascending identifier
// order, decoded into their records: one page after a continuation token, the list one query
// gives (at most the database's default result limit), or the whole collection page by page. The
// records' own loads (load_all.cpp) are made of these, and a new record collection's loads can be.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "orvel/cursor.h"
#include "orvel/errors.h"
#include "orvel/query.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::cfg::detail {

// runQuery runs a query; "document not found" gives no cursor and no error.
inline Result<orvel::CursorPtr> runQuery(orvel::QueryBuilder& q) {
  auto run = q.Run(Context());
  if (run.Err) {
    if (Is(run.Err, orvel::ErrDocumentNotFound)) return orvel::CursorPtr{};
    return Unexpected(run.Err);
  }
  return run.Cursor;
}

// The page size of whole-collection reads; at most the database's default result limit.
constexpr int64_t WholeLoadPageSize = 1000;

// loadPage decodes at most limit documents of a collection (in identifier order) that follow the
// page whose continuation token is after (from the start when empty). The pages follow one
// another by the database's continuation token, not by a skip, which the database refuses
// beyond its hard result limit.
template <class T>
Result<RecordPage<T>> loadPage(std::string_view collection, const std::string& after, int64_t limit) {
  auto coll = mainCollection(collection);
  if (!coll) return Unexpected(coll.error());
  auto q = (*coll)->Find();
  q->Limit(limit);
  if (!after.empty()) q->ResumeAfter(after);
  auto run = q->Run(Context());
  RecordPage<T> out;
  if (run.Err) {
    if (Is(run.Err, orvel::ErrDocumentNotFound)) return out;
    return Unexpected(run.Err);
  }
  if (auto err = run.Cursor->Export()->Decode(out.items)) return Unexpected(err);
  if (run.Stats && run.Stats->HasMore) {
    if (run.Stats->Continuation.empty())
      return Unexpected(Error::New("the collection " + std::string(collection) + " cannot be read page by page"));
    out.next = run.Stats->Continuation;
  }
  return out;
}

// loadAll decodes the documents of a collection (in identifier order) into a list: one query
// bounded by the database's default result limit, or, whole, page after page to the end.
template <class T>
Result<std::vector<T>> loadAll(std::string_view collection, bool whole = false) {
  if (!whole) {
    auto coll = mainCollection(collection);
    if (!coll) return Unexpected(coll.error());
    auto cur = runQuery(*(*coll)->Find());
    if (!cur) return Unexpected(cur.error());
    std::vector<T> out;
    if (*cur) {
      if (auto err = (*cur)->Export()->Decode(out)) return Unexpected(err);
    }
    return out;
  }
  std::vector<T> out;
  std::string after;
  do {
    auto page = loadPage<T>(collection, after, WholeLoadPageSize);
    if (!page) return Unexpected(page.error());
    out.insert(out.end(), std::make_move_iterator(page->items.begin()), std::make_move_iterator(page->items.end()));
    after = std::move(page->next);
  } while (!after.empty());
  return out;
}

}  // namespace vorn::cfg::detail
