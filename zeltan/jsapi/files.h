// files.h — the bodies of the local file globals as plain C++, with the listing record they share
// with the remote clients (zeltan/clients/dir_list_item.h).
//
// The functions act on this machine's paths directly, with the rights of the node process; no VFS
// and no VFS permission check is in between. A relative path resolves against the working folder.
// Every failure answers a fixed value (false, empty text, -1, nullopt, an empty list) with the log
// line its global names; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "utilz/files.h"
#include "vfsz/vfsz/vfs.h"
#include "zeltan/clients/dir_list_item.h"
#include "zeltan/jsapi/run_log.h"

namespace vorn::jsapi {

// The listing record, the remote clients' own.
using clients::DirListItem;
using clients::FileInfoToDirListItem;

// MaskMatch matches a base name against a name mask ("*", "?", "[...]"; case-sensitive, whole
// name). Under the Windows rules a backslash is a separator and never an escape. A malformed mask
// matches nothing.
[[nodiscard]] bool MaskMatch(std::string_view mask, std::string_view name,
                             utilz::PathStyle style = utilz::kHostPathStyle);

// FileTypeOf detects a format by its magic numbers in the first 261 bytes (zero-filled when the
// file is shorter); empty when none matches.
[[nodiscard]] std::string FileTypeOf(std::string_view head261);

// ChunkName gives the name of chunk i of a split: stem, "_", i in at least four digits, extension.
[[nodiscard]] std::string ChunkName(std::string_view baseName, int64_t i);

// The temporary folder of GetTempFileName: "kebro" in the system's temporary folder.
[[nodiscard]] std::string TempFolder();

std::vector<DirListItem> listDir(const RunLog& log, const std::string& folder, const std::optional<std::string>& mask);
std::vector<DirListItem> listDirR(const RunLog& log, const std::string& folder, const std::optional<std::string>& mask);
bool copyFile(const RunLog& log, const std::string& src, const std::string& dst);
bool moveFile(const RunLog& log, const std::string& src, const std::string& dst);
bool delFile(const RunLog& log, const std::string& pattern);
bool makeDir(const RunLog& log, const std::string& folder);
bool delDir(const RunLog& log, const std::string& folder);
bool delTree(const RunLog& log, const std::string& folder);
bool secureErase(const RunLog& log, const std::string& path, int64_t passes);
bool fileExists(const RunLog& log, const std::string& path);
bool dirExists(const RunLog& log, const std::string& path);
std::string fileType(const RunLog& log, const std::string& path);
std::string readTextFile(const RunLog& log, const std::string& path);
bool writeTextToFile(const RunLog& log, const std::string& path, std::string_view text);
bool appendTextToFile(const RunLog& log, const std::string& path, std::string_view text);
std::string getTempFileName(const RunLog& log);
bool tryChown(const RunLog& log, const std::string& path, const std::string& account);
std::optional<DirListItem> statFileSystemObject(const RunLog& log, const std::string& path);
std::string readFileAsHex(const RunLog& log, const std::string& path, int64_t offset, int64_t length);
std::string hashFile(const RunLog& log, const std::string& algorithm, const std::string& path);
double fileAgeSecs(const std::string& path);
int64_t fileSizeOf(const std::string& path);
bool waitForFile(const std::string& path, int64_t limitMs, int64_t pollMs);
int64_t splitFileByLines(const RunLog& log, const std::string& path, int64_t linesPerChunk, const std::string& outDir);
int64_t splitFileBySize(const RunLog& log, const std::string& path, int64_t bytesPerChunk, const std::string& outDir);

}  // namespace vorn::jsapi

namespace vorn::localutil {

// RandomBuf gives n bytes from the system's cryptographic random source (a failing source stops
// the process); 0 gives an empty buffer.
[[nodiscard]] Result<std::string> RandomBuf(int64_t n);
// TryChown gives the named local account full access to a local file or folder (an access-list
// entry, also inherited by new objects of a folder); the owner is not changed.
[[nodiscard]] Error TryChown(const std::string& path, const std::string& account);

}  // namespace vorn::localutil
