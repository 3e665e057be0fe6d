/*
 * Moves through a collection's documents in key order by starting a new engine read for each move,
 * so that between calls it holds just a key, a direction and two cached look-ahead answers. step
 * and page turn that state into bounds, read one entry more than they hand out where there is one,
 * and store where they landed. The state has no lock around it, so calls on one scroller must not
 * overlap.
 */
#include "orvel/db/collection_scroller.h"

#include "orvel/db/database_private.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "utilz/tribool.h"

namespace vorn::orvel::db {

namespace {

class scroller final : public Scroller {
 public:
  scroller(const Context& ctx, std::shared_ptr<collection> coll, const std::string& low, const std::string& high)
      : collection_(std::move(coll)), prefix_(documentPrefix(collection_->Name())), ctx_(ctx) {
    if (!low.empty()) rangeLow_ = prefix_ + low;
    // The upper bound is exclusive, and a key plus a zero byte is the very next key, so high
    // itself is still included: high "b" lets in "b" but not "ba".
    if (!high.empty()) rangeHigh_ = prefix_ + high + '\0';
  }

  void Close() override {}
  void First() override { reset(true); }
  void Last() override { reset(false); }

  bool Goto(const std::string& id) override {
    if (id.empty()) {
      reset(true);
      return false;
    }
    // The position is taken even when no such document exists. Next then gives the first key above
    // id and Prev the last one below it; a document at id itself is returned by neither.
    position_ = prefix_ + id;
    direction_ = true;
    hasNext_.Reset();
    hasPrev_.Reset();
    auto db = open();
    if (!db) return false;
    auto there = db->engine().Exists(ctx_, position_);
    return there && *there;
  }

  bool HasNext() override {
    if (!direction_) return false;
    return look(hasNext_, true);
  }

  bool HasPrev() override {
    // Facing forward without a position means standing before the first document, so the engine
    // need not be asked.
    if (direction_ && position_.empty()) return false;
    return look(hasPrev_, false);
  }

  Result<DocumentPtr> Next() override { return step(true); }
  Result<DocumentPtr> Prev() override { return step(false); }
  Result<std::vector<DocumentPtr>> NextN(int64_t count) override { return page(count, true); }
  Result<std::vector<DocumentPtr>> PrevN(int64_t count) override { return page(count, false); }

 private:
  void reset(bool forward) {
    position_.clear();
    direction_ = forward;
    hasNext_.Reset();
    hasPrev_.Reset();
  }

  // open gives the database while its engine is open.
  std::shared_ptr<DatabaseImpl> open() const {
    auto db = collection_->db();
    return db && !db->closed() ? db : nullptr;
  }

  // Without a high bound the end is the prefix with its last byte replaced by 0x20. That lies
  // above the collection's keys as long as the prefix ends in a lower byte.
  std::string forwardUpper() const {
    if (!rangeHigh_.empty()) return rangeHigh_;
    std::string up = prefix_;
    up.back() = '\x20';
    return up;
  }
  std::string forwardLower() const {
    // The added zero byte makes the inclusive lower bound start just past the current document,
    // which would otherwise be returned again. Backward moves need no such step, as their upper
    // bound is exclusive.
    if (!position_.empty()) return position_ + '\0';
    return rangeLow_.empty() ? prefix_ : rangeLow_;
  }
  std::string backwardUpper() const { return position_.empty() ? forwardUpper() : position_; }
  std::string backwardLower() const { return rangeLow_.empty() ? prefix_ : rangeLow_; }

  // walk visits the entries of the move's bounds in its direction.
  Error walk(DatabaseImpl& db, bool forward, const EntryFn& fn) {
    if (forward) return db.engine().Iterate(ctx_, forwardLower(), forwardUpper(), fn);
    return db.engine().IterateReverse(ctx_, backwardUpper(), backwardLower(), fn);
  }

  bool look(utilz::AtomicTriBool& cached, bool forward) {
    // An answer stays valid until a move changes or resets it, so repeated calls cost one key-only
    // read that stops at the first hit.
    if (!cached.IsUnknown()) return cached.IsTrue();
    auto db = open();
    if (!db) return false;
    bool found = false;
    Error e = forward ? iterateEngineKeys(ctx_, db->engine(), forwardLower(), forwardUpper(), false,
                                          [&](std::string_view) -> Result<bool> {
                                            found = true;
                                            return false;
                                          })
                      : iterateEngineKeys(ctx_, db->engine(), backwardUpper(), backwardLower(), true,
                                          [&](std::string_view) -> Result<bool> {
                                            found = true;
                                            return false;
                                          });
    cached.SetBool(!e && found);
    return !e && found;
  }

  // nothingFound sets the state a move that found no entry leaves.
  void nothingFound(bool forward) {
    // Running off the end leaves position_ in place, so a cached hasPrev_ still holds. Running off
    // the start clears it, so Next begins again at the low end and hasNext_ has to be looked up
    // anew.
    if (forward) {
      direction_ = false;
      hasNext_.SetBool(false);
    } else {
      position_.clear();
      direction_ = true;
      hasPrev_.SetBool(false);
      hasNext_.Reset();
    }
  }

  // landed sets the state after a move reached key.
  void landed(bool forward, std::string key, bool more) {
    // The move has already seen whether more follows on its own side; the answer for the other
    // side belonged to the old position and becomes unknown.
    position_ = std::move(key);
    direction_ = forward;
    (forward ? hasNext_ : hasPrev_).SetBool(more);
    (forward ? hasPrev_ : hasNext_).Reset();
  }

  Result<DocumentPtr> step(bool forward) {
    auto db = open();
    if (!db) return Unexpected(ErrEngineClosed);
    // Each round advances by one entry and repeats while that document has expired: with "a"
    // expired and "b" live, the first round lands on "a" and the second returns "b".
    for (;;) {
      std::string key, value;
      bool found = false, more = false;
      Error e = walk(*db, forward, [&](std::string_view k, std::string_view v) -> Result<bool> {
        if (found) {
          more = true;
          return false;
        }
        found = true;
        key = k;
        value = v;
        return true;
      });
      if (e) return Unexpected(wrapErr(e, "error iterating through collection documents"));
      if (!found) {
        nothingFound(forward);
        return Unexpected(ErrDocumentNotFound);
      }
      // Landing comes before parsing, so after a document that cannot be parsed the next call goes
      // on behind it. page does the reverse: an error leaves its position untouched.
      landed(forward, std::move(key), more);
      auto doc = NewDocumentFromRawBytes(value);
      if (!doc) return Unexpected(wrapErr(doc.error(), "error parsing document"));
      if (!(*doc)->Expired()) return DocumentPtr(std::move(*doc));
    }
  }

  Result<std::vector<DocumentPtr>> page(int64_t count, bool forward) {
    std::vector<DocumentPtr> out;
    if (count <= 0) return out;
    auto db = open();
    if (!db) return Unexpected(ErrEngineClosed);
    int64_t hard = db->ResultSetHardLimit();
    // A positive hard limit caps the page: 500 asked with a limit of 100 gives at most 100, while
    // a limit of 0 leaves count as it is.
    size_t size = static_cast<size_t>(hard > 0 && hard < count ? hard : count);
    std::string lastKey;
    bool more = false;
    Error e = walk(*db, forward, [&](std::string_view k, std::string_view v) -> Result<bool> {
      // Expired documents take no room in the page, so fullness is tested on out. The entry that
      // arrives once it is full only proves that more follows and is not parsed.
      if (out.size() >= size) {
        more = true;
        return false;
      }
      auto doc = NewDocumentFromRawBytes(v);
      if (!doc) return Unexpected(doc.error());
      if ((*doc)->Expired()) return true;
      out.emplace_back(std::move(*doc));
      lastKey = k;
      return true;
    });
    if (e) return Unexpected(wrapErr(e, "error iterating through collection documents"));
    if (out.empty()) {
      nothingFound(forward);
      return out;
    }
    landed(forward, std::move(lastKey), more);
    return out;
  }

  // Must stay declared before prefix_, whose initializer reads the name through it; members are
  // initialized in order of declaration.
  std::shared_ptr<collection> collection_;
  std::string position_;
  bool direction_ = true;  // true: forward
  utilz::AtomicTriBool hasNext_, hasPrev_;
  const std::string prefix_;
  std::string rangeLow_, rangeHigh_;
  Context ctx_;
};

}  // namespace

Result<std::shared_ptr<Scroller>> newScroller(const Context& ctx, std::shared_ptr<collection> coll,
                                              const std::string& low, const std::string& high) {
  // Nothing is read from the engine here, so a closed database first shows in a later move.
  return std::shared_ptr<Scroller>(std::make_shared<scroller>(ctx, std::move(coll), low, high));
}

}  // namespace vorn::orvel::db
