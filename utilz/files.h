// files.h — existence tests, a whole-file copy, the path cleaners, root containment and folder listing.
//
// Paths come in two kinds. A virtual path uses "/" and is rooted at "/" (BetterPathCleaner). An
// operating-system path follows the host's rules; the Windows rules (drive letters, \\server\share
// volume names, "\" separators with "/" accepted, case-insensitive containment) are kept as pure
// string functions selected with PathStyle::Windows, and PathStyle::Posix is the host style of this
// machine, used by default. Cleaning is lexical and never touches the disk. Failures of host calls
// are platform::SysError values (Is(err, platform::ErrNotExist) holds for a missing object).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"

namespace vorn::utilz {

// ---------------------------------------------------------------------------------------------
// Existence and copies

// FileExists: the path's metadata can be read (links followed) and it is not a folder.
[[nodiscard]] bool FileExists(const std::string& path);
// DirExists: the path's metadata can be read (links followed) and it is a folder.
[[nodiscard]] bool DirExists(const std::string& path);

// CopyFile reads the whole source and replaces the destination with it through
// platform::WriteFileAtomic, created with mode (less the umask), so readers never see a
// half-written file. The first failure is returned; the temporary file is removed on failure.
[[nodiscard]] Error CopyFile(const std::string& src, const std::string& dst, uint32_t mode);

// ---------------------------------------------------------------------------------------------
// Paths

enum class PathStyle { Posix, Windows };
inline constexpr PathStyle kHostPathStyle = PathStyle::Posix;

// CleanPath cleans lexically: repeated separators become one, "." elements go, ".." removes the
// element before it, ".." under the root (or a volume's root) is dropped, a trailing separator is
// dropped except on the root, the empty result is "."; a Windows volume name stays as it is and
// separators come out as "\".
[[nodiscard]] std::string CleanPath(std::string_view path, PathStyle style);
// IsAbsPath: POSIX: begins with "/"; Windows: a volume name and a separator, or a network path.
[[nodiscard]] bool IsAbsPath(std::string_view path, PathStyle style);

// BetterPathCleaner gives the virtual path: "\" becomes "/", rooted at "/", cleaned until stable.
// The error is set only when the text does not settle ("path cleaner is in an infinite loop").
[[nodiscard]] Result<std::string> BetterPathCleaner(std::string_view text);
// ToVirtualSeparators turns every "\" into "/".
[[nodiscard]] std::string ToVirtualSeparators(std::string_view text);
// BetterFilepathCleaner gives the operating-system path: a text that is not absolute is put under
// the root separator, then cleaned until stable.
[[nodiscard]] Result<std::string> BetterFilepathCleaner(std::string_view text, PathStyle style = kHostPathStyle);
// IsPathInsideRoot: path is root or lies below it, after cleaning both (Windows: ignoring case).
// Either text empty gives false; C:\data never contains C:\database; C:\ contains the whole drive.
[[nodiscard]] bool IsPathInsideRoot(std::string_view root, std::string_view path, PathStyle style = kHostPathStyle);

// ---------------------------------------------------------------------------------------------
// Listings

// Mode word bits of file information: the nine permission bits plus these type and special bits.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeAppend = 1u << 30;
inline constexpr uint32_t kModeExclusive = 1u << 29;
inline constexpr uint32_t kModeTemporary = 1u << 28;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModeIrregular = 1u << 19;
inline constexpr uint32_t kModePerm = 0777;

// ModeWordFromStat converts a stat st_mode into the mode word above.
[[nodiscard]] uint32_t ModeWordFromStat(uint32_t st_mode);

// File information as the platform reports it.
struct DirEntryInfo {
  std::string name;  // base name
  int64_t size = 0;
  uint32_t mode = 0;  // mode word
  TimePoint mod_time;
  bool is_dir = false;
};

// StatPath reads the metadata of path (following links when follow is set).
[[nodiscard]] Result<DirEntryInfo> StatPath(const std::string& path, bool follow);

// MatchPattern matches one name against a file-name pattern: "*" any run of characters, "?" one
// character, "[...]" a class with ranges and "^" for negation, "\" escapes. A malformed pattern
// gives ErrBadPattern ("syntax error in pattern").
inline const Error ErrBadPattern = Error::Sentinel(ErrorCode::Invalid, "syntax error in pattern");
[[nodiscard]] Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// Glob expands a path pattern element by element (any element may hold "*", "?" or "[...]"),
// names tried in sorted order; folders that cannot be read give no matches. An element without
// wildcards matches when an object exists there (links not followed). A malformed pattern gives
// ErrBadPattern. The matches keep the pattern's form (relative patterns give relative paths).
[[nodiscard]] Result<std::vector<std::string>> Glob(std::string_view pattern);

// BufferedReadDir lists a folder in pages of 1000 entries (entries describe themselves, links not
// followed, in the system's order). A path holding "*" or "?" is expanded as a pattern instead, each
// element may hold patterns, names tried in sorted order, each match described with links
// followed; no match gives an empty list. A path that is not a folder gives "not a directory: %s".
[[nodiscard]] Result<std::vector<DirEntryInfo>> BufferedReadDir(std::string_view path);

// The reader behind BufferedReadDir: Next gives at most n entries, an empty list at the end.
class BufferedDirReader {
 public:
  static Result<std::unique_ptr<BufferedDirReader>> Open(const std::string& path);
  ~BufferedDirReader();
  BufferedDirReader(const BufferedDirReader&) = delete;
  BufferedDirReader& operator=(const BufferedDirReader&) = delete;
  // Refuses n <= 0 with "limit must be greater than 0".
  Result<std::vector<DirEntryInfo>> Next(int n);
  void Close();

 private:
  BufferedDirReader(std::string path, void* dir) : path_(std::move(path)), dir_(dir) {}
  std::string path_;
  void* dir_;  // DIR*
};

}  // namespace vorn::utilz
