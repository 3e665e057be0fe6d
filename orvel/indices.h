// indices.h — what the document layer asks of a collection's secondary indices.
//
// Every document write, deletion and drop keeps the index entries of its documents in the same
// engine batch as the document record, through the collection's index set. Each operation is
// safe beside the others: an index set guards itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "orvel/engine.h"
#include "utilz/json.h"

namespace vorn::orvel {

class Index {
 public:
  virtual ~Index() = default;
  [[nodiscard]] virtual std::string Name() const = 0;
  // ID names the index's metadata record: "im" 0x1F ID.
  [[nodiscard]] virtual std::string ID() const = 0;
  // ClearWithBatch deletes every entry of the index through the batch.
  virtual Error ClearWithBatch(EngineBatch& batch) = 0;
};

using IndexPtr = std::shared_ptr<Index>;

// The index set of one collection.
class Indices {
 public:
  virtual ~Indices() = default;
  // IndexList gives the set's indices in no fixed order.
  [[nodiscard]] virtual std::vector<IndexPtr> IndexList() const = 0;
  // IndexDocumentWithBatch adds a new document's entries, after every unique test has passed.
  virtual Error IndexDocumentWithBatch(const std::string& id, const utilz::JsonObject& body, EngineBatch& batch) = 0;
  // UpdateDocumentWithBatch moves a document's entries from the old body (nullptr: read the
  // stored one) to the new one.
  virtual Error UpdateDocumentWithBatch(const std::string& id, const utilz::JsonObject* oldBody,
                                        const utilz::JsonObject& newBody, EngineBatch& batch) = 0;
  // RemoveDocumentWithBatch removes a document's entries (oldBody nullptr: found from the store).
  virtual Error RemoveDocumentWithBatch(const std::string& id, const utilz::JsonObject* oldBody,
                                        EngineBatch& batch) = 0;
};

using IndicesPtr = std::shared_ptr<Indices>;

}  // namespace vorn::orvel
