// export_lines.h — the line reader of the import formats.
//
// A line ends at a line feed, with a carriage return right before it removed; the last line may
// lack its line feed. With a maximum, a longer line is an error (ErrLineTooLong).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvel/engine.h"
#include "orvel/stream.h"

namespace vorn::orvel::db {

inline const Error ErrLineTooLong = Error::Sentinel("bufio.Scanner: token too long");

class lineReader {
 public:
  lineReader(Reader& src, size_t bufSize, size_t maxLine = 0);
  // ReadLine gives the next line without its end; ErrEOF after the last one. On a failure
  // nothing of a line begun is given.
  [[nodiscard]] Result<std::string> ReadLine();

 private:
  Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t cap_, pos_ = 0, end_ = 0, max_;
  bool eof_ = false;
};

// rollingBatch holds the engine batch in use; the one held at the end is rolled back (after a
// commit that gives it back nothing).
struct rollingBatch {
  std::unique_ptr<EngineBatch> b;
  ~rollingBatch() {
    if (b) IgnoreError(b->Rollback(), "a rollback of an uncommitted batch only frees it");
  }
};

// removeCollectionRecords deletes a collection's documents, its record and its counter directly
// through the engine (absent keys are no failure). On a failure, failedTag names the step and the
// error carries docsMessage (filled with the name) for the documents or the fixed texts for the
// record and the counter.
[[nodiscard]] Error removeCollectionRecords(const Context& ctx, Engine& eng, const std::string& coll,
                                            std::string_view docsMessage, std::string& failedTag);

// keyCollection finds the collection a stored key belongs to, for the import's filter.
[[nodiscard]] std::optional<std::string> keyCollection(std::string_view key);

}  // namespace vorn::orvel::db
