/*
 * Converts a time held as seconds and nanoseconds to and from time points and RFC 3339 text, going
 * through day counts since 1970 for the calendar part. Conversions into the type keep nanos
 * between 0 and 999999999 and let the seconds carry the sign, so the fraction prints as it stands
 * and times compare field by field.
 */
#include "vornd/cfg/stored_time.h"

#include <cstdio>

#include "base/timecalc.h"

namespace vorn::cfg {

namespace {

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

StoredTime StoredTime::FromTimePoint(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 is moved down: -1 ns gives s = 0 and r =
  // -1, then -1 and 999999999.
  if (r < 0) {
    r += 1000000000;
    --s;
  }
  return {s, static_cast<int32_t>(r)};
}

TimePoint StoredTime::ToTimePoint() const {
  // Stopping one second short of the largest 64-bit nanosecond count leaves room to add nanos
  // without overflow.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  int64_t s = unixSeconds < -kLimit ? -kLimit : (unixSeconds > kLimit ? kLimit : unixSeconds);
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(s) + std::chrono::nanoseconds(nanos)));
}

std::string StoredTime::Text() const {
  // Days round down for negative seconds too: -1 gives day -1 and second 86399 of it, 23:59:59.
  int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
  int64_t sod = unixSeconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                static_cast<long long>(sod % 60));
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

Result<StoredTime> StoredTime::Parse(std::string_view s) {
  auto bad = [&] { return Unexpected(Error::New("cannot parse " + Quote(s) + " as RFC 3339 time")); };
  int y, mo, d, h, mi, se;
  // The length test stands before the direct indexing; 20 characters is the shortest form, ending
  // in Z.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  int32_t nanos = 0;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Scale is the digit's worth in nanoseconds: ".5" gives 500000000. After nine digits it is
      // 0, so further digits are accepted but add nothing.
      nanos += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    // The offset is subtracted below to reach UTC: 12:00+02:00 gives 7200 and is stored as 10:00.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return StoredTime{days * 86400 + h * 3600 + mi * 60 + se - offset, nanos};
}

}  // namespace vorn::cfg

namespace vorn::utilz {
void JsonCodec<cfg::StoredTime>::Decode(JsonReader& r, cfg::StoredTime& t) {
  if (r.Peek() == JsonReader::Kind::Null) {
    r.ReadNull();
    t = cfg::StoredTime{};
    return;
  }
  if (r.Peek() != JsonReader::Kind::String) return r.Mismatch("time");
  auto parsed = cfg::StoredTime::Parse(r.ReadString());
  if (!parsed) return r.SetError(parsed.error());
  t = *parsed;
}
}  // namespace vorn::utilz
