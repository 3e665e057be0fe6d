// object_fs.cpp — paths, resolution, folders, listings, streamed files, imports, exports,
// copies and renames over an object store.
#include "vfsz/objectfs/object_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <stop_token>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "vfsz/filepipe/file_pipe.h"
#include "vfsz/pipedfile/piped_file.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::objectfs {

using namespace vfsz;

namespace {

bool hasWriteFlag(int flags) {
  return (flags & OpenWriteOnly) || (flags & OpenReadWrite) || (flags & OpenCreate) || (flags & OpenTruncate);
}

// The last element of name below prefix, one trailing slash removed first.
std::string entryName(const std::string& name, const std::string& prefix) {
  std::string n = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
  if (!n.empty() && n.back() == '/') n.pop_back();
  auto slash = n.rfind('/');
  return slash == std::string::npos ? n : n.substr(slash + 1);
}

bool skipName(const std::string& n) { return n.empty() || n == "/" || n == "." || n == ".."; }

// abortUpload ends a streamed upload with err so that nothing is stored; false when the file is
// not such an upload (it is then closed normally).
bool abortUpload(const FilePtr& f, const Error& err) {
  if (auto* pf = dynamic_cast<pipedfile::File*>(f.get())) {
    IgnoreError(pf->CloseWithError(err), "closing a pipe end cannot fail; the upload hears err and stores nothing");
    return true;
  }
  IgnoreError(f->Close(), "the caller's error is the one reported; the close only frees the file");
  return false;
}

// batchWriter gathers the many small pieces a transfer delivers into writes of up to 1 MiB, so
// the pipe's reader and writer meet once per MiB rather than once per network read.
class batchWriter final : public Writer {
 public:
  explicit batchWriter(Writer& sink) : sink_(sink) { buf_.reserve(CopyBufferSize); }
  IOResult Write(std::string_view data) override {
    if (err_) return {0, err_};
    if (buf_.size() + data.size() > CopyBufferSize) {
      if (Error e = Flush()) return {0, e};
    }
    if (data.size() >= CopyBufferSize) {
      IOResult r = sink_.Write(data);
      if (r.err) err_ = r.err;
      return r;
    }
    buf_.append(data);
    return {static_cast<int64_t>(data.size()), {}};
  }
  Error Flush() {
    if (err_ || buf_.empty()) return err_;
    IOResult r = sink_.Write(buf_);
    buf_.clear();
    if (r.err) err_ = r.err;
    return err_;
  }

 private:
  Writer& sink_;
  std::string buf_;
  Error err_;
};

// The listing of one folder: the shared in-memory reader, with the sort events of the stores
// (Azure names the key and direction, GCS logs no pairs).
class objectDirReader final : public CachedDirReader {
 public:
  objectDirReader(std::shared_ptr<VirtualFS> p, const Profile& prof, std::vector<FileInfoPtr> entries)
      : CachedDirReader(std::move(p), prof.readerSvc.empty() ? prof.dirSvc : prof.readerSvc, std::move(entries)),
        sortKeys_(prof.logs.pathPairs),
        sortSvc_(prof.readerSvc.empty() ? std::string() : prof.dirSvc) {}
  void Sort(DirSortBy by, DirSortDirection direction) override {
    SortFileInfos(cache, by, direction);
    if (!sortSvc_.empty()) {
      // A reader named apart from its listing's log lines reports its sort with them.
      if (parent) parent->Log(SevInfo, sortSvc_, "Sort", "sorted", {}, {}, 0, 0, {});
      return;
    }
    log("Sort", "sorted", {},
        sortKeys_ ? LogKVs{LKV("sortBy", DirSortByString(by)), LKV("sortDirection", DirSortDirectionString(direction))}
                  : LogKVs{});
  }

 private:
  bool sortKeys_;  // the sort line names the key and direction
  std::string sortSvc_;
};

}  // namespace

std::string TrimSlashes(std::string_view s) {
  size_t a = s.find_first_not_of('/');
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of('/');
  return std::string(s.substr(a, b - a + 1));
}

std::string DirPrefix(std::string_view key) { return TrimSlashes(key) + "/"; }

void objectFS::logStep(Severity sev, std::string_view svc, std::string_view fn, std::string_view step, const Error& err,
                       TimePoint start, int64_t recv, int64_t sent, const LogKVs& kvs) {
  Log(sev, svc, fn, step, err, start, recv, sent, kvs);
}

LogKVs objectFS::pathPairs(const std::string& vfsPath, const std::string& remotePath) const {
  return {LKV("posixAbsPath", vfsPath), LKV(prof_.remoteKey, remotePath)};
}

LogKVs objectFS::namedPath(const Resolved& r, const std::string& asPassed) const {
  return prof_.logs.pathPairs ? pathPairs(r.vfsPath, r.remotePath) : LogKVs{LKV("name", asPassed)};
}

void objectFS::logTransferEnd(std::string_view fn, std::string_view stepName, const Error& err, int64_t recv,
                              int64_t sent, const LogKVs& kvs) {
  logStep(err ? prof_.logs.transferFailed : prof_.logs.transferOk, prof_.opSvc, fn, stepName, err, {}, recv, sent, kvs);
}

Error objectFS::listAll(const Context& ctx, const std::string& prefix, const std::string& delimiter, int pageSize,
                        const std::function<Result<bool>(const Page&)>& fn) {
  std::string next;
  for (;;) {
    auto page = listPage(ctx, prefix, delimiter, pageSize, next);
    if (!page) return page.error();
    auto more = fn(*page);
    if (!more) return more.error();
    if (!*more || page->next.empty()) return {};
    next = page->next;
  }
}

// ---- paths -------------------------------------------------------------------------------------

Result<std::string> objectFS::AbsPathInVFS(const std::string& path) { return CleanVFSPath(path); }
Result<std::string> objectFS::RelPath(const std::string& path) { return CleanVFSPath(path); }
Result<std::string> objectFS::AbsPathInTargetFS(const std::string& path) {
  return urlOf(absVfsPathToRemoteAbsPosixPath(CleanVFSPath(path)));
}
Result<std::string> objectFS::AbsPath(const std::string& path) { return AbsPathInTargetFS(path); }

std::string objectFS::absVfsPathToRemoteAbsPosixPath(const std::string& vfsPath) const {
  std::string p = prefixPath_.empty() ? vfsPath : CleanPath(prefixPath_ + "/" + vfsPath);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return p;
}

Resolved objectFS::resolvePath(const std::string& path, ResolveMode mode, const std::vector<int>& codes) {
  const TimePoint start = Clock::now();
  const std::string svc = resolveSvc();
  const TimePoint st = prof_.logs.timed ? start : TimePoint{};
  Resolved r;
  r.vfsPath = CleanVFSPath(path);
  auto fail = [&](std::string_view step, Error err, LogKVs kvs) {
    logStep(SevError, svc, "resolvePath", step, err, st, 0, 0, kvs);
    r.err = std::move(err);
    return r;
  };
  if (!codes.empty()) {
    if (Error e = perms->CheckPerms(r.vfsPath, codes)) {
      logStep(SevError, svc, "resolvePath", "CheckPerms", e, st, 0, 0, {LKV("path", path)});
      return Resolved{{}, {}, nullptr, e};
    }
  }
  r.remotePath = absVfsPathToRemoteAbsPosixPath(r.vfsPath);
  const LogKVs pairs = pathPairs(r.vfsPath, r.remotePath);
  if (r.vfsPath == "/") {
    if (mode == ResolveFile) return fail("ResolveAsFile", ErrNotFile, pairs);
    r.info = NewFileInfo("/", true, 0, {});
    return r;
  }
  std::string key = TrimSlashes(r.remotePath);
  if (mode == ResolveDir) key += "/";
  auto h = headObject(key);
  bool isDir = false;
  if (!h) {
    if (!isNotExist(h.error())) return fail("headObject", h.error(), pairs);
    if (mode == ResolveFile) return fail("headObject", ErrNotExist, pairs);
    // No object of that name: a folder when anything lies below its prefix.
    const std::string prefix = DirPrefix(key);
    bool found = false;
    Error le;
    if (prof_.does.folderSearchAllPages) {
      le = listAll(Background(), prefix, "", 1, [&](const Page& p) -> Result<bool> {
        found = !p.objects.empty();
        return !found;
      });
    } else {
      auto p = listPage(Background(), prefix, "", 1, "");
      if (p)
        found = !p->objects.empty();
      else
        le = p.error();
    }
    if (le) {
      if (isNotExist(le)) return fail("headObject", ErrNotExist, pairs);
      return fail(prof_.logs.folderSearchStep, le, pairs);
    }
    if (!found) {
      if (prof_.logs.resolveDetail) {
        logStep(SevDebug, svc, "resolvePath", "fallback", {}, st, 0, 0,
                {LKV("prefix", prefix), LKV("fallback", false)});
        r.err = ErrNotExist;
        return r;
      }
      return fail("headObject", ErrNotExist, pairs);
    }
    if (prof_.logs.resolveDetail)
      logStep(SevDebug, svc, "resolvePath", "fallback", {}, st, 0, 0,
              {LKV("prefix", prefix), LKV("fallback", true), LKV("foundAt", 0)});
    r.info = NewFileInfo(r.vfsPath, true, 0, {});
    isDir = true;
  } else {
    isDir = isDirObject(*h);
    r.info = NewFileInfo(r.vfsPath, isDir, h->size, h->modTime);
  }
  if (mode == ResolveFile && isDir) return fail("ResolveAsFile", ErrNotFile, pairs);
  if (mode == ResolveDir && !isDir) return fail("ResolveAsDir", ErrNotDir, pairs);
  const std::string inStore = "posixPathIn" + prof_.tag;
  if (prof_.logs.resolveDetail)
    logStep(SevDebug, svc, "resolvePath", "done", {}, st, 0, 0,
            {LKV("isDir", isDir), LKV(inStore, r.remotePath), LKV("absPosixPath", r.vfsPath)});
  else
    logStep(SevDebug, svc, "resolvePath", "done", {}, st, 0, 0,
            {LKV("absPosixPath", r.vfsPath), LKV(inStore, r.remotePath)});
  return r;
}

// ---- status and folders ------------------------------------------------------------------------

Result<FileInfoPtr> objectFS::Stat(const Context&, const std::string& path) {
  std::string p = HasGlobMeta(path) ? DirOf(path) : path;
  Resolved r = resolvePath(p, ResolveAny, {DirList});
  LogKVs pairs = {LKV("posixAbsPath", r.vfsPath),
                  LKV(prof_.logs.statKey.empty() ? prof_.remoteKey : prof_.logs.statKey, r.remotePath)};
  if (r.err) {
    logStep(Is(r.err, ErrNotExist) ? SevDebug : SevError, prof_.opSvc, "Stat", "resolvePath", r.err, {}, 0, 0, pairs);
    return Unexpected(r.err);
  }
  logStep(SevDebug, prof_.opSvc, "Stat", "return", {}, {}, 0, 0, pairs);
  return r.info;
}

Result<FileInfoPtr> objectFS::Lstat(const Context& ctx, const std::string& path) { return Stat(ctx, path); }

Error objectFS::Mkdir(const Context& ctx, const std::string& path) {
  if (Error e = perms->CheckPermsForContainer(path, {DirMake})) {
    logStep(SevError, prof_.opSvc, "Mkdir", "CheckPermsForContainer", e, {}, 0, 0, {LKV("name", path)});
    return e;
  }
  Resolved r = resolvePath(path, ResolveDir, {});
  const LogKVs pairs = pathPairs(r.vfsPath, r.remotePath);
  if (!r.err) {
    if (prof_.logs.reportsExistingDir)
      logStep(SevError, prof_.opSvc, "Mkdir", "resolvePath", ErrDirExists, {}, 0, 0, pairs);
    return {};
  }
  if (!Is(r.err, ErrNotExist) && !isNotExist(r.err)) {
    logStep(SevError, prof_.opSvc, "Mkdir", "resolvePath", r.err, {}, 0, 0, pairs);
    return r.err;
  }
  if (Error e = writeMarker(ctx, DirPrefix(r.remotePath))) {
    logStep(SevError, prof_.opSvc, "Mkdir", step("emptyUpload", "Upload"), e, {}, 0, 0,
            {LKV(prof_.remoteKey, r.remotePath)});
    return e;
  }
  logStep(prof_.logs.reportsExistingDir ? SevDebug : SevTrace, prof_.opSvc, "Mkdir", step("created", "return"), {}, {},
          0, 0, pairs);
  return {};
}

Error objectFS::MkdirAll(const Context& ctx, const std::string& path) {
  if (Error e = perms->CheckPermsForContainer(path, {DirMake})) {
    logStep(SevError, prof_.opSvc, "MkdirAll", "CheckPermsForContainer", e, {}, 0, 0, {LKV("name", path)});
    return e;
  }
  Resolved r = resolvePath(path, ResolveDir, {});
  const LogKVs pairs = pathPairs(r.vfsPath, r.remotePath);
  if (!r.err) {
    logStep(prof_.logs.reportsExistingDir ? SevError : SevTrace, prof_.opSvc, "MkdirAll", "resolvePath", ErrDirExists,
            {}, 0, 0, pairs);
    return {};
  }
  // The levels below the container or bucket path are VFS paths again.
  std::string rest = r.remotePath;
  if (!prefixPath_.empty() && rest.starts_with(prefixPath_)) rest = rest.substr(prefixPath_.size());
  if (rest.empty()) rest = "/";
  for (const std::string& level : NestedPaths(rest)) {
    if (Error e = Mkdir(ctx, level)) {
      logStep(SevError, prof_.opSvc, "MkdirAll", "nestedMkdir", e, {}, 0, 0, {LKV("component", level)});
      return e;
    }
  }
  logStep(SevDebug, prof_.opSvc, "MkdirAll", step("created", "return"), {}, {}, 0, 0, pairs);
  return {};
}

Error objectFS::Rmdir(const Context& ctx, const std::string& path) {
  if (Error e = perms->CheckPermsForContainer(path, {DirDelete})) {
    logStep(SevError, prof_.opSvc, "Rmdir", "CheckPermsForContainer", e, {}, 0, 0, {LKV("name", path)});
    return e;
  }
  Resolved r = resolvePath(path, ResolveDir, {});
  const LogKVs pairs = pathPairs(r.vfsPath, r.remotePath);
  if (r.vfsPath == "/") {
    // Removing the root would take the whole VFS away, as on the local disk.
    Error e = platform::SysError("remove", "/", EBUSY);
    logStep(SevError, prof_.opSvc, "Rmdir", "resolvePath", e, {}, 0, 0, pairs);
    return e;
  }
  if (r.err) {
    if (Is(r.err, ErrNotExist)) return {};
    logStep(SevError, prof_.opSvc, "Rmdir", "resolvePath", r.err, {}, 0, 0, pairs);
    return r.err;
  }
  const std::string marker = DirPrefix(r.remotePath);
  bool empty = true;
  const bool flat = prof_.does.rmdirListsFlat;
  Error le = listAll(ctx, marker, flat ? "" : "/", flat ? 2 : 0, [&](const Page& p) -> Result<bool> {
    for (const auto& o : p.objects)
      if (!o.name.empty() && o.name != marker) empty = false;
    if (!p.prefixes.empty()) empty = false;
    return empty;
  });
  if (le && flat) {
    if (prof_.logs.reportsRmdirRefusal)
      logStep(SevError, prof_.opSvc, "Rmdir", "listObjects", le, {}, 0, 0, {LKV(prof_.remoteKey, marker)});
    return le;
  }
  if (le || !empty) {
    if (prof_.logs.reportsRmdirRefusal)
      logStep(SevError, prof_.opSvc, "Rmdir", step("notEmpty", "listObjects"), ErrDirNotEmpty, {}, 0, 0,
              prof_.logs.outcomeSteps ? pairs : LogKVs{LKV(prof_.remoteKey, r.remotePath)});
    return ErrDirNotEmpty;
  }
  if (Error e = deleteObject(ctx, marker)) {
    logStep(SevError, prof_.opSvc, "Rmdir", step("deleteObject", "Delete"), e, {}, 0, 0,
            {LKV(prof_.remoteKey, r.remotePath)});
    return e;
  }
  logStep(SevDebug, prof_.opSvc, "Rmdir", step("removed", "return"), {}, {}, 0, 0, pairs);
  return {};
}

Error objectFS::RemoveAll(const Context& ctx, const std::string& path) {
  if (Error e = perms->CheckPermsForContainer(path, {DirDelete})) {
    logStep(SevError, prof_.opSvc, "RemoveAll", "CheckPermsForContainer", e, {}, 0, 0, {LKV("name", path)});
    return e;
  }
  Resolved r = resolvePath(path, ResolveDir, {});
  const LogKVs pairs = pathPairs(r.vfsPath, r.remotePath);
  if (r.vfsPath == "/") {
    Error e = platform::SysError("remove", "/", EBUSY);
    logStep(SevError, prof_.opSvc, "RemoveAll", "resolvePath", e, {}, 0, 0, pairs);
    return e;
  }
  if (r.err) {
    if (Is(r.err, ErrNotExist)) return {};
    logStep(SevError, prof_.opSvc, "RemoveAll", "resolvePath", r.err, {}, 0, 0, pairs);
    return r.err;
  }
  const std::string prefix = DirPrefix(r.remotePath);
  if (prof_.does.removeAllPageByPage) {
    std::set<std::string> dirs{prefix};
    Error stepErr;
    Error le = listAll(ctx, prefix, "", prof_.does.listPageSize, [&](const Page& p) -> Result<bool> {
      for (const auto& o : p.objects) {
        if (o.name.empty() || o.name == "/") continue;
        if (o.name.back() == '/' || isDirObject(o)) {
          dirs.insert(o.name);
          continue;
        }
        if (Error e = deleteObject(ctx, o.name); e && !isNotExist(e)) {
          logStep(SevError, prof_.opSvc, "RemoveAll", "DeleteFile", e, {}, 0, 0, {LKV("file", o.name)});
          stepErr = e;
          return false;
        }
      }
      return true;
    });
    if (le) {
      logStep(SevError, prof_.opSvc, "RemoveAll", "NextPage", le, {}, 0, 0, pairs);
      return le;
    }
    if (stepErr) return stepErr;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      if (Error e = deleteObject(ctx, *it); e && !isNotExist(e)) {
        logStep(SevError, prof_.opSvc, "RemoveAll", "DeleteDir", e, {}, 0, 0, {LKV("dir", *it)});
        return e;
      }
    }
    logStep(SevDebug, prof_.opSvc, "RemoveAll", "return", {}, {}, 0, 0, pairs);
    return {};
  }
  std::vector<std::string> names;
  Error le = listAll(ctx, prefix, "", prof_.does.listPageSize, [&](const Page& p) -> Result<bool> {
    for (const auto& o : p.objects) names.push_back(o.name);
    return true;
  });
  if (le) {
    logStep(SevError, prof_.opSvc, "RemoveAll", step("NextPage", "listObjects"), le, {}, 0, 0,
            {LKV("prefix", r.remotePath)});
    return le;
  }
  names.push_back(prefix);
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& n : names) {
    if (Error e = deleteObject(ctx, n); e && !isNotExist(e)) {
      logStep(SevError, prof_.opSvc, "RemoveAll", step("DeleteObject", "Delete"), e, {}, 0, 0,
              {LKV(prof_.logs.outcomeSteps ? "objectKey" : "objectName", n)});
      return e;
    }
  }
  LogKVs kvs = pairs;
  kvs.push_back(LKV(prof_.logs.outcomeSteps ? "objectCount" : "objectsDeleted", names.size()));
  logStep(SevDebug, prof_.opSvc, "RemoveAll", step("removed", "return"), {}, {}, 0, 0, kvs);
  return {};
}

Result<int64_t> objectFS::TreeSize(const Context& ctx, const std::string& path) {
  const TimePoint start = logStart();
  Resolved r = resolvePath(path, ResolveDir, {DirList});
  if (r.err) {
    logStep(SevError, prof_.opSvc, "TreeSize", "resolvePath", r.err, start, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  const std::string key = TrimSlashes(r.remotePath);
  const std::string prefix = key.empty() ? "" : key + "/";
  int64_t total = 0;
  const Context walk = prof_.does.treeSizeUnderCaller ? ctx : Background();
  Error le = listAll(walk, prefix, "", prof_.does.listPageSize, [&](const Page& p) -> Result<bool> {
    for (const auto& o : p.objects)
      if (o.size > 0) total += o.size;
    return true;
  });
  if (le) {
    if (prof_.logs.pathPairs)
      logStep(SevError, prof_.opSvc, "TreeSize", "NextPage", le, start, 0, 0, pathPairs(r.vfsPath, r.remotePath));
    else
      logStep(SevError, prof_.opSvc, "TreeSize", step("NextPage", "listObjects"), le, start, 0, 0,
              {LKV("prefix", prefix)});
    return Unexpected(le);
  }
  LogKVs kvs = pathPairs(r.vfsPath, r.remotePath);
  kvs.push_back(LKV(prof_.logs.outcomeSteps ? "size" : "totalSize", total));
  logStep(SevDebug, prof_.opSvc, "TreeSize", step("sizeCalculated", "return"), {}, start, total, 0, kvs);
  return total;
}

Error objectFS::Remove(const Context& ctx, const std::string& path) {
  if (Error e = perms->CheckPermsForContainer(path, {FileDelete})) {
    logStep(SevError, prof_.opSvc, "Remove", "CheckPermsForContainer", e, {}, 0, 0, {LKV("name", path)});
    return e;
  }
  Resolved r = resolvePath(path, ResolveFile, {});
  const LogKVs pairs = namedPath(r, path);
  if (r.err) {
    logStep(SevError, prof_.opSvc, "Remove", "resolvePath", r.err, {}, 0, 0, pairs);
    return r.err;
  }
  if (r.info->IsDir()) {
    logStep(SevError, prof_.opSvc, "Remove", "IsDir", ErrNotFile, {}, 0, 0, pairs);
    return ErrNotFile;
  }
  const std::string key = TrimSlashes(r.remotePath);
  const LogKVs done = {LKV("posixAbsPath", r.vfsPath), LKV(prof_.objKey, key)};
  if (Error e = deleteObject(ctx, key)) {
    if (!prof_.does.removeOfVanishedFails && isNotExist(e)) {
      // Gone between the resolution and the delete: the wanted state holds.
    } else {
      Error out = isNotExist(e) ? ErrNotExist : e;
      logStep(SevError, prof_.opSvc, "Remove", step("deleteObject", "Delete"), out, {}, 0, 0,
              prof_.logs.pathPairs ? done : LogKVs{LKV("file", key)});
      return out;
    }
  }
  logStep(SevDebug, prof_.opSvc, "Remove", step("removed", "return"), {}, {}, 0, 0, done);
  return {};
}

// ---- listings ----------------------------------------------------------------------------------

Result<std::vector<FileInfoPtr>> objectFS::readDirEntries(const std::string& remotePath) {
  const std::string prefix = remotePath == "/" ? "" : DirPrefix(remotePath);
  const TimePoint start = Clock::now();
  std::vector<FileInfoPtr> cache;
  std::set<std::string> seenDirs;
  Error le = listAll(Background(), prefix, "/", prof_.does.listPageSize, [&](const Page& p) -> Result<bool> {
    for (const auto& o : p.objects) {
      std::string name = o.name == prefix ? std::string() : entryName(o.name, prefix);
      if (skipName(name)) continue;
      bool dir = isDirObject(o);
      if (dir) {
        if (!seenDirs.insert(name).second) continue;
      }
      cache.push_back(NewFileInfo(name, dir, dir && !prof_.does.dirObjectSizes ? 0 : o.size, o.modTime));
    }
    for (const auto& pre : p.prefixes) {
      std::string name = entryName(pre, prefix);
      if (skipName(name) || !seenDirs.insert(name).second) continue;
      cache.push_back(NewFileInfo(name, true, 0, prof_.does.prefixesCarryListTime ? start : TimePoint{}));
    }
    return true;
  });
  if (le) {
    if (prof_.does.listErrorNamesPrefix) return Unexpected(Errorf("list blobs under %q: %w", prefix, le));
    return Unexpected(le);
  }
  logStep(SevDebug, prof_.dirSvc, "Refresh", "done", {}, {}, 0, 0,
          prof_.logs.pathPairs ? LogKVs{LKV("count", cache.size())} : LogKVs{});
  return cache;
}

Result<DirReaderPtr> objectFS::ReadDir(const Context&, const std::string& path) {
  const TimePoint start = Clock::now();
  std::string dir = path;
  std::string pattern;
  if (HasListMeta(path)) {
    pattern = BaseOf(path);
    dir = DirOf(path);
  }
  Resolved r = resolvePath(dir, ResolveDir, {DirList});
  const LogKVs pairs = namedPath(r, path);
  if (r.err) {
    logStep(SevError, prof_.opSvc, "ReadDir", "resolvePath", r.err, start, 0, 0, pairs);
    return Unexpected(r.err);
  }
  const std::string& readerFn = prof_.logs.dirReaderFn;
  auto entries = readDirEntries(r.remotePath);
  if (!entries) {
    logStep(SevError, prof_.dirSvc, readerFn, "Refresh", entries.error(), prof_.logs.timed ? start : TimePoint{}, 0, 0,
            {});
    if (prof_.logs.pathPairs)
      logStep(SevError, prof_.opSvc, "ReadDir", "ReadDir", entries.error(), start, 0, 0, pairs);
    else
      logStep(SevError, prof_.opSvc, "ReadDir", "NewGCSDirReader", entries.error(), start, 0, 0,
              {LKV("gcsAbsPath", r.remotePath)});
    return Unexpected(entries.error());
  }
  logStep(prof_.logs.dirReaderInfo ? SevInfo : SevDebug, prof_.dirSvc, readerFn, "done", {}, start, 0, 0, {});
  auto reader = std::make_shared<objectDirReader>(shared_from_this(), prof_, std::move(*entries));
  if (!pattern.empty()) FilterDirReaderByGlob(*reader, pattern);
  LogKVs kvs = prof_.logs.pathPairs ? pathPairs(r.vfsPath, r.remotePath) : LogKVs{LKV("posixAbsPath", r.vfsPath)};
  kvs.push_back(LKV("count", reader->Count()));
  logStep(SevDebug, prof_.opSvc, "ReadDir", "return", {}, start, 0, reader->Count(), kvs);
  return reader;
}

Error objectFS::Probe(const Context& ctx) {
  const std::string trimmed = TrimSlashes(prefixPath_);
  const std::string prefix = trimmed.empty() ? "" : trimmed + "/";
  auto p = listPage(ctx, prefix, "/", 1, "");
  const LogKVs kvs = {LKV(prof_.logs.storeKey, prof_.store), LKV("prefix", prefix)};
  if (!p) {
    logStep(SevError, prof_.opSvc, "Probe", prof_.logs.probeStep, p.error(), {}, 0, 0, kvs);
    return p.error();
  }
  logStep(SevDebug, prof_.opSvc, "Probe", prof_.logs.probeStep, {}, {}, 0, 0, kvs);
  return {};
}

// ---- streamed files ----------------------------------------------------------------------------

Error objectFS::downloadInto(const Context& ctx, const std::string& key, int64_t offset, filepipe::Writer& pipe,
                             const std::function<void()>& started, int64_t* copied) {
  batchWriter batch(pipe);
  Error err = download(ctx, key, offset, batch, started, copied);
  // What arrived before a failure still reaches the reader, then the failure.
  if (Error fe = batch.Flush(); fe && !err) err = fe;
  return err;
}

Result<FilePtr> objectFS::Open(const Context&, const std::string& path, int64_t offset) {
  Resolved r = resolvePath(path, ResolveFile, {FileGet});
  if (r.err) {
    logStep(SevError, prof_.opSvc, "Open", "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (r.info->IsDir()) {
    logStep(SevError, prof_.opSvc, "Open", "IsDir", ErrNotFile, {}, 0, 0, pathPairs(r.vfsPath, r.remotePath));
    return Unexpected(ErrNotFile);
  }
  const std::string key = TrimSlashes(r.remotePath);
  const LogKVs kvs = {LKV("posixAbsPath", r.vfsPath), LKV(prof_.objKey, key)};
  auto pipe = filepipe::New();
  if (!pipe) {
    logStep(SevError, prof_.opSvc, "Open", "Pipe", pipe.error(), {}, 0, 0, prof_.logs.pathPairs ? kvs : LogKVs{});
    return Unexpected(pipe.error());
  }
  auto [tctx, cancel] = WithCancel(Background());
  auto self = std::static_pointer_cast<objectFS>(shared_from_this());
  const bool wait = openWaitsForStore();
  auto started = std::make_shared<std::promise<Error>>();
  auto startedFuture = started->get_future();
  std::shared_ptr<filepipe::Writer> writer(std::move(pipe->writer));
  transfers_.Go([self, tctx = tctx, cancel = cancel, key, offset, writer, started, wait, kvs](std::stop_token stop) {
    // The task keeps the back end while it runs; a stop (the back end going away) cancels it.
    std::stop_callback onStop(stop, cancel);
    int64_t copied = 0;
    bool announced = false;
    auto announce = [&] {
      if (!announced) started->set_value({});
      announced = true;
    };
    Error err = self->downloadInto(tctx, key, offset, *writer, announce, &copied);
    if (wait && !announced) {
      // The store refused the read: Open itself fails and nobody reads this pipe.
      started->set_value(err ? err : Error{});
      IgnoreError(writer->CloseWithError(err), "closing a pipe end cannot fail; nobody reads this pipe");
      cancel();
      return;
    }
    announce();
    IgnoreError(writer->CloseWithError(err), "closing a pipe end cannot fail; it hands err to the reader");
    IgnoreError(writer->WaitForReader(), "the reader's end is its own to report; this only waits for it");
    self->logTransferEnd("Open", self->prof_.logs.downloadStep, err, copied, 0, kvs);
    cancel();
  });
  if (wait) {
    if (Error e = startedFuture.get()) {
      logStep(SevError, prof_.opSvc, "Open", "NewRangeReader", e, {}, 0, 0, {LKV(prof_.objKey, key)});
      return Unexpected(e);
    }
  }
  logStep(SevDebug, prof_.opSvc, "Open", step("opened", "return"), {}, {}, 0, 0, kvs);
  return pipedfile::New(r.vfsPath, std::move(pipe->reader), nullptr, offset, shared_from_this());
}

Result<FilePtr> objectFS::OpenFile(const Context&, const std::string& path, int flags) {
  const std::string clean = CleanVFSPath(path);
  Resolved parent = resolvePath(DirOf(clean), ResolveDir, {});
  if (parent.err) {
    logStep(SevError, prof_.opSvc, "OpenFile", "resolvePath", parent.err, {}, 0, 0, {LKV("parentDir", DirOf(clean))});
    return Unexpected(parent.err);
  }
  Resolved r = resolvePath(path, ResolveFile, {FilePut});
  const bool missing = r.err && Is(r.err, ErrNotExist);
  const LogKVs named = namedPath(r, path);
  if (r.err && !missing) {
    logStep(SevError, prof_.opSvc, "OpenFile", "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (!missing && r.info && r.info->IsDir()) {
    // An object that its type marks as a folder is never overwritten by a file.
    logStep(SevError, prof_.opSvc, "OpenFile", "IsDir", ErrNotFile, {}, 0, 0, named);
    return Unexpected(ErrNotFile);
  }
  if (missing && !(flags & OpenCreate)) {
    logStep(SevError, prof_.opSvc, "OpenFile", "os.ErrNotExist", ErrNotExist, {}, 0, 0, named);
    return Unexpected(ErrNotExist);
  }
  if (!missing && ((flags & OpenCreate) || (flags & OpenTruncate))) {
    // The finished upload replaces the object in one step, so it is not deleted first (a failed
    // upload keeps the old bytes); the right to delete it is still required.
    if (Error e = perms->CheckPermsForContainer(path, {FileDelete})) {
      logStep(SevError, prof_.opSvc, "OpenFile", "Remove", e, {}, 0, 0, named);
      return Unexpected(e);
    }
  }
  if (!hasWriteFlag(flags)) return Unexpected(ErrOpNotSupported);
  auto pipe = filepipe::New();
  if (!pipe) return Unexpected(pipe.error());
  const std::string key = TrimSlashes(r.remotePath);
  const LogKVs kvs = {LKV("posixAbsPath", r.vfsPath), LKV(prof_.objKey, key)};
  auto [tctx, cancel] = WithCancel(Background());
  auto self = std::static_pointer_cast<objectFS>(shared_from_this());
  std::shared_ptr<filepipe::Reader> reader(std::move(pipe->reader));
  reader->ReleaseConsumed();
  transfers_.Go([self, tctx = tctx, cancel = cancel, key, reader, flags, path, kvs](std::stop_token stop) {
    std::stop_callback onStop(stop, cancel);
    auto n = self->upload(tctx, key, *reader, flags == -1, path);
    Error err = n ? Error{} : n.error();
    self->logTransferEnd("OpenFile", self->prof_.logs.uploadStep, err, 0, n ? *n : 0, kvs);
    IgnoreError(reader->CloseWithError(err), "closing a pipe end cannot fail; it hands err to the writer");
    cancel();
  });
  logStep(SevDebug, prof_.opSvc, "OpenFile", step("opened", "return"), {}, {}, 0, 0, kvs);
  return pipedfile::New(r.vfsPath, nullptr, std::move(pipe->writer), 0, shared_from_this());
}

// ---- whole files -------------------------------------------------------------------------------

Error objectFS::ImportFile(const Context& ctx, const std::string& localPath, const std::string& path) {
  const TimePoint start = Clock::now();
  const LogKVs lk = {LKV("localFilePath", localPath)};
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0) {
    Error e = platform::SysError("stat", localPath, errno);
    logStep(SevError, prof_.opSvc, "ImportFile", "os.Stat", e, start, 0, 0, lk);
    return e;
  }
  if (S_ISDIR(st.st_mode)) {
    logStep(SevError, prof_.opSvc, "ImportFile", "os.Stat", ErrNotFile, start, 0, 0, lk);
    return ErrNotFile;
  }
  platform::UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    Error e = platform::SysError("open", localPath, errno);
    logStep(SevError, prof_.opSvc, "ImportFile", "os.Open", e, start, 0, 0, lk);
    return e;
  }
  logStep(SevDebug, prof_.opSvc, "ImportFile", "vfs.ImportFromReader", {}, start, 0, 0,
          {LKV("localFilePath", localPath), LKV("targetVfsFilePath", path)});
  platform::FdReader in(std::move(fd));
  return ImportFromReader(ctx, in, path);
}

Error objectFS::ImportFromReader(const Context& ctx, Reader& source, const std::string& path) {
  const TimePoint start = Clock::now();
  const LogKVs kv = {LKV("targetVfsFilePath", path)};
  Resolved r = resolvePath(path, ResolveFile, {FilePut});
  if (r.err && !Is(r.err, ErrNotExist)) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", "resolvePath", r.err, start, 0, 0, kv);
    return r.err;
  }
  const std::string clean = CleanVFSPath(path);
  if (clean == "/" || clean == "." || clean == ".." || clean.empty()) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", prof_.logs.importFileStep, ErrNotFile, start, 0, 0, kv);
    return ErrNotFile;
  }
  if (Error e = MkdirAll(ctx, DirOf(clean))) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", prof_.logs.importMkdirStep, e, start, 0, 0, kv);
    return e;
  }
  auto f = OpenFile(ctx, path, OpenWriteOnly | OpenCreate);
  if (!f) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", "OpenFile", f.error(), start, 0, 0, kv);
    return f.error();
  }
  CopyResult c = CopyContents(ctx, **f, source);
  if (c.err) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", "io.Copy", c.err, start, 0, c.n, kv);
    // The copy failed: the upload must not store what arrived so far.
    abortUpload(*f, c.err);
    return c.err;
  }
  logStep(SevDebug, prof_.opSvc, "ImportFromReader", step("imported", "return"), {}, start, 0, c.n, kv);
  return (*f)->Close();
}

Error objectFS::ExportFile(const Context& ctx, const std::string& path, const std::string& localPath) {
  const TimePoint start = Clock::now();
  return ExportToLocalFile(
      localPath,
      [&](Writer& out) {
        logStep(SevDebug, prof_.opSvc, "ExportFile", "vfs.ExportToWriter", {}, start, 0, 0,
                {LKV("vfsFilePath", path), LKV("localFilePath", localPath)});
        return ExportToWriter(ctx, path, out);
      },
      [&](std::string_view step, const Error& e, const LogKV& kv) {
        logStep(SevError, prof_.opSvc, "ExportFile", step, e, start, 0, 0, {kv});
      });
}

Error objectFS::ExportToWriter(const Context& ctx, const std::string& path, Writer& sink) {
  const TimePoint start = logStart();
  const LogKVs kv = {LKV("vfsFilePath", path)};
  Resolved r = resolvePath(path, ResolveFile, {FileGet});
  if (r.err) {
    logStep(SevError, prof_.opSvc, "ExportToWriter", "resolvePath", r.err, start, 0, 0, kv);
    return r.err;
  }
  auto f = Open(ctx, r.vfsPath, 0);
  if (!f) {
    logStep(SevError, prof_.opSvc, "ExportToWriter", "Open", f.error(), start, 0, 0, kv);
    return f.error();
  }
  CopyResult c = CopyContents(ctx, sink, **f);
  if (c.err) {
    logStep(SevError, prof_.opSvc, "ExportToWriter", "io.Copy", c.err, start, c.n, 0, kv);
    IgnoreError((*f)->Close(), "the copy error is the one reported; the file was only read");
    return c.err;
  }
  logStep(SevDebug, prof_.opSvc, "ExportToWriter", step("exported", "return"), {}, start, c.n, 0, kv);
  IgnoreError((*f)->Close(), "the file was only read; its close has nothing to report");
  return {};
}

Error objectFS::copyOrMove(const Context& ctx, const std::string& path, VirtualFS& target,
                           const std::string& targetPath, bool move) {
  const char* fn = move ? "MoveToVFS" : "CopyToVFS";
  const TimePoint start = logStart();
  const LogKVs srcKV = {LKV("localFile", path)};
  const LogKVs dstKV = {LKV("targetVfsPath", targetPath)};
  const LogKVs bothKV = {LKV("localFile", path), LKV("targetVfsPath", targetPath)};
  if (&target == this && CleanVFSPath(path) == CleanVFSPath(targetPath)) {
    // Opening the target would replace the object that is being read.
    logStep(SevError, prof_.opSvc, fn, "sameObject", ErrSameObject, start, 0, 0, bothKV);
    return ErrSameObject;
  }
  auto in = Open(ctx, path, 0);
  if (!in) {
    logStep(SevError, prof_.opSvc, fn, "Open", in.error(), start, 0, 0, srcKV);
    return in.error();
  }
  if (Error e = target.MkdirAll(ctx, DirOf(CleanVFSPath(targetPath)))) {
    logStep(SevError, prof_.opSvc, fn, prof_.logs.copyMkdirStep, e, start, 0, 0, dstKV);
    IgnoreError((*in)->Close(), "the folder error is the one reported; the source was only read");
    return e;
  }
  auto out = target.OpenFile(ctx, targetPath, OpenCopyTarget);
  if (!out) {
    logStep(SevError, prof_.opSvc, fn, "targetVfs.OpenFile", out.error(), start, 0, 0, dstKV);
    IgnoreError((*in)->Close(), "the open error is the one reported; the source was only read");
    return out.error();
  }
  CopyResult c = CopyContents(ctx, **out, **in);
  if (c.err) {
    logStep(SevError, prof_.opSvc, fn, "io.Copy", c.err, start, c.n, c.n, bothKV);
    // A broken copy must not leave a truncated object at the target; the clean-up runs under the
    // background context, since it is also due when ctx has ended.
    if (!abortUpload(*out, c.err))
      IgnoreError(target.Remove(Background(), targetPath),
                  "best effort: the copy error is the one reported; the target may not exist");
    IgnoreError((*in)->Close(), "the copy error is the one reported; the source was only read");
    return c.err;
  }
  logStep(SevDebug, prof_.opSvc, fn, step("copied", "return"), {}, start, c.n, c.n, bothKV);
  if (Error e = (*out)->Close()) {
    IgnoreError((*in)->Close(), "the target's close error is the one reported; the source was only read");
    return e;
  }
  IgnoreError((*in)->Close(), "the source was only read; its close has nothing to report");
  if (move) {
    // The source goes only after the copy is complete; a failed removal is the move's result.
    if (Error e = Remove(ctx, path)) return e;
  }
  return {};
}

Error objectFS::CopyToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                          const std::string& targetPath) {
  return copyOrMove(ctx, path, target, targetPath, false);
}

Error objectFS::MoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                          const std::string& targetPath) {
  return copyOrMove(ctx, path, target, targetPath, true);
}

// ---- renames -----------------------------------------------------------------------------------

Error objectFS::copyRoutine(const Context& ctx, const std::string& source, const std::string& target, bool rename,
                            std::set<std::string>* made) {
  const std::string svc = resolveSvc();
  const TimePoint start = logStart();
  const std::string t = absVfsPathToRemoteAbsPosixPath(target);
  const std::string tkey = TrimSlashes(t);
  const std::string skey = TrimSlashes(source);
  const LogKVs keys = {LKV("src" + prof_.tag + "AbsPath", skey), LKV("dst" + prof_.tag + "AbsPath", tkey)};
  if (!made || !made->contains(DirOf(target))) {
    if (Error e = MkdirAll(ctx, DirOf(target))) {
      logStep(SevError, svc, "doCopyOrRenameFile", "MkdirAll", e, start, 0, 0, {LKV("dstPosixAbsPath", t)});
      return e;
    }
    if (made) made->insert(DirOf(target));
  }
  if (Error e = copyObject(ctx, skey, tkey)) {
    logStep(SevError, svc, "doCopyOrRenameFile", prof_.logs.copyStep, e, start, 0, 0, keys);
    return e;
  }
  if (rename) {
    if (Error e = deleteObject(ctx, skey)) {
      logStep(SevError, svc, "doCopyOrRenameFile", prof_.logs.deleteStep, e, start, 0, 0,
              {LKV("src" + prof_.tag + "AbsPath", skey)});
      return e;
    }
  }
  logStep(SevDebug, svc, "doCopyOrRenameFile", "done", {}, start, 0, 0, keys);
  return {};
}

Error objectFS::Rename(const Context& ctx, const std::string& oldPath, const std::string& newPath) {
  const TimePoint start = logStart();
  Resolved src = resolvePath(oldPath, ResolveAny, {});
  if (src.err) {
    logStep(
        SevError, prof_.opSvc, "Rename", "resolvePath", src.err, start, 0, 0,
        prof_.logs.pathPairs ? LogKVs{LKV("source", oldPath)} : LogKVs{LKV("source", oldPath), LKV("target", newPath)});
    return src.err;
  }
  const std::string cleanTarget = CleanVFSPath(newPath);
  const std::string srcRemoteKey = "src" + prof_.tag + "AbsPath";
  logStep(prof_.logs.pathPairs ? SevDebug : SevTrace, prof_.opSvc, "Rename", "resolved", {}, start, 0, 0,
          {LKV("srcPosixAbsPath", src.vfsPath), LKV(srcRemoteKey, src.remotePath),
           LKV("srcType", InfoTypeToStr(src.info))});
  const bool isDir = src.info->IsDir();
  const int code = isDir ? DirRename : FileRename;
  const LogKVs refusedKV = prof_.logs.pathPairs
                               ? LogKVs{LKV("srcPosixAbsPath", src.vfsPath), LKV(srcRemoteKey, src.remotePath)}
                               : LogKVs{LKV("srcPosixAbsPath", src.vfsPath), LKV("cleanTarget", cleanTarget)};
  if (Error e = perms->CheckPermsForContainer(src.vfsPath, {code})) {
    logStep(SevError, prof_.opSvc, "Rename", "CheckPermsForContainer", e, start, 0, 0, refusedKV);
    return e;
  }
  // The target's folder must grant the same right, as on the local disk.
  if (Error e = perms->CheckPermsForContainer(cleanTarget, {code})) {
    logStep(SevError, prof_.opSvc, "Rename", "CheckPermsForContainer", e, start, 0, 0,
            {LKV("cleanTarget", cleanTarget)});
    return e;
  }
  // Nothing to do for a rename onto itself, and a folder cannot move below itself: both would
  // copy onto the source and then delete it.
  if (cleanTarget == src.vfsPath) {
    logStep(SevError, prof_.opSvc, "Rename", "sameObject", ErrSameObject, start, 0, 0,
            {LKV("cleanTarget", cleanTarget)});
    return ErrSameObject;
  }
  if (isDir && (src.vfsPath == "/" || cleanTarget.starts_with(src.vfsPath + "/"))) {
    logStep(SevError, prof_.opSvc, "Rename", "intoItself", ErrIntoItself, start, 0, 0,
            {LKV("cleanTarget", cleanTarget)});
    return ErrIntoItself;
  }
  if (!isDir) {
    if (Error e = copyRoutine(ctx, src.remotePath, cleanTarget, true)) {
      logStep(SevError, prof_.opSvc, "Rename", "doCopyOrRenameObject", e, start, 0, 0,
              {LKV(srcRemoteKey, src.remotePath), LKV("cleanTarget", cleanTarget)});
      return e;
    }
  } else if (Error e = renameDir(ctx, src, cleanTarget, start)) {
    return e;
  }
  logStep(SevDebug, prof_.opSvc, "Rename", step("renamed", "return"), {}, start, 0, 0,
          {LKV("srcPosixAbsPath", src.vfsPath), LKV("cleanTarget", cleanTarget)});
  return {};
}

Error objectFS::renameDir(const Context& callerCtx, const Resolved& src, const std::string& cleanTarget,
                          TimePoint start) {
  const std::string prefix = DirPrefix(TrimSlashes(src.remotePath));
  if (prof_.does.renameMode == RenameMode::PageByPage) {
    // Markers met so far (and the folder's own key) go after each page, deepest first.
    const Context bg = prof_.does.renameUnderCaller ? callerCtx : Background();
    std::set<std::string> markers{prefix};
    std::set<std::string> made;  // target folders made so far
    Error stepErr;
    Error le = listAll(bg, prefix, "", prof_.does.renamePageSize, [&](const Page& p) -> Result<bool> {
      for (const auto& o : p.objects) {
        if (o.name.empty() || o.name == "/") continue;
        const std::string rel = o.name.substr(prefix.size());
        const std::string dst = JoinPath(cleanTarget, rel);
        if (o.name.back() == '/' || isDirObject(o)) {
          markers.insert(o.name);
          const std::string key = "/" + TrimSlashes(dst);
          if (Error e = MkdirAll(bg, key)) {
            logStep(SevError, prof_.opSvc, "Rename", "MkdirAll", e, start, 0, 0, {LKV("posixKey", key)});
            stepErr = e;
            return false;
          }
          made.insert(key);
        } else if (Error e = copyRoutine(bg, o.name, dst, true, &made)) {
          logStep(SevError, prof_.opSvc, "Rename", "doCopyOrRenameObject", e, start, 0, 0,
                  {LKV("cleanTargetObj", dst)});
          stepErr = e;
          return false;
        }
      }
      for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
        if (Error e = deleteObject(bg, *it); e && !isNotExist(e)) {
          logStep(SevError, prof_.opSvc, "Rename", step("deleteObject", "Delete"), e, start, 0, 0, {LKV("dir", *it)});
          stepErr = e;
          return false;
        }
      }
      return true;
    });
    return stepErr ? stepErr : le;
  }
  std::vector<std::string> markers;
  Error stepErr;
  Error le = listAll(callerCtx, prefix, "", 0, [&](const Page& p) -> Result<bool> {
    for (const auto& o : p.objects) {
      const std::string rel = o.name.substr(prefix.size());
      const std::string dst = JoinPath(cleanTarget, rel);
      if (isDirObject(o)) {
        markers.push_back(o.name);
        if (Error e = MkdirAll(callerCtx, dst)) {
          logStep(SevError, prof_.opSvc, "Rename", "MkdirAll", e, {}, 0, 0, {LKV("newPath", dst)});
          stepErr = e;
          return false;
        }
        logStep(SevTrace, prof_.opSvc, "Rename", "createdDir", {}, {}, 0, 0, {LKV("newPath", dst)});
      } else {
        const std::string from = "/" + TrimSlashes(o.name);
        if (Error e = copyRoutine(callerCtx, from, dst, true)) {
          logStep(SevError, prof_.opSvc, "Rename", "doCopyOrRenameObject", e, {}, 0, 0,
                  {LKV("posixSrcPath", from), LKV("newPath", dst)});
          stepErr = e;
          return false;
        }
        logStep(SevTrace, prof_.opSvc, "Rename", "renamedFile", {}, {}, 0, 0,
                {LKV("posixSrcPath", from), LKV("newPath", dst)});
      }
    }
    return true;
  });
  if (stepErr) return stepErr;
  if (le) {
    logStep(SevError, prof_.opSvc, "Rename", "listObjects", le, {}, 0, 0, {LKV("prefix", prefix)});
    return le;
  }
  std::stable_sort(markers.begin(), markers.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& m : markers) {
    if (Error e = deleteObject(callerCtx, m)) {
      logStep(SevError, prof_.opSvc, "Rename", "Delete", e, {}, 0, 0, {LKV("prefixToDelete", m)});
      return e;
    }
  }
  return {};
}

}  // namespace vorn::objectfs
