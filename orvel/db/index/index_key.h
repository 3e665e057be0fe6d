// index_key.h — the stored form of index entries: the order-preserving number text, the encoded
// value of single-field entries, the component texts of compound entries, index identifiers and
// metadata records.
//
// Key layouts (0x1F separates every part):
//   single-field entry  "ix" coll field encoded-value doc-ID
//   compound entry      "ix" coll "@compound" index-name c1 ... cN doc-ID
//   metadata record     "im" index-ID → JSON
//   list marker         "il" index-ID → empty (the index has held a list value, index.h)
// Byte order of the keys is the order of the indexed values. Every function here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "orvel/indices.h"
#include "orvel/value.h"

namespace vorn::orvel::db {

inline constexpr std::string_view kIndexEntryTag = "ix";
inline constexpr std::string_view kIndexMetaTag = "im";
inline constexpr std::string_view kIndexListTag = "il";
inline constexpr std::string_view kCompoundTag = "@compound";
inline constexpr int64_t kCompoundMetaVersion = 3;
inline constexpr size_t kMaxCompoundTuples = 64;

// lexEncodeNumber gives the order-preserving text of a number (any integer, float or JSON number
// text); other values fail with "unsupported numeric type: %T". Equal numbers give equal texts
// whatever their type, and byte order of the texts is numeric order.
[[nodiscard]] Result<std::string> lexEncodeNumber(const Value& v);
[[nodiscard]] std::string lexEncodeNumber(int64_t n);
// lexEncodeDecimal is the second step alone: the order-preserving text of a decimal text.
[[nodiscard]] std::string lexEncodeDecimal(std::string_view s);

// isNumberValue: integers of any width, floats and JSON number texts.
[[nodiscard]] bool isNumberValue(const Value& v);
// indexTimeText writes a time in UTC with nine fraction digits, so that byte order is time order.
[[nodiscard]] std::string indexTimeText(TimePoint t);

// encodeIndexValue gives the value part of a single-field entry; text lower-cases strings.
[[nodiscard]] Result<std::string> encodeIndexValue(const Value& v, bool text);
// mustEncodeIndexValue falls back to the value's plain text form when the encoding fails.
[[nodiscard]] std::string mustEncodeIndexValue(const Value& v, bool text);

// encodeCompoundComponentRaw gives a component's bytes before ordering (null: 0x00).
[[nodiscard]] Result<std::string> encodeCompoundComponentRaw(const Value& v, bool text);
// encodeCompoundComponentForOrder: the raw bytes, inverted for a descending order, as lower-case
// hexadecimal.
[[nodiscard]] Result<std::string> encodeCompoundComponentForOrder(const Value& v, SortOrder order, bool text);
// compoundKindTag is the first raw byte of a value's component: 'b', 0x00, 's', 'n' or 'j'.
[[nodiscard]] unsigned char compoundKindTag(const Value& v);
[[nodiscard]] std::string hexByte(unsigned char b);

// Identifiers and prefixes.
[[nodiscard]] std::string singleFieldIndexID(std::string_view coll, std::string_view name, std::string_view field);
[[nodiscard]] std::string makeCompoundIdxIdForEngine(std::string_view coll, std::string_view name,
                                                     const std::vector<IndexField>& fields);
[[nodiscard]] std::string singleFieldPrefix(std::string_view coll, std::string_view field);
[[nodiscard]] std::string compoundPrefix(std::string_view coll, std::string_view name);
[[nodiscard]] std::string indexMetaKey(std::string_view indexID);
[[nodiscard]] std::string indexListMarkerKey(std::string_view indexID);
// indexEntriesStart is "ix" 0x1F: every entry key of the database begins with it.
[[nodiscard]] std::string indexEntriesStart();

// The stored metadata record of an index. Single-field records have no "version" and no "fields".
struct indexMetaRecord {
  int64_t version = 0;
  std::string name;
  std::string collection;
  std::string field;
  std::vector<IndexField> fields;
  int64_t indexType = 0;
};
// encodeIndexMeta writes the record in its stored key order.
[[nodiscard]] Result<std::string> encodeIndexMeta(const indexMetaRecord& rec);
[[nodiscard]] Result<indexMetaRecord> decodeIndexMeta(std::string_view text);

}  // namespace vorn::orvel::db
