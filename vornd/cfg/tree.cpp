/*
 * Packs folder trees into lists of files in memory and writes such lists back to disk. Every list
 * is checked by path before the first write, and files are then reached through folder descriptors
 * that do not follow links below the root. unpackDirectory replaces a target in one call;
 * stageDirectory instead builds and flushes a full sibling folder, which switchDirectory later
 * renames into place. dropStagedDirectories clears what an interrupted run left, so these
 * functions must agree on the ".staging-" and ".replaced" names beside the target. mergeDirectory
 * writes into the live target directly.
 */
#include "vornd/cfg/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/crypto.h"
#include "utilz/files.h"

namespace vorn::cfg::detail {

namespace fs = std::filesystem;

namespace {

// listNames gives the names of a folder's entries in lexical order.
Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Unexpected(platform::SysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it starts
  // at 0 and is saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err) return Unexpected(platform::SysError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// walkFiles visits the regular files below dir (depth first, names in order, links not followed)
// with their path relative to the walk's root. A visit error ends the walk; a failure to read an
// entry goes to onError, which ends the walk when it returns an error.
Error walkFiles(const std::string& dir, const std::string& rel,
                const std::function<Error(const std::string& full, const std::string& rel, const struct stat&)>& visit,
                const std::function<Error(Error)>& onError) {
  auto names = listNames(dir);
  // When onError swallows this failure, the folder counts as empty and the walk of its parent goes
  // on.
  if (!names) return onError(names.error());
  for (const auto& n : *names) {
    std::string full = dir + "/" + n;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat describes a link itself, so links match neither branch below and a link back to a
    // parent cannot make the walk endless.
    if (::lstat(full.c_str(), &st) != 0) {
      if (auto err = onError(platform::SysError("lstat", full, errno))) return err;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto err = walkFiles(full, r, visit, onError)) return err;
    } else if (S_ISREG(st.st_mode)) {
      if (auto err = visit(full, r, st)) return err;
    }
  }
  return {};
}

// readWhole reads one file of a tree, which never holds more than MaxTreeBytes in all.
Result<std::string> readWhole(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the entry has become a link since walkFiles looked at it.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Unexpected(platform::SysError("open", path, errno));
  platform::FdReader in(std::move(fd), path);
  return ReadAll(in, MaxTreeBytes, static_cast<size_t>(in.Remaining()));
}

// writeEntry writes one file below root: the parents are made (0750) and entered without following
// links, and the file is created or truncated without following a link, with the entry's
// permission bits (0640 when none).
Error writeEntry(const std::string& root, const ArchiveFile& f) {
  platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return platform::SysError("open", root, errno);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = f.path.find('/', start);
    parts.push_back(f.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string at = root;
  // Each folder is made and opened relative to the descriptor of the one before, so swapping an
  // earlier part of the path cannot redirect the write. For "a/b/c.txt" the loop enters a and b
  // and leaves c.txt as the last part.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at += "/" + parts[i];
    if (::mkdirat(dir.get(), parts[i].c_str(), 0750) != 0 && errno != EEXIST)
      return platform::SysError("mkdir", at, errno);
    platform::UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno == ELOOP ? ErrUnsafeArchivePath : platform::SysError("open", at, errno);
    dir = std::move(next);
  }
  // The mask drops the set-user, set-group and sticky bits an archive may carry.
  mode_t mode = f.mode & 0777;
  if (mode == 0) mode = 0640;
  std::string full = at + "/" + parts.back();
  // The umask can remove bits from the mode given here, and a file that already exists keeps its
  // own mode, so fchmod sets the bits again after the write.
  platform::UniqueFd fd(
      ::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return errno == ELOOP ? ErrUnsafeArchivePath : platform::SysError("open", full, errno);
  dir.reset();
  const std::string_view content(reinterpret_cast<const char*>(f.content.data()), f.content.size());
  if (Error err = platform::WriteAll(fd.get(), content, full)) return err;
  (void)::fchmod(fd.get(), mode);
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (int e = fd.Close(); e != 0) return platform::SysError("close", full, e);
  return {};
}

// syncEntry flushes a file that writeEntry wrote (found again without following links).
Error syncEntry(const std::string& root, const std::string& rel) {
  std::string full = root + "/" + rel;
  platform::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return platform::SysError("open", full, errno);
  if (::fsync(fd.get()) != 0) return platform::SysError("sync", full, errno);
  return {};
}

// syncFolders flushes every folder below root and root itself (depth first).
Error syncFolders(const std::string& root) {
  auto names = listNames(root);
  if (!names) return names.error();
  for (const auto& n : *names) {
    std::string full = root + "/" + n;
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      if (auto err = syncFolders(full)) return err;
  }
  // A folder is flushed after its subfolders, so the tree's root comes last.
  return platform::SyncDir(root);
}

// linkTree fills dst (an existing folder) with src's entries: folders made again with their
// permission bits, regular files hard-linked, symbolic links made again; other entries are left
// out. A missing src fills nothing.
Error linkTree(const std::string& src, const std::string& dst) {
  // Hard links make the copy cheap but share content with src: a later write into a linked file
  // would change both trees. They also need src and dst on one file system. The bits of src itself
  // are not carried over to dst.
  struct stat top {};
  if (::lstat(src.c_str(), &top) != 0) {
    if (errno == ENOENT) return {};
    return platform::SysError("lstat", src, errno);
  }
  auto names = listNames(src);
  if (!names) return names.error();
  for (const auto& n : *names) {
    std::string s = src + "/" + n, d = dst + "/" + n;
    struct stat st {};
    if (::lstat(s.c_str(), &st) != 0) return platform::SysError("lstat", s, errno);
    if (S_ISDIR(st.st_mode)) {
      // The folder stays writable for its owner until it is filled; its real bits may forbid
      // adding entries, so they are set afterwards.
      if (::mkdir(d.c_str(), 0700) != 0) return platform::SysError("mkdir", d, errno);
      if (auto err = linkTree(s, d)) return err;
      if (::chmod(d.c_str(), st.st_mode & 07777) != 0) return platform::SysError("chmod", d, errno);
    } else if (S_ISREG(st.st_mode)) {
      if (::link(s.c_str(), d.c_str()) != 0) return platform::SysError("link", d, errno);
    } else if (S_ISLNK(st.st_mode)) {
      // Some file systems report size 0 for a link, hence the fallback of 4096. readlink adds no
      // terminator, so the text is cut to the length it returns.
      std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t len = ::readlink(s.c_str(), to.data(), to.size());
      if (len < 0) return platform::SysError("readlink", s, errno);
      to.resize(static_cast<size_t>(len));
      if (::symlink(to.c_str(), d.c_str()) != 0) return platform::SysError("symlink", d, errno);
    }
  }
  return {};
}

// Run over the whole list before anything is written, so one bad path at the end refuses the
// archive with the disk untouched.
Error checkAll(const std::vector<ArchiveFile>& files) {
  for (const auto& f : files)
    if (auto err = checkTreePath(f.path)) return err;
  return {};
}

// joinWithin joins an entry's path to a root and checks that the result stays below it.
Result<std::string> joinWithin(const std::string& root, const ArchiveFile& f) {
  // A second barrier behind checkTreePath, by text alone. Callers that ignore the joined path use
  // only the verdict, since writeEntry builds its own way from the root.
  std::string full = (fs::path(root) / fs::path(f.path)).lexically_normal().string();
  if (!isWithin(root, full)) return Unexpected(ErrUnsafeArchivePath);
  return full;
}

// linkOnTheWay: some existing part of the entry's path below root (a parent or the file) is a
// symbolic link.
bool linkOnTheWay(const std::string& root, const std::string& rel) {
  // Tests start one level below root, so root itself may be a link. For "a/b/c" they cover root/a,
  // root/a/b and root/a/b/c.
  std::string at = root;
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    at += "/" + rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;  // nothing further exists yet
    if (S_ISLNK(st.st_mode)) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// Best effort: errors are dropped, as this serves cleanup where an earlier result matters more. A
// link is removed itself, not what it points to.
void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

Error mkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::SysError("mkdir", path, ENOTDIR);
  }
  std::string parent = fs::path(path).parent_path().string();
  // Missing parents are made first, with the same mode. The root folder is its own parent, and the
  // comparison ends the recursion there.
  if (!parent.empty() && parent != path)
    if (auto err = mkdirAll(parent, mode)) return err;
  // EEXIST is accepted because another process may have made the folder since the stat, or because
  // path ends in a slash: for "a/b/" the parent step already made a/b.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return platform::SysError("mkdir", path, errno);
  return {};
}

Error checkTreePath(std::string_view p) {
  if (p.empty() || p.size() > 512) return ErrUnsafeArchivePath;
  // A backslash separates folders on some systems, so a name holding one could gain levels there;
  // a zero byte would cut the path short in system calls.
  if (p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return ErrUnsafeArchivePath;
  if (p.front() == '/' || utilz::IsAbsPath(p, utilz::PathStyle::Posix)) return ErrUnsafeArchivePath;
  // A drive or volume prefix ("C:", "C:a") is refused on every system.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return ErrUnsafeArchivePath;
  // A path that cleaning would change, such as "a//b", is refused and not repaired, so one file
  // cannot appear under two spellings.
  if (utilz::CleanPath(p, utilz::PathStyle::Posix) != p) return ErrUnsafeArchivePath;
  // A path can be in its cleaned form and still be "." or begin with "..", so each segment is
  // tested too.
  for (size_t start = 0;;) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return ErrUnsafeArchivePath;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// Compares by path parts and does not resolve links: for base /x/a, the path /x/ab gives "../ab"
// and is outside, although its text begins with the base. The base itself gives "." and counts as
// within.
bool isWithin(const std::string& base, const std::string& path) {
  fs::path b = fs::path(base).lexically_normal();
  fs::path p = fs::path(path).lexically_normal();
  if (b.is_absolute() != p.is_absolute()) return false;
  fs::path rel = p.lexically_relative(b);
  if (rel.empty()) return false;
  std::string r = rel.generic_string();
  if (r == "..") return false;
  // The slash matters: a file named "..a" directly below the base is a normal name.
  return r.rfind("../", 0) != 0;
}

Result<std::vector<ArchiveFile>> packDirectory(const std::string& folder) {
  struct stat st {};
  // A missing folder packs as an empty list, not as an error. The folder may itself be a link,
  // while links inside it are left out by the walk.
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<ArchiveFile>{};
    return Unexpected(platform::SysError("stat", folder, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Unexpected(Errorf("%s is not a directory", folder));
  std::vector<ArchiveFile> out;
  uint64_t total = 0;
  Error err = walkFiles(
      folder, "",
      [&](const std::string& full, const std::string& rel, const struct stat& fst) -> Error {
        // A name that unpacking would refuse, such as one with a backslash, already fails the
        // packing.
        if (auto e = checkTreePath(rel)) return e;
        // The size from lstat is added before the file is read, so a file that breaks the limit is
        // not loaded first. Exactly MaxTreeFiles files and MaxTreeBytes bytes still pass.
        total += static_cast<uint64_t>(fst.st_size);
        if (out.size() >= MaxTreeFiles || total > MaxTreeBytes)
          return Errorf("%s holds more than this archive format will carry (%d files or %d bytes)", folder,
                        int64_t(MaxTreeFiles), int64_t(MaxTreeBytes));
        auto content = readWhole(full);
        if (!content) return content.error();
        ArchiveFile f;
        f.path = rel;
        f.mode = static_cast<uint32_t>(fst.st_mode) & 0777;
        f.content.assign(content->begin(), content->end());
        out.push_back(std::move(f));
        return {};
      },
      [](Error e) { return e; });
  if (err) return Unexpected(err);
  return out;
}

// Replaces the target as a whole: files in it that the list lacks are gone afterwards. Until the
// renames, all work happens in the staging folder, and a failure removes that folder.
Error unpackDirectory(const std::string& target, const std::vector<ArchiveFile>& files) {
  if (auto err = checkAll(files)) return err;
  fs::path t = fs::path(target).lexically_normal();
  // A trailing slash leaves an empty last part: "a/b/" becomes "a/b", so the names built below lie
  // beside the target and not inside it.
  if (t.has_filename() == false) t = t.parent_path();
  std::string parent = t.parent_path().string();
  if (parent.empty()) parent = ".";
  // Staging beside the target keeps both on one file system, which rename needs. mkdtemp
  // overwrites the X characters in place.
  std::string tmpl = parent + "/" + t.filename().string() + ".staging-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return platform::SysError("mkdir", tmpl, errno);
  const std::string staging = tmpl;  // mode 0700, which the replaced folder keeps
  auto fail = [&](Error err) {
    removeAll(staging);
    return err;
  };
  for (const auto& f : files) {
    auto full = joinWithin(staging, f);
    if (!full) return fail(full.error());
    if (auto err = writeEntry(staging, f)) return fail(err);
  }
  std::string tpath = t.string();
  std::string replaced = tpath + ".replaced";
  bool moved = false;
  struct stat st {};
  if (::lstat(tpath.c_str(), &st) == 0) {
    // A leftover from an earlier run must go first, since a folder cannot be renamed onto one that
    // is not empty.
    removeAll(replaced);
    if (::rename(tpath.c_str(), replaced.c_str()) != 0) return fail(platform::SysError("rename", tpath, errno));
    moved = true;
  }
  if (::rename(staging.c_str(), tpath.c_str()) != 0) {
    // errno is saved before the rename that puts the old folder back can overwrite it.
    int e = errno;
    if (moved) (void)::rename(replaced.c_str(), tpath.c_str());
    return fail(platform::SysError("rename", staging, e));
  }
  if (moved) removeAll(replaced);
  return {};
}

// Files with the same path are overwritten and others stay. Links are looked for across the whole
// list first, so a refusal changes nothing; an error while writing leaves the entries already
// written.
Error mergeDirectory(const std::string& target, const std::vector<ArchiveFile>& files) {
  if (auto err = checkAll(files)) return err;
  for (const auto& f : files)
    if (linkOnTheWay(target, f.path)) return ErrUnsafeArchivePath;
  if (auto err = mkdirAll(target, 0750)) return err;
  for (const auto& f : files) {
    auto full = joinWithin(target, f);
    if (!full) return full.error();
    if (auto err = writeEntry(target, f)) return err;
  }
  return {};
}

bool pathCrossesLink(const std::string& root, const std::string& rel) { return linkOnTheWay(root, rel); }

// Gives the path of a finished staging folder and leaves the target as it was; the caller passes
// the path to switchDirectory, or dropStagedDirectories removes the folder. With merge the staging
// folder starts as a linked copy of the target, otherwise it starts empty.
Result<std::string> stageDirectory(const std::string& target, const std::vector<ArchiveFile>& files, bool merge) {
  if (auto err = checkAll(files)) return Unexpected(err);
  if (merge)
    for (const auto& f : files)
      if (linkOnTheWay(target, f.path)) return Unexpected(ErrUnsafeArchivePath);
  fs::path t = fs::path(target).lexically_normal();
  if (!t.has_filename()) t = t.parent_path();
  std::string parent = t.parent_path().string();
  if (parent.empty()) parent = ".";
  if (auto err = mkdirAll(parent, 0700)) return Unexpected(err);
  std::string tmpl = parent + "/" + t.filename().string() + ".staging-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Unexpected(platform::SysError("mkdir", tmpl, errno));
  const std::string staging = tmpl;
  auto fail = [&](Error err) -> Result<std::string> {
    removeAll(staging);
    return Unexpected(std::move(err));
  };
  if (merge) {
    if (auto err = linkTree(t.string(), staging)) return fail(err);
  }
  for (const auto& f : files) {
    auto full = joinWithin(staging, f);
    if (!full) return fail(full.error());
    // A merged file replaces the linked one by a new file: the target's own file stays as it is.
    if (merge && ::unlink(full->c_str()) != 0 && errno != ENOENT)
      return fail(platform::SysError("unlink", *full, errno));
    if (auto err = writeEntry(staging, f)) return fail(err);
    if (auto err = syncEntry(staging, f.path)) return fail(err);
  }
  // File contents were flushed one by one above; now come the folders that name them, then the
  // parent that names the staging folder. The path is returned only when all of this succeeded.
  if (auto err = syncFolders(staging)) return fail(err);
  if (auto err = platform::SyncDir(parent)) return fail(err);
  return staging;
}

Error switchDirectory(const std::string& target, const std::string& staged) {
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0) {
    // No staged folder counts as already switched, so the call can be repeated after it has
    // finished.
    if (errno == ENOENT) return {};
    return platform::SysError("lstat", staged, errno);
  }
  std::string parent = fs::path(target).parent_path().string();
  if (parent.empty()) parent = ".";
  const std::string replaced = target + ".replaced";
  // If an earlier call stopped between the two renames, the target is absent and ".replaced" holds
  // the old content. This block is then skipped, which keeps that copy until the staged folder is
  // in place.
  if (::lstat(target.c_str(), &st) == 0) {
    removeAll(replaced);
    if (::rename(target.c_str(), replaced.c_str()) != 0) return platform::SysError("rename", target, errno);
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) return platform::SysError("rename", staged, errno);
  // The old content is deleted only after the renames have been flushed.
  if (auto err = platform::SyncDir(parent)) return err;
  removeAll(replaced);
  return {};
}

void dropStagedDirectories(const std::string& target, const std::string& keep) {
  fs::path t = fs::path(target).lexically_normal();
  if (!t.has_filename()) t = t.parent_path();
  std::string parent = t.parent_path().string();
  if (parent.empty()) parent = ".";
  const std::string prefix = t.filename().string() + ".staging-";
  auto names = listNames(parent);
  // Cleaning is optional, so a parent that cannot be listed is passed over silently.
  if (!names) return;
  for (const auto& n : *names) {
    std::string full = parent + "/" + n;
    // keep is compared as text, so it must be spelled as stageDirectory returned it; an empty keep
    // spares no staging folder.
    if (n.rfind(prefix, 0) == 0 && full != keep) removeAll(full);
  }
  // A ".replaced" folder beside a present target is left only by a switch cut after its rename.
  struct stat st {};
  // Without a target, ".replaced" may be the only copy of the old content and is kept.
  if (::lstat(t.string().c_str(), &st) == 0) removeAll(t.string() + ".replaced");
}

int64_t countTreeFiles(const std::string& folder) {
  if (folder.empty()) return 0;
  int64_t n = 0;
  IgnoreError(walkFiles(
                  folder, "",
                  [&](const std::string&, const std::string&, const struct stat&) -> Error {
                    ++n;
                    return {};
                  },
                  [](Error) { return Error(); }),
              "a folder that cannot be walked counts the files seen so far");
  return n;
}

// Works on text alone and turns backslashes into slashes: "C:\x\y" gives "C:/x". A path with no
// parent to name comes back itself, so "name" stays "name" and "/a" stays "/a" and does not become
// the root.
std::string fileParent(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return p;
  return p.substr(0, slash);
}

}  // namespace vorn::cfg::detail
