/*
 * Carries out the file operations that scripts call: listing, copying, moving, deleting,
 * overwriting, inspecting, reading, writing, hashing and splitting. An operation that takes a
 * RunLog opens and closes with a trace line, and turns a failure into an error line plus a plain
 * result such as false, -1 or empty text, so the caller learns the reason from the log. Inner
 * helpers hand an Error upwards instead, and the outer function words it for the log. Copies, and
 * moves between volumes, share one routine that replaces the destination in a single step. Nothing
 * is remembered between calls; the file system is the only state, so another process may change it
 * between a check and the step that follows.
 */
#include "zeltan/jsapi/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "base/io.h"
#include "platform/access_list.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/crypto.h"
#include "vfsz/vfsz/path.h"
#include "zeltan/jsapi/encoding.h"
#include "zeltan/jsapi/misc.h"

namespace vorn::jsapi {
namespace {

namespace fs = std::filesystem;

// Logged by removeDir, secureErase and tryChown when their first look finds no such path, in place
// of a text made from errno.
constexpr const char* kNotFoundText = "The system cannot find the path specified";

// The slash is added without looking at the end of a, so "/data/" and "x" reach CleanPath as
// "/data//x".
std::string joinPath(const std::string& a, const std::string& b) {
  return utilz::CleanPath(a + "/" + b, utilz::kHostPathStyle);
}

// There are just two kinds: whatever is not a directory, a socket or a device included, is
// reported as FILE. The name is taken as given, so the caller decides between a full path and a
// base name.
DirListItem itemOf(std::string name, const utilz::DirEntryInfo& info) {
  return DirListItem{std::move(name), info.is_dir ? "DIR" : "FILE", info.size, info.mod_time};
}

// An open descriptor closed on every road.
using Fd = platform::UniqueFd;

// copyRegular copies a regular file with the copy settings: missing parents made (0777), the data
// written to a temporary name in the destination's folder and flushed, then renamed over the
// destination, so a failed copy keeps the old destination and a copy onto itself loses nothing;
// the copy keeps the source's permission bits and access and modification times.
Error copyRegular(const std::string& src, const std::string& dst, const struct stat& st) {
  std::string dir = ExtractPath(dst);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::SysError("mkdir", dir, ec.value());
  // Opened before the atomic write starts, so an unreadable source fails before a temporary file
  // exists. Folders made just above stay behind in that case.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return platform::SysError("open", src, errno);
  platform::AtomicOptions opts;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  opts.mode = st.st_mode & 07777;
  opts.tempTag = ".copy";
  // The callback fills the temporary file through its descriptor. An error it returns fails the
  // whole write, so data, mode and times must all succeed before the destination is replaced. Both
  // descriptors are only borrowed; in stays owned by the Fd above.
  return platform::WriteFileAtomicWith(dst, opts, [&](int out) -> Error {
    platform::FdReader from = platform::FdReader::Borrow(in.get(), src);
    platform::FdWriter to = platform::FdWriter::Borrow(out, dst);
    if (Error e = Copy(from, to, size_t{1} << 20).err) return e;
    // The umask does not apply to a copy: it keeps the source's bits exactly.
    if (::fchmod(out, st.st_mode & 07777) != 0) return platform::SysError("chmod", dst, errno);
    // Set after the data, because writing would move the modification time again. futimens expects
    // access time first, then modification time.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return platform::SysError("chtimes", dst, errno);
    return {};
  });
}

// stat follows links, so copying a link copies the file it points to. Folders, devices and pipes
// are refused here, before copyRegular makes folders or touches the destination.
Error internalCopyFile(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return platform::SysError("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", src);
  return copyRegular(src, dst, st);
}

// False for every stat failure, not just a missing path: a link to a missing target or a parent
// folder that may not be searched also counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// A mask the matcher rejects as malformed counts as no match. In listDir and listDirR a bad mask
// therefore gives an empty list and no error.
bool MaskMatch(std::string_view mask, std::string_view name, utilz::PathStyle style) {
  if (style == utilz::PathStyle::Windows) {
    // No escape character: a backslash stands for itself (a separator, so it matches nothing in a
    // base name).
    std::string m;
    // Only backslashes are doubled, so wildcards keep their meaning: the mask a\*.txt reaches the
    // matcher as a\\*.txt.
    for (char c : mask) {
      if (c == '\\')
        m += "\\\\";
      else
        m.push_back(c);
    }
    auto r = utilz::MatchPattern(m, name);
    return r && *r;
  }
  // Other styles pass the mask on unchanged, so a backslash means whatever vfsz::Match makes of
  // it.
  auto r = vfsz::Match(mask, name);
  return r && *r;
}

// The number goes before the last dot: "report.txt" with 3 gives "report_0003.txt", "a.tar.gz"
// with 1 gives "a.tar_0001.gz", and "data" with 1 gives "data_0001". Four digits are a minimum, so
// chunk 10000 gets five and no longer sorts after 9999 by name.
std::string ChunkName(std::string_view baseName, int64_t i) {
  size_t dot = baseName.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? baseName : baseName.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : baseName.substr(dot);
  return Sprintf("%s_%04d%s", stem, i, ext);
}

// Builds the path without creating it; getTempFileName makes the folder when it needs one. If the
// system's temporary folder cannot be determined, /tmp takes its place.
std::string TempFolder() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  if (ec) t = "/tmp";
  return (t / "kebro").string();
}

// ---- listings -------------------------------------------------------------------------------

std::vector<DirListItem> listDir(const RunLog& log, const std::string& folder, const std::optional<std::string>& mask) {
  const std::string m = mask.value_or("");
  log.logTrace("ListDir", Sprintf("listing directory: %s/%s", folder, m));
  std::vector<DirListItem> out;
  std::string cleaned = utilz::CleanPath(folder, utilz::kHostPathStyle);
  // Only * and ? turn the folder into a pattern; a name holding just [ or ] is read as a plain
  // folder. With a pattern the items are the matched paths themselves, otherwise the entries of
  // the one folder.
  bool pattern = cleaned.find_first_of("*?") != std::string::npos;
  Error err;
  if (pattern) {
    auto matches = utilz::Glob(cleaned);
    if (!matches) err = matches.error();
    // err is tested before matches is touched, because a failed Glob leaves no list to ask for its
    // size.
    for (size_t k = 0; !err && k < matches->size(); ++k) {
      const std::string& p = (*matches)[k];
      auto info = utilz::StatPath(p, true);
      // One match that cannot be examined, for example because it vanished after the Glob, fails
      // the listing as a whole rather than leaving a gap in it.
      if (!info) {
        err = info.error();
        out.clear();
        break;
      }
      // The mask is held against the last path component only, while the item keeps the full
      // matched path.
      if (m.empty() || MaskMatch(m, ExtractName(p))) out.push_back(itemOf(p, *info));
    }
  } else {
    auto entries = utilz::BufferedReadDir(cleaned);
    if (!entries)
      err = entries.error();
    else
      for (const auto& e : *entries)
        if (m.empty() || MaskMatch(m, e.name)) out.push_back(itemOf(joinPath(folder, e.name), e));
  }
  // The caller gets the same empty list for a failure and for an empty folder; the error line is
  // what tells them apart.
  if (err) {
    log.logError("ListDir", Sprintf("failed to list directory: %s/%s [%s]", folder, m, err.Message()));
    out.clear();
  } else {
    log.logDebug("ListDir", Sprintf("listed directory: %s/%s [%d items]", folder, m, static_cast<int64_t>(out.size())));
  }
  log.logTrace("ListDir", "directory list func [done]");
  return out;
}

namespace {

// walk lists below dir depth-first in byte order, a folder before its contents, links not entered.
Error walk(const RunLog& log, const std::string& dir, const std::string& mask, std::vector<DirListItem>& out,
           bool root) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    Error e = platform::SysError("open", dir, errno);
    // Only the starting folder may fail the listing by being unreadable. Deeper down, a folder
    // that stopped being readable after the probe below is logged and passed over.
    if (root) return e;
    log.logWarning("ListDirR", Sprintf("skipping %s [%s]", dir, e.Message()));
    return {};
  }
  // Names are gathered and the folder closed before any descent, so a deep tree does not hold one
  // open descriptor per level. It also allows the sort, since readdir promises no order.
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view nm = ent->d_name;
    if (nm != "." && nm != "..") names.emplace_back(nm);
  }
  ::closedir(d);
  // Byte order puts capitals before small letters: "Zoo" comes before "apple".
  std::sort(names.begin(), names.end());
  for (const auto& nm : names) {
    // The root folder already ends in a slash; without this case its entries would be named
    // "//etc" instead of "/etc".
    std::string p = dir == "/" ? "/" + nm : dir + "/" + nm;
    // A link is examined as itself, so it is listed as a FILE and a link pointing back up the tree
    // cannot make the walk run in circles.
    auto info = utilz::StatPath(p, false);
    if (!info) {
      if (platform::WinCodeOf(info.error()) && Is(info.error(), platform::ErrNotExist)) continue;  // gone since listed
      // Any failure other than a vanished entry ends the whole walk, passing up through every
      // level.
      return info.error();
    }
    if (info->is_dir) {
      // Check first that the folder can be read: an unreadable one is neither listed nor entered.
      DIR* probe = ::opendir(p.c_str());
      if (!probe) {
        log.logWarning("ListDirR", Sprintf("skipping %s [%s]", p, platform::SysError("open", p, errno).Message()));
        continue;
      }
      ::closedir(probe);
      // The mask decides whether the folder is listed, not whether it is entered: "*.log" leaves
      // out a folder "old" but still finds "old/a.log".
      if (mask.empty() || MaskMatch(mask, nm)) out.push_back(itemOf(p, *info));
      if (Error e = walk(log, p, mask, out, false)) return e;
      continue;
    }
    if (mask.empty() || MaskMatch(mask, nm)) out.push_back(itemOf(p, *info));
  }
  return {};
}

}  // namespace

std::vector<DirListItem> listDirR(const RunLog& log, const std::string& folder,
                                  const std::optional<std::string>& mask) {
  const std::string m = mask.value_or("");
  log.logTrace("ListDirR", Sprintf("recursively listing directory: %s/%s", folder, m));
  std::vector<DirListItem> out;
  std::string root = utilz::CleanPath(folder, utilz::kHostPathStyle);
  Error err;
  auto info = utilz::StatPath(root, false);
  // A starting path that exists but is not a folder skips both branches and ends as a successful
  // listing of 0 items.
  if (!info)
    err = info.error();
  else if (info->is_dir)
    err = walk(log, root, m, out, true);
  // Items gathered before the error stay in the list and are returned, whereas listDir empties its
  // list on failure.
  if (err) {
    log.logError("ListDirR", Sprintf("failed to list directory: %s/%s [%s]", folder, m, err.Message()));
  } else {
    log.logDebug("ListDirR",
                 Sprintf("listed directory: %s/%s [%d items]", folder, m, static_cast<int64_t>(out.size())));
  }
  log.logTrace("ListDirR", "recursive directory list func [done]");
  return out;
}

// ---- copies, moves, deletes ------------------------------------------------------------------

bool copyFile(const RunLog& log, const std::string& src, const std::string& dst) {
  log.logTrace("CopyFile", Sprintf("copying file: %s -> %s", src, dst));
  bool ok = false;
  if (Error e = internalCopyFile(src, dst)) {
    log.logError("CopyFile", Sprintf("failed to copy file: %s [%s]", src, e.Message()));
  } else {
    log.logDebug("CopyFile", Sprintf("file copied: %s -> %s", src, dst));
    ok = true;
  }
  log.logTrace("CopyFile", "copy file function [done]");
  return ok;
}

// Tries a plain rename first, which replaces an existing destination file in one step and copies
// no data. Only a rename refused because the two paths lie on different volumes leads to a copy
// and a delete.
bool moveFile(const RunLog& log, const std::string& src, const std::string& dst) {
  log.logTrace("MoveFile", Sprintf("moving file: %s -> %s", src, dst));
  // Every exit goes through done, directly or by way of failed, so the closing trace line is
  // written whatever the outcome.
  auto done = [&](bool ok) {
    log.logTrace("MoveFile", "move file function [done]");
    return ok;
  };
  auto failed = [&](const std::string& why) {
    log.logError("MoveFile", Sprintf("failed to move file: %s [%s]", src, why));
    return done(false);
  };
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    Error re = platform::SysError("rename", src + " " + dst, errno);
    // SysError's result is compared by its Windows code, so this tests for the platform layer's
    // counterpart of a cross-device rename. Other rename errors are final.
    if (platform::WinCodeOf(re) != platform::ErrorNotSameDevice) return failed(re.Message());
    // Another volume: copy (flushed to disk), then remove the source.
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) return failed(platform::SysError("stat", src, errno).Message());
    // A folder can be renamed within its volume but is refused here, because copyRegular handles
    // one regular file.
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    if (Error e = copyRegular(src, dst, st)) return failed(e.Message());
    std::error_code ec;
    // Reached only once the copy is complete, so a failure before this leaves the source whole. If
    // the removal itself fails the result is false although the destination already exists. A
    // source that is a link loses the link, not the file behind it.
    fs::remove_all(src, ec);
    if (ec) return failed(platform::SysError("remove", src, ec.value()).Message());
  }
  log.logDebug("MoveFile", Sprintf("file moved: %s -> %s", src, dst));
  return done(true);
}

bool delFile(const RunLog& log, const std::string& pattern) {
  log.logTrace("DelFile", Sprintf("deleting file(s): %s", pattern));
  bool ok = true;
  auto matches = utilz::Glob(pattern);
  if (!matches) {
    log.logError("DelFile", Sprintf("failed to delete file(s): %s [%s]", pattern, matches.error().Message()));
    ok = false;
  } else {
    // The first failure ends the loop: matches before it are already gone, those after it are
    // untouched. An empty match list leaves ok true, so nothing to delete counts as success.
    for (const auto& p : *matches) {
      // remove takes files, links and empty folders; a folder with contents fails.
      if (::remove(p.c_str()) != 0) {
        log.logError("DelFile", Sprintf("failed to delete file(s): %s [%s]", pattern,
                                        platform::SysError("remove", p, errno).Message()));
        ok = false;
        break;
      }
    }
    if (ok) log.logDebug("DelFile", Sprintf("file(s) deleted: %s", pattern));
  }
  log.logTrace("DelFile", "delete file function [done]");
  return ok;
}

bool makeDir(const RunLog& log, const std::string& folder) {
  log.logTrace("MakeDir", Sprintf("creating directory: %s", folder));
  std::error_code ec;
  // Missing parents are created too, and a folder that is already there is not an error, so
  // repeated calls succeed.
  fs::create_directories(folder, ec);
  bool ok = !ec;
  if (!ok) {
    log.logError("MakeDir", Sprintf("failed to create directory: %s [%s]", folder,
                                    platform::SysError("mkdir", folder, ec.value()).Message()));
  } else if (!utilz::DirExists(folder)) {
    // Guards against a path that raised no error yet is not a folder afterwards; ENOTDIR supplies
    // the message, since ec is empty here.
    ok = false;
    log.logError("MakeDir", Sprintf("failed to create directory: %s [%s]", folder,
                                    platform::SysError("mkdir", folder, ENOTDIR).Message()));
  } else {
    log.logDebug("MakeDir", Sprintf("directory created: %s", folder));
  }
  log.logTrace("MakeDir", "make directory function [done]");
  return ok;
}

namespace {
// Shared body of delDir and delTree: fn is the name shown in the log, and tree chooses between
// removing everything below and removing a single entry.
bool removeDir(const RunLog& log, const std::string& fn, const std::string& folder, bool tree) {
  log.logTrace(fn, Sprintf(tree ? "deleting directory tree: %s" : "deleting directory: %s", folder));
  bool ok = false;
  struct stat st {};
  // stat reports ENOENT for a link whose target is gone, so lstat then asks about the link itself,
  // and such a link can still be deleted. Other stat errors, such as a refused access, fall
  // through and the removal reports them. The check must come first because remove_all treats a
  // missing path as success.
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT && ::lstat(folder.c_str(), &st) != 0) {
    log.logError(fn, Sprintf("failed to delete directory: %s [%s]", folder, kNotFoundText));
  } else {
    std::error_code ec;
    // remove_all deletes contents and folder together and may have removed part of the tree when
    // it fails. The plain remove fails on a folder that is not empty, and its errno is stored at
    // once, before another call can change it.
    if (tree)
      fs::remove_all(folder, ec);
    else if (::remove(folder.c_str()) != 0)
      ec = std::error_code(errno, std::generic_category());
    if (ec) {
      log.logError(fn, Sprintf("failed to delete directory: %s [%s]", folder,
                               platform::SysError("remove", folder, ec.value()).Message()));
    } else {
      log.logDebug(fn, Sprintf("directory deleted: %s", folder));
      ok = true;
    }
  }
  log.logTrace(fn, tree ? "delete directory tree function [done]" : "delete directory function [done]");
  return ok;
}
}  // namespace

bool delDir(const RunLog& log, const std::string& folder) { return removeDir(log, "DelDir", folder, false); }
bool delTree(const RunLog& log, const std::string& folder) { return removeDir(log, "DelTree", folder, true); }

// Overwrites the file with random bytes, passes times over, then unlinks it. Any failure before
// the unlink leaves the file in place, possibly already overwritten in part.
bool secureErase(const RunLog& log, const std::string& path, int64_t passes) {
  log.logTrace("SecureErase", Sprintf("securely erasing file: %s", path));
  auto done = [&](bool ok) {
    log.logTrace("SecureErase", "securely erase file function [done]");
    return ok;
  };
  auto failed = [&](const std::string& why) {
    log.logError("SecureErase", Sprintf("failed to securely erase file: %s [%s]", path, why));
    return done(false);
  };
  if (!exists(path)) return failed(kNotFoundText);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(platform::SysError("stat", path, errno).Message());
  const int64_t size = st.st_size;
  // Between 4 KiB and 1 MiB. The lower bound sizes no write by itself, since each write is also
  // limited to what is left: a 100-byte file gets one write of 100 bytes.
  const int64_t piece = std::max<int64_t>(std::min<int64_t>(size, 1 << 20), 4096);
  if (passes <= 0) passes = 1;
  for (int64_t pass = 0; pass < passes; ++pass) {
    // Opened afresh for each pass, so writing starts at offset 0 again. O_TRUNC is left out on
    // purpose of the method: the writes must go over the existing length, not into an emptied
    // file.
    Fd f(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (f.get() < 0) return failed(platform::SysError("open", path, errno).Message());
    int64_t left = size;
    // With 1 MiB pieces a file of 2.5 MiB takes writes of 1, 1 and 0.5 MiB. An empty file still
    // runs once, with an empty buffer and a write of 0 bytes, and then leaves the loop.
    do {
      int64_t n = std::min(piece, left);
      auto buf = localutil::RandomBuf(n);
      if (!buf) return failed(buf.error().Message());
      ssize_t w = ::write(f.get(), buf->data(), buf->size());
      if (w < 0) return failed(platform::SysError("write", path, errno).Message());
      // A short write is treated as a failure and not continued, so left can be reduced by the
      // full n below.
      if (w != static_cast<ssize_t>(buf->size())) return failed("number of bytes written differs from buffer size");
      left -= n;
    } while (left > 0);
    // Each pass reaches the disk before the next one and before the delete.
    if (::fsync(f.get()) != 0) return failed(platform::SysError("sync", path, errno).Message());
  }
  if (::unlink(path.c_str()) != 0) {
    log.logError("SecureErase", Sprintf("failed to delete (securely erase) file: %s [%s]", path,
                                        platform::SysError("remove", path, errno).Message()));
    return done(false);
  }
  log.logDebug("SecureErase", Sprintf("file securely erased: %s", path));
  return done(true);
}

bool tryChown(const RunLog& log, const std::string& path, const std::string& account) {
  log.logTrace("Chown", Sprintf("changing owner on file: %s", path));
  bool ok = false;
  if (!exists(path)) {
    log.logError("Chown", Sprintf("failed to change owner on file: %s [%s]", path, kNotFoundText));
  } else if (Error e = localutil::TryChown(path, account)) {
    log.logError("Chown", Sprintf("failed to change owner on file: %s [%s]", path, e.Message()));
  } else {
    log.logDebug("Chown", Sprintf("owner changed on file: %s", path));
    ok = true;
  }
  log.logTrace("Chown", "change owner function [done]");
  return ok;
}

// ---- inspecting, reading and writing ------------------------------------------------------------

bool fileExists(const RunLog& log, const std::string& path) {
  log.logTrace("FileExists", Sprintf("checking file existence: %s", path));
  bool r = utilz::FileExists(path);
  log.logDebug("FileExists", Sprintf("checked file existence: %s [%t]", path, r));
  log.logTrace("FileExists", "file existence check [done]");
  return r;
}

bool dirExists(const RunLog& log, const std::string& path) {
  log.logTrace("DirExists", Sprintf("checking directory existence: %s", path));
  // "." is answered without asking the file system.
  bool r = path == "." || utilz::DirExists(path);
  log.logDebug("DirExists", Sprintf("checked directory existence: %s [%t]", path, r));
  log.logTrace("DirExists", "directory existence check [done]");
  return r;
}

std::string fileType(const RunLog& log, const std::string& path) {
  log.logTrace("FileType", Sprintf("inferring file type for: %s", path));
  std::string out = "unknown";
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (f.get() < 0) {
    log.logError("FileType",
                 Sprintf("cannot open file: %s [%s]", path, platform::SysError("open", path, errno).Message()));
  } else {
    // The buffer keeps its full length after a short read, so a 10-byte file reaches FileTypeOf as
    // those bytes followed by 251 zero bytes.
    std::string head(261, '\0');
    // Opening a folder for reading succeeds, so it is caught here; the comma expression sets errno
    // and yields -1, and the branch below reports it like a failed read.
    ssize_t n = (::fstat(f.get(), &st) == 0 && S_ISDIR(st.st_mode)) ? (errno = EISDIR, -1)
                                                                    : ::read(f.get(), head.data(), head.size());
    // An empty or unreadable file is logged at debug level and stays "unknown"; only a failed open
    // is logged as an error.
    if (n <= 0) {
      std::string why = n == 0 ? "EOF" : platform::SysError("read", path, errno).Message();
      log.logDebug("FileType", Sprintf("cannot read first 261 bytes of file: %s [%s]", path, why));
    } else if (std::string t = FileTypeOf(head); t.empty()) {
      log.logDebug("FileType", Sprintf("unknown file type: %s", path));
    } else {
      log.logDebug("FileType", Sprintf("file type identified: %s [%s]", path, t));
      out = t;
    }
  }
  log.logTrace("FileType", "file type inference exit [done]");
  return out;
}

// Empty text stands both for a failure and for an empty file; the log tells which.
std::string readTextFile(const RunLog& log, const std::string& path) {
  log.logTrace("ReadTextFile", Sprintf("reading text file: %s", path));
  std::string out;
  if (auto text = platform::ReadFile(path); !text) {
    log.logError("ReadTextFile", Sprintf("failed to read text file: %s [%s]", path, text.error().Message()));
  } else {
    out = std::move(*text);
    log.logDebug("ReadTextFile", Sprintf("text file read: %s", path));
  }
  log.logTrace("ReadTextFile", "text read function exit [done]");
  return out;
}

namespace {
bool writeText(const RunLog& log, const std::string& fn, const std::string& path, std::string_view text, bool append) {
  log.logTrace(fn, Sprintf(append ? "appending text to file: %s" : "writing text to file: %s", path));
  Error err;
  // O_APPEND places each write at the current end of the file, while O_TRUNC empties it on
  // opening, so a write that fails later has already lost the old content. The umask reduces the
  // 0777 mode of a new file, and missing parent folders are not created.
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0777));
  if (f.get() < 0)
    err = platform::SysError("open", path, errno);
  else
    err = platform::WriteAll(f.get(), text, path);
  bool ok = !err;
  if (err) {
    log.logError(fn, Sprintf(append ? "failed to append to text file: %s [%s]" : "failed to write text file: %s [%s]",
                             path, err.Message()));
  } else {
    log.logDebug(
        fn, Sprintf(append ? "successfully appended to text file: %s" : "text file successfully written: %s", path));
  }
  log.logTrace(fn, append ? "text append function exit [done]" : "text write function exit [done]");
  return ok;
}
}  // namespace

bool writeTextToFile(const RunLog& log, const std::string& path, std::string_view text) {
  return writeText(log, "WriteTextToFile", path, text, false);
}
bool appendTextToFile(const RunLog& log, const std::string& path, std::string_view text) {
  return writeText(log, "AppendTextToFile", path, text, true);
}

// Ensures the folder exists and returns a name inside it, but creates no file: the name is not
// reserved, and the caller has to create it.
std::string getTempFileName(const RunLog& log) {
  log.logTrace("GetTempFileName", "creating temporary file name");
  std::string out;
  std::string dir = TempFolder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !utilz::DirExists(dir)) {
    // When create_directories gave no error but the path is not a folder, ec holds no code, so
    // ENOTDIR stands in for it.
    log.logError("GetTempFileName", Sprintf("failed to create temporary directory: %s [%s]", dir,
                                            platform::SysError("mkdir", dir, ec ? ec.value() : ENOTDIR).Message()));
  } else {
    out = dir + "/" + shortUID();
    log.logDebug("GetTempFileName", Sprintf("temporary file name: %s", out));
  }
  log.logTrace("GetTempFileName", "temporary file function exit [done]");
  return out;
}

std::optional<DirListItem> statFileSystemObject(const RunLog& log, const std::string& path) {
  log.logTrace("StatFileSystemObject", Sprintf("getting file system object information: %s", path));
  std::optional<DirListItem> out;
  auto info = utilz::StatPath(path, true);
  if (!info) {
    log.logError("StatFileSystemObject",
                 Sprintf("failed to get file system object information: %s [%s]", path, info.error().Message()));
  } else {
    // The item is built from the base name, not from the path that was asked for.
    vfsz::FileInfo fi(ExtractName(path), info->size, info->mod_time, info->mode);
    out = FileInfoToDirListItem(fi);
    log.logDebug("StatFileSystemObject", Sprintf("file system object information: %s", path));
  }
  log.logTrace("StatFileSystemObject", "file system object information function exit [done]");
  return out;
}

std::string readFileAsHex(const RunLog& log, const std::string& path, int64_t offset, int64_t length) {
  log.logTrace("ReadFileAsHex", Sprintf("reading file as hex: %s", path));
  // Out-of-range arguments are adjusted, not refused: a negative offset reads from the start, and
  // a length of 0 or less reads one byte.
  if (offset < 0) offset = 0;
  if (length <= 0) length = 1;
  std::string out;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    log.logError("ReadFileAsHex",
                 Sprintf("failed to open file: %s [%s]", path, platform::SysError("open", path, errno).Message()));
  } else if (::lseek(f.get(), offset, SEEK_SET) < 0) {
    log.logError("ReadFileAsHex", Sprintf("failed to seek file position %d: %s [%s]", offset, path,
                                          platform::SysError("seek", path, errno).Message()));
  } else {
    // The length is the script's to choose; it is read in pieces so a huge request costs only what
    // the file holds.
    auto in = platform::FdReader::Borrow(f.get(), path);
    std::string data;
    Error err;
    while (static_cast<int64_t>(data.size()) < length) {
      // A length of 3000000 is asked for as 1048576, 1048576 and 902848 bytes. data grows by one
      // piece at a time and is cut back to what arrived, so it never holds padding.
      size_t want = static_cast<size_t>(std::min<int64_t>(length - static_cast<int64_t>(data.size()), 1 << 20));
      size_t at = data.size();
      data.resize(at + want);
      IOResult r = ReadFill(in, std::span<char>(data.data() + at, want));
      data.resize(at + static_cast<size_t>(r.n));
      if (r.err) {
        // The end of the file only stops the loop; whether it came too early is decided after it.
        if (!Is(r.err, ErrEOF)) err = r.err;
        break;
      }
    }
    // Reading part of the range is an error, reading none of it is not. For a 10-byte file, offset
    // 8 with length 4 finds 2 bytes and fails with empty text, while offset 20 gives empty text
    // without an error.
    if (!err && !data.empty() && static_cast<int64_t>(data.size()) < length) err = ErrUnexpectedEOF;
    if (err) {
      log.logError("ReadFileAsHex", Sprintf("failed to read file: %s [%s]", path, err.Message()));
    } else {
      log.logDebug("ReadFileAsHex", Sprintf("%d file bytes read: %s", length, path));
      out = HexEncode(data);
    }
  }
  log.logTrace("ReadFileAsHex", "hex file read function exit [done]");
  return out;
}

std::string hashFile(const RunLog& log, const std::string& algorithm, const std::string& path) {
  log.logTrace("HashFile", Sprintf("computing %s hash for file: %s", algorithm, path));
  std::string out;
  if (!localFileExists(path)) {
    log.logError("HashFile", Sprintf("file not found: %s", path));
  } else if (Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); f.get() < 0) {
    log.logError("HashFile",
                 Sprintf("failed to open file: %s [%s]", path, platform::SysError("open", path, errno).Message()));
  } else {
    // ByName wants the exact name, so "md5" selects MD5 but "MD5" gets the SHA-256 fallback, and
    // here the fallback writes no log line.
    auto d = Digest::ByName(algorithm);
    if (!d) d.emplace(Digest::SHA256());
    auto in = platform::FdReader::Borrow(f.get(), path);
    // The file passes through this one 64 KiB buffer, so memory use does not grow with its size.
    std::string buf(1 << 16, '\0');
    Error err;
    for (;;) {
      IOResult r = in.Read(buf);
      if (r.err) {
        if (!Is(r.err, ErrEOF)) err = r.err;
        break;
      }
      d->Update(std::string_view(buf.data(), static_cast<size_t>(r.n)));
    }
    if (err) {
      log.logError("HashFile", Sprintf("failed to read file: %s [%s]", path, err.Message()));
    } else {
      log.logDebug("HashFile", Sprintf("file hash computed: %s", path));
      // Taken only after the read loop ended without error, so a partly read file gives empty text
      // and not the hash of its first part.
      out = d->HexFinal();
    }
  }
  log.logTrace("HashFile", "file hashing function exit [done]");
  return out;
}

// -1 means the file could not be examined. A modification time in the future gives a negative age
// as well, so a negative value alone does not prove failure.
double fileAgeSecs(const std::string& path) {
  auto info = utilz::StatPath(path, true);
  if (!info) return -1;
  return std::chrono::duration<double>(Clock::now() - info->mod_time).count();
}

// -1 marks a failure, which keeps it apart from 0 for an empty file.
int64_t fileSizeOf(const std::string& path) {
  auto info = utilz::StatPath(path, true);
  return info ? info->size : -1;
}

// Waits for the path to exist; a folder counts, and a file still being written counts too. The
// look comes before the deadline test, so even a limit of 0 checks once. Sleeps are not shortened
// to fit: limit 700 with poll 500 looks at about 0, 500 and 1000 ms, then gives up.
bool waitForFile(const std::string& path, int64_t limitMs, int64_t pollMs) {
  if (pollMs <= 0) pollMs = 500;
  auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

namespace {
// Returns a raw descriptor that the caller must own, or -1 with errno still set. name is filled in
// before the open, so the caller can report it on failure. An existing chunk of that name is
// emptied; higher-numbered chunks from an earlier split stay, and outDir is not created.
int openChunk(const std::string& outDir, const std::string& base, int64_t i, int mode, std::string& name) {
  name = joinPath(outDir, ChunkName(base, i));
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}
}  // namespace

// Reads 64 KiB at a time into pending, cuts off each complete line and gives it to emit, which
// moves to a new chunk after every n lines. Returns the number of chunks, 0 for an empty file, or
// -1; chunks written before a failure are left on disk.
int64_t splitFileByLines(const RunLog& log, const std::string& path, int64_t n, const std::string& outDir) {
  log.logTrace("SplitFileByLines", Sprintf("splitting %s by lines (%d per chunk)", path, n));
  auto done = [&](int64_t r) {
    log.logTrace("SplitFileByLines", "split-by-lines function exit [done]");
    return r;
  };
  if (n <= 0) {
    log.logError("SplitFileByLines", "linesPerChunk must be > 0");
    return done(-1);
  }
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    log.logError("SplitFileByLines",
                 Sprintf("cannot open file: %s [%s]", path, platform::SysError("open", path, errno).Message()));
    return done(-1);
  }
  constexpr size_t kMaxLine = 64 * 1024;
  const std::string base = ExtractName(path);
  std::string pending, buf(1 << 16, '\0');
  int64_t lineNo = 0, chunks = 0;
  std::unique_ptr<Fd> out;
  bool eof = false;
  auto emit = [&](std::string_view line) -> int64_t {
    if (lineNo % n == 0) {
      out.reset();
      std::string name;
      int fd = openChunk(outDir, base, chunks + 1, 0666, name);
      if (fd < 0) {
        log.logError("SplitFileByLines",
                     Sprintf("cannot create chunk file: %s", platform::SysError("open", name, errno).Message()));
        return -1;
      }
      out = std::make_unique<Fd>(fd);
      ++chunks;
    }
    std::string l(line);
    // Every written line ends in LF. As the caller removes a CR before the line end, CR LF files
    // come out with LF, and a last line without a line end gains one, so the joined chunks may
    // differ from the source.
    l.push_back('\n');
    if (Error e = platform::WriteAll(out->get(), l, "")) {
      log.logError("SplitFileByLines", Sprintf("cannot write chunk: %s", e.Message()));
      return -1;
    }
    ++lineNo;
    return 0;
  };
  auto src = platform::FdReader::Borrow(in.get(), path);
  while (!eof) {
    IOResult r = src.Read(buf);
    if (r.err && !Is(r.err, ErrEOF)) {
      log.logError("SplitFileByLines", Sprintf("scanner error: %s", r.err.Message()));
      return done(-1);
    }
    // Only marked here, because the bytes in pending still have to be processed before the loop
    // ends.
    if (r.err) eof = true;
    pending.append(buf.data(), static_cast<size_t>(r.n));
    size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      // The limit counts the LF: 65535 bytes plus LF pass, one more byte fails. The check on
      // pending below applies the same limit to a line whose LF has not arrived yet.
      if (nl - start + 1 > kMaxLine) {
        log.logError("SplitFileByLines", "scanner error: bufio.Scanner: token too long");
        return done(-1);
      }
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (emit(line) < 0) return done(-1);
      start = nl + 1;
    }
    // Consumed lines are dropped once per read and not once per line, which would shift the rest
    // of the buffer each time. What stays is the start of an unfinished line.
    pending.erase(0, start);
    if (pending.size() >= kMaxLine) {
      log.logError("SplitFileByLines", "scanner error: bufio.Scanner: token too long");
      return done(-1);
    }
    // What is left at the end of the file is a last line without LF; it would be lost without this
    // step.
    if (eof && !pending.empty()) {
      std::string_view line(pending);
      if (line.back() == '\r') line.remove_suffix(1);
      if (emit(line) < 0) return done(-1);
    }
  }
  return done(chunks);
}

// Copies the bytes unchanged, so the chunks joined in order give the source again. The outer loop
// runs once per chunk and the inner one fills it piece by piece. Returns the number of chunks, 0
// for an empty file, or -1, with chunks written so far left on disk.
int64_t splitFileBySize(const RunLog& log, const std::string& path, int64_t n, const std::string& outDir) {
  log.logTrace("SplitFileBySize", Sprintf("splitting %s by size (%d bytes per chunk)", path, n));
  auto done = [&](int64_t r) {
    log.logTrace("SplitFileBySize", "split-by-size function exit [done]");
    return r;
  };
  if (n <= 0) {
    log.logError("SplitFileBySize", "bytesPerChunk must be > 0");
    return done(-1);
  }
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    log.logError("SplitFileBySize",
                 Sprintf("cannot open file: %s [%s]", path, platform::SysError("open", path, errno).Message()));
    return done(-1);
  }
  const std::string base = ExtractName(path);
  // One chunk is held in memory, at most 64 MiB at a time: a larger chunk is written in pieces.
  const size_t piece = static_cast<size_t>(std::min<int64_t>(n, 64 << 20));
  std::string buf(piece, '\0');
  auto src = platform::FdReader::Borrow(in.get(), path);
  int64_t chunks = 0;
  for (;;) {
    int64_t inChunk = 0;
    std::unique_ptr<Fd> out;
    bool ended = false;
    while (inChunk < n) {
      // For 100 MiB per chunk the pieces are 64 MiB and then 36 MiB; the second bound stops a
      // piece from running into the next chunk.
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), n - inChunk));
      IOResult r = ReadFill(src, std::span<char>(buf.data(), want));
      if (r.err && !Is(r.err, ErrEOF)) {
        log.logError("SplitFileBySize", Sprintf("read error: %s", r.err.Message()));
        return done(-1);
      }
      // The last bytes can arrive together with the end of the file, so the end is noted here and
      // acted on after they are written.
      ended = static_cast<bool>(r.err);
      const size_t got = static_cast<size_t>(r.n);
      if (got > 0) {
        // The chunk file is created when its first bytes are there. A 10-byte file split by 5
        // fills two chunks; the third round reads nothing and creates no file, so the result is 2.
        if (!out) {
          std::string name;
          int fd = openChunk(outDir, base, chunks + 1, 0644, name);
          if (fd < 0) {
            log.logError("SplitFileBySize",
                         Sprintf("cannot write chunk: %s", platform::SysError("open", name, errno).Message()));
            return done(-1);
          }
          out = std::make_unique<Fd>(fd);
          ++chunks;
        }
        if (Error e = platform::WriteAll(out->get(), std::string_view(buf.data(), got), "")) {
          log.logError("SplitFileBySize", Sprintf("cannot write chunk: %s", e.Message()));
          return done(-1);
        }
        inChunk += static_cast<int64_t>(got);
      }
      if (ended) break;
    }
    if (ended) break;
  }
  return done(chunks);
}

}  // namespace vorn::jsapi

namespace vorn::localutil {

// A count of 0 or less gives an empty buffer and no error, which secureErase relies on for an
// empty file.
Result<std::string> RandomBuf(int64_t n) {
  if (n <= 0) return std::string();
  return utilz::RandomBytes(static_cast<size_t>(n));
}

// Works by granting the account full access to the path; tryChown logs the Error that comes back.
Error TryChown(const std::string& path, const std::string& account) { return platform::GrantFullAccess(path, account); }

}  // namespace vorn::localutil
