// index.h — the index kinds of the database: the single-field index (`orvelIndex`), the compound
// index (`compoundIndex`) and the virtual index over document IDs (`virtualIdIndex`), their key
// windows and their cursors.
//
// An index object holds no data: its entries are keys of the store (index_key.h), written through
// the caller's engine batch by the document write path. Index objects are fixed once made (a
// compound index's `version` only moves when its metadata is saved again) and may be used from any
// number of threads; a cursor is used by one thread at a time.
//
// Key windows run from a lower key (included) to an upper key (excluded). Query scans may build
// an `indexCursor` (or `compoundIndexCursor`) over a window of their own and read it through
// `keyedIndexCursor` to learn each match's entry key.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/db/index/index_key.h"
#include "orvel/engine.h"
#include "orvel/indices.h"

namespace vorn::orvel::db {

// ---- key windows ---------------------------------------------------------------------------

// scanBound is one end of a range: open ends ignore value and inclusive.
struct scanBound {
  Value value;
  bool inclusive = false;
  bool open = true;
};

// IndexableCondition is one condition of a query that an index may answer.
struct IndexableCondition {
  std::string field;
  ComparisonOperator op;
  Value value;
  bool negated = false;
};

// mergeRangeBounds folds the range conditions of one field into the tightest pair of bounds; at
// an equal value an exclusive bound wins.
[[nodiscard]] std::pair<scanBound, scanBound> mergeRangeBounds(const std::vector<IndexableCondition>& conds);

struct keyWindow {
  std::string lower;
  std::string upper;
};

// ---- cursors -------------------------------------------------------------------------------

// keyedIndexCursor gives the entry key of every ID it hands out.
class keyedIndexCursor {
 public:
  virtual ~keyedIndexCursor() = default;
  [[nodiscard]] virtual Result<std::pair<std::vector<std::string>, std::vector<std::string>>> NextKeys(int64_t n) = 0;
};

// indexCursor pages through a key window of the store. Forward it walks [startKey, endKey)
// upwards; reverse it walks [endKey, startKey) downwards. afterKey, when set, resumes strictly
// after that key in the walking direction. totalLimit <= 0 is no limit for Next.
class indexCursor : public IndexCursor, public keyedIndexCursor {
 public:
  std::shared_ptr<Engine> engine;
  std::function<std::string(std::string_view)> docIDOf;
  std::string prefix;  // base of Seek targets
  std::string startKey;
  std::string endKey;
  bool reverse = false;
  bool done = false;
  int64_t totalLimit = 0;
  int64_t totalFetched = 0;
  std::unique_ptr<RawIterator> iterator;
  bool initialized = false;
  std::string afterKey;

  ~indexCursor() override;
  Error Close() override;
  [[nodiscard]] bool HasMore() const override;
  [[nodiscard]] Result<std::vector<std::string>> Next(int64_t n) override;
  [[nodiscard]] Result<std::pair<std::string, bool>> Seek(const std::string& target) override;
  [[nodiscard]] Result<std::pair<std::vector<std::string>, std::vector<std::string>>> NextKeys(int64_t n) override;

 protected:
  Error makeIterator();
  [[nodiscard]] bool inWindow(std::string_view key) const;
};

// collectIndexCursor reads a cursor in pages of min(limit, 10,000) (10,000 without a limit)
// until it has no more or limit IDs are collected; IDs are not made distinct.
[[nodiscard]] Result<std::vector<std::string>> collectIndexCursor(IndexCursor& cursor, int64_t limit);

// deleteKeysWithBatch puts a delete of every stored key under prefix into the batch; the walk's
// and the deletes' failures carry the caller's messages.
Error deleteKeysWithBatch(Engine& engine, const std::string& prefix, EngineBatch& batch, std::string_view walkMessage,
                          std::string_view deleteMessage);
// countKeys counts the stored keys under prefix.
[[nodiscard]] Result<int64_t> countKeys(Engine& engine, const std::string& prefix);

// ---- entry key spaces ----------------------------------------------------------------------

// indexKeySpace is an index whose entries lie under one prefix.
class indexKeySpace {
 public:
  virtual ~indexKeySpace() = default;
  [[nodiscard]] virtual std::string entryPrefix() const = 0;
  [[nodiscard]] virtual std::string getDocIDFromKey(std::string_view key) const = 0;
  // entryKeys gives the keys the index makes for the document.
  [[nodiscard]] virtual std::vector<std::string> entryKeys(const std::string& id,
                                                           const utilz::JsonObject& doc) const = 0;
};

// ---- lists held ----------------------------------------------------------------------------

// listMarker records whether an index has held an entry of a list value (a document whose indexed
// field, or one of its components, is a non-empty list) since its entries were last cleared. A
// document with no list has exactly one entry per tuple of values, at its own value, so a walk of
// a bounded window meets every match at its sort value only while no list was held. The store
// keeps a marker key "il" index-ID that every write of a list value puts in its batch and that a
// clear deletes; the index object mirrors it, set before the write commits and loaded at open.
class listMarker {
 public:
  explicit listMarker(std::string markerKey) : markerKey_(std::move(markerKey)) {}
  virtual ~listMarker() = default;
  // heldLists: whether a list may have been held; a walk that relies on none checks it before it
  // opens its cursors and again after them.
  [[nodiscard]] bool heldLists() const { return held_.load(std::memory_order_seq_cst); }
  // loadListMarker reads the stored marker into the object.
  Error loadListMarker(Engine& engine);
  [[nodiscard]] const std::string& listMarkerKey() const { return markerKey_; }
  // marksList: a write of the document body puts the marker.
  [[nodiscard]] virtual bool marksList(const utilz::JsonObject& doc) const = 0;

 protected:
  // noteListsWithBatch puts the marker into the batch when the value holds a list.
  Error noteListsWithBatch(bool holdsList, EngineBatch& batch);
  Error clearListMarkerWithBatch(EngineBatch& batch) { return batch.Delete(markerKey_); }

 private:
  std::string markerKey_;
  std::atomic<bool> held_{false};
};

// holdsNonEmptyList: the value is a non-empty list.
[[nodiscard]] bool holdsNonEmptyList(const Value& v);

// ---- single-field index --------------------------------------------------------------------

class orvelIndex final : public Index,
                         public indexKeySpace,
                         public listMarker,
                         public std::enable_shared_from_this<orvelIndex> {
 public:
  orvelIndex(std::shared_ptr<Engine> engine, std::string collection, std::string name, std::string field,
             IndexType type);

  // Index.
  Error Add(const std::string& id, const Value& value) override;
  Error AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) override;
  Error Clear() override;
  Error ClearWithBatch(EngineBatch& batch) override;
  [[nodiscard]] std::string Collection() const override { return collection_; }
  [[nodiscard]] Result<std::vector<std::string>> Exists(int64_t limit) override;
  [[nodiscard]] Value ExtractValue(const utilz::JsonObject& doc) const override;
  [[nodiscard]] std::string Field() const override { return field_; }
  [[nodiscard]] Result<std::vector<std::string>> Find(const Value& value, int64_t limit) override;
  [[nodiscard]] Result<IndexCursorPtr> FindCursor(const Value& value, int64_t limit) override;
  [[nodiscard]] Result<std::vector<std::string>> FindRange(const Value& lower, const Value& upper,
                                                           int64_t limit) override;
  [[nodiscard]] Result<IndexCursorPtr> FindRangeCursor(const Value& lower, const Value& upper, int64_t limit) override;
  [[nodiscard]] Result<std::vector<std::string>> FindRangeReverse(const Value& upper, const Value& lower,
                                                                  int64_t limit) override;
  // The lower end comes first.
  [[nodiscard]] Result<IndexCursorPtr> FindRangeReverseCursor(const Value& lower, const Value& upper,
                                                              int64_t limit) override;
  [[nodiscard]] Result<std::vector<std::string>> FindWithBatch(const Value& value, int64_t limit,
                                                               EngineBatch* batch) override;
  [[nodiscard]] std::string ID() const override { return id_; }
  [[nodiscard]] bool IsUnique() const override { return indexType_ == IndexType::Unique; }
  [[nodiscard]] std::string Name() const override { return name_; }
  [[nodiscard]] Result<std::vector<std::string>> NotExists(int64_t limit) override;
  Error Remove(const std::string& id, const Value& value) override;
  Error RemoveWithBatch(const std::string& id, const Value& value, EngineBatch& batch) override;
  [[nodiscard]] Result<IndexStats> Stats() override;
  [[nodiscard]] IndexType Type() const override { return indexType_; }
  Error Update(const std::string& id, const Value& oldValue, const Value& newValue) override;
  Error UpdateWithBatch(const std::string& id, const Value& oldValue, const Value& newValue,
                        EngineBatch& batch) override;

  // indexKeySpace. getDocIDFromKey reads the document when the key holds more than one possible
  // split of value and ID, and takes the split whose document produces the key.
  [[nodiscard]] std::string entryPrefix() const override { return prefix_; }
  [[nodiscard]] std::string getDocIDFromKey(std::string_view key) const override;
  [[nodiscard]] std::vector<std::string> entryKeys(const std::string& id, const utilz::JsonObject& doc) const override;
  [[nodiscard]] bool marksList(const utilz::JsonObject& doc) const override;

  [[nodiscard]] bool isText() const { return indexType_ == IndexType::Text; }
  [[nodiscard]] Result<std::string> encodeIndexValue(const Value& v) const;
  [[nodiscard]] std::string mustEncodeIndexValue(const Value& v) const;
  // entryKeysFor: one key per distinct element of a non-empty list, else one for the value.
  [[nodiscard]] std::vector<std::string> entryKeysFor(const Value& value, const std::string& id) const;
  // splitIndexKey: (key up to the end of the value, the ID, found).
  [[nodiscard]] std::tuple<std::string, std::string, bool> splitIndexKey(std::string_view key) const;
  Error saveMetadata();

  // Key windows.
  [[nodiscard]] Result<keyWindow> keyRangeFor(const scanBound& lower, const scanBound& upper, bool includeNulls) const;
  [[nodiscard]] Result<keyWindow> equalityRange(const Value& v) const;
  [[nodiscard]] Result<keyWindow> prefixRange(const std::string& text) const;
  [[nodiscard]] keyWindow fullRange(bool includeNulls) const;

  // idOfValueKey reads the ID of an entry of the value whose encoded part ends at valueEnd; empty
  // when the key belongs to a longer value that merely starts with the same bytes.
  [[nodiscard]] std::string idOfValueKey(std::string_view key, size_t valueEnd) const;

 private:
  [[nodiscard]] bool documentProduces(std::string_view id, std::string_view key) const;
  Result<std::vector<std::string>> collectWindow(const keyWindow& w, int64_t limit, bool reverse,
                                                 std::string_view message) const;
  Result<IndexCursorPtr> windowCursor(const keyWindow& w, bool reverse, int64_t limit) const;

  std::string id_;
  std::string name_;
  std::string collection_;
  std::string field_;
  IndexType indexType_;
  std::shared_ptr<Engine> engine_;
  std::string prefix_;
};

[[nodiscard]] Result<IndexPtr> newIndex(std::shared_ptr<Engine> engine, const std::string& collection,
                                        const std::string& name, const std::string& field, IndexType type);

// ---- compound index ------------------------------------------------------------------------

class compoundIndex final : public Index,
                            public indexKeySpace,
                            public listMarker,
                            public std::enable_shared_from_this<compoundIndex> {
 public:
  compoundIndex(std::shared_ptr<Engine> engine, std::string collection, std::string name,
                std::vector<IndexField> fields, IndexType type, int64_t version);

  Error Add(const std::string& id, const Value& value) override;
  Error AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) override;
  Error Clear() override;
  Error ClearWithBatch(EngineBatch& batch) override;
  [[nodiscard]] std::string Collection() const override { return collection_; }
  [[nodiscard]] Result<std::vector<std::string>> Exists(int64_t limit) override;
  // ExtractValue gives one value per component, null for a missing one.
  [[nodiscard]] Value ExtractValue(const utilz::JsonObject& doc) const override;
  [[nodiscard]] std::string Field() const override { return fields_.empty() ? std::string() : fields_[0].Field; }
  [[nodiscard]] Result<std::vector<std::string>> Find(const Value& value, int64_t limit) override;
  [[nodiscard]] Result<IndexCursorPtr> FindCursor(const Value& value, int64_t limit) override;
  [[nodiscard]] Result<std::vector<std::string>> FindRange(const Value& lower, const Value& upper,
                                                           int64_t limit) override;
  [[nodiscard]] Result<IndexCursorPtr> FindRangeCursor(const Value& lower, const Value& upper, int64_t limit) override;
  [[nodiscard]] Result<std::vector<std::string>> FindRangeReverse(const Value& upper, const Value& lower,
                                                                  int64_t limit) override;
  // The upper end comes first.
  [[nodiscard]] Result<IndexCursorPtr> FindRangeReverseCursor(const Value& upper, const Value& lower,
                                                              int64_t limit) override;
  // FindWithBatch is Find: the batch is not read.
  [[nodiscard]] Result<std::vector<std::string>> FindWithBatch(const Value& value, int64_t limit,
                                                               EngineBatch* batch) override;
  [[nodiscard]] std::string ID() const override { return id_; }
  [[nodiscard]] bool IsUnique() const override { return indexType_ == IndexType::Unique; }
  [[nodiscard]] std::string Name() const override { return name_; }
  [[nodiscard]] Result<std::vector<std::string>> NotExists(int64_t limit) override;
  Error Remove(const std::string& id, const Value& value) override;
  Error RemoveWithBatch(const std::string& id, const Value& value, EngineBatch& batch) override;
  [[nodiscard]] Result<IndexStats> Stats() override;
  [[nodiscard]] IndexType Type() const override { return indexType_; }
  Error Update(const std::string& id, const Value& oldValue, const Value& newValue) override;
  Error UpdateWithBatch(const std::string& id, const Value& oldValue, const Value& newValue,
                        EngineBatch& batch) override;

  [[nodiscard]] std::string entryPrefix() const override { return prefix_; }
  [[nodiscard]] std::string getDocIDFromKey(std::string_view key) const override;
  [[nodiscard]] std::vector<std::string> entryKeys(const std::string& id, const utilz::JsonObject& doc) const override;
  [[nodiscard]] bool marksList(const utilz::JsonObject& doc) const override;

  [[nodiscard]] std::vector<IndexField> Fields() const { return fields_; }
  // sparse: a presence component leaves out every document where its field is missing or null.
  [[nodiscard]] bool sparse() const {
    for (const auto& f : fields_)
      if (f.Presence) return true;
    return false;
  }
  // holdsList: a value component (not a presence one) of the values is a non-empty list.
  [[nodiscard]] bool holdsList(const Value& values) const;
  [[nodiscard]] int64_t version() const { return version_.load(); }
  [[nodiscard]] bool isText() const { return indexType_ == IndexType::Text; }
  // Rebuild does nothing: the index set rebuilds its indices.
  Error Rebuild() { return {}; }
  Error saveMetadata();

  // formatCompoundIndexKeys: one key per tuple of component values (at most 64 tuples, else one
  // tuple of the whole values); a value list of the wrong length gives no keys.
  [[nodiscard]] Result<std::vector<std::string>> formatCompoundIndexKeys(const Value& values,
                                                                         const std::string& id) const;
  [[nodiscard]] Result<std::string> encodeCompoundComponentAt(size_t pos, const Value& v) const;
  [[nodiscard]] Result<std::string> encodeCompoundTuple(const Value::List& tuple, size_t first) const;

  // Key windows.
  [[nodiscard]] keyWindow componentBand(const std::string& base, size_t k, const Value& v) const;
  // keyRangeFor constrains component k (= number of prefix values) by the bounds. On a descending
  // component the window also holds every key whose component extends a bound's text, since
  // inverted bytes do not reverse the order of a text and its extensions: the caller's residual
  // test decides those.
  [[nodiscard]] Result<keyWindow> keyRangeFor(const Value::List& prefixValues, const scanBound& lower,
                                              const scanBound& upper) const;
  [[nodiscard]] Result<keyWindow> existsRangeAfter(const Value::List& prefixValues) const;
  [[nodiscard]] keyWindow nullRange() const;
  [[nodiscard]] Result<IndexCursorPtr> openPrefixCursor(const Value::List& prefixValues, const Value& lower,
                                                        const Value& upper, int64_t limit, bool reverse) const;
  // windowCursor makes a compound cursor over a window.
  [[nodiscard]] std::shared_ptr<indexCursor> windowCursor(const keyWindow& w, bool reverse, int64_t limit) const;

 private:
  Error commitOwn(const std::function<Error(EngineBatch&)>& fill, std::string_view commitMessage);
  // prefixBase is the entry prefix followed by the tuple of the prefix values.
  Result<std::string> prefixBase(const Value::List& prefixValues) const;
  Result<std::string> descendingLowerKey(const std::string& base, const scanBound& b) const;

  std::string id_;
  std::string name_;
  std::string collection_;
  std::vector<IndexField> fields_;
  IndexType indexType_;
  std::shared_ptr<Engine> engine_;
  std::atomic<int64_t> version_;
  std::string prefix_;
};

// compoundIndexCursor is an index cursor over a compound window; Seek is not offered.
class compoundIndexCursor final : public indexCursor {
 public:
  std::shared_ptr<const compoundIndex> index;
  [[nodiscard]] Result<std::pair<std::string, bool>> Seek(const std::string& target) override;
};

// validateCompoundIndexFields: at least two components, none empty, none twice.
[[nodiscard]] Error validateCompoundIndexFields(const std::vector<IndexField>& fields);
[[nodiscard]] Result<IndexPtr> newCompoundIndex(std::shared_ptr<Engine> engine, const std::string& collection,
                                                const std::string& name, const std::vector<IndexField>& fields,
                                                IndexType type);

// loadIndexFromMetadata builds an index from its stored record without touching the store.
[[nodiscard]] Result<IndexPtr> loadIndexFromMetadata(std::shared_ptr<Engine> engine, const std::string& id,
                                                     std::string_view record);

// ---- virtual _id index ---------------------------------------------------------------------

// virtualIdIndex presents the document records of a collection as a unique index over "_id".
// It stores nothing: its writes do nothing.
class virtualIdIndex final : public Index {
 public:
  virtualIdIndex(std::string collection, std::shared_ptr<Engine> engine)
      : collection_(std::move(collection)), engine_(std::move(engine)) {}

  Error Add(const std::string&, const Value&) override { return {}; }
  Error AddWithBatch(const std::string&, const Value&, EngineBatch&) override { return {}; }
  Error Clear() override { return {}; }
  Error ClearWithBatch(EngineBatch&) override { return {}; }
  [[nodiscard]] std::string Collection() const override { return collection_; }
  [[nodiscard]] Result<std::vector<std::string>> Exists(int64_t limit) override;
  [[nodiscard]] Value ExtractValue(const utilz::JsonObject& doc) const override;
  [[nodiscard]] std::string Field() const override { return "_id"; }
  [[nodiscard]] Result<std::vector<std::string>> Find(const Value& value, int64_t limit) override;
  [[nodiscard]] Result<IndexCursorPtr> FindCursor(const Value& value, int64_t limit) override;
  [[nodiscard]] Result<std::vector<std::string>> FindRange(const Value& start, const Value& end,
                                                           int64_t limit) override;
  [[nodiscard]] Result<IndexCursorPtr> FindRangeCursor(const Value& start, const Value& end, int64_t limit) override;
  [[nodiscard]] Result<std::vector<std::string>> FindRangeReverse(const Value& start, const Value& end,
                                                                  int64_t limit) override;
  // The lower end comes first.
  [[nodiscard]] Result<IndexCursorPtr> FindRangeReverseCursor(const Value& start, const Value& end,
                                                              int64_t limit) override;
  [[nodiscard]] Result<std::vector<std::string>> FindWithBatch(const Value& value, int64_t limit,
                                                               EngineBatch*) override {
    return Find(value, limit);
  }
  [[nodiscard]] std::string ID() const override { return "virtual_id_" + collection_; }
  [[nodiscard]] bool IsUnique() const override { return true; }
  [[nodiscard]] std::string Name() const override { return "_id"; }
  [[nodiscard]] Result<std::vector<std::string>> NotExists(int64_t) override { return std::vector<std::string>{}; }
  Error Remove(const std::string&, const Value&) override { return {}; }
  Error RemoveWithBatch(const std::string&, const Value&, EngineBatch&) override { return {}; }
  [[nodiscard]] Result<IndexStats> Stats() override;
  [[nodiscard]] IndexType Type() const override { return IndexType::Unique; }
  Error Update(const std::string&, const Value&, const Value&) override { return {}; }
  Error UpdateWithBatch(const std::string&, const Value&, const Value&, EngineBatch&) override { return {}; }

  // docKeyRange gives the document-key window of an "_id" range for the planner's scans.
  [[nodiscard]] keyWindow docKeyRange(const Value& low, bool lowInclusive, bool lowOpen, const Value& high,
                                      bool highInclusive, bool highOpen) const;
  // keyFor gives the document key of a value's identifier text.
  [[nodiscard]] std::string keyFor(const Value& v) const;
  [[nodiscard]] std::string docPrefix() const;

 private:
  Result<std::vector<std::string>> walk(const std::string& lower, const std::string& upper, bool reverse, int64_t limit,
                                        std::string_view message) const;
  std::string collection_;
  std::shared_ptr<Engine> engine_;
};

// idText is the identifier text of a value: a text as it is, anything else in its plain form.
[[nodiscard]] std::string idText(const Value& v);

}  // namespace vorn::orvel::db
