/*
 * Wraps POSIX file calls into metadata records, folder listings, whole-tree operations and a
 * cleanup of leftover temporary files. A stat buffer becomes a hostFileInfo, which callers receive
 * through a shared pointer. The tree operations recurse on path strings, while the listing and the
 * cleanup look at entries relative to an open folder's descriptor. No state is kept between calls,
 * and other processes may change the tree meanwhile, so several steps accept an entry that has
 * just appeared or vanished. Failures come back as errors carrying the path, except in the
 * cleanup, which skips what it cannot handle and gives just a count.
 */
#include "vfsz/localfs/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/files.h"
#include "vfsz/localfs/beneath.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::localfs {

using platform::SysError;

namespace {
TimePoint fromTimespec(const timespec& ts) {
  return TimePoint{} + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec));
}
}  // namespace

// The three special bits are translated one by one, so the word's flags need not share the host's
// values; other bits above 0777 are dropped. For example, 0755 with ModeSetgid gives 02755.
mode_t HostModeFromWord(uint32_t w) noexcept {
  mode_t m = w & 0777;
  if (w & vfsz::ModeSetuid) m |= S_ISUID;
  if (w & vfsz::ModeSetgid) m |= S_ISGID;
  if (w & vfsz::ModeSticky) m |= S_ISVTX;
  return m;
}

hostFileInfo::hostFileInfo(std::string name, const struct stat& st)
    : name_(std::move(name)),
      size_(static_cast<int64_t>(st.st_size)),
      mode_(utilz::ModeWordFromStat(st.st_mode)),
      mtime_(fromTimespec(st.st_mtim)) {
  sys_.device = st.st_dev;
  sys_.inode = st.st_ino;
  sys_.links = st.st_nlink;
  sys_.uid = st.st_uid;
  sys_.gid = st.st_gid;
  sys_.accessTime = fromTimespec(st.st_atim);
}

Result<vfsz::FileInfoPtr> hostStat(const std::string& path, bool lstat) {
  struct stat st {};
  int rc = lstat ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) return Unexpected(SysError(lstat ? "lstat" : "stat", path, errno));
  // The name comes from the path asked for, so even when a link was followed the record bears the
  // link's name, not its target's.
  return vfsz::FileInfoPtr(std::make_shared<hostFileInfo>(hostBase(path), st));
}

Error hostMkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder. With only /a present,
  // a call for /a/b/c recurses to /a/b, which finds /a and makes b; then c is made.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  std::string parent = hostDir(path);
  if (parent != path && parent != "/" && parent != ".") {
    if (Error e = hostMkdirAll(parent, mode); e) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // The lstat below may overwrite errno, and the error must report why mkdir failed.
    int saved = errno;
    // Another task may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, saved);
  }
  return {};
}

Error hostRemoveAll(const std::string& path) {
  struct stat st {};
  // lstat makes a link count as itself, so the link is unlinked and the tree it points to is left
  // alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return SysError("unlinkat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return SysError("open", path, errno);
    // Names are gathered and the folder closed before descending, so nothing is deleted under a
    // running readdir and a deep tree does not hold one descriptor per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    Error first;
    for (const auto& n : names) {
      Error e = hostRemoveAll(path + "/" + n);
      // A failure does not stop the siblings from being removed. The first error is the one
      // returned, and the folder itself is then left in place.
      if (e && !first) first = e;
    }
    if (first) return first;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return SysError("unlinkat", path, errno);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("unlinkat", path, errno);
  return {};
}

namespace {
Error setTimes(const std::string& path, const struct stat& st, bool link) {
  // utimensat expects the access time first and the modification time second.
  timespec ts[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, link ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    return SysError("chtimes", path, errno);
  return {};
}

Error copyFileContent(const std::string& from, const std::string& to, mode_t mode) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open", from, errno);
  // The mode counts only when the file is created, and the umask still applies; an existing target
  // is emptied and keeps its own bits.
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777));
  if (!out) return SysError("open", to, errno);
  platform::FdReader src(std::move(in), from);
  platform::FdWriter dst(std::move(out), to);
  Error err = Copy(src, dst, size_t{1} << 20).err;
  // Close can report a write failure that surfaced late, but it must not hide an earlier copy
  // error.
  if (Error c = dst.Close(); c && !err) err = c;
  return err;
}
}  // namespace

Error hostCopyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return SysError("lstat", from, errno);
  if (S_ISLNK(st.st_mode)) {
    // readlink adds no terminator and returns the length used, so the buffer is cut to that. A
    // target "a/b" has size 3: 4 bytes are offered, 3 come back. A reported size of 0 falls back
    // to 4097 bytes.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return SysError("readlink", from, errno);
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return SysError("symlink", to, errno);
    return setTimes(to, st, true);
  }
  if (S_ISDIR(st.st_mode)) {
    // An existing folder is accepted, so the copy merges into it.
    if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) return SysError("mkdir", to, errno);
    DIR* d = ::opendir(from.c_str());
    if (!d) return SysError("open", from, errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      if (Error e = hostCopyTree(from + "/" + n, to + "/" + n); e) return e;
    }
    // Times are set after the children, because creating entries in the folder would change its
    // modification time again.
    return setTimes(to, st, false);
  }
  if (!S_ISREG(st.st_mode)) return SysError("copy", from, ENOTSUP);
  if (Error e = copyFileContent(from, to, st.st_mode); e) return e;
  return setTimes(to, st, false);
}

Result<int64_t> hostTreeSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(SysError("lstat", path, errno));
  // A link counts with its own size, and folders add nothing themselves: a 10-byte file beside a
  // link to "abc" gives 13.
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  DIR* d = ::opendir(path.c_str());
  if (!d) return Unexpected(SysError("open", path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // Sorting fixes the visiting order, so which failing entry is reported does not depend on
  // readdir's order.
  std::sort(names.begin(), names.end());
  int64_t total = 0;
  for (const auto& n : names) {
    auto s = hostTreeSize(path + "/" + n);
    if (!s) return s;
    total += *s;
  }
  return total;
}

int64_t hostSweepOwnTemps(const beneathRoot& under, TimePoint olderThan, int64_t budget) {
  const std::string& root = under.realRoot;
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(olderThan.time_since_epoch()).count();
  int64_t removed = 0;
  // Folders still to visit; the last one found is taken first. The budget is shared by all of
  // them, so a large folder can use it up before others are reached.
  std::vector<std::string> folders{root};
  while (!folders.empty() && budget > 0) {
    const std::string dir = std::move(folders.back());
    folders.pop_back();
    // Each folder is opened beneath the root, so a link swapped in for one of them is not followed.
    auto opened = under.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) continue;
    platform::UniqueFd owned = std::move(*opened);
    const int fd = owned.get();
    DIR* d = ::fdopendir(fd);
    if (!d) continue;
    (void)owned.release();  // closedir closes it
    while (budget > 0) {
      dirent* e = ::readdir(d);
      if (!e) break;
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // Charged before the entry is examined, so folders, unrelated files and failed lookups cost
      // one each, while "." and ".." are free.
      --budget;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(dir + "/" + std::string(n));
      } else if (S_ISREG(st.st_mode) && vfsz::IsOwnTempName(n)) {
        // Nanoseconds since the epoch, the unit of limit: 5 s and 3 ns give 5000000003. A file
        // written exactly at the limit stays.
        const int64_t written = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
        if (written < limit && ::unlinkat(fd, e->d_name, 0) == 0) ++removed;
      }
    }
    ::closedir(d);
  }
  return removed;
}

Result<std::vector<vfsz::FileInfoPtr>> hostReadDir(const std::string& path) {
  platform::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned) {
    if (errno == ENOTDIR) return Unexpected(Error::New("not a directory: " + path));
    return Unexpected(SysError("open", path, errno));
  }
  return hostReadDirFd(std::move(owned), path);
}

Result<std::vector<vfsz::FileInfoPtr>> hostReadDirFd(platform::UniqueFd owned, const std::string& path) {
  const int fd = owned.get();
  DIR* d = ::fdopendir(fd);
  // On failure the descriptor is still held by owned, which closes it on return.
  if (!d) return Unexpected(SysError("fdopendir", path, errno));
  (void)owned.release();  // closedir closes it
  std::vector<vfsz::FileInfoPtr> out;
  // Entries are described one by one relative to the open folder.
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        int saved = errno;
        ::closedir(d);
        return Unexpected(SysError("readdirent", path, saved));
      }
      break;
    }
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Links are described as themselves, so a dangling link is still listed.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone while we read
      int saved = errno;
      ::closedir(d);
      return Unexpected(SysError("lstat", path + "/" + n, saved));
    }
    out.push_back(std::make_shared<hostFileInfo>(std::move(n), st));
  }
  ::closedir(d);
  return out;
}

std::string hostClean(const std::string& p) { return utilz::CleanPath(p, utilz::PathStyle::Posix); }
std::string hostDir(const std::string& p) { return vfsz::DirOf(p); }
std::string hostBase(const std::string& p) { return vfsz::BaseOf(p); }

bool hostInsideRoot(const std::string& root, const std::string& path) {
  return utilz::IsPathInsideRoot(root, path, utilz::PathStyle::Posix);
}

}  // namespace vorn::localfs
