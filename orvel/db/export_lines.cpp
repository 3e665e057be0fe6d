/*
 * Splits a byte stream into lines for the import, clears one collection out of the engine, and
 * works out the collection named in a stored key. The line reader keeps its buffer position
 * between calls, so one object must serve a stream from start to end. The two functions keep no
 * state and can be called on their own.
 */
#include "orvel/db/export_lines.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "orvel/db/database_util.h"

namespace vorn::orvel::db {

// A size of zero becomes one byte, because a read into an empty buffer would give nothing and be
// taken for the end.
lineReader::lineReader(Reader& src, size_t bufSize, size_t maxLine)
    : src_(src), buf_(std::make_unique<char[]>(bufSize ? bufSize : 1)), cap_(bufSize ? bufSize : 1), max_(maxLine) {}

Result<std::string> lineReader::ReadLine() {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      if (eof_) {
        if (line.empty()) return Unexpected(ErrEOF);
        break;
      }
      IOResult r = src_.Read(std::span<char>(buf_.get(), cap_));
      if (r.err && !Is(r.err, ErrEOF)) return Unexpected(r.err);
      pos_ = 0;
      end_ = static_cast<size_t>(std::max<int64_t>(r.n, 0));
      // The end may come with the last bytes; a read that gives nothing is the end as well.
      if (r.err || end_ == 0) eof_ = true;
      // Goes round once more so the end branch decides: text already gathered is returned as the
      // last line, otherwise ErrEOF.
      if (end_ == 0) continue;
    }
    const char* start = buf_.get() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    size_t k = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - pos_;
    line.append(start, k);
    pos_ += k;
    // Stops a long line before it is gathered whole. The extra byte leaves room for a carriage
    // return: with a maximum of 4, "abcd\r" passes here and is cut to 4 below.
    if (max_ > 0 && line.size() > max_ + 1) return Unexpected(ErrLineTooLong);
    if (nl) {
      ++pos_;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (max_ > 0 && line.size() > max_) return Unexpected(ErrLineTooLong);
  return line;
}

Error removeCollectionRecords(const Context& ctx, Engine& eng, const std::string& coll, std::string_view docsMessage,
                              std::string& failedTag) {
  std::string d = documentPrefix(coll);
  if (auto [n, e] = eng.DeleteRange(ctx, d, prefixEnd(d)); e) {
    failedTag = "engine.DeleteRange";
    return wrapErr(e, std::string(docsMessage), coll);
  }
  failedTag = "engine.Delete";
  if (Error e = eng.Delete(ctx, collectionKey(coll)); e && !Is(e, ErrDocumentNotFound))
    return wrapErr(e, "failed to delete collection metadata for %s", coll);
  if (Error e = eng.Delete(ctx, counterKey(coll)); e && !Is(e, ErrDocumentNotFound))
    return wrapErr(e, "failed to delete collection counter for %s", coll);
  failedTag.clear();
  return {};
}

std::optional<std::string> keyCollection(std::string_view key) {
  struct Rule {
    std::string_view prefix;
    size_t field;
    size_t minFields;
  };
  // Fields count from 1, and the separator in each prefix keeps "c" from matching "cc" keys.
  // "d\x1fa\x1f2" splits into d, a, 2 and gives "a".
  static constexpr Rule rules[] = {{"d\x1f", 2, 3},  {"c\x1f", 2, 2}, {"cc\x1f", 2, 2}, {"ix\x1f", 2, 2},
                                   {"im\x1f", 2, 3}, {"t\x1f", 3, 4}, {"z\x1f", 3, 3}};
  for (const auto& r : rules) {
    if (key.substr(0, r.prefix.size()) != r.prefix) continue;
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
      size_t p = key.find('\x1f', start);
      fields.push_back(key.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
    if (fields.size() < r.minFields) return std::nullopt;
    return std::string(fields[r.field - 1]);
  }
  return std::nullopt;
}

}  // namespace vorn::orvel::db
