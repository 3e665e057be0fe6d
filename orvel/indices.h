// indices.h — the secondary indices of a collection: one index (`Index`), its paged reader
// (`IndexCursor`), the index set of a collection (`Indices`) and what a caller declares
// (`IndexDescription`).
//
// Entries live in the same store as the documents and are written in the same engine batch as the
// document record, so an index object holds no data of its own. Every index kind keeps one scan
// contract: a key that yields no document ID never counts, a limit of 0 or less means none,
// equality lookups give distinct IDs, range walks count entries (one per list element) and drop
// repeats afterwards. Index objects and index sets may be used from any number of threads at
// once; a cursor is used by one thread at a time and must be closed by its user.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel/condition.h"
#include "orvel/engine.h"
#include "orvel/layout.h"
#include "orvel/value.h"
#include "utilz/json.h"

namespace vorn::orvel {

// IndexField is one component of a compound index: a field path and its order (1 descending,
// every other value ascending). A presence component (Presence) holds whether the field is present
// and not null instead of its value, and only documents where it is get entries: the index is
// sparse, holding the documents that a "$exists" true condition on the field asks for.
struct IndexField {
  std::string Field;
  SortOrder Order = SortAscending;
  bool Presence = false;
  friend bool operator==(const IndexField&, const IndexField&) = default;
  static auto JsonFields() {
    return utilz::Fields(utilz::Field("field", &IndexField::Field), utilz::Field("order", &IndexField::Order),
                         utilz::Field("presence", &IndexField::Presence, utilz::OmitEmpty));
  }
};

// PresenceOf is the presence component of a field.
inline IndexField PresenceOf(std::string field) { return IndexField{std::move(field), SortAscending, true}; }

// IndexDescription is what a caller asks for: a single-field index (Field) or a compound index
// (Fields, at least two components, general or text type).
struct IndexDescription {
  std::string Name;
  std::string Field;
  std::vector<IndexField> Fields;
  IndexType Type = IndexType::General;
  friend bool operator==(const IndexDescription&, const IndexDescription&) = default;
};

// A paged reader of document IDs over a key window of an index.
class IndexCursor {
 public:
  virtual ~IndexCursor() = default;
  // Close ends the cursor and releases its store iterator; later Next calls give nothing.
  virtual Error Close() = 0;
  // HasMore: whether Next may still give IDs.
  [[nodiscard]] virtual bool HasMore() const = 0;
  // Next gives up to n further IDs; n <= 0 ends the cursor.
  [[nodiscard]] virtual Result<std::vector<std::string>> Next(int64_t n) = 0;
  // Seek moves to the first ID at or after target (at or before it walking backwards) and gives
  // it with found; not found ends the cursor.
  [[nodiscard]] virtual Result<std::pair<std::string, bool>> Seek(const std::string& target) = 0;
};

using IndexCursorPtr = std::shared_ptr<IndexCursor>;

// Statistics of one index; the keys differ per kind of index.
using IndexStats = Value::Map;

// One secondary index. Values are document values (null included); limits <= 0 mean none.
class Index {
 public:
  virtual ~Index() = default;
  // Add puts the document's entries for the value in a batch of its own (unique test first).
  virtual Error Add(const std::string& id, const Value& value) = 0;
  // AddWithBatch puts the entries into the caller's batch; no unique test, nothing committed.
  virtual Error AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) = 0;
  // Clear removes every entry of the index; its metadata record stays.
  virtual Error Clear() = 0;
  // ClearWithBatch deletes every stored entry of the index through the batch.
  virtual Error ClearWithBatch(EngineBatch& batch) = 0;
  [[nodiscard]] virtual std::string Collection() const = 0;
  // Exists gives the documents that have a value for the index.
  [[nodiscard]] virtual Result<std::vector<std::string>> Exists(int64_t limit) = 0;
  // ExtractValue gives the index's value in a document body: the value at the field path, null
  // when there is none (a compound index: the list of its component values).
  [[nodiscard]] virtual Value ExtractValue(const utilz::JsonObject& doc) const = 0;
  // Field is the indexed field path (a compound index: its first component's).
  [[nodiscard]] virtual std::string Field() const = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> Find(const Value& value, int64_t limit) = 0;
  [[nodiscard]] virtual Result<IndexCursorPtr> FindCursor(const Value& value, int64_t limit) = 0;
  // FindRange: values from lower up to upper, both included, ascending.
  [[nodiscard]] virtual Result<std::vector<std::string>> FindRange(const Value& lower, const Value& upper,
                                                                   int64_t limit) = 0;
  [[nodiscard]] virtual Result<IndexCursorPtr> FindRangeCursor(const Value& lower, const Value& upper,
                                                               int64_t limit) = 0;
  // FindRangeReverse: values from upper down to lower, both included; the upper end comes first.
  [[nodiscard]] virtual Result<std::vector<std::string>> FindRangeReverse(const Value& upper, const Value& lower,
                                                                          int64_t limit) = 0;
  // FindRangeReverseCursor: a descending cursor. The single-field and the _id index take the
  // lower end first; the compound index takes the upper end first, as FindRangeReverse does.
  [[nodiscard]] virtual Result<IndexCursorPtr> FindRangeReverseCursor(const Value& first, const Value& second,
                                                                      int64_t limit) = 0;
  // FindWithBatch is Find that also sees the batch's pending writes (nullptr: Find).
  [[nodiscard]] virtual Result<std::vector<std::string>> FindWithBatch(const Value& value, int64_t limit,
                                                                       EngineBatch* batch) = 0;
  // ID names the metadata record "im" 0x1F ID.
  [[nodiscard]] virtual std::string ID() const = 0;
  [[nodiscard]] virtual bool IsUnique() const = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
  // NotExists gives the documents without a value for the index.
  [[nodiscard]] virtual Result<std::vector<std::string>> NotExists(int64_t limit) = 0;
  virtual Error Remove(const std::string& id, const Value& value) = 0;
  virtual Error RemoveWithBatch(const std::string& id, const Value& value, EngineBatch& batch) = 0;
  [[nodiscard]] virtual Result<IndexStats> Stats() = 0;
  [[nodiscard]] virtual IndexType Type() const = 0;
  // Update moves the entries from the old value to the new one (writes only the difference).
  virtual Error Update(const std::string& id, const Value& oldValue, const Value& newValue) = 0;
  virtual Error UpdateWithBatch(const std::string& id, const Value& oldValue, const Value& newValue,
                                EngineBatch& batch) = 0;
};

using IndexPtr = std::shared_ptr<Index>;

// The index set of one collection. Document writes call the WithBatch forms with the batch that
// carries the document record and commit it themselves; the set never commits a caller's batch.
class Indices {
 public:
  virtual ~Indices() = default;
  // Add declares a single-field index and writes its metadata record; it has no entries yet.
  virtual Error Add(const std::string& name, const std::string& field, IndexType type) = 0;
  // AllQuerableIndices gives the set's indices, then a virtual unique index over "_id".
  [[nodiscard]] virtual std::vector<IndexPtr> AllQuerableIndices() const = 0;
  // Clear removes every entry of every index; indices and records stay.
  virtual Error Clear() = 0;
  [[nodiscard]] virtual std::string Collection() const = 0;
  // Get gives the named index, nullptr when the set has none of that name.
  [[nodiscard]] virtual IndexPtr Get(const std::string& name) const = 0;
  // GetMatches gives the IDs that match every (index name, value) pair; a text ending in "*" or
  // "%" is a prefix.
  [[nodiscard]] virtual Result<std::vector<std::string>> GetMatches(const std::map<std::string, Value>& query) = 0;
  [[nodiscard]] virtual bool HasIndex(const std::string& name) const = 0;
  virtual Error IndexDocument(const std::string& id, const utilz::JsonObject& body) = 0;
  // IndexDocumentWithBatch adds a new document's entries, after every unique test has passed.
  virtual Error IndexDocumentWithBatch(const std::string& id, const utilz::JsonObject& body, EngineBatch& batch) = 0;
  // IndexList gives the set's indices in no fixed order, without the _id index.
  [[nodiscard]] virtual std::vector<IndexPtr> IndexList() const = 0;
  // Rebuild clears every index and indexes every document of the collection anew.
  virtual Error Rebuild() = 0;
  // Remove drops an index with its entries and its metadata record.
  virtual Error Remove(const std::string& name) = 0;
  virtual Error RemoveDocument(const std::string& id, const utilz::JsonObject* body) = 0;
  // RemoveDocumentWithBatch removes a document's entries (body nullptr: found from the store).
  virtual Error RemoveDocumentWithBatch(const std::string& id, const utilz::JsonObject* body, EngineBatch& batch) = 0;
  [[nodiscard]] virtual Result<std::map<std::string, IndexStats>> Stats() = 0;
  virtual Error UpdateDocument(const std::string& id, const utilz::JsonObject* oldBody,
                               const utilz::JsonObject& newBody) = 0;
  // UpdateDocumentWithBatch moves a document's entries from the old body (nullptr: read the
  // stored one) to the new one.
  virtual Error UpdateDocumentWithBatch(const std::string& id, const utilz::JsonObject* oldBody,
                                        const utilz::JsonObject& newBody, EngineBatch& batch) = 0;
};

using IndicesPtr = std::shared_ptr<Indices>;

}  // namespace vorn::orvel
