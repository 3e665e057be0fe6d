// uid.h — K-sortable identifiers: 27 base-62 characters, ordered by their seconds time stamp.
//
// An identifier is 20 bytes: a 4-byte big-endian count of seconds since kUIDEpoch, then 16 bytes
// of the system's random source, written as the 160-bit number in base 62 (digits 0-9, A-Z, a-z),
// left-padded with "0". Document identifiers and open-file handle ids are made here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn::utilz {

// A function that gives a new identifier text.
using UIDGenerator = std::function<std::string()>;

// Seconds since Unix time that the time stamp of an identifier counts from (2014-05-13 16:53:20 UTC).
inline constexpr int64_t kUIDEpoch = 1400000000;

// UID gives a new identifier: the present time stamp and 16 bytes of the system's random source
// (read under one process-wide lock). A failing random source stops the process rather than give
// a predictable identifier. Safe from any thread.
[[nodiscard]] std::string UID();

// EncodeUID writes 20 identifier bytes (4-byte big-endian time stamp, 16 random bytes) as exactly
// 27 base-62 characters, padded on the left with "0".
[[nodiscard]] std::string EncodeUID(const std::array<uint8_t, 20>& raw);

}  // namespace vorn::utilz
