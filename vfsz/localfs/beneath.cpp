#include "vfsz/localfs/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "platform/sys_error.h"
#include "utilz/files.h"
#include "vfsz/vfsz/errors.h"

namespace vorn::localfs {

using platform::SysError;
using platform::UniqueFd;

namespace {

std::atomic<bool> noOpenat2{false};

// walkNoLinks is the lookup of kernels without openat2: one name at a time from dir, no link
// followed (a link anywhere on the way fails with ELOOP or ENOTDIR, which the caller turns into a
// refusal). rel holds no "." or ".." (it is cleaned below the root).
int walkNoLinks(int dir, const std::string& rel, int flags, mode_t mode) {
  if (rel == ".") return ::openat(dir, ".", flags | O_CLOEXEC, mode);
  UniqueFd cur;
  int at = dir;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) return ::openat(at, rel.c_str() + start, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const std::string name = rel.substr(start, slash - start);
    int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    cur.reset(next);
    at = next;
    start = slash + 1;
  }
}

// openBeneath opens rel below dir, the whole lookup kept inside dir. -1 with errno on failure;
// EXDEV when the lookup would have left dir.
int openBeneath(int dir, const std::string& rel, int flags, mode_t mode) {
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // The kernel refuses a mode without O_CREAT.
    if (flags & O_CREAT) how.mode = mode & 07777;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;
      noOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  int fd = walkNoLinks(dir, rel, flags, mode);
  if (fd < 0 && errno == ELOOP) errno = EXDEV;
  // O_PATH | O_NOFOLLOW opens a final link itself; a caller that follows links must not get it.
  if (fd >= 0 && !(flags & O_NOFOLLOW)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = EXDEV;
      return -1;
    }
  }
  return fd;
}

std::string hostParent(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string hostLast(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool under(const std::string& root, const std::string& p) {
  return utilz::IsPathInsideRoot(root, p, utilz::PathStyle::Posix);
}

std::string stripRoot(const std::string& root, const std::string& p) {
  if (p.size() <= root.size()) return ".";
  return p.substr(root == "/" ? 1 : root.size() + 1);
}

std::string tempSuffix() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness on this host: nothing safe to name a file with
    }
    got += static_cast<size_t>(r);
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace

std::string beneathRoot::relOf(const std::string& osPath) const {
  if (under(root, osPath)) return stripRoot(root, osPath);
  if (under(realRoot, osPath)) return stripRoot(realRoot, osPath);
  return {};
}

Result<UniqueFd> beneathRoot::open(const std::string& osPath, int flags, mode_t mode, const char* op) const {
  std::string rel = relOf(osPath);
  if (rel.empty()) return Unexpected(vfsz::ErrOutsideRoot);
  UniqueFd top(::open(realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return Unexpected(SysError(op, osPath, errno));
  int fd = openBeneath(top.get(), rel, flags, mode);
  if (fd < 0 && errno == EXDEV) {
    // A link on the way that names its target by an absolute path leaves the lookup even when the
    // target lies inside the root (links made through the VFS are of that kind). Such a path is
    // looked up once more by where its links lead now, beneath the root all the same: whatever
    // was swapped in meanwhile is refused by that lookup.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(osPath.c_str(), nullptr), &std::free);
    std::string target;
    if (real) {
      target = real.get();
    } else if (errno == ENOENT) {
      std::unique_ptr<char, decltype(&std::free)> dir(::realpath(hostParent(osPath).c_str(), nullptr), &std::free);
      if (dir) target = std::string(dir.get()) + "/" + hostLast(osPath);
    }
    if (target.empty() || !under(realRoot, target)) return Unexpected(vfsz::ErrOutsideRoot);
    fd = openBeneath(top.get(), stripRoot(realRoot, target), flags, mode);
    if (fd < 0 && errno == EXDEV) return Unexpected(vfsz::ErrOutsideRoot);
  }
  if (fd < 0) {
    if (errno == EXDEV) return Unexpected(vfsz::ErrOutsideRoot);
    return Unexpected(SysError(op, osPath, errno));
  }
  return UniqueFd(fd);
}

Result<beneathRoot::parent> beneathRoot::parentOf(const std::string& osPath, const char* op) const {
  std::string rel = relOf(osPath);
  if (rel.empty()) return Unexpected(vfsz::ErrOutsideRoot);
  if (rel == ".") return Unexpected(SysError(op, osPath, EBUSY));
  parent p;
  p.dirPath = hostParent(osPath);
  p.name = hostLast(osPath);
  auto d = open(p.dirPath, O_RDONLY | O_DIRECTORY, 0, op);
  if (!d) return Unexpected(d.error());
  p.dir = std::move(*d);
  return p;
}

Error beneathRoot::mkdirAll(const std::string& osPath, mode_t mode) const {
  auto d = open(osPath, O_PATH, 0, "mkdir");
  if (d) {
    struct stat st {};
    if (::fstat(d->get(), &st) != 0) return SysError("mkdir", osPath, errno);
    return S_ISDIR(st.st_mode) ? Error{} : SysError("mkdir", osPath, ENOTDIR);
  }
  if (!Is(d.error(), vfsz::ErrNotExist) || relOf(osPath) == ".") return d.error();
  if (Error e = mkdirAll(hostParent(osPath), mode)) return e;
  auto p = parentOf(osPath, "mkdir");
  if (!p) return p.error();
  if (::mkdirat(p->dir.get(), p->name.c_str(), mode) != 0) {
    int saved = errno;
    struct stat st {};
    // Another task may have made it in the meantime.
    if (saved == EEXIST && ::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      return {};
    return SysError("mkdir", osPath, saved);
  }
  return syncDirFd(p->dir.get(), p->dirPath);
}

Error syncDirFd(int dir, const std::string& path) {
  if (::fsync(dir) != 0) return SysError("sync", path, errno);
  return {};
}

Error removeAllAt(int dir, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return SysError("unlinkat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return SysError("unlinkat", path, errno);
    return {};
  }
  UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return SysError("open", path, errno);
  std::vector<std::string> names;
  {
    UniqueFd forList(::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0));
    if (!forList) return SysError("open", path, errno);
    DIR* d = ::fdopendir(forList.get());
    if (!d) return SysError("open", path, errno);
    (void)forList.release();  // closedir closes it
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  Error first;
  for (const auto& n : names) {
    Error e = removeAllAt(sub.get(), n, path + "/" + n);
    if (e && !first) first = e;
  }
  if (first) return first;
  sub.reset();
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return SysError("unlinkat", path, errno);
  return {};
}

Result<int64_t> treeSizeAt(int dir, const std::string& path) {
  std::vector<std::string> names;
  {
    UniqueFd forList(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!forList) return Unexpected(SysError("open", path, errno));
    DIR* d = ::fdopendir(forList.get());
    if (!d) return Unexpected(SysError("open", path, errno));
    (void)forList.release();  // closedir closes it
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  int64_t total = 0;
  for (const auto& n : names) {
    const std::string p = path + "/" + n;
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Unexpected(SysError("lstat", p, errno));
    if (!S_ISDIR(st.st_mode)) {
      total += static_cast<int64_t>(st.st_size);
      continue;
    }
    UniqueFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return Unexpected(SysError("open", p, errno));
    auto s = treeSizeAt(sub.get(), p);
    if (!s) return s;
    total += *s;
  }
  return total;
}

Error atomicAt::Open(UniqueFd dir, std::string name, std::string path, mode_t mode) {
  Abandon();
  for (int attempt = 0;; ++attempt) {
    std::string tmp = "." + name + ".vorn-" + tempSuffix();
    int fd = ::openat(dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd >= 0) {
      dir_ = std::move(dir);
      fd_.reset(fd);
      name_ = std::move(name);
      tmp_ = std::move(tmp);
      path_ = std::move(path);
      return {};
    }
    // A clash with another writer's name is retried; 64 random bits make a second clash unheard of.
    if (errno != EEXIST || attempt >= 3) return SysError("open", path, errno);
  }
}

std::string atomicAt::tempPath() const {
  auto slash = path_.find_last_of('/');
  return (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + tmp_;
}

Error atomicAt::Commit(bool noReplace) {
  if (!fd_) return Errorf("write %s: file is not open", path_);
  if (::fdatasync(fd_.get()) != 0) {
    Error e = SysError("sync", path_, errno);
    Abandon();
    return e;
  }
  if (int e = fd_.Close(); e != 0) {
    Abandon();
    return SysError("close", path_, e);
  }
  int rc = noReplace ? ::renameat2(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str(), RENAME_NOREPLACE)
                     : ::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str());
  if (rc != 0) {
    Error e = SysError("rename", path_, errno);
    Abandon();
    return e;
  }
  tmp_.clear();
  // The new content is in place; a folder that cannot be flushed is still reported, since the
  // rename might not survive a power cut.
  Error e = syncDirFd(dir_.get(), path_);
  dir_.reset();
  return e;
}

void atomicAt::Abandon() noexcept {
  fd_.reset();
  if (!tmp_.empty() && dir_) (void)::unlinkat(dir_.get(), tmp_.c_str(), 0);  // best effort
  tmp_.clear();
  dir_.reset();
}

}  // namespace vorn::localfs
