// The virtual index over document IDs: the document records "d" coll ID are its entries.
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/index/index.h"

namespace vorn::orvel::db {

namespace {

// virtualIdCursor holds the answer of an equality lookup: zero or one ID.
class virtualIdCursor final : public IndexCursor {
 public:
  // Once set, this is not taken back: the cursor hands out nothing more.
  bool done = false;
  std::vector<std::string> docIDs;
  size_t position = 0;
  // Zero or less means no limit.
  int64_t limit = 0;

  Error Close() override {
    done = true;
    return {};
  }
  bool HasMore() const override {
    return !done && position < docIDs.size() && (limit <= 0 || static_cast<int64_t>(position) < limit);
  }
  Result<std::vector<std::string>> Next(int64_t n) override {
    if (done || position >= docIDs.size()) return std::vector<std::string>{};
    // The page is the smallest of what was asked for, what is left and what the limit still
    // allows.
    int64_t count = std::min<int64_t>(n, static_cast<int64_t>(docIDs.size() - position));
    if (limit > 0) count = std::min<int64_t>(count, limit - static_cast<int64_t>(position));
    // Asking for zero or fewer ids finishes the cursor instead of giving an empty page and going
    // on.
    if (count <= 0) {
      done = true;
      return std::vector<std::string>{};
    }
    std::vector<std::string> out(docIDs.begin() + static_cast<std::ptrdiff_t>(position),
                                 docIDs.begin() + static_cast<std::ptrdiff_t>(position + static_cast<size_t>(count)));
    position += static_cast<size_t>(count);
    if (position >= docIDs.size() || (limit > 0 && static_cast<int64_t>(position) >= limit)) done = true;
    return out;
  }
  // Looks from the current position onward and not back. A hit is not consumed, so the next page
  // starts with it; a miss finishes the cursor.
  Result<std::pair<std::string, bool>> Seek(const std::string& target) override {
    for (size_t i = position; i < docIDs.size(); ++i)
      if (docIDs[i] >= target) {
        position = i;
        return std::pair<std::string, bool>{docIDs[i], true};
      }
    done = true;
    return std::pair<std::string, bool>{};
  }
};

// virtualIdRangeCursor walks document keys; each Next starts just after the last key handed out.
class virtualIdRangeCursor final : public IndexCursor, public keyedIndexCursor {
 public:
  // start is the low end and end the high end in both directions; reverse changes just the way the
  // window is walked. A null leaves its side open.
  virtualIdRangeCursor(const virtualIdIndex& idx, std::shared_ptr<Engine> engine, Value start, Value end, bool reverse,
                       int64_t limit)
      : index_(idx),
        engine_(std::move(engine)),
        start_(std::move(start)),
        end_(std::move(end)),
        reverse_(reverse),
        limit_(limit) {}

  Error Close() override {
    done_ = true;
    return {};
  }
  // May be true with nothing left: with four ids, no limit and pages of two, the end shows only
  // when a third page comes back empty.
  bool HasMore() const override { return !done_ && (limit_ <= 0 || fetched_ < limit_); }
  Result<std::vector<std::string>> Next(int64_t n) override {
    auto page = NextKeys(n);
    if (!page) return Unexpected(page.error());
    return std::move(page->first);
  }
  // Gives ids and their document keys in step, so that the key at a position belongs to the id at
  // the same position. Next uses this too and drops the keys.
  Result<std::pair<std::vector<std::string>, std::vector<std::string>>> NextKeys(int64_t n) override {
    using Page = std::pair<std::vector<std::string>, std::vector<std::string>>;
    if (done_) return Page{};
    if (limit_ > 0) {
      // With a limit of 5 and pages of 2, the third call has an allowance of 1, so n shrinks from
      // 2 to 1.
      int64_t allowance = limit_ - fetched_;
      if (allowance <= 0) {
        done_ = true;
        return Page{};
      }
      n = std::min(n, allowance);
    }
    if (n <= 0) {
      done_ = true;
      return Page{};
    }
    // The bounds are worked out on the first page and then kept; later pages narrow copies of
    // them.
    if (!initialized_) {
      std::string base = index_.docPrefix();
      lower_ = start_.IsNull() ? base : index_.keyFor(start_);
      // The upper end of a window is left out of the walk, so a zero byte is added to bring the
      // end key itself inside.
      upper_ = end_.IsNull() ? prefixEnd(base) : index_.keyFor(end_) + '\0';
      initialized_ = true;
    }
    std::string lo = lower_, hi = upper_;
    // Going back, the last key becomes the upper end and is thereby left out. Going forward, the
    // added zero byte gives the next possible key, so nothing is repeated or skipped.
    if (!lastKey_.empty()) {
      if (reverse_)
        hi = lastKey_;
      else
        lo = lastKey_ + '\0';
    }
    Page page;
    auto visit = [&](std::string_view k, std::string_view) -> Result<bool> {
      // This has to come before lastKey_ is set: a key seen with the page already full would
      // otherwise be skipped by the next page.
      if (static_cast<int64_t>(page.first.size()) >= n) return false;
      std::string id = extractDocumentID(k);
      // Recorded even for a key that yields no id, so that the next page does not visit it again.
      lastKey_ = std::string(k);
      if (!id.empty()) {
        page.first.push_back(std::move(id));
        page.second.emplace_back(k);
      }
      return static_cast<int64_t>(page.first.size()) < n;
    };
    // A window can be empty, when start lies above end or the last key was at the edge; the engine
    // is not asked then. The reverse walk takes the upper bound first.
    Error e = lo >= hi ? Error()
                       : (reverse_ ? engine_->IterateReverse(Context(), hi, lo, visit)
                                   : engine_->Iterate(Context(), lo, hi, visit));
    if (e) return Unexpected(wrapErr(e, "failed to iterate over _id range"));
    fetched_ += static_cast<int64_t>(page.first.size());
    // A page shorter than asked for means that the window is used up.
    if (static_cast<int64_t>(page.first.size()) < n || (limit_ > 0 && fetched_ >= limit_)) done_ = true;
    return page;
  }
  // Refusing the seek also finishes the cursor, so a caller cannot go on paging after the error.
  Result<std::pair<std::string, bool>> Seek(const std::string&) override {
    done_ = true;
    return Unexpected(Error::New("seek not efficiently supported for virtual _id range cursors"));
  }

 private:
  // A copy, not a reference, so the cursor does not depend on the index object it came from
  // staying alive.
  virtualIdIndex index_;
  std::shared_ptr<Engine> engine_;
  Value start_, end_;
  bool reverse_;
  int64_t limit_;
  bool done_ = false;
  int64_t fetched_ = 0;
  bool initialized_ = false;
  // An empty lastKey_ means that no key has been visited yet.
  std::string lower_, upper_, lastKey_;
};

}  // namespace

std::string virtualIdIndex::docPrefix() const { return documentPrefix(collection_); }
std::string virtualIdIndex::keyFor(const Value& v) const { return docPrefix() + idText(v); }

// A document without "_id" gives a null value.
Value virtualIdIndex::ExtractValue(const utilz::JsonObject& doc) const {
  auto it = doc.find("_id");
  return it == doc.end() ? Value() : Value::FromJson(it->second);
}

// An open side ignores its value. The zero byte steps just past a key, so it is added to an
// excluded low end and to an included high end: for "b" excluded below, the window starts right
// after "b".
keyWindow virtualIdIndex::docKeyRange(const Value& low, bool lowInclusive, bool lowOpen, const Value& high,
                                      bool highInclusive, bool highOpen) const {
  std::string base = docPrefix();
  keyWindow w;
  w.lower = lowOpen ? base : base + idText(low) + (lowInclusive ? std::string() : std::string(1, '\0'));
  w.upper = highOpen ? prefixEnd(base) : base + idText(high) + (highInclusive ? std::string(1, '\0') : std::string());
  return w;
}

// Checks that the document key exists without reading the document. At most one id can match, so
// the limit plays no part.
Result<std::vector<std::string>> virtualIdIndex::Find(const Value& value, int64_t) {
  if (value.IsNull()) return std::vector<std::string>{};
  auto there = engine_->Exists(Context(), keyFor(value));
  if (!there) return Unexpected(wrapErr(there.error(), "failed to check if document exists"));
  if (!*there) return std::vector<std::string>{};
  return std::vector<std::string>{idText(value)};
}

Result<IndexCursorPtr> virtualIdIndex::FindCursor(const Value& value, int64_t limit) {
  auto c = std::make_shared<virtualIdCursor>();
  c->limit = limit;
  if (value.IsNull()) {
    c->done = true;
    return IndexCursorPtr(c);
  }
  auto found = Find(value, limit);
  if (!found) return Unexpected(found.error());
  c->docIDs = std::move(*found);
  return IndexCursorPtr(c);
}

// lower is included and upper left out, and both are passed in this order whatever the direction;
// the swap for a reverse walk happens inside.
Result<std::vector<std::string>> virtualIdIndex::walk(const std::string& lower, const std::string& upper, bool reverse,
                                                      int64_t limit, std::string_view message) const {
  std::vector<std::string> ids;
  auto visit = [&](std::string_view k) -> Result<bool> {
    // Tested before adding, so the walk ends on the first key after the limit is reached.
    if (limit > 0 && static_cast<int64_t>(ids.size()) >= limit) return false;
    std::string id = extractDocumentID(k);
    if (!id.empty()) ids.push_back(std::move(id));
    return true;
  };
  if (lower >= upper) return ids;
  Error e = reverse ? iterateEngineKeys(Context(), *engine_, upper, lower, true, visit)
                    : iterateEngineKeys(Context(), *engine_, lower, upper, false, visit);
  if (e) return Unexpected(wrapErr(e, "%s", message));
  return ids;
}

Result<std::vector<std::string>> virtualIdIndex::FindRange(const Value& start, const Value& end, int64_t limit) {
  // Equal bounds become a single lookup. Two nulls count as equal and so give nothing, while one
  // null alone opens its side.
  if (start.kind() == end.kind() && start == end) return Find(start, limit);
  std::string base = docPrefix();
  std::string lo = start.IsNull() ? base : keyFor(start);
  std::string hi = end.IsNull() ? prefixEnd(base) : keyFor(end) + '\0';
  return walk(lo, hi, false, limit, "failed to iterate over _id range");
}

Result<std::vector<std::string>> virtualIdIndex::FindRangeReverse(const Value& start, const Value& end, int64_t limit) {
  // In this method start is the high end and end the low one, so a null start opens the top.
  if (start.kind() == end.kind() && start == end) return Find(start, limit);
  std::string base = docPrefix();
  std::string hi = start.IsNull() ? prefixEnd(base) : keyFor(start) + '\0';
  std::string lo = end.IsNull() ? base : keyFor(end);
  return walk(lo, hi, true, limit, "failed to iterate over _id range in reverse");
}

// There is no shortcut for equal bounds here, so two nulls walk the whole collection, unlike
// FindRange.
Result<IndexCursorPtr> virtualIdIndex::FindRangeCursor(const Value& start, const Value& end, int64_t limit) {
  return IndexCursorPtr(std::make_shared<virtualIdRangeCursor>(*this, engine_, start, end, false, limit));
}

// Takes the low end first, the other way round from FindRangeReverse.
Result<IndexCursorPtr> virtualIdIndex::FindRangeReverseCursor(const Value& start, const Value& end, int64_t limit) {
  return IndexCursorPtr(std::make_shared<virtualIdRangeCursor>(*this, engine_, start, end, true, limit));
}

Result<std::vector<std::string>> virtualIdIndex::Exists(int64_t limit) {
  // Two null bounds would be sent to Find and match nothing, so both ends are given as real
  // values.
  return FindRange(Value(""), Value(std::string(1, kPrefixEnd)), limit);
}

// Walks all document keys of the collection to count them, so the cost grows with its size.
Result<IndexStats> virtualIdIndex::Stats() {
  int64_t n = 0;
  std::string base = docPrefix();
  Error e =
      iterateEngineKeys(Context(), *engine_, base, prefixEnd(base), false, [&](std::string_view k) -> Result<bool> {
        if (!extractDocumentID(k).empty()) ++n;
        return true;
      });
  if (e) return Unexpected(wrapErr(e, "failed to count documents for virtual _id index"));
  IndexStats m;
  m["name"] = "_id";
  m["field"] = "_id";
  m["collection"] = collection_;
  m["type"] = static_cast<int64_t>(IndexType::Unique);
  m["is_unique"] = true;
  m["entry_count"] = n;
  // Each document has its own id, so both counts are the same number.
  m["unique_values"] = n;
  m["virtual"] = true;
  m["id"] = ID();
  return m;
}

}  // namespace vorn::orvel::db
