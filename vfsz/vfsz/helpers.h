// helpers.h — what every back end does the same way: the byte copy behind imports, exports and
// cross-VFS copies with its context checks, ordering and filtering of listings, the folders above
// a path, the kind word of a file for log lines, the statvfs figures of a local volume, an
// in-memory listing and the copy/move between VFSs. All functions may run on many tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vfsz/vfsz/vfs.h"

namespace vorn::vfsz {

// Size of the pooled copy buffers (1 MiB).
inline constexpr size_t CopyBufferSize = 1 << 20;

// CopyContents copies source into sink until the source ends, through one pooled 1 MiB buffer.
// The end of the source is success; a short write is ErrShortWrite; the first read or write
// error stops the copy with the bytes written so far as the count. ctx is looked at before each
// chunk is read: once it has ended the copy stops with its error (ErrCanceled or
// ErrDeadlineExceeded), so a cancelled copy reads nothing more from the source.
struct CopyResult {
  int64_t n = 0;
  Error err;
};
[[nodiscard]] CopyResult CopyContents(const Context& ctx, Writer& sink, Reader& source);

// ExportToLocalFile writes the local file of an ExportFile. It makes the file's folder with its
// parents (mode 0755), creates a hidden temporary file beside the file with mode 0666 less the
// umask (applied by the kernel at the create: the process's umask is never read or changed, so
// files other threads create meanwhile keep it), lets write fill it and, only once write
// succeeded, flushes it, renames it over localPath and flushes the folder. Any failure removes the
// temporary file, so localPath holds the whole new file or what it held before. write's error is
// returned unchanged (write logs its own events); a failure of the file itself is told to failed
// with its step ("os.MkdirAll" with the pair "localDir", "os.Create" or "os.Rename" with
// "localFilePath") before it is returned.
using ExportFailedFn = std::function<void(std::string_view step, const Error& err, const LogKV& kv)>;
[[nodiscard]] Error ExportToLocalFile(const std::string& localPath, const std::function<Error(Writer&)>& write,
                                      const ExportFailedFn& failed);

// Number of buffers resting in the pool (for tests).
[[nodiscard]] size_t CopyBufferPoolSize();

// ContextReader and ContextWriter pass reads and writes on while ctx runs; once it has ended each
// one fails with its error and the wrapped stream is not touched again. They let a copy loop that
// is not the caller's own (a cipher stream) stop between chunks. ctx must outlive the wrapper.
class ContextReader final : public Reader {
 public:
  ContextReader(const Context& ctx, Reader& source) : ctx_(ctx), source_(source) {}
  IOResult Read(std::span<char> buf) override;

 private:
  const Context& ctx_;
  Reader& source_;
};
class ContextWriter final : public Writer {
 public:
  ContextWriter(const Context& ctx, Writer& sink) : ctx_(ctx), sink_(sink) {}
  IOResult Write(std::string_view data) override;

 private:
  const Context& ctx_;
  Writer& sink_;
};

// SortFileInfos reorders the list in place (unstable); any direction other than 0 is descending;
// a key outside 0 to 3 leaves the list as it is. Names compare byte by byte.
void SortFileInfos(std::vector<FileInfoPtr>& list, DirSortBy by, DirSortDirection direction);

// FilterDirReaderByGlob keeps the entries whose names match the pattern, when the pattern holds
// "*", "?" or "["; otherwise the listing is untouched.
void FilterDirReaderByGlob(DirReader& reader, const std::string& pattern);

// NestedPaths: /a, /a/b, /a/b/c for "/a/b/c"; the single path "/" for "/".
[[nodiscard]] std::vector<std::string> NestedPaths(const std::string& path);

// IsOwnTempName: the name is one the back ends give new content while it is written beside the
// file it replaces (".<name>.vorn-" and 12 or 16 lower-case hex digits). Such a file is never
// listed to a head, and one left by an earlier process is swept when a VFS is built.
[[nodiscard]] bool IsOwnTempName(std::string_view name);
// DropOwnTempNames removes the entries with such names from a listing.
void DropOwnTempNames(std::vector<FileInfoPtr>& entries);
// ProcessStart: the time this program started (taken when it was loaded). No temporary file
// that a handle of this process writes is older: a sweep removes only older ones.
[[nodiscard]] TimePoint ProcessStart();

// InfoTypeToStr: "dir", "file", "symlink" or "unknown" (also for no information).
[[nodiscard]] std::string InfoTypeToStr(const FileInformation* info);
[[nodiscard]] inline std::string InfoTypeToStr(const FileInfoPtr& info) { return InfoTypeToStr(info.get()); }

// StatVFSFromFigures fills the record from a volume's byte and file-node figures (block size
// 4096; file nodes estimated at one per 16 KiB when the volume reports none).
[[nodiscard]] StatVFSRecord StatVFSFromFigures(uint64_t totalBytes, uint64_t freeBytes, uint64_t totalFileNodes,
                                               uint64_t freeFileNodes);
// GetStatVFSforLocalFS asks the host for the volume that holds the local path.
[[nodiscard]] Result<StatVFSRecord> GetStatVFSforLocalFS(const std::string& localPath);

// Names of the sort keys and directions for log lines; "Unknown" for other values.
[[nodiscard]] std::string DirSortByString(DirSortBy by);
[[nodiscard]] std::string DirSortDirectionString(DirSortDirection direction);

// CachedDirReader: a listing held in memory that logs through its parent back end's Log with its
// own service name (severity 2: "ListAll" "cache", "List" "skip", "AddToList" "added",
// "RemoveFromList" "removed", "Sort" "sorted"). The listings of the back ends derive from it.
class CachedDirReader : public DirReader {
 public:
  CachedDirReader(std::shared_ptr<VirtualFS> parent, std::string svcName, std::vector<FileInfoPtr> entries);
  void AddToList(const std::vector<FileInfoPtr>& entries) override;
  int64_t Count() override;
  Result<std::vector<FileInfoPtr>> List(int64_t skip, int64_t limit) override;
  std::vector<FileInfoPtr> ListAll() override;
  void RemoveFromList(const std::vector<std::string>& patterns) override;
  void Sort(DirSortBy by, DirSortDirection direction) override;
  std::string SvcName() override;

 protected:
  void log(std::string_view function, std::string_view tag, TimePoint start, const LogKVs& kvs);

  std::shared_ptr<VirtualFS> parent;  // carries the log events; none when absent
  std::string svcName_;
  std::vector<FileInfoPtr> cache;
};

// CopyBetweenVFS is the copy and move between VFSs that every back end follows with its own Open
// and Remove: open the source at 0, make the target's folder with the target's MkdirAll, open the
// target with flags 0x241, copy, close the target (a failed close is the result), close the
// source and, for a move, remove the source. A move whose removal fails reports that failure
// (the copy stays at the target). Every step runs under ctx, and the copy stops between chunks
// once it has ended. Log events carry `function` ("CopyToVFS" / "MoveToVFS") and the keys
// sourceKey and targetKey.
struct CopyBetweenOptions {
  std::string function;  // "CopyToVFS" or "MoveToVFS"
  bool move = false;
  std::string sourceKey = "localFile";
  std::string targetKey = "targetVfsPath";
};
[[nodiscard]] Error CopyBetweenVFS(const Context& ctx, VirtualFS& source, const std::string& sourcePath,
                                   VirtualFS& target, const std::string& targetPath, const CopyBetweenOptions& opts);

// ---- byte streams over memory ------------------------------------------------------------------
// StringReader yields the bytes of a text; StringWriter collects what is written.
using vorn::StringReader;
using vorn::StringWriter;

}  // namespace vorn::vfsz
