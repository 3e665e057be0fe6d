// host.h — the host file-system calls of the local-disk back end, with the host's error texts.
// Paths are host paths (absolute POSIX paths on this machine).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_io.h"
#include "vfsz/localfs/beneath.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::localfs {

// The call tags of the log events: one fixed text per host call.
inline constexpr const char* TagStat = "host.stat";
inline constexpr const char* TagLstat = "host.lstat";
inline constexpr const char* TagAbs = "host.absPath";
inline constexpr const char* TagIsDir = "host.isDir";
inline constexpr const char* TagMkdir = "host.mkdir";
inline constexpr const char* TagMkdirAll = "host.mkdirAll";
inline constexpr const char* TagRemove = "host.remove";
inline constexpr const char* TagRename = "host.rename";
inline constexpr const char* TagCopyTree = "host.copyTree";
inline constexpr const char* TagSymlink = "host.symlink";
inline constexpr const char* TagChmod = "host.chmod";
inline constexpr const char* TagChown = "host.chown";
inline constexpr const char* TagChtimes = "host.chtimes";
inline constexpr const char* TagOpen = "host.open";
inline constexpr const char* TagOpenFlags = "host.openFlags";
inline constexpr const char* TagCreate = "host.create";
inline constexpr const char* TagTruncate = "host.truncate";
inline constexpr const char* TagCopy = "stream.copy";
inline constexpr const char* TagVolume = "host.volumeUsage";

// The host's metadata of one object, named by its last path element (or by the given name).
class hostFileInfo final : public vfsz::FileInformation {
 public:
  hostFileInfo(std::string name, const struct stat& st);
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  uint32_t Mode() const override { return mode_; }
  TimePoint ModTime() const override { return mtime_; }
  vfsz::SysAttributes Sys() const override { return sys_; }

 private:
  std::string name_;
  int64_t size_;
  uint32_t mode_;
  TimePoint mtime_;
  vfsz::SysAttributes sys_;
};

// HostModeFromWord: the permission, set-id and sticky bits of a mode word as a host mode.
[[nodiscard]] mode_t HostModeFromWord(uint32_t m) noexcept;

// hostStat reads metadata following links (lstat: of a final link itself).
[[nodiscard]] Result<vfsz::FileInfoPtr> hostStat(const std::string& path, bool lstat);
// hostMkdirAll makes a folder and its missing parents; an existing folder is success.
[[nodiscard]] Error hostMkdirAll(const std::string& path, mode_t mode);
// hostRemoveAll removes a path with everything beneath it; a missing path is success.
[[nodiscard]] Error hostRemoveAll(const std::string& path);
// hostCopyTree copies a file or folder tree, keeping access and modification times; links are
// copied as links.
[[nodiscard]] Error hostCopyTree(const std::string& from, const std::string& to);
// hostTreeSize adds the sizes of everything that is not a folder beneath path (links not followed).
[[nodiscard]] Result<int64_t> hostTreeSize(const std::string& path);
// hostSweepOwnTemps removes, below the root (links not followed, each folder opened beneath it), the regular files
// whose names are the back ends' own temporary names (vfsz::IsOwnTempName) and that were last written before olderThan.
// It looks at no more than budget entries and gives the number of files removed; folders it cannot read are passed
// over.
[[nodiscard]] int64_t hostSweepOwnTemps(const beneathRoot& root, TimePoint olderThan, int64_t budget);
// hostReadDir reads exactly the given folder in pages of 1000 entries, each described by its own
// metadata. Unlike the shared listing helper it never reads pattern characters in the path as a
// pattern, so a folder whose own name holds "*" or "?" cannot widen a listing beyond itself.
[[nodiscard]] Result<std::vector<vfsz::FileInfoPtr>> hostReadDir(const std::string& path);

// hostReadDirFd is hostReadDir of a folder already open (the descriptor is taken); path names it
// in error texts.
[[nodiscard]] Result<std::vector<vfsz::FileInfoPtr>> hostReadDirFd(platform::UniqueFd dir, const std::string& path);

// Host path rules of this machine (slash paths): clean, parent, last element, containment.
[[nodiscard]] std::string hostClean(const std::string& p);
[[nodiscard]] std::string hostDir(const std::string& p);
[[nodiscard]] std::string hostBase(const std::string& p);
// hostInsideRoot: path equals root or lies below it at a separator boundary (both cleaned).
[[nodiscard]] bool hostInsideRoot(const std::string& root, const std::string& path);

}  // namespace vorn::localfs
