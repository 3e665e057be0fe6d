// timefmt.h — text forms of durations and times used in messages, logs and stored records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::system_clock::time_point;

// FormatDuration gives the compact form: "1.5s", "2m0s", "1h0m0s", "100ms", "1.5µs", "0s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);
// ParseDuration reads the text FormatDuration writes, and more: an optional sign, then one or more
// decimal numbers with an optional fraction, each followed by a unit (ns, us, µs, ms, s, m, h);
// a lone "0" needs no unit ("15m", "1h30m", "-1.5s", "0"). Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "x"`, `time: unknown unit "u" in duration "x"`.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// FormatRFC3339Nano gives the UTC time with up to nine fractional digits, trailing zeros dropped,
// and "Z": "2026-12-15T18:49:55.5Z", "2026-12-15T18:49:55Z".
[[nodiscard]] std::string FormatRFC3339Nano(TimePoint t);
// FormatRFC3339 gives the UTC time in whole seconds: "2026-12-15T18:49:55Z".
[[nodiscard]] std::string FormatRFC3339(TimePoint t);

// DaysFromCivil gives the days since 1970-01-01 of a proleptic Gregorian date; CivilFromDays the
// date of a day number (any year a 64-bit day count holds).
[[nodiscard]] int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; a lower-case "t" or "z" is accepted.
[[nodiscard]] Result<TimePoint> ParseRFC3339(std::string_view s);

}  // namespace vorn
