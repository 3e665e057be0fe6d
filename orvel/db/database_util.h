// database_util.h — the database's shared routines: error wrapping, key layouts and key walks.
#pragma once

#include <string>
#include <string_view>

#include "orvel/engine.h"
#include "orvel/errors.h"

namespace vorn::orvel::db {

// Key parts are joined by 0x1F; 0xFF closes a prefix range.
inline constexpr char kKeySep = '\x1f';
inline constexpr char kTTLSep = '\x1d';
inline constexpr char kPrefixEnd = '\xff';

// wrapErr builds every error of the database: the fixed errors that callers test for pass
// unchanged, wherever they sit in err's chain; a database error keeps its own message; any other
// cause is wrapped with the formatted message; no cause gives a new error with that message.
[[nodiscard]] bool passesUnwrapped(const Error& err);
template <class... Args>
[[nodiscard]] Error wrapErr(const Error& err, std::string_view format, const Args&... args) {
  if (err && passesUnwrapped(err)) return err;
  return WrapError(err, format, args...);
}

// Keys of the stored records.
[[nodiscard]] std::string metadataKey();                                            // "m" 0x1F "metadata"
[[nodiscard]] std::string collectionKey(std::string_view coll);                     // "c" 0x1F coll
[[nodiscard]] std::string counterKey(std::string_view coll);                        // "cc" 0x1F coll
[[nodiscard]] std::string documentKey(std::string_view coll, std::string_view id);  // "d" 0x1F coll 0x1F id
[[nodiscard]] std::string documentPrefix(std::string_view coll);                    // "d" 0x1F coll 0x1F
// prefixEnd gives the exclusive upper end of a prefix's range (the prefix and the byte 0xFF).
[[nodiscard]] std::string prefixEnd(std::string_view prefix);

// iterateEngineKeys walks keys: forwards [first, second) ascending; in reverse [second, first)
// descending. It uses the engine's key-only walk when it has one.
Error iterateEngineKeys(const Context& ctx, Engine& engine, std::string_view first, std::string_view second,
                        bool reverse, const KeyFn& visit);

}  // namespace vorn::orvel::db
