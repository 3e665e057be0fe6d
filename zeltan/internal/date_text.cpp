// date_text.cpp — the text layouts of the date conversion.
#include <cctype>
#include <chrono>

#include "zeltan/binding.h"

namespace vorn::zeltan {
namespace {

// Turns date text into a ZonedTime, or nullopt when the layout or a value is wrong. ParseDateText
// walks the text from left to right: a ten-character date, then an optional time, fraction and
// zone, with digits reading each fixed-width number. The result holds the point in time in UTC,
// with the zone's offset in seconds beside it.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<ZonedTime> ParseDateText(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length check stands before the first index, so short text fails before s[4] is read.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Refuses dates that fit the layout but not the calendar, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  sys_days days(ymd);
  if (y == 1 && mo == 1 && d == 1 &&
      (s.size() == 10 || s.substr(10) == "T00:00:00Z" || s.substr(10) == " 00:00:00" || s.substr(10) == "T00:00:00"))
    return ZonedTime{WideTime(days), false, 0, true};
  if (s.size() == 10) return ZonedTime{WideTime(days), false, 0};

  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  microseconds frac{0};
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    int64_t us = 0, scale = 100'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the sixth are read but add nothing, as scale has reached 0: ".1234567" gives
      // 123456 microseconds.
      if (scale > 0) us += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    frac = microseconds(us);
  }
  WideTime t = WideTime(days) + hours(h) + minutes(mi) + seconds(sec) + frac;
  if (pos == s.size()) return ZonedTime{t, false, 0};  // no zone: UTC
  if (sep == ' ') return std::nullopt;                 // a zone goes only with the T form
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return ZonedTime{t, false, 0};
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  int oh = 0, om = 0;
  // The zone must be the last six characters, so "+0200" or trailing text is refused.
  if (pos + 6 != s.size() || !digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) || oh > 23 ||
      om > 59)
    return std::nullopt;
  int off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  // 12:00:00+02:00 is stored as 10:00:00 with an offset of 7200.
  return ZonedTime{t - seconds(off), false, off};
}

}  // namespace vorn::zeltan
