// vfs.h — the contract of a virtual file system (VFS): VirtualFS, File, DirReader, Prober, the
// file-information values, the mode word and open flags, and the log callback.
//
// Every file operation of the node reaches storage through VirtualFS. Paths are VFS paths: slash
// separated and absolute ("/docs/a.txt"); back ends clean them before use (see path.h). A back end
// instance is shared by many tasks at once: every operation must be safe to run concurrently. Its
// log callback is set before the instance is shared. A File belongs to the caller until its one
// Close; its byte counters are atomic because a handle may be used from several tasks. A DirReader
// is a snapshot held in memory and belongs to one caller (not locked).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "vfsz/vfsz/errors.h"

namespace vorn::vfsz {

// ---- File mode word ---------------------------------------------------------------------------
// The 32-bit mode word travels unchanged on the link; the low nine bits are the Unix permissions.
inline constexpr uint32_t ModeDir = 0x80000000;
inline constexpr uint32_t ModeAppend = 0x40000000;
inline constexpr uint32_t ModeExclusive = 0x20000000;
inline constexpr uint32_t ModeTemporary = 0x10000000;
inline constexpr uint32_t ModeSymlink = 0x08000000;
inline constexpr uint32_t ModeDevice = 0x04000000;
inline constexpr uint32_t ModeNamedPipe = 0x02000000;
inline constexpr uint32_t ModeSocket = 0x01000000;
inline constexpr uint32_t ModeSetuid = 0x00800000;
inline constexpr uint32_t ModeSetgid = 0x00400000;
inline constexpr uint32_t ModeCharDevice = 0x00200000;
inline constexpr uint32_t ModeSticky = 0x00100000;
inline constexpr uint32_t ModeIrregular = 0x00080000;
// The type bits: directory, link, pipe, socket, device, character device, irregular.
inline constexpr uint32_t ModeType = 0x8F280000;
inline constexpr uint32_t ModePerm = 0777;
inline constexpr uint32_t ModeNewDir = 0x800001ED;  // directory, 0755
inline constexpr uint32_t ModeNewFile = 0x1A4;      // 0644

// ---- Open flags -------------------------------------------------------------------------------
// The values of the platform's open call; heads send them and the file service passes them on.
inline constexpr int OpenReadOnly = 0;
inline constexpr int OpenWriteOnly = 1;
inline constexpr int OpenReadWrite = 2;
inline constexpr int OpenAccessMask = 3;
inline constexpr int OpenCreate = 0x40;
inline constexpr int OpenExclusive = 0x80;
inline constexpr int OpenTruncate = 0x200;
inline constexpr int OpenAppend = 0x400;
inline constexpr int OpenSync = 0x101000;
// Destination of a copy or move (write only, create, truncate) and a newly created file.
inline constexpr int OpenCopyTarget = 0x241;
inline constexpr int OpenNewFile = 0x242;

// ---- Severities of the log callback (those of the logger) --------------------------------------
using Severity = int;
inline constexpr Severity SevTrace = 1;
inline constexpr Severity SevDebug = 2;
inline constexpr Severity SevInfo = 3;
inline constexpr Severity SevWarn = 4;
inline constexpr Severity SevError = 5;

// ---- File information -------------------------------------------------------------------------
// The platform attribute record behind Sys; empty (all zero) for records the back ends build.
struct SysAttributes {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  TimePoint accessTime{};
};

// FileInformation: the read-only metadata of one object. Immutable, shareable across tasks.
class FileInformation {
 public:
  virtual ~FileInformation() = default;
  // The last path element, or "/" for the root of a back end.
  [[nodiscard]] virtual std::string Name() const = 0;
  [[nodiscard]] virtual int64_t Size() const = 0;
  [[nodiscard]] virtual uint32_t Mode() const = 0;
  [[nodiscard]] virtual TimePoint ModTime() const = 0;
  [[nodiscard]] virtual bool IsDir() const { return (Mode() & ModeDir) != 0; }
  [[nodiscard]] virtual SysAttributes Sys() const { return {}; }
};
using FileInfoPtr = std::shared_ptr<const FileInformation>;

// FileInfo: the record that back ends build themselves.
class FileInfo final : public FileInformation {
 public:
  FileInfo(std::string name, int64_t sizeInBytes, TimePoint modTime, uint32_t mode)
      : name_(std::move(name)), sizeInBytes_(sizeInBytes), modTime_(modTime), mode_(mode) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return sizeInBytes_; }
  uint32_t Mode() const override { return mode_; }
  TimePoint ModTime() const override { return modTime_; }

 private:
  std::string name_;
  int64_t sizeInBytes_;
  TimePoint modTime_;
  uint32_t mode_;
};

// NewFileInfo: mode 0x800001ED for a directory, 0x1A4 otherwise; an unset time (the zero time
// point) is 1970-01-01 00:00:00 UTC. Never fails.
[[nodiscard]] std::shared_ptr<const FileInfo> NewFileInfo(std::string name, bool isDir, int64_t size,
                                                          TimePoint modTime);

// ---- Log callback -----------------------------------------------------------------------------
// One extra field of a log event: a text, a number, a list of numbers, a flag or an error.
struct LogKV {
  using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, std::vector<int64_t>, Error>;
  std::string Key;
  Value value;
  // Text of the value as a log line shows it ("[5 6]" for a list, the text of an error).
  [[nodiscard]] std::string ValueText() const;
};

template <class T>
[[nodiscard]] LogKV LKV(std::string key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return LogKV{std::move(key), LogKV::Value(v)};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return LogKV{std::move(key), LogKV::Value(static_cast<int64_t>(v))};
  } else if constexpr (std::is_integral_v<T>) {
    return LogKV{std::move(key), LogKV::Value(static_cast<uint64_t>(v))};
  } else if constexpr (std::is_enum_v<T>) {
    return LogKV{std::move(key), LogKV::Value(static_cast<int64_t>(v))};
  } else if constexpr (std::is_floating_point_v<T>) {
    return LogKV{std::move(key), LogKV::Value(static_cast<double>(v))};
  } else if constexpr (std::is_same_v<T, Error>) {
    return LogKV{std::move(key), LogKV::Value(v)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return LogKV{std::move(key), LogKV::Value(std::string(std::string_view(v)))};
  } else {
    std::vector<int64_t> nums;
    for (const auto& x : v) nums.push_back(static_cast<int64_t>(x));
    return LogKV{std::move(key), LogKV::Value(std::move(nums))};
  }
}

using LogKVs = std::vector<LogKV>;

// The log callback: severity, service, function, tag, error (empty for none), start time (the
// zero time point when not measured), bytes received out of the VFS, bytes sent into it, and the
// key/value pairs. Called synchronously on the calling task, from many tasks at once.
using LogCB =
    std::function<void(Severity severity, std::string_view service, std::string_view function, std::string_view tag,
                       const Error& err, TimePoint start, int64_t bytesRecv, int64_t bytesSent, const LogKVs& kvs)>;

// ---- Byte streams -----------------------------------------------------------------------------
// A file reads and writes as one of the shared byte streams (base/io.h): the outcome of one read
// or write is the count moved and the error (ErrEOF at the end of data, possibly together with a
// count above 0).
using vorn::IOResult;
using vorn::Reader;
using vorn::Writer;

// An open file of a VFS, owned by its caller until Close.
class File : public Reader, public Writer {
 public:
  // Ends the use of the file; for a written file the content is complete in storage on success.
  [[nodiscard]] virtual Error Close() = 0;
  // Ends the use of the file because its use was cut short by err (the link dropped, the session
  // ended): a back end that can tell a finished write from a cut one does not commit what was
  // written (an upload is abandoned, a replaced file keeps its old content); the others close as
  // with Close, keeping the bytes written so far. A file opened for reading closes as with Close.
  // Returns err. Called at most once, instead of Close.
  [[nodiscard]] virtual Error CloseWithError(Error err) {
    IgnoreError(Close(), "the cut is the outcome that counts; a close failure after it adds nothing");
    return err;
  }
  // Read (from Reader): from the current position, advancing it.
  // ReadAt: at an absolute offset, position unchanged; fewer bytes come with ErrEOF.
  [[nodiscard]] virtual IOResult ReadAt(std::span<char> buf, int64_t offset) = 0;
  // Seek: whence 0 from the start, 1 from the current position, 2 from the end.
  [[nodiscard]] virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  [[nodiscard]] virtual Result<FileInfoPtr> Stat() = 0;
  // Write (from Writer): at the current position. WriteAt: at an absolute offset.
  [[nodiscard]] virtual IOResult WriteAt(std::string_view data, int64_t offset) = 0;
};
using FilePtr = std::shared_ptr<File>;

// ---- Listings ---------------------------------------------------------------------------------
enum DirSortBy : int {
  DirSortByNameDirsFirst = 0,
  DirSortByName = 1,
  DirSortBySize = 2,
  DirSortByTime = 3,
};
enum DirSortDirection : int {
  Ascending = 0,
  Descending = 1,
};

// A listing of one folder held in memory; it never goes back to storage.
class DirReader {
 public:
  virtual ~DirReader() = default;
  virtual void AddToList(const std::vector<FileInfoPtr>& entries) = 0;
  [[nodiscard]] virtual int64_t Count() = 0;
  // One page: a negative skip counts as 0; a skip at or past the end gives an empty list; a limit
  // of 0 or less means all entries after the skipped ones. Never fails.
  [[nodiscard]] virtual Result<std::vector<FileInfoPtr>> List(int64_t skip, int64_t limit) = 0;
  [[nodiscard]] virtual std::vector<FileInfoPtr> ListAll() = 0;
  // Removes every entry whose name matches one of the patterns; the others keep their order.
  virtual void RemoveFromList(const std::vector<std::string>& patterns) = 0;
  virtual void Sort(DirSortBy by, DirSortDirection direction) = 0;
  [[nodiscard]] virtual std::string SvcName() = 0;
};
using DirReaderPtr = std::shared_ptr<DirReader>;

// ---- Statvfs ----------------------------------------------------------------------------------
// The record of the SFTP statvfs extension: a request id and eleven 64-bit figures in this order.
struct StatVFSRecord {
  uint32_t ID = 0;
  uint64_t Bsize = 0;
  uint64_t Frsize = 0;
  uint64_t Blocks = 0;
  uint64_t Bfree = 0;
  uint64_t Bavail = 0;
  uint64_t Files = 0;
  uint64_t Ffree = 0;
  uint64_t Favail = 0;
  uint64_t Fsid = 0;
  uint64_t Flag = 0;
  uint64_t Namemax = 0;
  friend bool operator==(const StatVFSRecord&, const StatVFSRecord&) = default;
};

// ---- VirtualFS --------------------------------------------------------------------------------
// The 36 operations, in the order of the interface. ctx is the call's cancellation context: the
// remote back ends honour it, the local ones do not consult it for their single storage calls. The
// whole-file operations (CopyToVFS, ExportFile, ExportToWriter, ImportFile, ImportFromReader,
// MoveToVFS) honour it in every back end: they pass it to the operations they call and, once it
// has ended, stop between two chunks of their copy with its error. A missing object makes every
// path operation fail with an error for which Is(err, ErrNotExist) holds.
class VirtualFS : public std::enable_shared_from_this<VirtualFS> {
 public:
  virtual ~VirtualFS() = default;

  // The same answer as AbsPathInTargetFS.
  [[nodiscard]] virtual Result<std::string> AbsPath(const std::string& path) = 0;
  // Where the path lives in the storage (a host path below the root for the local back ends).
  [[nodiscard]] virtual Result<std::string> AbsPathInTargetFS(const std::string& path) = 0;
  // The cleaned absolute VFS path.
  [[nodiscard]] virtual Result<std::string> AbsPathInVFS(const std::string& path) = 0;
  [[nodiscard]] virtual Error Chmod(const Context& ctx, const std::string& path, uint32_t mode) = 0;
  [[nodiscard]] virtual Error Chown(const Context& ctx, const std::string& path, int uid, int gid) = 0;
  [[nodiscard]] virtual Error Chtimes(const Context& ctx, const std::string& path, TimePoint atime,
                                      TimePoint mtime) = 0;
  // Copies one file of this VFS into target (which may be this one) at targetPath, making the
  // target's folder; both ends are opened under ctx and the copy stops between chunks once it ends.
  [[nodiscard]] virtual Error CopyToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                                        const std::string& targetPath) = 0;
  // Releases what the back end holds towards its storage; it is not used afterwards.
  [[nodiscard]] virtual Error Detach() = 0;
  // Writes one file to a host file (its folders made) that appears whole or not at all; ctx as
  // for ExportToWriter.
  [[nodiscard]] virtual Error ExportFile(const Context& ctx, const std::string& path, const std::string& localPath) = 0;
  // Copies one file into sink; the copy stops between chunks once ctx has ended.
  [[nodiscard]] virtual Error ExportToWriter(const Context& ctx, const std::string& path, Writer& sink) = 0;
  [[nodiscard]] virtual Result<int64_t> GetFreeSpace(const Context& ctx, const std::string& path) = 0;
  // Lowercase hex digest of bytes [start, end); start <= 0 is the beginning, end <= 0 the end.
  [[nodiscard]] virtual Result<std::string> Hash(const Context& ctx, const std::string& path,
                                                 const std::string& algorithm, int64_t start, int64_t end) = 0;
  // Stores a host file at path; ctx as for ImportFromReader.
  [[nodiscard]] virtual Error ImportFile(const Context& ctx, const std::string& localPath, const std::string& path) = 0;
  // Stores everything source yields at path (its folders made); the copy stops between chunks
  // once ctx has ended.
  [[nodiscard]] virtual Error ImportFromReader(const Context& ctx, Reader& source, const std::string& path) = 0;
  // Forwards one event to the log callback; nothing happens when none is set.
  virtual void Log(Severity severity, std::string_view service, std::string_view function, std::string_view tag,
                   const Error& err, TimePoint start, int64_t bytesRecv, int64_t bytesSent, const LogKVs& kvs = {}) = 0;
  [[nodiscard]] virtual Result<FileInfoPtr> Lstat(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Error Mkdir(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Error MkdirAll(const Context& ctx, const std::string& path) = 0;
  // CopyToVFS, then removes the source under ctx; a failed removal is the result (the copy stays
  // at the target).
  [[nodiscard]] virtual Error MoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                                        const std::string& targetPath) = 0;
  // Opens an existing file for reading; the first Read yields the byte at offset.
  [[nodiscard]] virtual Result<FilePtr> Open(const Context& ctx, const std::string& path, int64_t offset) = 0;
  [[nodiscard]] virtual Result<FilePtr> OpenFile(const Context& ctx, const std::string& path, int flags) = 0;
  // Reads a folder, or the entries of a folder matching the pattern in the path's last element.
  [[nodiscard]] virtual Result<DirReaderPtr> ReadDir(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::string> RelPath(const std::string& path) = 0;
  [[nodiscard]] virtual Error Remove(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Error RemoveAll(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Error Rename(const Context& ctx, const std::string& oldPath, const std::string& newPath) = 0;
  [[nodiscard]] virtual Error Rmdir(const Context& ctx, const std::string& path) = 0;
  // Replaces the log callback (set before the back end is shared).
  virtual void SetLogCB(LogCB cb) = 0;
  [[nodiscard]] virtual Result<FileInfoPtr> Stat(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Result<StatVFSRecord> StatVFS(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual bool SupportsAppend() = 0;
  [[nodiscard]] virtual bool SupportsCombine() = 0;
  [[nodiscard]] virtual std::string SvcName() = 0;
  [[nodiscard]] virtual Error Symlink(const Context& ctx, const std::string& targetPath,
                                      const std::string& linkPath) = 0;
  [[nodiscard]] virtual Result<int64_t> TreeSize(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Error Truncate(const Context& ctx, const std::string& path, int64_t size) = 0;
};
using VirtualFSPtr = std::shared_ptr<VirtualFS>;

// Prober: the optional cheap reachability check of a back end's storage.
class Prober {
 public:
  virtual ~Prober() = default;
  [[nodiscard]] virtual Error Probe(const Context& ctx) = 0;
};

}  // namespace vorn::vfsz
