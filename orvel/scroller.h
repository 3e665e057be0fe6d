// scroller.h — a walk over one collection's stored documents in ID order, directly on the store,
// one document or one page at a time, forwards or backwards.
//
// A scroller keeps only a position and two cached answers between calls; it never holds a result
// in memory. It serves one task at a time. Moves skip expired documents; HasNext and HasPrev
// count every stored key, expired documents included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "orvel/document.h"

namespace vorn::orvel {

class Scroller {
 public:
  virtual ~Scroller() = default;
  // Close does nothing: a scroller holds no resources and may be used again.
  virtual void Close() = 0;
  // First stands before the first document; Last after the last.
  virtual void First() = 0;
  // Goto makes the document with that ID the current one and answers whether it exists; Next then
  // gives the document after it, Prev the one before it.
  virtual bool Goto(const std::string& id) = 0;
  [[nodiscard]] virtual bool HasNext() = 0;
  [[nodiscard]] virtual bool HasPrev() = 0;
  virtual void Last() = 0;
  // Next and Prev give the neighbouring live document, or ErrDocumentNotFound at the end.
  [[nodiscard]] virtual Result<std::shared_ptr<Document>> Next() = 0;
  // NextN and PrevN give up to count live documents (at most the database's hard result limit);
  // PrevN in descending ID order. Nothing found is an empty list, not an error.
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<Document>>> NextN(int64_t count) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Document>> Prev() = 0;
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<Document>>> PrevN(int64_t count) = 0;
};

}  // namespace vorn::orvel
