/*
 * Does the work the back ends share: copying bytes, exporting to a local file, handling listings,
 * and copying or moving between file systems. CopyBetweenVFS drives CopyContents, which borrows a
 * buffer from a mutex-guarded pool and reads through ContextReader, so an ended context stops the
 * loop. CachedDirReader holds a listing and hands it to SortFileInfos for ordering, while
 * FilterDirReaderByGlob works on a listing from outside, through its public methods. At file scope
 * only the buffer pool and the process start time outlive a call.
 */
#include "vfsz/vfsz/helpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/mutex.h"
#include "platform/file_io.h"
#include "platform/host_fs.h"
#include "platform/sys_error.h"
#include "vfsz/vfsz/path.h"

namespace vorn::vfsz {

// ---- export to a local file ------------------------------------------------------------------
namespace {

// makeLocalDirs makes dir and its missing parents with mode 0755; existing folders are success.
Error makeLocalDirs(const std::string& dir) {
  // Each prefix that ends at a slash or at the end of dir is made in turn, parent before child:
  // "/a/b" gives "/a", then "/a/b". Starting at 1 steps over a leading slash, which would give an
  // empty prefix.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    // errno is saved first because the stat below may overwrite it.
    const int err = errno;
    struct stat st {};
    // Another task may have made the folder a moment earlier, so EEXIST is success when the name
    // is a folder or a link to one. Anything else in the way is reported as ENOTDIR.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return platform::SysError("mkdir", part, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

}  // namespace

Error ExportToLocalFile(const std::string& localPath, const std::function<Error(Writer&)>& write,
                        const ExportFailedFn& failed) {
  const size_t slash = localPath.rfind('/');
  // A bare file name gives "." and "/f" gives an empty dir; neither needs a folder made, so both
  // skip makeLocalDirs.
  const std::string dir = slash == std::string::npos ? std::string(".") : localPath.substr(0, slash);
  if (!dir.empty() && dir != ".")
    if (Error e = makeLocalDirs(dir)) {
      failed("os.MkdirAll", e, LKV("localDir", dir));
      return e;
    }
  platform::AtomicOptions opts;
  opts.mode = 0666;
  opts.tempTag = ".vorn-export";
  opts.hidden = true;
  platform::AtomicFile out;
  if (Error e = out.Open(localPath, opts)) {
    failed("os.Create", e, LKV("localFilePath", localPath));
    return e;
  }
  // The sink only borrows the descriptor; out keeps owning it, since Sync and Commit still need it
  // after the writing.
  platform::FdWriter sink = platform::FdWriter::Borrow(out.fd(), localPath);
  if (Error e = write(sink)) return e;  // the temporary file goes with out
  // The content is flushed before the rename, so that after a crash localPath does not name a file
  // whose bytes never reached the disk.
  if (Error e = out.Sync()) {
    failed("os.Sync", e, LKV("localFilePath", localPath));
    return e;
  }
  if (Error e = out.Commit()) {
    failed("os.Rename", e, LKV("localFilePath", localPath));
    return e;
  }
  return {};
}

// ---- copy buffer pool ------------------------------------------------------------------------
namespace {
Mutex poolMu;
std::vector<std::unique_ptr<char[]>> pool GUARDED_BY(poolMu);  // buffers of CopyBufferSize bytes at rest

// With no buffer at rest a new one is allocated outside the lock, so a copy never waits for
// another to finish. The bytes are not zeroed and may be left from an earlier copy: use only what
// a read has filled.
std::unique_ptr<char[]> takeBuffer() {
  {
    MutexLock lock(poolMu);
    if (!pool.empty()) {
      auto b = std::move(pool.back());
      pool.pop_back();
      return b;
    }
  }
  return std::unique_ptr<char[]>(new char[CopyBufferSize]);
}

// Nothing caps the pool, so it grows to the highest number of copies that ran at once. Only
// buffers of the full CopyBufferSize may be given back, since CopyContents takes that size for
// granted.
void giveBuffer(std::unique_ptr<char[]> b) {
  MutexLock lock(poolMu);
  pool.push_back(std::move(b));
}
}  // namespace

// ---- the back ends' own temporary names ----------------------------------------------------------

namespace {
const TimePoint processStart = std::chrono::system_clock::now();
}  // namespace

bool IsOwnTempName(std::string_view name) {
  constexpr std::string_view tag = ".vorn-";
  if (name.empty() || name[0] != '.') return false;
  // The last tag counts, as the replaced file's own name may hold one too. In
  // ".a.vorn-0123456789ab" it starts at 2 and leaves 12 digits; in ".vorn-0123456789ab" it starts
  // at 0, so the name is refused.
  const size_t at = name.rfind(tag);
  if (at == std::string_view::npos || at < 2) return false;  // a name before the tag
  const std::string_view digits = name.substr(at + tag.size());
  if (digits.size() != 12 && digits.size() != 16) return false;
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void DropOwnTempNames(std::vector<FileInfoPtr>& entries) {
  // A null entry is kept; it is tested first so that Name is not called on it.
  std::erase_if(entries, [](const FileInfoPtr& e) { return e && IsOwnTempName(e->Name()); });
}

TimePoint ProcessStart() { return processStart; }

size_t CopyBufferPoolSize() {
  MutexLock lock(poolMu);
  return pool.size();
}

CopyResult CopyContents(const Context& ctx, Writer& sink, Reader& source) {
  auto buf = takeBuffer();
  // The context is looked at before each read, so a cut copy stops at the next chunk.
  ContextReader checked(ctx, source);
  IOResult r = CopyBuffer(checked, sink, std::span<char>(buf.get(), CopyBufferSize));
  // CopyBuffer hands its error back in r, so the buffer returns to the pool after a failed copy as
  // well.
  giveBuffer(std::move(buf));
  return {r.n, r.err};
}

IOResult ContextReader::Read(std::span<char> buf) {
  // The count of 0 gives the copy loop nothing more to write, so its total stays at what went out
  // before the context ended.
  if (Error e = ctx_.Err()) return {0, e};
  return source_.Read(buf);
}

IOResult ContextWriter::Write(std::string_view data) {
  if (Error e = ctx_.Err()) return {0, e};
  return sink_.Write(data);
}

// ---- sorting ---------------------------------------------------------------------------------
void SortFileInfos(std::vector<FileInfoPtr>& list, DirSortBy by, DirSortDirection direction) {
  const bool desc = direction != Ascending;
  auto name = [](const FileInfoPtr& a) { return a->Name(); };
  switch (by) {
    case DirSortByNameDirsFirst:
      // Folders stay ahead in both directions; only the names within each group turn round. The
      // comparisons are strict because std::sort needs equal entries to compare false both ways.
      std::sort(list.begin(), list.end(), [&](const FileInfoPtr& a, const FileInfoPtr& b) {
        if (a->IsDir() != b->IsDir()) return a->IsDir();
        return desc ? name(a) > name(b) : name(a) < name(b);
      });
      break;
    case DirSortByName:
      std::sort(list.begin(), list.end(), [&](const FileInfoPtr& a, const FileInfoPtr& b) {
        return desc ? name(a) > name(b) : name(a) < name(b);
      });
      break;
    // No second key breaks a tie, so entries of equal size, or of equal time below, come out in no
    // set order.
    case DirSortBySize:
      std::sort(list.begin(), list.end(), [&](const FileInfoPtr& a, const FileInfoPtr& b) {
        return desc ? a->Size() > b->Size() : a->Size() < b->Size();
      });
      break;
    case DirSortByTime:
      std::sort(list.begin(), list.end(), [&](const FileInfoPtr& a, const FileInfoPtr& b) {
        return desc ? a->ModTime() > b->ModTime() : a->ModTime() < b->ModTime();
      });
      break;
    default:
      break;
  }
}

std::string DirSortByString(DirSortBy by) {
  switch (by) {
    case DirSortByNameDirsFirst:
      return "DirSortByNameDirsFirst";
    case DirSortByName:
      return "DirSortByName";
    case DirSortBySize:
      return "DirSortBySize";
    case DirSortByTime:
      return "DirSortByTime";
  }
  return "Unknown";
}

std::string DirSortDirectionString(DirSortDirection d) {
  switch (d) {
    case Ascending:
      return "Ascending";
    case Descending:
      return "Descending";
  }
  return "Unknown";
}

// ---- listings --------------------------------------------------------------------------------
void FilterDirReaderByGlob(DirReader& reader, const std::string& pattern) {
  if (pattern.empty() || !HasListMeta(pattern)) return;
  std::vector<std::string> drop;
  for (const auto& e : reader.ListAll()) {
    auto m = Match(pattern, e->Name());
    // A match that fails with an error drops the entry here, whereas in RemoveFromList it keeps
    // it.
    if (!m || !*m) drop.push_back(e->Name());
  }
  if (!drop.empty()) reader.RemoveFromList(drop);
}

CachedDirReader::CachedDirReader(std::shared_ptr<VirtualFS> p, std::string svcName, std::vector<FileInfoPtr> entries)
    : parent(std::move(p)), svcName_(std::move(svcName)), cache(std::move(entries)) {}

void CachedDirReader::log(std::string_view function, std::string_view tag, TimePoint start, const LogKVs& kvs) {
  if (parent) parent->Log(SevDebug, svcName_, function, tag, {}, start, 0, 0, kvs);
}

void CachedDirReader::AddToList(const std::vector<FileInfoPtr>& entries) {
  TimePoint start = Clock::now();
  // Entries are appended as given: nothing is sorted or checked for a name already present, so an
  // ordered listing needs Sort again.
  cache.insert(cache.end(), entries.begin(), entries.end());
  log("AddToList", "added", start, {LKV("count", entries.size())});
}

int64_t CachedDirReader::Count() { return static_cast<int64_t>(cache.size()); }

Result<std::vector<FileInfoPtr>> CachedDirReader::List(int64_t skip, int64_t limit) {
  log("List", "skip", {}, {LKV("skip", skip), LKV("limit", limit)});
  if (skip < 0) skip = 0;
  const auto n = static_cast<int64_t>(cache.size());
  if (skip >= n) return std::vector<FileInfoPtr>{};
  // A limit of 0 or less means all the rest. With four entries, skip 2 and limit 3 the end is
  // min(4, 5) = 4, so two entries come back.
  int64_t end = limit <= 0 ? n : std::min(n, skip + limit);
  return std::vector<FileInfoPtr>(cache.begin() + skip, cache.begin() + end);
}

std::vector<FileInfoPtr> CachedDirReader::ListAll() {
  log("ListAll", "cache", {}, {LKV("count", cache.size())});
  // The caller gets its own vector and may change the listing while walking it; the entries
  // themselves are shared.
  return cache;
}

void CachedDirReader::RemoveFromList(const std::vector<std::string>& patterns) {
  TimePoint start = Clock::now();
  size_t before = cache.size();
  for (const auto& pat : patterns) {
    // Each pattern runs over what the earlier ones left, so an entry that matches two of them is
    // counted once in the log.
    std::erase_if(cache, [&](const FileInfoPtr& e) {
      auto m = Match(pat, e->Name());
      return m && *m;
    });
  }
  log("RemoveFromList", "removed", start, {LKV("count", before - cache.size())});
}

void CachedDirReader::Sort(DirSortBy by, DirSortDirection direction) {
  TimePoint start = Clock::now();
  SortFileInfos(cache, by, direction);
  log("Sort", "sorted", start, {LKV("count", cache.size())});
}

std::string CachedDirReader::SvcName() { return svcName_; }

// ---- paths and kinds -------------------------------------------------------------------------
std::vector<std::string> NestedPaths(const std::string& path) {
  std::string p = CleanPath(path);
  size_t a = p.find_first_not_of('/');
  // Nothing but slashes is left for the root, which has no parts to walk.
  if (a == std::string::npos) return {"/"};
  size_t b = p.find_last_not_of('/');
  p = p.substr(a, b - a + 1);
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t k = p.find('/', pos);
    // For "a/b/c" the slashes at 1 and 3 give "/a" and "/a/b"; then find returns npos, with which
    // substr takes the whole text, "/a/b/c".
    out.push_back("/" + p.substr(0, k));
    if (k == std::string::npos) break;
    pos = k + 1;
  }
  // A path sorts before the longer ones it begins, so parents come before their children.
  std::sort(out.begin(), out.end());
  return out;
}

std::string InfoTypeToStr(const FileInformation* info) {
  if (!info) return "unknown";
  if (info->IsDir()) return "dir";
  uint32_t m = info->Mode();
  // No type bits mean a regular file; a kind such as a named pipe has one and falls through to
  // "unknown".
  if ((m & ModeType) == 0) return "file";
  if (m & ModeSymlink) return "symlink";
  return "unknown";
}

StatVFSRecord StatVFSFromFigures(uint64_t totalBytes, uint64_t freeBytes, uint64_t totalFileNodes,
                                 uint64_t freeFileNodes) {
  StatVFSRecord r;
  r.Bsize = r.Frsize = 4096;
  // Division rounds down to whole blocks: 10,000,000,000 bytes give 2,441,406. The single free
  // figure serves as both free and available.
  r.Blocks = totalBytes / 4096;
  r.Bfree = r.Bavail = freeBytes / 4096;
  if (totalFileNodes != 0) {
    r.Files = totalFileNodes;
    r.Ffree = r.Favail = freeFileNodes;
  } else {
    // The estimate uses the byte figures alone and ignores freeFileNodes: 4,096,000 free bytes
    // give 250 free nodes.
    r.Files = totalBytes / 16384;
    r.Ffree = r.Favail = freeBytes / 16384;
  }
  r.Namemax = 255;
  return r;
}

Result<StatVFSRecord> GetStatVFSforLocalFS(const std::string& localPath) {
  auto u = platform::QueryVolumeUsage(localPath);
  if (!u) return Unexpected(u.error());
  return StatVFSFromFigures(u->totalBytes, u->freeBytes, u->totalFileNodes, u->freeFileNodes);
}

// ---- copy and move between VFSs ----------------------------------------------------------------
Error CopyBetweenVFS(const Context& ctx, VirtualFS& source, const std::string& sourcePath, VirtualFS& target,
                     const std::string& targetPath, const CopyBetweenOptions& o) {
  const std::string svc = source.SvcName();
  // Events of target steps go to the source's log too. The error comes back unchanged, so a step
  // can log and return in one statement.
  auto fail = [&](std::string_view tag, const Error& err, LogKVs kvs) {
    source.Log(SevError, svc, o.function, tag, err, {}, 0, 0, kvs);
    return err;
  };
  // The source is opened before anything is made at the target, so a missing source leaves no
  // folder or file there.
  auto src = source.Open(ctx, sourcePath, 0);
  if (!src) return fail("vfs.Open", src.error(), {LKV(o.sourceKey, sourcePath)});
  FilePtr in = *src;
  if (Error e = target.MkdirAll(ctx, DirOf(targetPath)); e) {
    IgnoreError(in->Close(), "the folder error is the one reported; the source was only read");
    return fail("targetVfs.MkdirAll", e, {LKV(o.targetKey, targetPath)});
  }
  auto dst = target.OpenFile(ctx, targetPath, OpenCopyTarget);
  if (!dst) {
    IgnoreError(in->Close(), "the open error is the one reported; the source was only read");
    return fail("targetVfs.OpenFile", dst.error(), {LKV(o.targetKey, targetPath)});
  }
  FilePtr out = *dst;
  CopyResult c = CopyContents(ctx, *out, *in);
  if (c.err) {
    // Logged here and returned once the files are closed; their close errors give way to it.
    IgnoreError(fail("io.Copy", c.err, {LKV(o.sourceKey, sourcePath), LKV(o.targetKey, targetPath)}),
                "fail only logs here; the copy error is returned below once the files are closed");
    // The target is closed as cut, so a back end that can tell (an object store's upload, the
    // encrypted folder's replacement) stores nothing of the partial copy.
    IgnoreError(out->CloseWithError(c.err), "the copy error is the one reported; it is what the close hands back");
    IgnoreError(in->Close(), "the copy error is the one reported; close errors give way to it");
    return c.err;
  }
  // This event tells of bytes handed over, not of a stored file: the close below can still fail.
  source.Log(SevDebug, svc, o.function, "copied", {}, {}, c.n, c.n,
             {LKV(o.sourceKey, sourcePath), LKV(o.targetKey, targetPath)});
  // A streamed upload completes at the close of the target.
  if (Error e = out->Close(); e) {
    IgnoreError(in->Close(), "the target's close error is the one reported; the source was only read");
    return fail("targetVfs.Close", e, {LKV(o.targetKey, targetPath)});
  }
  IgnoreError(in->Close(), "the source was only read; its close has nothing to report");
  // The source handle is closed before its file is removed. A failed removal is returned without a
  // log event from here.
  if (o.move) {
    // The source goes only when the copy is complete; a failed removal is the move's result.
    if (Error e = source.Remove(ctx, sourcePath); e) return e;
  }
  return {};
}

}  // namespace vorn::vfsz
