/*
 * Converts time points and durations to text and back, and calendar dates to day numbers and back.
 * Writing a time splits its nanoseconds into days and seconds of the day, then turns the days into
 * a date; reading checks the fields, rebuilds the day number and subtracts the zone offset.
 * Durations are written from the smallest unit backwards into a fixed buffer, and read from left
 * to right as a sum of number and unit pairs. The functions share no mutable state, and the
 * parsers report bad input as an error in their Result.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <ctime>
#include <limits>

#include "base/format.h"
#include "base/timecalc.h"

namespace vorn {

// Years are counted from March, so a leap day falls at the end of its year and shifts no other
// month. A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
// For 2024-03-01: era 5, yoe 24, doy 0, doe 8766, so 730485 + 8766 - 719468 = 19783.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is lowered by 399 first to round down; this
  // keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era. For
  // day 19782, doe is 8765, yoe 23, doy 365 and mp 11, which ends as 2024-02-29.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  y += m <= 2;
}

namespace {

// Writes v / 10^prec with trailing fractional zeros (and a bare point) dropped, into the tail of buf.
// Returns the new start. Mirrors the unit-wise printing of durations.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  // Digits come out last first, so print stays false through the trailing zeros and turns on at
  // the first nonzero digit. With v = 1500000 and prec 6, this writes ".5" and leaves rest = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet a zero needs its digit, as in "1m0s".
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  char buf[40];
  size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negated as unsigned, because the most negative count has no positive int64_t counterpart.
  if (neg) u = ~u + 1;
  if (u < 1000000000ULL) {
    // Below one second: one unit, with a fraction.
    int prec = 0;
    std::string_view unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    w -= unit.size();
    for (size_t k = 0; k < unit.size(); ++k) buf[w + k] = unit[k];
    uint64_t rest;
    w = fmtFrac(buf, w, u, prec, rest);
    w = fmtInt(buf, w, rest);
  } else {
    // The text grows from the end of buf, so seconds go in before minutes and hours: 90.5 seconds
    // writes "30.5s", then "1m" in front.
    buf[--w] = 's';
    uint64_t rest;
    w = fmtFrac(buf, w, u, 9, rest);
    u = rest;
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

std::string formatTime(TimePoint t, bool nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow here and again for the day.
  // At -1 ns this gives frac 999999999 and secs -1, then sod 86399 on day -1:
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, sod / 3600, (sod / 60) % 60, sod % 60);
  if (nanos && frac) {
    std::string f = Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) { return formatTime(t, true); }
std::string FormatRFC3339(TimePoint t) { return formatTime(t, false); }

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Unexpected(Errorf("parsing time %q as RFC 3339: bad format", s)); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t k = pos; k < pos + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test comes first because the fixed positions are indexed directly; 20 is the
  // shortest form, 19 characters of date and time plus "Z".
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  // Second 60 is accepted and carries over in the sum below, so 23:59:60Z reads as 00:00:00Z of
  // the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates to whole nanoseconds;
      // shorter fractions are padded below, so ".5" becomes 500000000.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // The offset is how far local time is ahead of UTC, so it is subtracted later: 12:00:00+02:00
    // becomes 10:00:00Z.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  // A time point counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000;
  // The upper bound is exclusive to leave room for the fraction that is added afterwards.
  if (secs >= kMaxSecs || secs < -kMaxSecs)
    return Unexpected(Errorf("parsing time %q as RFC 3339: year outside the range 1678 to 2262", s));
  auto dur = std::chrono::seconds(secs) + std::chrono::nanoseconds(frac);
  return TimePoint(std::chrono::duration_cast<Clock::duration>(dur));
}

}  // namespace vorn

namespace vorn {

namespace {

// Nanoseconds per unit; the micro sign (U+00B5) and the Greek mu (U+03BC) both stand for "u".
bool durationUnit(std::string_view u, uint64_t& scale) {
  static constexpr struct {
    std::string_view name;
    uint64_t ns;
  } kUnits[] = {{"ns", 1},       {"us", 1000},      {"\xc2\xb5s", 1000},       {"\xce\xbcs", 1000},
                {"ms", 1000000}, {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000}};
  for (const auto& e : kUnits)
    if (e.name == u) {
      scale = e.ns;
      return true;
    }
  return false;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Unexpected(Error::New("time: invalid duration \"" + std::string(text) + "\"")); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = uint64_t(1) << 63;  // the magnitude of the most negative duration
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
    }
    if (overflow) return invalid();
    bool sawWhole = i > 0;
    // Fraction: kept as digits over a power of ten, cut where more digits cannot matter.
    uint64_t frac = 0;
    double fracScale = 1;
    bool sawFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Once this limit is passed frac stops growing, so later digits are skipped and frac and
        // fracScale stay in step.
        if (frac <= (uint64_t(1) << 62) / 10) {
          frac = frac * 10 + uint64_t(s[i] - '0');
          fracScale *= 10;
        }
        ++i;
      }
      sawFrac = i > start;
    }
    if (!sawWhole && !sawFrac) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // A unit runs up to the next digit or point, so "1h30m" splits after "h", while "1h-30m"
    // yields the unknown unit "h-".
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Unexpected(Error::New("time: missing unit in duration \"" + std::string(text) + "\""));
    uint64_t scale = 0;
    if (!durationUnit(unit, scale))
      return Unexpected(
          Error::New("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + std::string(text) + "\""));
    // Tested by division before multiplying, since the product could wrap around.
    if (whole > kMax / scale) return invalid();
    uint64_t v = whole * scale;
    if (frac > 0) {
      // For "1.5h", frac 5 over fracScale 10 adds 1800000000000 ns to the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(scale) / fracScale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
    s.remove_prefix(u);
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  // A magnitude of 2^63 fits only with a minus sign, which has already returned above.
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace vorn
