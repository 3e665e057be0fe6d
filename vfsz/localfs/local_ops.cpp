// Path and folder operations of the local-disk back end, and its listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/host_fs.h"
#include "platform/sys_error.h"
#include "vfsz/localfs/host.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::localfs {

using namespace vfsz;
using platform::SysError;

namespace {

// The listing of this back end: the entries of one folder, read once.
class localFsDirReader final : public CachedDirReader {
 public:
  localFsDirReader(std::shared_ptr<VirtualFS> parent, std::string path, std::vector<FileInfoPtr> entries)
      : CachedDirReader(std::move(parent), DirReaderSvcName, std::move(entries)), path_(std::move(path)) {}

 private:
  std::string path_;  // the host folder (or folder plus pattern) that was read
};

// The slash-path parent of a VFS path, for pattern paths ("." for a single element).
std::string vfsParent(const std::string& p) { return DirOf(p); }

// procFdPath names an open descriptor for the calls that take only a path: the kernel's own
// name of the object, which no one else can swap.
std::string procFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Result<FileInfoPtr> localFS::Stat(const Context&, const std::string& path) {
  std::string p = HasGlobMeta(path) ? vfsParent(path) : path;
  Resolved r = resolvePath(p, false, {DirList});
  if (r.err) {
    logEvent(Is(r.err, ErrNotExist) ? SevDebug : SevError, "Stat", "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  logEvent(SevDebug, "Stat", "stat", {}, {}, 0, 0, {LKV("name", path)});
  return r.info;
}

Result<FileInfoPtr> localFS::Lstat(const Context&, const std::string& path) {
  std::string p = HasGlobMeta(path) ? vfsParent(path) : path;
  Resolved r = resolvePath(p, true, {DirList});
  if (r.err) {
    logEvent(SevError, "Lstat", "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  logEvent(SevDebug, "Lstat", "lstat", {}, {}, 0, 0, {LKV("name", path)});
  return r.info;
}

namespace {
Error mkdirCommon(localFS& fs, const std::string& path, bool all) {
  const char* fn = all ? "MkdirAll" : "Mkdir";
  const LogKVs kv = {LKV("name", path)};
  if (Error e = fs.Perms()->CheckPermsForContainer(path, {DirMake}); e) {
    fs.logEvent(SevError, fn, "checkContainerPerms", e, {}, 0, 0, kv);
    return e;
  }
  Resolved r = fs.resolvePath(path, false, {});
  if (!r.err) {
    if (r.info && r.info->IsDir()) return {};
    fs.logEvent(SevError, fn, "info.IsDir", ErrMkdirNotDir, {}, 0, 0, kv);
    return ErrMkdirNotDir;
  }
  // Nothing is made where the path was refused: there is no host path to act on.
  if (r.osPath.empty()) {
    fs.logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, kv);
    return r.err;
  }
  // The folder is made inside the root through a descriptor of its parent, and the parent is
  // synced before the answer, so an acknowledged folder survives a power cut.
  Error e;
  if (all) {
    e = fs.Beneath().mkdirAll(r.osPath, 0755);
  } else if (auto p = fs.Beneath().parentOf(r.osPath, "mkdir"); !p) {
    e = p.error();
  } else if (::mkdirat(p->dir.get(), p->name.c_str(), 0755) != 0) {
    e = SysError("mkdir", r.osPath, errno);
  } else {
    e = syncDirFd(p->dir.get(), p->dirPath);
  }
  if (e) {
    fs.logEvent(SevError, fn, all ? TagMkdirAll : TagMkdir, e, {}, 0, 0, kv);
    return e;
  }
  fs.logEvent(SevDebug, fn, "created", {}, {}, 0, 0, kv);
  return {};
}
}  // namespace

Error localFS::Mkdir(const Context&, const std::string& path) { return mkdirCommon(*this, path, false); }
Error localFS::MkdirAll(const Context&, const std::string& path) { return mkdirCommon(*this, path, true); }

namespace {
enum class removeKind { emptyDir, tree, file };

Error removeCommon(localFS& fs, const std::string& path, removeKind kind) {
  const char* fn = kind == removeKind::emptyDir ? "Rmdir" : kind == removeKind::tree ? "RemoveAll" : "Remove";
  const LogKVs kv = {LKV("name", path)};
  const int code = kind == removeKind::file ? FileDelete : DirDelete;
  if (Error e = fs.Perms()->CheckPermsForContainer(path, {code}); e) {
    fs.logEvent(SevError, fn, "checkContainerPerms", e, {}, 0, 0, kv);
    return e;
  }
  Resolved r = fs.resolvePath(path, false, {});
  if (r.err) {
    fs.logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, kv);
    return r.err;
  }
  if (kind == removeKind::file ? r.info->IsDir() : !r.info->IsDir()) {
    Error e = kind == removeKind::file ? ErrNotFile : ErrNotDir;
    fs.logEvent(SevError, fn, "info.IsDir", e, {}, 0, 0, kv);
    return e;
  }
  // Removing the root itself would take the whole VFS away.
  if (r.osPath == fs.Root() && kind != removeKind::file) {
    Error e = SysError("remove", r.osPath, EBUSY);
    fs.logEvent(SevError, fn, TagRemove, e, {}, 0, 0, kv);
    return e;
  }
  // The name goes through a descriptor of its folder opened inside the root (a tree is taken
  // apart without following any link), and the folder is synced before the answer.
  Error e;
  auto p = fs.Beneath().parentOf(r.osPath, "remove");
  if (!p) {
    e = p.error();
  } else if (kind == removeKind::tree) {
    e = removeAllAt(p->dir.get(), p->name, r.osPath);
  } else if (::unlinkat(p->dir.get(), p->name.c_str(), kind == removeKind::emptyDir ? AT_REMOVEDIR : 0) != 0) {
    e = SysError("remove", r.osPath, errno);
  }
  if (!e) e = syncDirFd(p->dir.get(), p->dirPath);
  if (e) {
    fs.logEvent(SevError, fn, TagRemove, e, {}, 0, 0, kv);
    return e;
  }
  fs.logEvent(SevDebug, fn, "removed", {}, {}, 0, 0, kv);
  return {};
}
}  // namespace

Error localFS::Rmdir(const Context&, const std::string& path) {
  return removeCommon(*this, path, removeKind::emptyDir);
}
Error localFS::RemoveAll(const Context&, const std::string& path) {
  return removeCommon(*this, path, removeKind::tree);
}
Error localFS::Remove(const Context&, const std::string& path) { return removeCommon(*this, path, removeKind::file); }

std::vector<int> RenameTargetCodes(bool isDir, bool replaces) {
  if (isDir) return replaces ? std::vector<int>{DirRename, DirMake, DirDelete} : std::vector<int>{DirRename, DirMake};
  return replaces ? std::vector<int>{FileRename, FilePut, FileDelete} : std::vector<int>{FileRename, FilePut};
}

Error localFS::Rename(const Context&, const std::string& oldPath, const std::string& newPath) {
  const char* fn = "Rename";
  const LogKVs both = {LKV("source", oldPath), LKV("target", newPath)};
  Resolved from = resolvePath(oldPath, false, {});
  if (from.err) {
    logEvent(SevError, fn, "resolvePath", from.err, {}, 0, 0, {LKV("source", oldPath)});
    return from.err;
  }
  Resolved to = resolvePath(newPath, false, {});
  if (to.err && (!Is(to.err, ErrNotExist) || to.osPath.empty())) {
    logEvent(SevError, fn, "resolvePath", to.err, {}, 0, 0, {LKV("target", newPath)});
    return to.err;
  }
  std::string source = CleanVFSPath(oldPath);
  const int code = from.info->IsDir() ? DirRename : FileRename;
  if (Error e = perms->CheckPermsForContainer(source, {code}); e) {
    logEvent(SevError, fn, "checkContainerPerms", e, {}, 0, 0, {LKV("source", oldPath)});
    return e;
  }
  // The destination's folder must grant what placing the object there takes: the same rename
  // code, the upload right (for a folder, the right to make folders), and the delete right when
  // an object of the same kind is replaced. A rename cannot place or replace objects where an
  // upload or a delete would be refused.
  if (Error e = perms->CheckPermsForContainer(CleanVFSPath(newPath),
                                              RenameTargetCodes(from.info->IsDir(), !to.err && to.info));
      e) {
    logEvent(SevError, fn, "checkContainerPerms", e, {}, 0, 0, {LKV("target", newPath)});
    return e;
  }
  if (from.osPath == root) {
    Error e = SysError("rename", root, EBUSY);
    logEvent(SevError, fn, TagRename, e, {}, 0, 0, both);
    return e;
  }
  // Both names are taken through descriptors of their folders opened inside the root; both
  // folders are synced before the answer, so an acknowledged rename is not undone by a power cut.
  auto src = beneath_.parentOf(from.osPath, "rename");
  auto dst = src ? beneath_.parentOf(to.osPath, "rename") : Result<beneathRoot::parent>(Unexpected(src.error()));
  if (!src || !dst) {
    Error e = src ? dst.error() : src.error();
    logEvent(SevError, fn, TagRename, e, {}, 0, 0, both);
    return e;
  }
  if (::renameat(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str()) != 0) {
    Error e = SysError("rename", from.osPath + " " + to.osPath, errno);
    if (platform::WinCodeOf(e) == platform::ErrorNotSameDevice) {
      // Different volumes: copy the tree (times kept), then remove the old one.
      if (Error c = hostCopyTree(from.osPath, to.osPath); c) {
        logEvent(SevError, fn, TagCopyTree, c, {}, 0, 0, both);
        return c;
      }
      if (Error s = syncDirFd(dst->dir.get(), dst->dirPath)) return s;
      if (Error r = removeAllAt(src->dir.get(), src->name, from.osPath)) return r;
      return syncDirFd(src->dir.get(), src->dirPath);
    }
    logEvent(SevError, fn, TagRename, e, {}, 0, 0, both);
    return e;
  }
  Error synced = syncDirFd(dst->dir.get(), dst->dirPath);
  if (struct stat a{}, b{}; !synced && (::fstat(src->dir.get(), &a) != 0 || ::fstat(dst->dir.get(), &b) != 0 ||
                                        a.st_ino != b.st_ino || a.st_dev != b.st_dev))
    synced = syncDirFd(src->dir.get(), src->dirPath);
  if (synced) {
    logEvent(SevError, fn, TagRename, synced, {}, 0, 0, both);
    return synced;
  }
  logEvent(SevDebug, fn, "renamed", {}, {}, 0, 0, {LKV("source", source), LKV("target", newPath)});
  return {};
}

Error localFS::Symlink(const Context&, const std::string& targetPath, const std::string& linkPath) {
  const char* fn = "Symlink";
  Resolved t = resolvePath(targetPath, false, {vfsz::Symlink});
  if (t.err) {
    Error e = Is(t.err, ErrNotExist) ? ErrSymlinkTargetMissing : t.err;
    logEvent(SevError, fn, "name.resolvePath", e, {}, 0, 0, {LKV("name", targetPath)});
    return e;
  }
  // The link is made in the folder of the link path: that folder must allow links too.
  if (Error e = perms->CheckPermsForContainer(linkPath, {vfsz::Symlink}); e) {
    logEvent(SevError, fn, "linkName.resolvePath", e, {}, 0, 0, {LKV("name", linkPath)});
    return e;
  }
  Resolved l = resolvePath(linkPath, true, {});
  if (!l.err) {
    logEvent(SevError, fn, "linkName.resolvePath", ErrSymlinkNameExists, {}, 0, 0, {LKV("name", linkPath)});
    return ErrSymlinkNameExists;
  }
  if (!Is(l.err, ErrNotExist) || l.osPath.empty()) {
    logEvent(SevError, fn, "linkName.resolvePath", l.err, {}, 0, 0, {LKV("name", linkPath)});
    return l.err;
  }
  auto p = beneath_.parentOf(l.osPath, "symlink");
  Error e = p ? Error{} : p.error();
  if (!e && ::symlinkat(t.osPath.c_str(), p->dir.get(), p->name.c_str()) != 0)
    e = SysError("symlink", t.osPath + " " + l.osPath, errno);
  if (!e) e = syncDirFd(p->dir.get(), p->dirPath);
  if (e) {
    logEvent(SevError, fn, TagSymlink, e, {}, 0, 0, {LKV("name", targetPath), LKV("linkName", linkPath)});
    return e;
  }
  logEvent(SevDebug, fn, "created", {}, {}, 0, 0, {LKV("name", targetPath), LKV("linkName", linkPath)});
  return {};
}

namespace {
// The resolution and container check of the three metadata operations.
Resolved metaCommon(localFS& fs, const char* fn, const std::string& path) {
  Resolved r = fs.resolvePath(path, false, {});
  if (r.err) {
    fs.logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return r;
  }
  const int code = r.info->IsDir() ? DirEditMetadata : FileEditMetadata;
  if (Error e = fs.Perms()->CheckPermsForContainer(path, {code}); e) {
    fs.logEvent(SevError, fn, "CheckPerms", e, {}, 0, 0, {LKV("name", path)});
    r.err = e;
  }
  return r;
}
}  // namespace

Error localFS::Chmod(const Context&, const std::string& path, uint32_t mode) {
  Resolved r = metaCommon(*this, "Chmod", path);
  if (r.err) return r.err;
  // The object is opened inside the root and changed through its descriptor.
  auto fd = Beneath().open(r.osPath, O_PATH, 0, "chmod");
  if (!fd || ::chmod(procFdPath(fd->get()).c_str(), HostModeFromWord(mode)) != 0) {
    Error e = fd ? SysError("chmod", r.osPath, errno) : fd.error();
    logEvent(SevError, "Chmod", TagChmod, e, {}, 0, 0, {LKV("name", path)});
    return e;
  }
  logEvent(SevDebug, "Chmod", "chmoded", {}, {}, 0, 0, {LKV("name", path)});
  return {};
}

Error localFS::Chown(const Context&, const std::string& path, int, int) {
  Resolved r = metaCommon(*this, "Chown", path);
  if (r.err) return r.err;
  // Owners are not changed through a VFS: the call always fails, as on the node's main platform.
  Error e = Error::Wrap("chown " + r.osPath + ": " + platform::ErrUnsupported.Message(), platform::ErrUnsupported);
  logEvent(SevError, "Chown", TagChown, e, {}, 0, 0, {LKV("name", path)});
  return e;
}

Error localFS::Chtimes(const Context&, const std::string& path, TimePoint atime, TimePoint mtime) {
  Resolved r = metaCommon(*this, "Chtimes", path);
  if (r.err) return r.err;
  auto ts = [](TimePoint t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec s{};
    s.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    s.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (s.tv_nsec < 0) {
      s.tv_nsec += 1'000'000'000;
      --s.tv_sec;
    }
    return s;
  };
  timespec times[2] = {ts(atime), ts(mtime)};
  auto fd = Beneath().open(r.osPath, O_PATH, 0, "chtimes");
  if (!fd || ::utimensat(AT_FDCWD, procFdPath(fd->get()).c_str(), times, 0) != 0) {
    Error e = fd ? SysError("chtimes", r.osPath, errno) : fd.error();
    logEvent(SevError, "Chtimes", TagChtimes, e, {}, 0, 0, {LKV("name", path)});
    return e;
  }
  logEvent(SevDebug, "Chtimes", "chtimed", {}, {}, 0, 0, {LKV("name", path)});
  return {};
}

Result<DirReaderPtr> localFS::ReadDir(const Context&, const std::string& path) {
  const char* fn = "ReadDir";
  const TimePoint start = Clock::now();
  std::string target = path, suffix;
  if (HasListMeta(path)) {
    target = vfsParent(path);
    suffix = BaseOf(path);
  }
  Resolved r = resolvePath(target, false, {DirList});
  if (r.err) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (!r.info->IsDir()) {
    logEvent(SevError, fn, "info.IsDir", ErrNotDir, {}, 0, 0, {LKV("name", path)});
    return Unexpected(ErrNotDir);
  }
  const TimePoint readStart = Clock::now();
  auto self = weak_from_this().lock();
  auto fail = [&](const Error& e) {
    Log(SevError, DirReaderSvcName, "NewLocalFsDirReader", "utilz.BufferedReadDir", e, readStart, 0, 0,
        {LKV("path", r.osPath + (suffix.empty() ? "" : "/" + suffix))});
    logEvent(SevError, fn, "NewLocalFsDirReader", e, start, 0, 0, {LKV("name", path)});
    return Unexpected(e);
  };
  std::vector<FileInfoPtr> entries;
  std::string folder = r.osPath;
  // The folder is opened inside the root and read through that descriptor.
  auto listed = [&](const std::string& dir) -> Result<std::vector<FileInfoPtr>> {
    auto fd = beneath_.open(dir, O_RDONLY | O_DIRECTORY, 0, "open");
    if (!fd) {
      if (const auto* se = As<platform::SysErrno>(fd.error()); se && se->errnum == ENOTDIR)
        return Unexpected(Error::New("not a directory: " + dir));
      return Unexpected(fd.error());
    }
    return hostReadDirFd(std::move(*fd), dir);
  };
  if (!suffix.empty() && HasGlobMeta(suffix)) {
    // A pattern lists the matching entries of the folder, each described through its links;
    // every match must still lie inside the root.
    auto all = listed(folder);
    if (!all) return fail(all.error());
    std::vector<std::string> names;
    for (const auto& e : *all) {
      auto m = Match(suffix, e->Name());
      if (!m) return fail(m.error());
      if (*m) names.push_back(e->Name());
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      // Each entry as the listing described it (its own metadata); links are followed below,
      // inside the root only.
      for (const auto& e : *all)
        if (e->Name() == n) entries.push_back(e);
    }
  } else {
    if (!suffix.empty()) {
      // "[" without "*" or "?": a plain name inside the folder.
      folder = hostClean(folder + "/" + suffix);
      if (!hostInsideRoot(root, folder) || !insideReal(folder, true)) return fail(ErrOutsideRoot);
    }
    auto all = listed(folder);
    if (!all) return fail(all.error());
    entries = std::move(*all);
  }
  // The temporary files of writes in progress (or cut by an earlier process) are no one's files.
  DropOwnTempNames(entries);
  // A link shows as what it points to; a dangling link, or one that leads out of the root, as an
  // empty file with the link's own time.
  for (auto& e : entries) {
    if (!(e->Mode() & ModeSymlink)) continue;
    std::string p = folder + "/" + e->Name();
    auto st = insideReal(p, true) ? statBeneath(p, false) : Result<FileInfoPtr>(Unexpected(ErrOutsideRoot));
    if (st) {
      e = NewFileInfo(e->Name(), (*st)->IsDir(), (*st)->Size(), (*st)->ModTime());
    } else {
      e = NewFileInfo(e->Name(), false, 0, e->ModTime());
    }
  }
  Log(SevDebug, DirReaderSvcName, "NewLocalFsDirReader", "read", {}, readStart, 0, 0, {LKV("path", folder)});
  auto reader = std::make_shared<localFsDirReader>(self, folder, std::move(entries));
  logEvent(SevDebug, fn, "done", {}, start, 0, 0, {LKV("name", path), LKV("count", reader->Count())});
  return DirReaderPtr(reader);
}

Result<int64_t> localFS::TreeSize(const Context&, const std::string& path) {
  const char* fn = "TreeSize";
  Resolved r = resolvePath(path, false, {DirList});
  if (r.err) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (!r.info->IsDir()) {
    logEvent(SevError, fn, "info.IsDir", ErrNotDir, {}, 0, 0, {LKV("name", path)});
    return Unexpected(ErrNotDir);
  }
  auto dir = beneath_.open(r.osPath, O_RDONLY | O_DIRECTORY, 0, "open");
  auto size = dir ? treeSizeAt(dir->get(), r.osPath) : Result<int64_t>(Unexpected(dir.error()));
  if (!size) {
    logEvent(SevError, fn, "GetTreeSizeForLocalFS", size.error(), {}, 0, 0, {LKV("name", path)});
    return size;
  }
  logEvent(SevDebug, fn, "size calculated", {}, {}, 0, 0, {LKV("name", path), LKV("size", *size)});
  return size;
}

Result<int64_t> localFS::GetFreeSpace(const Context&, const std::string& path) {
  const char* fn = "GetFreeSpace";
  Resolved r = resolvePath(path, false, {});
  if (r.err) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, {LKV("dirName", path)});
    return Unexpected(r.err);
  }
  auto u = platform::QueryVolumeUsage(r.osPath);
  if (!u) {
    logEvent(SevError, fn, TagVolume, u.error(), {}, 0, 0, {LKV("dirName", r.osPath)});
    return Unexpected(u.error());
  }
  auto freeBytes = static_cast<int64_t>(u->freeBytes);
  logEvent(SevDebug, fn, "free", {}, {}, 0, 0, {LKV("dirName", r.osPath), LKV("free", freeBytes)});
  return freeBytes;
}

Result<StatVFSRecord> localFS::StatVFS(const Context&, const std::string& path) {
  const char* fn = "StatVFS";
  Resolved r = resolvePath(path, false, {});
  if (r.err) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, {LKV("path", path)});
    return Unexpected(r.err);
  }
  auto rec = GetStatVFSforLocalFS(r.osPath);
  if (!rec) {
    logEvent(SevError, fn, "GetStatVFSforLocalFS", rec.error(), {}, 0, 0, {LKV("path", r.osPath)});
    return rec;
  }
  logEvent(SevDebug, fn, "statvfs", {}, {}, 0, 0, {LKV("path", r.osPath)});
  return rec;
}

}  // namespace vorn::localfs
