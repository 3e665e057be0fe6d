// archive.h — the archive and compression globals as plain C++: zip archives (plain, or with the
// traditional PKWARE encryption under a password) and single gzip streams, on local paths.
//
// Zip writes one entry with a method of its own zip writer (stored, Deflate, bzip2, Zstandard or
// XZ; files whose extension marks them as already compressed are stored). Unzip reads with
// libarchive; the plain form takes stored and Deflate entries only, the password form also entries
// under the traditional scheme or WinZip AES. Every target is written under a temporary name and
// renamed into place when complete. Nothing throws: each failure is one log line and false.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zeltan/jsapi/run_log.h"

namespace vorn::jsapi {

// Zip method numbers.
inline constexpr int kZipStore = 0, kZipDeflate = 8, kZipBzip2 = 12, kZipZstd = 93, kZipXz = 95;

// ZipMethodFor maps the compression name of Zip to its method ("store", "bzip2", "zstd", "xz";
// anything else Deflate) and stores files whose extension marks them as compressed already.
[[nodiscard]] int ZipMethodFor(std::string_view compression, std::string_view entryName);

// SafeExtractPath joins an entry name below the target folder ("\" counts as a separator in entry
// names too) and tells whether the joined path stays inside the target.
struct ExtractTarget {
  std::string path;
  bool ok = false;
};
[[nodiscard]] ExtractTarget SafeExtractPath(std::string_view target, std::string_view entryName);

bool zip(const RunLog& log, const std::string& src, const std::string& archive, std::string_view compression);
bool cryptoZipNew(const RunLog& log, const std::string& src, const std::string& archive, const std::string& password);
bool unzip(const RunLog& log, const std::string& archive, const std::string& target);
bool cryptoUnzip(const RunLog& log, const std::string& archive, const std::string& target, const std::string& password);
bool gzipFile(const RunLog& log, const std::string& src, const std::string& dst);
bool gunzipFile(const RunLog& log, const std::string& src, const std::string& dst);

// The default destinations of GzipFile and GunzipFile.
[[nodiscard]] std::string GzipDefaultDest(const std::string& src);
[[nodiscard]] std::string GunzipDefaultDest(const std::string& src);

}  // namespace vorn::jsapi
