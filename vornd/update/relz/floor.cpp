/*
 * Keeps the record of the newest index time and the highest version per channel in a JSON file in
 * the bin folder. LoadFloor gives a Floor value, CheckRelease tests a release against it, Record
 * raises it in memory, and the change lasts only once Save has replaced the file. Folder creation
 * and whole-file replacement for the bin folder are here too, as is the JSON form of FileTime that
 * the floor and the channel index share.
 */
#include "vornd/update/relz/floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"
#include "utilz/text.h"
#include "vornd/update/relz/channel.h"

namespace vorn::relz {

std::string BinDir(const std::string& folder) { return (std::filesystem::path(folder) / "bin").string(); }

Error MakeBinDir(const std::string& folder) {
  std::filesystem::path p = BinDir(folder);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  // Create every missing parent with 0755, as the host's MkdirAll does.
  std::filesystem::path cur;
  // The path grows by one part per round, so "/a/bin" tries "/", "/a" and "/a/bin" in turn and
  // each parent exists before its child is made.
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::is_directory(cur, ec)) continue;
    // EEXIST is accepted because another process may create the folder between the test above and
    // this call.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return platform::SysError("mkdir", cur.string(), errno);
  }
  return {};
}

// A tmp that does not extend path is not an error; the tag then keeps its default.
Error ReplaceFile(const std::string& path, const std::string& tmp, std::string_view data, unsigned mode) {
  platform::AtomicOptions opts;
  opts.mode = mode;
  // The temporary name keeps the caller's tag after the target's name and adds a unique suffix, so
  // writers in different processes never share (and mix) one temporary file.
  if (tmp.size() > path.size() && tmp.compare(0, path.size(), path) == 0)
    opts.tempTag = std::string_view(tmp).substr(path.size());
  return platform::WriteFileAtomic(path, data, opts);
}

std::string FloorPath(const std::string& folder, std::string_view component) {
  return (std::filesystem::path(BinDir(folder)) / (std::string(component) + "-release-floor.json")).string();
}

Result<Floor> LoadFloor(const std::string& folder, std::string_view component) {
  const std::string path = FloorPath(folder, component);
  Floor f;
  auto text = platform::ReadStateFile(path);
  if (!text) {
    // Only a missing file counts as a fresh machine. Any other read failure is returned, since an
    // empty floor would let older releases through.
    if (Is(text.error(), platform::ErrNotExist)) return f;
    return Unexpected(Errorf("read release floor: %w", text.error()));
  }
  if (Error err = utilz::DecodeJSON(*text, f))
    return Unexpected(
        Errorf("decode release floor (delete %s to reset this host to a fresh install position): %w", path, err));
  return f;
}

Error Floor::Save(const std::string& folder, std::string_view component) const {
  if (Error err = MakeBinDir(folder)) return Errorf("prepare bin directory: %w", err);
  // Encoding comes before the file is opened, so a failure here touches nothing but the folder.
  auto text = utilz::EncodeJSON(*this);
  if (!text) return Errorf("encode release floor: %w", text.error());
  const std::string path = FloorPath(folder, component);
  platform::AtomicOptions opts;
  opts.mode = 0600;
  opts.tempTag = ".incoming";
  platform::AtomicFile f;
  if (Error err = f.Open(path, opts)) return Errorf("write release floor: %w", err);
  if (Error err = platform::WriteAll(f.fd(), *text, f.tempPath())) return Errorf("write release floor: %w", err);
  // The data must reach the disk before Commit puts it in place; otherwise a crash could leave the
  // floor's name on an incomplete file.
  if (Error err = f.Sync()) return Errorf("write release floor: %w", err);
  if (Error err = f.Commit()) return Errorf("install release floor: %w", err);
  return {};
}

// A channel without a recorded version accepts any release. Equal versions pass: with a floor of
// 1.4.0, 1.4.0 is accepted and 1.3.9 refused.
Error Floor::CheckRelease(std::string_view channel, const ChannelRelease* release) const {
  if (release == nullptr) return Error::New("no release to check");
  auto it = highestVersion.find(std::string(channel));
  if (it == highestVersion.end() || it->second.empty()) return {};
  auto less = utilz::VersionLess(release->version, it->second);
  // Versions that cannot be compared are refused under the same sentinel, so callers testing with
  // Is treat them as below the floor.
  if (!less)
    return Errorf("%w: cannot compare %q against the installed floor %q: %w", ErrReleaseBelowFloor, release->version,
                  it->second, less.error());
  if (*less)
    return Errorf("%w: %s is below the %s already installed from channel %q", ErrReleaseBelowFloor, release->version,
                  it->second, channel);
  return {};
}

// The two halves are independent: the index time is shared by all channels, while the version is
// kept per channel. A null index or release skips just its own half.
void Floor::Record(std::string_view channel, const ChannelIndex* index, const ChannelRelease* release) {
  if (index != nullptr && index->publishedOn.t > indexPublishedOn.t) indexPublishedOn = index->publishedOn;
  if (release == nullptr || release->version.empty()) return;
  auto it = highestVersion.find(std::string(channel));
  if (it == highestVersion.end()) {
    highestVersion[std::string(channel)] = release->version;
    return;
  }
  // The recorded version is the left operand, so only a strictly higher release replaces it; a
  // failed comparison leaves the entry as it was.
  auto less = utilz::VersionLess(it->second, release->version);
  if (less && *less) it->second = release->version;
}

}  // namespace vorn::relz

namespace vorn::utilz {

// Unset is held as the clock's epoch, so it needs its own text; written as a normal time it would
// look like a real date.
void JsonCodec<relz::FileTime>::Encode(JsonWriter& w, const relz::FileTime& t) {
  if (t.IsZero())
    w.String(relz::kZeroTimeText);
  else
    w.Time(t.t);
}

// Anything but a string, null included, is a mismatch. The target is assigned only after the text
// has parsed, so a malformed time leaves it unchanged.
void JsonCodec<relz::FileTime>::Decode(JsonReader& r, relz::FileTime& t) {
  if (r.Peek() != JsonReader::Kind::String) return r.Mismatch("time");
  std::string s = r.ReadString();
  // The zero instant (and any time before the time point's range) reads as "not set".
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) {
    t = relz::FileTime{};
    return;
  }
  auto parsed = ParseRFC3339(s);
  if (!parsed) return r.SetError(parsed.error());
  t.t = *parsed;
}

}  // namespace vorn::utilz
