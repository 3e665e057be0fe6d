// object_fs.h — the directory tree over a flat object store, shared by the Azure Blob, Google
// Cloud Storage and S3 back ends.
//
// Every VFS path maps to one object key below the container or bucket path. An explicit folder is
// a zero-length marker object (key + "/") with a directory content type and folder metadata; any
// key prefix under which objects exist is an implicit folder. resolvePath turns a VFS path into an
// object, a marker or a prefix and is the first step of every namespace and transfer operation.
// Open and OpenFile hand out pipedfile::File streams with one transfer task each, under a context
// of its own, on a thread the back end joins before it goes away. The store itself is reached
// through the protected operations that each back end implements; where the stores differ
// (listing page sizes, removal and rename order, log names), the back end's Profile says which
// way to go: each back end states its whole Behaviour and LogStyle once, when it is made, and none
// is inherited from another store.
//
// A back end is read-only after construction: every operation may run on many tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/task_group.h"
#include "vfsz/vfsz/base_fs.h"
#include "vfsz/vfsz/perms.h"

namespace vorn::filepipe {
class Writer;
}

namespace vorn::objectfs {

// A copy, move or rename whose target is its own source, and a folder moved below itself.
inline const Error ErrSameObject = Error::Sentinel("source and target are the same object");
inline const Error ErrIntoItself = Error::Sentinel("cannot move a directory into itself");
// The copy status of a server-side copy that ended neither pending nor successful.
inline constexpr const char* CopyFailedFormat = "copy failed with status: %s";

inline constexpr const char* DirContentType = "application/x-directory";

enum ResolveMode : int { ResolveAny = 0, ResolveFile = 1, ResolveDir = 2 };

// One object as the store lists or describes it.
struct Object {
  std::string name;
  int64_t size = 0;
  TimePoint modTime{};
  std::string contentType;
  std::map<std::string, std::string> metadata;
};

struct Page {
  std::vector<Object> objects;
  std::vector<std::string> prefixes;  // sub-folder prefixes of a delimited listing
  std::string next;                   // continuation; empty on the last page
};

// The resolution of a VFS path.
struct Resolved {
  std::string vfsPath;     // clean VFS path
  std::string remotePath;  // with the container or bucket path in front
  vfsz::FileInfoPtr info;
  Error err;
};

// How a folder rename walks the listing under the folder.
enum class RenameMode {
  // Page by page: each page's objects are copied and deleted, then the folder markers met so far
  // (and the folder's own) go, deepest first.
  PageByPage,
  // The whole listing is walked first (markers recreated, files moved), then every marker goes,
  // longest key first.
  WholeListing,
};

// What a store decides differently from the others. None of these has a default: each back end
// states every one (a field left out of its designated initializer is a missing-initializer
// warning, an error in the build), so a new store inherits no other store's choices.
struct Behaviour {
  // resolvePath of a path without an object: the one-key listing that finds an implicit folder
  // follows every page (else it looks at the first page only).
  bool folderSearchAllPages;
  // Page size of the listings of RemoveAll, TreeSize and ReadDir (0: the store's default).
  int listPageSize;
  // TreeSize lists under the caller's context (else under one of its own).
  bool treeSizeUnderCaller;
  // Rmdir's emptiness check lists two keys flat and passes a listing failure on; else it lists one
  // level and any failure means "not empty".
  bool rmdirListsFlat;
  // RemoveAll deletes each page's files as it goes, then the folders deepest first; else it
  // collects every key first and deletes the longest first.
  bool removeAllPageByPage;
  // Remove of an object that went away before its delete fails with "does not exist" (else the
  // wanted state holds and Remove succeeds).
  bool removeOfVanishedFails;
  // A folder object in a listing keeps its size (else 0).
  bool dirObjectSizes;
  // Sub-folders of a listing carry the listing's time (else none).
  bool prefixesCarryListTime;
  // A failed folder listing names its prefix in the error.
  bool listErrorNamesPrefix;
  RenameMode renameMode;
  int renamePageSize;      // page size of a PageByPage rename
  bool renameUnderCaller;  // a PageByPage rename runs under the caller's context
};

// The names and levels of a store's log lines; as with Behaviour, every store states each one.
struct LogStyle {
  std::string resolveSvc;        // service of resolvePath and single-object copy lines ("" = opSvc)
  std::string statKey;           // key of the remote path in Stat's lines ("" = remoteKey)
  std::string storeKey;          // key of the container or bucket in Probe's lines
  std::string probeStep;         // Probe's step
  std::string dirReaderFn;       // function of a listing's own lines
  std::string folderSearchStep;  // resolvePath's step when a folder search fails
  std::string copyStep;          // a single-object copy's copy step
  std::string deleteStep;        // and its delete step
  std::string importFileStep;    // ImportFromReader refusing a non-file path
  std::string importMkdirStep;   // ImportFromReader making the target's folder
  std::string copyMkdirStep;     // CopyToVFS/MoveToVFS making the target's folder
  std::string downloadStep;      // the end of an opened file's transfer
  std::string uploadStep;
  vfsz::Severity transferOk;      // level of a transfer's end line on success
  vfsz::Severity transferFailed;  // and on failure
  // Lines carry their operation's start time (resolutions, copies, renames, exports, tree sizes).
  bool timed;
  // resolvePath reports its folder search at debug level (found or not, the latter not as an
  // error) and names the kind in its last line.
  bool resolveDetail;
  // Lines name a path by its VFS and remote forms where the others give the name as passed, and
  // listings and renames carry their counts, sort keys and sources.
  bool pathPairs;
  // Steps are named after the outcome ("created", "removed") instead of "return" or the call,
  // with the outcome's own keys ("objectKey", "objectCount", "size").
  bool outcomeSteps;
  // Mkdir and MkdirAll of an existing folder report it as an error line.
  bool reportsExistingDir;
  // Rmdir reports a folder it refuses as not empty.
  bool reportsRmdirRefusal;
  // ReadDir's last listing line is at info level (else debug).
  bool dirReaderInfo;
};

// A back end's names and hooks, stated whole by each back end when it is made.
struct Profile {
  std::string name;       // "vfs-azure"
  std::string dirSvc;     // "vfs-azure-dir"
  std::string remoteKey;  // "azureAbsPath"
  std::string objKey;     // "cleanPathInAzure"
  std::string tag;        // "Azure" / "GCS" in key names such as "srcAzureAbsPath"
  std::string store;      // the container or bucket name
  std::string opSvc;      // service of the operations' own log lines
  std::string readerSvc;  // SvcName of a listing when it differs from dirSvc
  Behaviour does;
  LogStyle logs;
};

// Key helpers: the object key of a remote path (slashes trimmed at both ends) and the folder
// prefix of a key (trimmed key + "/").
[[nodiscard]] std::string TrimSlashes(std::string_view s);
[[nodiscard]] std::string DirPrefix(std::string_view key);

class objectFS : public vfsz::BaseFS, public vfsz::Prober {
 public:
  Result<std::string> AbsPath(const std::string& path) override;
  Result<std::string> AbsPathInTargetFS(const std::string& path) override;
  Result<std::string> AbsPathInVFS(const std::string& path) override;
  Result<std::string> RelPath(const std::string& path) override;
  Error CopyToVFS(const Context& ctx, const std::string& path, vfsz::VirtualFS& target,
                  const std::string& targetPath) override;
  Error ExportFile(const Context& ctx, const std::string& path, const std::string& localPath) override;
  Error ExportToWriter(const Context& ctx, const std::string& path, vfsz::Writer& sink) override;
  Error ImportFile(const Context& ctx, const std::string& localPath, const std::string& path) override;
  Error ImportFromReader(const Context& ctx, vfsz::Reader& source, const std::string& path) override;
  Result<vfsz::FileInfoPtr> Lstat(const Context& ctx, const std::string& path) override;
  Error Mkdir(const Context& ctx, const std::string& path) override;
  Error MkdirAll(const Context& ctx, const std::string& path) override;
  Error MoveToVFS(const Context& ctx, const std::string& path, vfsz::VirtualFS& target,
                  const std::string& targetPath) override;
  Result<vfsz::FilePtr> Open(const Context& ctx, const std::string& path, int64_t offset) override;
  Result<vfsz::FilePtr> OpenFile(const Context& ctx, const std::string& path, int flags) override;
  Result<vfsz::DirReaderPtr> ReadDir(const Context& ctx, const std::string& path) override;
  Error Remove(const Context& ctx, const std::string& path) override;
  Error RemoveAll(const Context& ctx, const std::string& path) override;
  Error Rename(const Context& ctx, const std::string& oldPath, const std::string& newPath) override;
  Error Rmdir(const Context& ctx, const std::string& path) override;
  Result<vfsz::FileInfoPtr> Stat(const Context& ctx, const std::string& path) override;
  Result<int64_t> TreeSize(const Context& ctx, const std::string& path) override;
  Error Probe(const Context& ctx) override;

  // resolvePath resolves a VFS path in a mode, asking the codes first (none: no check). A back end
  // whose store decides folders differently resolves in its own way.
  [[nodiscard]] virtual Resolved resolvePath(const std::string& path, ResolveMode mode, const std::vector<int>& codes);
  // The remote path of a clean VFS path.
  [[nodiscard]] std::string absVfsPathToRemoteAbsPosixPath(const std::string& vfsPath) const;

 protected:
  // The back end states its whole profile here; only the store's name is filled in later.
  explicit objectFS(Profile prof) : prof_(std::move(prof)) {}

  // ---- the store, one implementation per back end -------------------------------------------
  // headObject describes one object under a time limit of its own.
  [[nodiscard]] virtual Result<Object> headObject(const std::string& key) = 0;
  // isNotExist: the error means that an object is missing.
  [[nodiscard]] virtual bool isNotExist(const Error& err) = 0;
  // listPage fetches one page: delimiter "" lists flat; pageSize 0 is the store's default.
  [[nodiscard]] virtual Result<Page> listPage(const Context& ctx, const std::string& prefix,
                                              const std::string& delimiter, int pageSize, const std::string& next) = 0;
  // writeMarker stores the directory marker of a folder under key (ending in "/").
  [[nodiscard]] virtual Error writeMarker(const Context& ctx, const std::string& key) = 0;
  [[nodiscard]] virtual Error deleteObject(const Context& ctx, const std::string& key) = 0;
  // isDirObject: one of the store's directory indicators holds.
  [[nodiscard]] virtual bool isDirObject(const Object& o) = 0;
  // download streams the object from offset into sink; started announces an accepted read. The
  // bytes written are counted in *copied.
  [[nodiscard]] virtual Error download(const Context& ctx, const std::string& key, int64_t offset, vfsz::Writer& sink,
                                       const std::function<void()>& started, int64_t* copied) = 0;
  // downloadInto runs the transfer of an opened file into the pipe's write side; the default
  // streams download() in order through a batching writer. A back end may write ranges at their
  // offsets instead.
  [[nodiscard]] virtual Error downloadInto(const Context& ctx, const std::string& key, int64_t offset,
                                           filepipe::Writer& pipe, const std::function<void()>& started,
                                           int64_t* copied);
  // openWaitsForStore: Open returns only after the store accepted the read (and fails with its
  // refusal); otherwise a refusal reaches the first Read.
  [[nodiscard]] virtual bool openWaitsForStore() = 0;
  // upload stores the reader's bytes under key; path is the VFS path as passed to OpenFile.
  [[nodiscard]] virtual Result<int64_t> upload(const Context& ctx, const std::string& key, vfsz::Reader& src,
                                               bool dirMarker, const std::string& path) = 0;
  // copyObject copies srcKey onto dstKey inside the store.
  [[nodiscard]] virtual Error copyObject(const Context& ctx, const std::string& srcKey, const std::string& dstKey) = 0;
  // urlOf: the URL form of a remote path ("azblob://c@host/x", "gs://b/x").
  [[nodiscard]] virtual std::string urlOf(const std::string& remotePath) = 0;

  void logStep(vfsz::Severity sev, std::string_view svc, std::string_view fn, std::string_view step, const Error& err,
               TimePoint start, int64_t recv, int64_t sent, const vfsz::LogKVs& kvs);
  // step: the name of a log step after its outcome, or the name the other stores use.
  [[nodiscard]] const char* step(const char* outcomeName, const char* otherName) const {
    return prof_.logs.outcomeSteps ? outcomeName : otherName;
  }
  [[nodiscard]] vfsz::LogKVs pathPairs(const std::string& vfsPath, const std::string& remotePath) const;
  // namedPath: the path pairs of a resolution, or the name as passed, as the store logs a path.
  [[nodiscard]] vfsz::LogKVs namedPath(const Resolved& r, const std::string& asPassed) const;
  // The service of resolution and single-object copy lines, and the start time a line carries.
  [[nodiscard]] const std::string& resolveSvc() const {
    return prof_.logs.resolveSvc.empty() ? prof_.opSvc : prof_.logs.resolveSvc;
  }
  [[nodiscard]] TimePoint logStart() const { return prof_.logs.timed ? Clock::now() : TimePoint{}; }
  // logTransferEnd reports the end of an opened file's transfer task.
  void logTransferEnd(std::string_view fn, std::string_view stepName, const Error& err, int64_t recv, int64_t sent,
                      const vfsz::LogKVs& kvs);
  // List every page under prefix, handing each to fn; fn returns false to stop.
  [[nodiscard]] Error listAll(const Context& ctx, const std::string& prefix, const std::string& delimiter, int pageSize,
                              const std::function<Result<bool>(const Page&)>& fn);

  // stopTransfers stops the opened files' transfer tasks and joins them. Each back end calls it
  // first in its destructor, while the store its tasks use is still there.
  void stopTransfers() { transfers_.StopAndJoin(); }

  vfsz::PermissionCheckerPtr perms;
  std::string prefixPath_;  // container or bucket path: clean and absolute, or empty
  Profile prof_;

 private:
  // copyRoutine copies (and for a rename deletes) one object after making the target's folder;
  // made, when given, holds the folders one folder rename has made already, so each is made once.
  [[nodiscard]] Error copyRoutine(const Context& ctx, const std::string& source, const std::string& target, bool rename,
                                  std::set<std::string>* made = nullptr);
  [[nodiscard]] Error renameDir(const Context& ctx, const Resolved& src, const std::string& cleanTarget,
                                TimePoint start);
  [[nodiscard]] Error copyOrMove(const Context& ctx, const std::string& path, vfsz::VirtualFS& target,
                                 const std::string& targetPath, bool move);
  [[nodiscard]] Result<std::vector<vfsz::FileInfoPtr>> readDirEntries(const std::string& remotePath);

  TaskGroup transfers_;  // one per opened file, until its transfer ends
};

}  // namespace vorn::objectfs
