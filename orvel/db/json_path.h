// json_path.h — read, set and delete one value of a JSON text at a dotted path, in place.
//
// Paths: object keys separated by "."; a backslash makes the next character part of the key (so
// "a\.b" names the key "a.b"); a key of decimal digits selects an array element from 0. Writing
// creates what is missing: objects for plain keys, for a numeric key an array padded with nulls
// up to that index, and "-1" appends to an array (or makes an array of the one value). Only the
// bytes of the value that changes are rewritten; every other byte stays as it stood. The text is
// walked as it is, never decoded as a whole; malformed text finds nothing and refuses writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorn::orvel::db {

// What a lookup found. raw views the text that was searched: it is valid while that text is.
struct JsonPathValue {
  enum class Kind { Missing, Null, False, True, Number, String, Object, Array };
  Kind kind = Kind::Missing;
  std::string_view raw;  // the value's text as it stands
  size_t index = 0;      // where raw begins in the searched text

  [[nodiscard]] bool Exists() const { return kind != Kind::Missing; }
  [[nodiscard]] bool IsArray() const { return kind == Kind::Array; }
  // String gives a text's unescaped value, and the raw text of any other present value.
  [[nodiscard]] std::string String() const;
  // Int: a number truncated toward zero (an integer text beyond 2^53 read exactly); a text holding
  // an optional "-" and digits as that integer, other texts 0; true 1; everything else 0.
  [[nodiscard]] int64_t Int() const;
  // Float: a number's value, a text parsed as a decimal number (else 0), true 1, everything else 0.
  [[nodiscard]] double Float() const;
  // IsInteger: a number whose text has no fraction and no exponent.
  [[nodiscard]] bool IsInteger() const;
};

// splitJsonPath cuts a path into its keys, resolving backslash escapes.
[[nodiscard]] std::vector<std::string> splitJsonPath(std::string_view path);

// jsonPathGet finds the value at a path; an empty path names the whole text.
[[nodiscard]] JsonPathValue jsonPathGet(std::string_view json, std::string_view path);

// jsonPathSet puts raw JSON (taken as it is) at the path. Fails with "path cannot be empty",
// "cannot set array element for non-numeric key '<key>'" or "invalid JSON".
[[nodiscard]] Result<std::string> jsonPathSet(std::string_view json, std::string_view path, std::string_view raw);

// jsonPathDelete removes the value at the path with its key and one separating comma; a path
// that names nothing leaves the text as it is. Fails with "path cannot be empty" or "invalid JSON".
[[nodiscard]] Result<std::string> jsonPathDelete(std::string_view json, std::string_view path);

// jsonElements gives the raw text of each element of an array text (empty for anything else).
[[nodiscard]] std::vector<std::string_view> jsonElements(std::string_view array);

// jsonQuote writes a text as a JSON string: as it is between quotes when it holds only printable
// ASCII other than the quote and the backslash, else escaped by the common JSON encoder.
[[nodiscard]] std::string jsonQuote(std::string_view s);

}  // namespace vorn::orvel::db
