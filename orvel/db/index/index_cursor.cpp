// Index cursors: paging over a key window with one raw store iterator kept positioned.
#include <algorithm>

#include "orvel/db/database_util.h"
#include "orvel/db/index/index.h"

namespace vorn::orvel::db {

indexCursor::~indexCursor() {
  if (iterator) iterator->Close();
}

// Can be called repeatedly: the iterator is dropped after the first close, and done makes later
// reads return empty pages.
Error indexCursor::Close() {
  done = true;
  if (iterator) {
    iterator->Close();
    iterator.reset();
  }
  return {};
}

bool indexCursor::HasMore() const {
  if (done) return false;
  return totalLimit == 0 || totalFetched < totalLimit;
}

Error indexCursor::makeIterator() {
  if (iterator) return {};
  // A reverse cursor has its upper edge in startKey and its lower edge in endKey, so they are
  // swapped to pass the lower one first.
  auto it = reverse ? engine->GetRawStoreIterator(endKey, startKey) : engine->GetRawStoreIterator(startKey, endKey);
  if (!it) return wrapErr(it.error(), "error creating raw store iterator");
  iterator = std::move(*it);
  return {};
}

// The lower edge is inclusive and the upper one exclusive; an empty upper edge means no limit.
bool indexCursor::inWindow(std::string_view key) const {
  std::string_view lo = reverse ? endKey : startKey, hi = reverse ? startKey : endKey;
  return key >= lo && (hi.empty() || key < hi);
}

// Returns document IDs with their raw keys, in matching positions. The iterator stays on the first
// unread entry between calls, so only the first call positions it.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> indexCursor::NextKeys(int64_t n) {
  using Page = std::pair<std::vector<std::string>, std::vector<std::string>>;
  if (done) return Page{};
  if (totalLimit > 0 && totalFetched >= totalLimit) return Page{};
  if (Error e = makeIterator()) return Unexpected(e);
  if (totalLimit > 0) n = std::min(n, totalLimit - totalFetched);
  if (n <= 0) {
    done = true;
    return Page{};
  }
  if (!initialized) {
    // Resumes strictly past afterKey. Appending a zero byte gives the smallest key greater than
    // it, so the entry already delivered is not repeated.
    if (!afterKey.empty()) {
      if (reverse)
        iterator->SeekLT(afterKey);
      else
        iterator->SeekGE(afterKey + '\0');
    } else if (reverse) {
      iterator->Last();
    } else {
      iterator->First();
    }
    if (!iterator->Valid() || !inWindow(iterator->Key())) {
      if (Error e = iterator->Err()) return Unexpected(wrapErr(e, "error during iterator operation"));
      done = true;
      return Page{};
    }
    initialized = true;
  }
  Page page;
  // Caps the reservation so that a large n does not allocate for entries that may not exist.
  size_t room = static_cast<size_t>(std::min<int64_t>(n, 64));
  page.first.reserve(room);
  page.second.reserve(room);
  while (iterator->Valid() && static_cast<int64_t>(page.first.size()) < n) {
    std::string_view k = iterator->Key();
    if (!inWindow(k)) {
      done = true;
      break;
    }
    std::string id = docIDOf(k);
    // Keys without a document ID are stepped over and do not count towards n.
    if (!id.empty()) {
      page.first.push_back(std::move(id));
      page.second.emplace_back(k);
    }
    reverse ? iterator->Prev() : iterator->Next();
    // Looking one entry ahead sets done together with the last page, which spares the caller an
    // extra empty read. An iterator error leaves done unset and is returned below.
    if (!iterator->Valid() || !inWindow(iterator->Key())) {
      if (!iterator->Valid() && iterator->Err()) break;
      done = true;
      break;
    }
  }
  if (Error e = iterator->Err()) return Unexpected(wrapErr(e, "error during iterator operation"));
  totalFetched += static_cast<int64_t>(page.first.size());
  if (static_cast<int64_t>(page.first.size()) < n || (totalLimit > 0 && totalFetched >= totalLimit)) done = true;
  return page;
}

Result<std::vector<std::string>> indexCursor::Next(int64_t n) {
  auto page = NextKeys(n);
  if (!page) return Unexpected(page.error());
  return std::move(page->first);
}

// Finds the nearest document ID at or past the target in the cursor's direction. The iterator
// stays on the match, so the next page begins with it. With IDs a and c, a reverse seek for b
// lands on c and steps back to a.
Result<std::pair<std::string, bool>> indexCursor::Seek(const std::string& target) {
  if (done) return std::pair<std::string, bool>{};
  if (Error e = makeIterator()) return Unexpected(e);
  std::string seekKey = prefix + target;
  iterator->SeekGE(seekKey);
  // Nothing lies at or above the target, so a reverse search starts from the last key.
  if (reverse && !iterator->Valid()) iterator->Last();
  std::string found;
  while (iterator->Valid() && inWindow(iterator->Key())) {
    std::string id = docIDOf(iterator->Key());
    if (!id.empty() && (reverse ? id <= target : id >= target)) {
      found = std::move(id);
      break;
    }
    reverse ? iterator->Prev() : iterator->Next();
  }
  // Stops NextKeys from moving the iterator back to the start or to afterKey.
  initialized = true;
  if (Error e = iterator->Err()) return Unexpected(wrapErr(e, "error during seek operation"));
  if (found.empty()) {
    done = true;
    return std::pair<std::string, bool>{};
  }
  return std::pair<std::string, bool>{found, true};
}

Result<std::pair<std::string, bool>> compoundIndexCursor::Seek(const std::string&) {
  return Unexpected(NewError("seek is not supported by compound index cursor"));
}

// A limit of zero or less collects everything. Pages are not shortened towards the end: a limit of
// 25000 can read three pages of 10000, and the surplus is cut off afterwards.
Result<std::vector<std::string>> collectIndexCursor(IndexCursor& cursor, int64_t limit) {
  if (limit <= 0) limit = 0;
  int64_t page = limit > 0 ? std::min<int64_t>(limit, 10000) : 10000;
  std::vector<std::string> out;
  while (cursor.HasMore() && (limit == 0 || static_cast<int64_t>(out.size()) < limit)) {
    auto ids = cursor.Next(page);
    if (!ids) return Unexpected(ids.error());
    if (ids->empty()) break;
    out.insert(out.end(), std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
  }
  if (limit > 0 && static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace vorn::orvel::db
