// timefmt.h — text forms of durations and times used in messages, logs and stored records.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::system_clock::time_point;

// FormatDuration gives the compact form: "1.5s", "2m0s", "1h0m0s", "100ms", "1.5µs", "0s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// FormatRFC3339Nano gives the UTC time with up to nine fractional digits, trailing zeros dropped,
// and "Z": "2026-12-15T18:49:55.5Z", "2026-12-15T18:49:55Z".
[[nodiscard]] std::string FormatRFC3339Nano(TimePoint t);
// FormatRFC3339 gives the UTC time in whole seconds: "2026-12-15T18:49:55Z".
[[nodiscard]] std::string FormatRFC3339(TimePoint t);

// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; a lower-case "t" or "z" is accepted.
[[nodiscard]] Result<TimePoint> ParseRFC3339(std::string_view s);

}  // namespace vorn
