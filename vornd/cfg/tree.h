// tree.h — the folders of the configuration folder that travel in archives ("modules", "ui"):
// packing a folder into archive files, writing them back, and the path rules that guard every
// path an archive brings.
//
// Replacing a folder goes through a staging folder beside it and two renames, so the target is
// either the old folder or the complete new one. An import instead stages the folder the target
// is to become (stageDirectory) and switches to it once its records are committed
// (switchDirectory); a restart completes that switch or, when nothing was committed, drops the
// staged folder (dropStagedDirectories). Merging writes in place and is not atomic; it never
// writes through a symbolic link already inside the target (such an entry is refused before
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
// pathCrossesLink: some existing part of the relative path below root (a parent or the file
// itself) is a symbolic link, which a merge refuses to write through.
[[nodiscard]] bool pathCrossesLink(const std::string& root, const std::string& rel);
// stageDirectory builds the folder the target is to become beside it, under the target's name
// with ".staging-" and a random suffix, and gives that folder's path: exactly the files given, or
// with merge the target's present entries (files linked, not copied) with the files given written
// over them. Every file and folder of it is on the disk when it returns; the target is untouched.
// On failure nothing is left behind.
[[nodiscard]] Result<std::string> stageDirectory(const std::string& target, const std::vector<ArchiveFile>& files,
                                                 bool merge);
// switchDirectory puts a staged folder in the target's place (the old one is removed) and syncs
// the parent folder. A staged folder that is no longer there was switched already: no error. A
// switch cut between its two renames leaves the target missing, and the next call completes it.
[[nodiscard]] Error switchDirectory(const std::string& target, const std::string& staged);
// dropStagedDirectories removes the staging folders beside the target (but the one named keep)
// and a ".replaced" folder left there.
void dropStagedDirectories(const std::string& target, const std::string& keep = {});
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
