// database_json.h — the stored JSON forms of the database's metadata and collection records.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "orvel/database.h"

namespace vorn::orvel::db {

// Text of the zero time, held by a database that was never closed.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Metadata record: {"lastOpened","lastClosed","dataLayoutVersion","created"}; lastOpened and
// created in UTC, lastClosed in the local zone with its offset.
[[nodiscard]] Result<std::string> encodeDatabaseMeta(const DatabaseMeta& meta);
[[nodiscard]] Error decodeDatabaseMeta(std::string_view text, DatabaseMeta& meta);

// Collection record: {"name","created"} with the time in UTC.
[[nodiscard]] Result<std::string> encodeCollectionMeta(const CollectionMeta& meta);
[[nodiscard]] Error decodeCollectionMeta(std::string_view text, CollectionMeta& meta);

// formatLocalRFC3339Nano writes the time in the local zone: fraction without trailing zeros and
// the zone as "Z" or "+HH:MM".
[[nodiscard]] std::string formatLocalRFC3339Nano(TimePoint t);

}  // namespace vorn::orvel::db
