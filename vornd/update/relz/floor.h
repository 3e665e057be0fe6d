// floor.h — the release floor: the newest channel-index publication time and the highest version
// per channel this machine has installed, so that an older index or release is never accepted
// again (an attacker replaying an old, validly signed release cannot roll the node back).
//
// The floor lives in <folder>/bin/<component>-release-floor.json, compact JSON, replaced whole
// through "<file>.incoming" (mode 0600). It only ever rises; deleting the file resets the machine
// to a fresh install position. Only the update executor raises it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/timefmt.h"
#include "utilz/json.h"

namespace vorn::relz {

// The two fixed errors that open the messages of a refused rollback; callers test for them with Is.
inline const Error ErrReleaseBelowFloor =
    Error::Sentinel("release is older than a version already installed on this host");
inline const Error ErrIndexBelowFloor = Error::Sentinel("channel index is older than this host has already accepted");

// FileTime is a time of the update files whose key is never omitted: the zero value (not set) is
// written as the zero instant "0001-01-01T00:00:00Z" and read back as zero. Times are UTC.
struct FileTime {
  TimePoint t{};
  FileTime() = default;
  FileTime(TimePoint tp) : t(tp) {}  // NOLINT: a time converts implicitly
  [[nodiscard]] bool IsZero() const { return t.time_since_epoch().count() == 0; }
  friend bool operator==(const FileTime&, const FileTime&) = default;
};
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

struct ChannelIndex;
struct ChannelRelease;

struct Floor {
  FileTime indexPublishedOn;                          // "indexPublishedOn", never omitted
  std::map<std::string, std::string> highestVersion;  // "highestVersion": channel -> version ({} when empty)

  // CheckRelease refuses a release whose version is below the floor's for the channel.
  [[nodiscard]] Error CheckRelease(std::string_view channel, const ChannelRelease* release) const;
  // Record raises the floor with the index's publication time and the release's version (either
  // may be absent); it never lowers anything, and a version that does not parse changes nothing.
  void Record(std::string_view channel, const ChannelIndex* index, const ChannelRelease* release);
  // Save writes the floor file of component under folder.
  [[nodiscard]] Error Save(const std::string& folder, std::string_view component) const;

  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("indexPublishedOn", &Floor::indexPublishedOn),
                         Field("highestVersion", &Floor::highestVersion));
  }
};

// FloorPath: <folder>/bin/<component>-release-floor.json.
[[nodiscard]] std::string FloorPath(const std::string& folder, std::string_view component);
// LoadFloor reads the floor; a missing file is an empty floor. Errors: "read release floor: %w",
// "decode release floor (delete %s to reset this host to a fresh install position): %w".
[[nodiscard]] Result<Floor> LoadFloor(const std::string& folder, std::string_view component);

// BinDir: <folder>/bin, where staged programs, the floor and the update state live.
[[nodiscard]] std::string BinDir(const std::string& folder);
// MakeBinDir creates the bin folder (mode 0755, with missing parents).
[[nodiscard]] Error MakeBinDir(const std::string& folder);
// ReplaceFile is platform::WriteFileAtomic with the temporary name tagged as tmp: when tmp is path
// with a tag appended (path + ".tmp"), the temporary file is that name plus a unique suffix. The
// data is flushed, renamed over path and the folder flushed; any failure removes the temporary
// file and leaves path as it was. The write's or the rename's error is returned unchanged.
[[nodiscard]] Error ReplaceFile(const std::string& path, const std::string& tmp, std::string_view data, unsigned mode);

}  // namespace vorn::relz

namespace vorn::utilz {
template <>
struct JsonCodec<relz::FileTime> {
  static void Encode(JsonWriter& w, const relz::FileTime& t);
  static void Decode(JsonReader& r, relz::FileTime& t);
};
}  // namespace vorn::utilz
