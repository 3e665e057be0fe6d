/*
 * Turns database metadata and collection records into JSON text and back. Encoding fills a plain
 * record of strings for the JSON encoder; decoding reverses that and then parses the times. An
 * absent metadata time travels as the zero-time text, so both directions must agree on it. The
 * encoders and decoders keep no state and report failure through their return value.
 */
#include "orvel/db/database_json.h"

#include <ctime>

#include "base/format.h"
#include "utilz/json.h"

namespace vorn::orvel::db {

namespace {

struct MetaRecord {
  std::string lastOpened, lastClosed, dataLayoutVersion, created;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("lastOpened", &MetaRecord::lastOpened), Field("lastClosed", &MetaRecord::lastClosed),
                         Field("dataLayoutVersion", &MetaRecord::dataLayoutVersion),
                         Field("created", &MetaRecord::created));
  }
};

struct CollRecord {
  std::string name, created;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("name", &CollRecord::name), Field("created", &CollRecord::created));
  }
};

std::string utcText(const std::optional<TimePoint>& t) { return t ? FormatRFC3339Nano(*t) : std::string(kZeroTime); }

// Empty text and the zero time both succeed with an empty optional, which undoes utcText; only
// other text is parsed and can fail.
Result<std::optional<TimePoint>> readTime(const std::string& text) {
  if (text.empty() || text == kZeroTime) return std::optional<TimePoint>{};
  auto t = ParseRFC3339(text);
  if (!t) return Unexpected(t.error());
  return std::optional<TimePoint>(*t);
}

}  // namespace

std::string formatLocalRFC3339Nano(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction: -1 ns gives
  // secs 0 and frac -1, turned here into secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                            tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000", then ".005".
    std::string f = Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of -12600 seconds arrives as 12600 with sign '-', giving "-03:30".
  return out + Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

Result<std::string> encodeDatabaseMeta(const DatabaseMeta& meta) {
  MetaRecord r;
  r.lastOpened = utcText(meta.LastOpened);
  r.lastClosed = meta.LastClosed ? formatLocalRFC3339Nano(*meta.LastClosed) : std::string(kZeroTime);
  r.dataLayoutVersion = meta.DataLayoutVersion;
  r.created = utcText(meta.Created);
  return utilz::EncodeJSON(r);
}

Error decodeDatabaseMeta(std::string_view text, DatabaseMeta& meta) {
  MetaRecord r;
  if (Error e = utilz::DecodeJSON(text, r)) return e;
  DatabaseMeta out;
  auto opened = readTime(r.lastOpened);
  auto closed = readTime(r.lastClosed);
  auto created = readTime(r.created);
  if (!opened) return opened.error();
  if (!closed) return closed.error();
  if (!created) return created.error();
  out.LastOpened = *opened;
  out.LastClosed = *closed;
  out.Created = *created;
  out.DataLayoutVersion = r.dataLayoutVersion;
  // Assigned only once all three times have parsed, so a failure leaves the caller's value
  // untouched.
  meta = out;
  return {};
}

Result<std::string> encodeCollectionMeta(const CollectionMeta& meta) {
  CollRecord r{meta.Name, FormatRFC3339Nano(meta.Created)};
  return utilz::EncodeJSON(r);
}

Error decodeCollectionMeta(std::string_view text, CollectionMeta& meta) {
  CollRecord r;
  if (Error e = utilz::DecodeJSON(text, r)) return e;
  // Created is not optional here, so readTime, which can answer "absent", is not used.
  auto t = ParseRFC3339(r.created);
  if (!t) return t.error();
  meta.Name = r.name;
  meta.Created = *t;
  return {};
}

}  // namespace vorn::orvel::db
