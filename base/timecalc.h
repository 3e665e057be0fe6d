// timecalc.h — reading duration texts and counting calendar days, beside the time texts of
// timefmt.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace vorn {

// ParseDuration reads the text FormatDuration writes, and more: an optional sign, then one or more
// decimal numbers with an optional fraction, each followed by a unit (ns, us, µs, ms, s, m, h);
// a lone "0" needs no unit ("15m", "1h30m", "-1.5s", "0"). Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "x"`, `time: unknown unit "u" in duration "x"`.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// DaysFromCivil gives the days since 1970-01-01 of a proleptic Gregorian date; CivilFromDays the
// date of a day number (any year a 64-bit day count holds).
[[nodiscard]] int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace vorn
