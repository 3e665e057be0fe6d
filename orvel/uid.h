// uid.h — K-sortable identifiers: 27 base-62 characters, ordered by their seconds time stamp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn::orvel {

// A function that gives a new identifier text (the database's document ID source).
using UIDGenerator = std::function<std::string()>;

// Seconds since Unix time that the time stamp of an identifier counts from (2014-05-13 16:53:20 UTC).
inline constexpr int64_t kUIDEpoch = 1400000000;

// UID gives a new identifier: the present time stamp and 16 bytes of the system's random source.
// A failing random source stops the process rather than give a predictable identifier.
[[nodiscard]] std::string UID();

// EncodeUID writes 20 identifier bytes (4-byte big-endian time stamp, 16 random bytes) as exactly
// 27 base-62 characters, padded on the left with "0".
[[nodiscard]] std::string EncodeUID(const std::array<uint8_t, 20>& raw);

}  // namespace vorn::orvel
