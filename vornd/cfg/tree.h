// tree.h — the folders of the configuration folder that travel in archives ("modules", "ui"):
// packing a folder into archive files, writing them back, and the path rules that guard every
// path an archive brings.
//
// Replacing a folder goes through a staging folder beside it and two renames, so the target is
// either the old folder or the complete new one. Merging writes in place and is not atomic; it
// never writes through a symbolic link already inside the target (such an entry is refused before
// anything is written, and files are opened without following links). All functions run on the
// caller's thread and take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vornd/cfg/archive.h"

namespace vorn::cfg::detail {

// Limits of one packed folder.
inline constexpr size_t MaxTreeFiles = 5000;
inline constexpr uint64_t MaxTreeBytes = 50331648;

// packDirectory lists the regular files below a folder in walk order (depth first, names in
// lexical order, links not followed); a missing folder gives an empty list.
[[nodiscard]] Result<std::vector<ArchiveFile>> packDirectory(const std::string& folder);
// unpackDirectory replaces the target folder as a whole with exactly the files given.
[[nodiscard]] Error unpackDirectory(const std::string& target, const std::vector<ArchiveFile>& files);
// mergeDirectory writes the files into the target and keeps the files the list does not name.
[[nodiscard]] Error mergeDirectory(const std::string& target, const std::vector<ArchiveFile>& files);
// checkTreePath accepts a relative, clean "/"-separated path of at most 512 bytes.
[[nodiscard]] Error checkTreePath(std::string_view path);
// isWithin: the path, taken relative to base, does not climb out of it.
[[nodiscard]] bool isWithin(const std::string& base, const std::string& path);
// countTreeFiles counts the regular files below a folder, skipping what cannot be read.
[[nodiscard]] int64_t countTreeFiles(const std::string& folder);
// mkdirAll creates a folder and its missing parents with the mode (less the umask); an existing
// folder is left as it is.
[[nodiscard]] Error mkdirAll(const std::string& path, unsigned mode);
// fileParent: backslashes to "/", trailing "/" dropped, the text before the last "/" (the text
// itself when there is none or only a leading one).
[[nodiscard]] std::string fileParent(std::string_view path);

}  // namespace vorn::cfg::detail
