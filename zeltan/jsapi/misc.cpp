/*
 * Makes identifiers, pads numbers, sleeps in slices and splits paths for script calls. The path
 * splitters and the number padder come in pairs: a pure function computes the value, and a
 * lower-case twin wraps it in log lines and always uses the host's path style. Sleeping works the
 * same way, with the cutting of the time kept apart from the loop that waits. Nothing here holds
 * state between calls; the run's log, deadline and context arrive as arguments.
 */
#include "zeltan/jsapi/misc.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "platform/win_path.h"
#include "utilz/crypto.h"
#include "utilz/uid.h"

namespace vorn::jsapi {

// ---- identifiers -----------------------------------------------------------------------------

std::string shortUIDAt(TimePoint t) {
  std::array<uint8_t, 20> raw{};
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() - utilz::kUIDEpoch;
  // Keeps the low 32 bits, so a time before the epoch or more than 2^32 seconds after it wraps
  // around and loses its place in the sort order.
  auto ts = static_cast<uint32_t>(secs);
  raw[0] = static_cast<uint8_t>(ts >> 24);
  raw[1] = static_cast<uint8_t>(ts >> 16);
  raw[2] = static_cast<uint8_t>(ts >> 8);
  raw[3] = static_cast<uint8_t>(ts);
  utilz::MustRandom(std::span<uint8_t>(raw.data() + 4, 16));
  return utilz::EncodeUID(raw);
}

std::string shortUID() { return utilz::UID(); }

std::string longUID() { return shortUID() + shortUID(); }

std::string uuidV4() {
  std::array<uint8_t, 16> b{};
  utilz::MustRandom(b);
  // The high half of byte 6 becomes 4, the version; the top two bits of byte 8 become 10, the
  // variant, so that group starts with 8, 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HexDigit(b[i] >> 4));
    // The whole byte is passed, so this relies on HexDigit using only the low four bits.
    out.push_back(HexDigit(b[i]));
  }
  return out;
}

bool localFileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  // Any failure of stat, a denied folder on the way included, counts as not existing.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- numbers and sleeping ------------------------------------------------------------------------

std::string NumToStrPad(int64_t number, int64_t width) {
  constexpr int64_t kMaxWidth = 1'000'000;
  // Bounds the memory a script can ask for, and keeps -width below from overflowing for the
  // smallest int64_t.
  width = std::clamp(width, -kMaxWidth, kMaxWidth);
  // The minus is cut from the text instead of negating the number, which would overflow for the
  // smallest int64_t.
  std::string digits = number < 0 ? std::to_string(number).substr(1) : std::to_string(number);
  std::string sign = number < 0 ? "-" : "";
  if (width < 0) {
    std::string s = sign + digits;
    if (static_cast<int64_t>(s.size()) < -width) s.append(static_cast<size_t>(-width) - s.size(), ' ');
    return s;
  }
  int64_t len = static_cast<int64_t>(sign.size() + digits.size());
  // Zeros go between sign and digits: -42 at width 6 has length 3, gets three zeros and becomes
  // "-00042".
  if (len < width) digits.insert(0, static_cast<size_t>(width - len), '0');
  return sign + digits;
}

std::string numToStrPad(const RunLog& log, int64_t number, int64_t width) {
  log.logTrace("NumToStrPad", Sprintf("number/padding: %d/%d", number, width));
  std::string out = NumToStrPad(number, width);
  log.logTrace("NumToStrPad", Sprintf("number/padding: %d/%d [done]", number, width));
  return out;
}

SleepPlan PlanSleep(int64_t ms) {
  if (ms <= 0) return {};
  if (ms < 500) return {1, ms};
  // From 500 ms up, n is at least 2 and a piece lasts 200 to 299 ms. The division drops a
  // remainder of less than n ms: 1099 gives 5 pieces of 219, 1095 in all.
  int64_t n = ms / 200;
  return {n, ms / n};
}

bool smartSleep(const RunLog& log, int64_t ms, TimePoint deadline, const Context& ctx) {
  if (ms <= 0) return false;
  log.logTrace("Sleep", Sprintf("sleeping for %d milliseconds", ms));
  SleepPlan plan = PlanSleep(ms);
  for (int64_t k = 0; k < plan.pieces; ++k) {
    // The end of the run's context (its time-out, or the caller's cancel) wakes the sleep at once.
    if (ctx.WaitFor(std::chrono::milliseconds(plan.pieceMs))) {
      log.logDebug("Sleep", "task terminated, forcefully exiting sleep cycle");
      break;
    }
    // Checked after the wait, so even a deadline already past lets one piece run; a single piece
    // has nothing left to cut short.
    if (plan.pieces > 1 && deadline < Clock::now()) {
      log.logDebug("Sleep", "task terminated, forcefully exiting sleep cycle");
      break;
    }
  }
  log.logTrace("Sleep", "sleep func exit [done]");
  // Also true when the sleep was broken off; callers can't tell the two apart from the result.
  return true;
}

// ---- paths --------------------------------------------------------------------------------

namespace {
bool isSep(char c, utilz::PathStyle style) { return c == '/' || (style == utilz::PathStyle::Windows && c == '\\'); }
}  // namespace

std::string ExtractPath(std::string_view path, utilz::PathStyle style) {
  std::string vol = style == utilz::PathStyle::Windows ? platform::VolumeName(path) : "";
  std::string_view rest = path.substr(vol.size());
  size_t i = rest.size();
  while (i > 0 && !isSep(rest[i - 1], style)) --i;
  if (i == 0) return vol.empty() ? "." : vol + ".";
  // The slice keeps its last separator, so "/a" hands "/" to CleanPath and the root isn't lost.
  std::string dir = utilz::CleanPath(rest.substr(0, i), style);
  return vol + dir;
}

std::string ExtractName(std::string_view path, utilz::PathStyle style) {
  // Must come before the stripping, which also empties a path made only of separators, and that
  // one has a different answer.
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back(), style)) path.remove_suffix(1);
  if (style == utilz::PathStyle::Windows) path.remove_prefix(platform::VolumeName(path).size());
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return style == utilz::PathStyle::Windows ? "\\" : "/";
  return std::string(path);
}

std::string ExtractExt(std::string_view path, utilz::PathStyle style) {
  // Scans backwards, so "a.tar.gz" gives ".gz", ".profile" gives itself, and "dir.d/file" stops at
  // the separator with no extension.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '.') return std::string(path.substr(i - 1));
    if (isSep(c, style)) break;
  }
  return "";
}

std::string extractPath(const RunLog& log, const std::string& path) {
  log.logTrace("ExtractPath", Sprintf("extracting path from: %s", path));
  std::string out = ExtractPath(path);
  log.logDebug("ExtractPath", Sprintf("path extracted: %s", out));
  log.logTrace("ExtractPath", "path extracted [done]");
  return out;
}

std::string extractName(const RunLog& log, const std::string& path) {
  log.logTrace("ExtractName", Sprintf("extracting name from: %s", path));
  std::string out = ExtractName(path);
  log.logDebug("ExtractName", Sprintf("name extracted: %s", out));
  log.logTrace("ExtractName", "name extracted [done]");
  return out;
}

std::string extractExt(const RunLog& log, const std::string& path) {
  log.logTrace("ExtractExt", Sprintf("extracting extension from: %s", path));
  std::string out = ExtractExt(path);
  log.logDebug("ExtractExt", Sprintf("extension extracted: %s", out));
  log.logTrace("ExtractExt", "extension extracted [done]");
  return out;
}

}  // namespace vorn::jsapi
