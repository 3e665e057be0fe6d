// cursor.h — a finished result set in memory: documents with their IDs and a movable position.
//
// Queries and multi-document reads hand out a Cursor. Nothing is read from the store after it is
// made. It steps (Next, Previous), reads the current document (Doc, ID, JSON, Map, Decode), derives
// new cursors (SortBy, Filter, Limit, Skip), walks everything (ForEach, Batch) and exports the whole
// result (Export). A cursor stands before its first document when made. One cursor may be used by
// several threads: a reader/writer lock guards its state. Filter calls its predicate under the
// read lock, so the predicate must not move the same cursor; ForEach and Batch hold no lock while
// their callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvel/condition.h"
#include "orvel/document.h"
#include "orvel/errors.h"

namespace vorn::orvel {

using DocumentPtr = std::shared_ptr<Document>;

inline const Error ErrCursorOutOfBounds = NewError("cursor position out of bounds");

// The exception MustID raises; it carries the error ID gave.
struct CursorPanic : std::runtime_error {
  explicit CursorPanic(Error e) : std::runtime_error(ErrorText(e)), err(std::move(e)) {}
  Error err;
};

// ExportedCursor holds every document's stored record and the IDs in cursor order. Its JSON form
// writes each record as base64 text under "docs", the IDs under "docIDs".
struct ExportedCursor {
  std::vector<std::string> Docs;
  std::vector<std::string> DocIDs;
};

// CursorExport renders a cursor's whole result at once, whatever its position. Each operation
// holds the cursor's read lock while it runs.
class CursorExport {
 public:
  virtual ~CursorExport() = default;
  // FullCursor copies the records and IDs; never fails.
  [[nodiscard]] virtual Result<ExportedCursor> FullCursor() = 0;
  // JSON gives each document's body in cursor order (the documents' own bytes); never fails.
  [[nodiscard]] virtual Result<std::vector<std::string>> JSON() = 0;
  // JSONPretty gives the bodies as one JSON array indented by two spaces, members in ascending
  // key order; "[]" for no document.
  [[nodiscard]] virtual Result<std::string> JSONPretty() = 0;
  // Decode decodes the whole result, as one JSON array of the bodies, into the target (a list of
  // records, typically). Each body goes straight into its element, so integers keep every digit.
  template <class T>
  [[nodiscard]] Error Decode(T& target) {
    return decodeArray([&target](std::string_view array) { return utilz::DecodeJSON(array, target); });
  }

 protected:
  // decodeArray hands the JSON array of all bodies to the decoder and wraps its failure.
  virtual Error decodeArray(const std::function<Error(std::string_view)>& decode) = 0;
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  // AllDocs and AllIDs copy the lists in cursor order; never fail.
  [[nodiscard]] virtual Result<std::vector<DocumentPtr>> AllDocs() = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> AllIDs() = 0;
  // Batch walks every document from the start in lists of size (100 when size <= 0); the list is
  // valid only during the call. A callback error ends the walk and comes back unchanged; after a
  // full walk the recorded context error (usually none) is answered.
  virtual Error Batch(int64_t size, const std::function<Error(const std::vector<DocumentPtr>&)>& fn) = 0;
  // Close empties the document lists; Count still answers the original number. Always succeeds.
  virtual Error Close() = 0;
  // Count is the number of documents the cursor was made with.
  [[nodiscard]] virtual Result<int64_t> Count() = 0;
  // Doc gives the current document; "cursor position out of bounds" outside the list.
  [[nodiscard]] virtual Result<DocumentPtr> Doc() = 0;
  // Err is the context error recorded by Next or Previous, or none.
  [[nodiscard]] virtual Error Err() = 0;
  // Export gives a view that renders the whole result; it stays bound to this cursor.
  [[nodiscard]] virtual std::shared_ptr<CursorExport> Export() = 0;
  // Filter makes a cursor of the documents the predicate keeps; a predicate error ends it.
  [[nodiscard]] virtual Result<std::shared_ptr<Cursor>> Filter(
      const std::function<Result<bool>(const DocumentPtr&)>& keep) = 0;
  // ForEach walks every document from the start; the rules of Batch apply.
  virtual Error ForEach(const std::function<Error(const DocumentPtr&)>& fn) = 0;
  [[nodiscard]] virtual bool HasNext() = 0;
  [[nodiscard]] virtual bool HasPrevious() = 0;
  // ID gives the current document's ID; "cursor position out of bounds" outside the list.
  [[nodiscard]] virtual Result<std::string> ID() = 0;
  [[nodiscard]] virtual Result<bool> IsEmpty() = 0;
  // JSON gives the current document's body.
  [[nodiscard]] virtual Result<std::string> JSON() = 0;
  // Limit views the first n documents; n <= 0 gives this same cursor. Never fails.
  [[nodiscard]] virtual Result<std::shared_ptr<Cursor>> Limit(int64_t n) = 0;
  // Map gives the current document's body as a generic object.
  [[nodiscard]] virtual Result<utilz::JsonObject> Map() = 0;
  // MustID is ID that raises CursorPanic instead of failing.
  [[nodiscard]] virtual std::string MustID() = 0;
  // Next and Previous step; false (and the error recorded) when the context has ended, false at
  // either end without moving.
  virtual bool Next() = 0;
  virtual bool Previous() = 0;
  // Rewind stands before the first document, RewindToEnd after the last. Always succeed.
  virtual Error Rewind() = 0;
  virtual Error RewindToEnd() = 0;
  // Skip views all but the first n documents; n <= 0 gives this same cursor. Never fails.
  [[nodiscard]] virtual Result<std::shared_ptr<Cursor>> Skip(int64_t n) = 0;
  // SortBy makes a stably sorted cursor by the value at a dotted field path; never fails.
  [[nodiscard]] virtual Result<std::shared_ptr<Cursor>> SortBy(const std::string& field, SortOrder order) = 0;
  // WithContext sets the context Next and Previous look at and gives this same cursor.
  virtual std::shared_ptr<Cursor> WithContext(const Context& ctx) = 0;

  // Decode decodes the current document's body into the target.
  template <class T>
  [[nodiscard]] Error Decode(T& target) {
    auto doc = currentDocForRead("Decode");
    if (!doc) return doc.error();
    return orvel::Decode(**doc, target);
  }

 protected:
  // currentDocForRead is Doc for JSON, Map and Decode: a failure is logged a second time under fn.
  virtual Result<DocumentPtr> currentDocForRead(std::string_view fn) = 0;
};

}  // namespace vorn::orvel

namespace vorn::utilz {
template <>
struct JsonCodec<orvel::ExportedCursor> {
  static void Encode(JsonWriter& w, const orvel::ExportedCursor& c);
  static void Decode(JsonReader& r, orvel::ExportedCursor& c);
};
}  // namespace vorn::utilz
