// stored_time.h — a point in time as stored records write it, over the whole range of years 1 to
// 9999 (certificate validity often runs past what a nanosecond time point holds).
//
// The JSON form is RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped
// ("2026-12-15T18:49:55.5Z"); the zero value is year 1, "0001-01-01T00:00:00Z", which stored
// records read as "not set".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/timefmt.h"
#include "utilz/json.h"

namespace vorn::cfg {

struct StoredTime {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unixSeconds = kZeroUnix;
  int32_t nanos = 0;

  [[nodiscard]] bool IsZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  [[nodiscard]] static StoredTime FromTimePoint(TimePoint t);
  [[nodiscard]] static StoredTime FromUnix(int64_t seconds, int32_t nanos = 0) { return {seconds, nanos}; }
  // ToTimePoint clamps to the time point's range.
  [[nodiscard]] TimePoint ToTimePoint() const;
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] static Result<StoredTime> Parse(std::string_view text);

  friend bool operator==(const StoredTime&, const StoredTime&) = default;
  friend auto operator<=>(const StoredTime&, const StoredTime&) = default;
};

}  // namespace vorn::cfg

namespace vorn::utilz {
template <>
struct JsonCodec<cfg::StoredTime> {
  static void Encode(JsonWriter& w, const cfg::StoredTime& t) { w.String(t.Text()); }
  static void Decode(JsonReader& r, cfg::StoredTime& t);
};
}  // namespace vorn::utilz
