// object_fs.cpp — paths, resolution, folders and listings over an object store; streamed files,
// imports, exports, copies and renames are object_fs_files.cpp.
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

// The last element of name below prefix, one trailing slash removed first.
std::string entryName(const std::string& name, const std::string& prefix) {
  // With prefix "a/b/", the name "a/b/c/" becomes "c/" and then "c". A name that does not start
  // with the prefix is kept whole, and the cut at the last slash still leaves its final element.
  std::string n = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
  if (!n.empty() && n.back() == '/') n.pop_back();
  auto slash = n.rfind('/');
  return slash == std::string::npos ? n : n.substr(slash + 1);
}

// An empty name comes from a folder's own marker, which is nothing but the prefix, or from a key
// such as "a//" below "a/". Neither can be shown as an entry.
bool skipName(const std::string& n) { return n.empty() || n == "/" || n == "." || n == ".."; }

// The listing of one folder: the shared in-memory reader, with the sort events of the stores
// (Azure names the key and direction, GCS logs no pairs).
class objectDirReader final : public CachedDirReader {
 public:
  // The profile is only read here: the two log choices are copied into members, so Sort does not
  // go back to it. sortSvc_ stays empty unless the reader has a name of its own, and that
  // emptiness is what Sort tests.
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

// Only the ends are trimmed: "//a/b/" gives "a/b", while a double slash inside stays. A string of
// nothing but slashes gives "".
std::string TrimSlashes(std::string_view s) {
  size_t a = s.find_first_not_of('/');
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of('/');
  return std::string(s.substr(a, b - a + 1));
}

// "a/b" and "a/b/" both give "a/b/", so it can be applied to a key that is already a prefix. An
// empty key gives "/", not "", which is why TreeSize, readDirEntries and Probe build the prefix of
// the store's root themselves.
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
  // An empty continuation asks for the first page; after that each page supplies the token of the
  // next.
  std::string next;
  for (;;) {
    auto page = listPage(ctx, prefix, delimiter, pageSize, next);
    if (!page) return page.error();
    auto more = fn(*page);
    if (!more) return more.error();
    // A stop asked for by fn and the last page both return success. A callback that stops because
    // of its own failure must therefore keep that error outside, as RemoveAll does with stepErr.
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
  // With a prefix path of "/c", the VFS path "/a/b" becomes "/c/a/b"; without one it stays as it
  // is. The result starts with a slash, which TrimSlashes takes off again wherever an object key
  // is needed.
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
  // Records the error in r and returns a copy of it, so both paths are still filled in and the
  // caller can name them in its own log line.
  auto fail = [&](std::string_view step, Error err, LogKVs kvs) {
    logStep(SevError, svc, "resolvePath", step, err, st, 0, 0, kvs);
    r.err = std::move(err);
    return r;
  };
  // Operations that have already asked CheckPermsForContainer pass no codes and skip this check.
  // On a refusal the result carries empty paths and no info, so err must be looked at before info
  // is used.
  if (!codes.empty()) {
    if (Error e = perms->CheckPerms(r.vfsPath, codes)) {
      logStep(SevError, svc, "resolvePath", "CheckPerms", e, st, 0, 0, {LKV("path", path)});
      return Resolved{{}, {}, nullptr, e};
    }
  }
  r.remotePath = absVfsPathToRemoteAbsPosixPath(r.vfsPath);
  const LogKVs pairs = pathPairs(r.vfsPath, r.remotePath);
  // The root needs no object behind it: it resolves as a folder without asking the store, even
  // when the store is empty.
  if (r.vfsPath == "/") {
    if (mode == ResolveFile) return fail("ResolveAsFile", ErrNotFile, pairs);
    r.info = NewFileInfo("/", true, 0, {});
    return r;
  }
  std::string key = TrimSlashes(r.remotePath);
  // A folder is looked up by its marker key, "a/b/" and not "a/b". A plain object at "a/b" is thus
  // not asked for in this mode, and with nothing below "a/b/" the outcome is ErrNotExist rather
  // than ErrNotDir.
  if (mode == ResolveDir) key += "/";
  auto h = headObject(key);
  bool isDir = false;
  if (!h) {
    if (!isNotExist(h.error())) return fail("headObject", h.error(), pairs);
    // File mode ends here without a listing, so a folder that exists only through the objects
    // below it is reported as missing, not as ErrNotFile.
    if (mode == ResolveFile) return fail("headObject", ErrNotExist, pairs);
    // No object of that name: a folder when anything lies below its prefix.
    const std::string prefix = DirPrefix(key);
    bool found = false;
    Error le;
    if (prof_.does.folderSearchAllPages) {
      le = listAll(Background(), prefix, "", 1, [&](const Page& p) -> Result<bool> {
        // An empty page that has a continuation decides nothing, so the walk goes on until the
        // first object turns up or the pages end.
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
      // With resolveDetail a path that is not found leaves only this debug line. The other stores
      // go through fail, which logs an error.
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
    // No object describes this folder, so it gets size 0 and no modification time.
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
    // A missing path is an ordinary answer to Stat, so it is logged at debug level; other failures
    // are errors.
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
  // An existing folder counts as success, and so does one implied by the objects below it. The
  // latter gets no marker here, so it disappears together with its last object.
  if (!r.err) {
    if (prof_.logs.reportsExistingDir)
      logStep(SevError, prof_.opSvc, "Mkdir", "resolvePath", ErrDirExists, {}, 0, 0, pairs);
    return {};
  }
  // Both tests are needed: resolvePath above returns the ErrNotExist sentinel, while a back end
  // that resolves in its own way may pass on its store's error.
  if (!Is(r.err, ErrNotExist) && !isNotExist(r.err)) {
    logStep(SevError, prof_.opSvc, "Mkdir", "resolvePath", r.err, {}, 0, 0, pairs);
    return r.err;
  }
  // The parent is not checked. In a flat store the marker "a/b/" is enough, since it also makes
  // "a" a folder by lying below its prefix.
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
  // Mkdir puts the prefix path in front again, so it has to come off first. With prefix "/c",
  // "/c/a/b" goes back to "/a/b"; left as it was, the folders would end up below "/c/c".
  if (!prefixPath_.empty() && rest.starts_with(prefixPath_)) rest = rest.substr(prefixPath_.size());
  if (rest.empty()) rest = "/";
  for (const std::string& level : NestedPaths(rest)) {
    // Levels that exist already pass, because Mkdir returns success for them. Each level goes
    // through Mkdir's own permission check, and a failure leaves the levels made before it in
    // place.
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
    // A folder that is not there is already in the wanted state, so removing it succeeds.
    if (Is(r.err, ErrNotExist)) return {};
    logStep(SevError, prof_.opSvc, "Rmdir", "resolvePath", r.err, {}, 0, 0, pairs);
    return r.err;
  }
  const std::string marker = DirPrefix(r.remotePath);
  bool empty = true;
  const bool flat = prof_.does.rmdirListsFlat;
  // Two keys are enough for a flat listing: one may be the folder's own marker, and a second one
  // proves content. The delimited listing reports sub-folders as prefixes instead, so both lists
  // are examined.
  Error le = listAll(ctx, marker, flat ? "" : "/", flat ? 2 : 0, [&](const Page& p) -> Result<bool> {
    for (const auto& o : p.objects)
      if (!o.name.empty() && o.name != marker) empty = false;
    if (!p.prefixes.empty()) empty = false;
    // Stops at the first sign of content. While only the marker has been seen the walk continues,
    // since a later page may still hold something.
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
    // Starts with the folder's own prefix, so that its marker is deleted even when the listing
    // does not show it.
    std::set<std::string> dirs{prefix};
    Error stepErr;
    Error le = listAll(ctx, prefix, "", prof_.does.listPageSize, [&](const Page& p) -> Result<bool> {
      for (const auto& o : p.objects) {
        if (o.name.empty() || o.name == "/") continue;
        // Folder objects are put aside until the listing has ended, so the files of every page are
        // deleted before any folder.
        if (o.name.back() == '/' || isDirObject(o)) {
          dirs.insert(o.name);
          continue;
        }
        // An object that has gone since it was listed counts as deleted.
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
    // listAll reports success when the callback stops it, so a failed delete shows up only here.
    // It must be checked before the folders are touched.
    if (stepErr) return stepErr;
    // In the set's order a prefix comes before its extensions, so walking backwards meets children
    // first: "a/", "a/b/" and "a/c/" are deleted as "a/c/", "a/b/", "a/".
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      // A folder without a marker, such as one implied by its files, makes the store report a
      // missing object, which is no failure here.
      if (Error e = deleteObject(ctx, *it); e && !isNotExist(e)) {
        logStep(SevError, prof_.opSvc, "RemoveAll", "DeleteDir", e, {}, 0, 0, {LKV("dir", *it)});
        return e;
      }
    }
    logStep(SevDebug, prof_.opSvc, "RemoveAll", "return", {}, {}, 0, 0, pairs);
    return {};
  }
  std::vector<std::string> names;
  // The keys are collected before the first delete, so no delete changes the listing while its
  // pages are still being fetched.
  Error le = listAll(ctx, prefix, "", prof_.does.listPageSize, [&](const Page& p) -> Result<bool> {
    for (const auto& o : p.objects) names.push_back(o.name);
    return true;
  });
  if (le) {
    logStep(SevError, prof_.opSvc, "RemoveAll", step("NextPage", "listObjects"), le, {}, 0, 0,
            {LKV("prefix", r.remotePath)});
    return le;
  }
  // A marker that was listed is now in names twice. The second delete may find it gone, which the
  // loop below accepts.
  names.push_back(prefix);
  // A key is longer than any folder prefix it lies under, so the longest go first: "a/b/x" (5),
  // then "a/b/" (4), then "a/" (2). If a delete fails part way, the upper markers are still there
  // and the call can be repeated.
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
  // The count includes the prefix added above: a folder with a listed marker and two files is
  // reported as 4.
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
  // An empty key is the root of a store without a prefix path. The prefix must then be "" to take
  // in every object, where DirPrefix would give "/".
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
  // The total is also passed in the line's received-bytes position, though only listings were
  // fetched.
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
  // resolvePath above already refuses folders in file mode. This check matters for a back end that
  // overrides it and may return a folder's info.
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
      // The store's own error for a missing object is replaced by the sentinel, so callers can
      // test for ErrNotExist whichever store is behind.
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
  // For the root, DirPrefix would give "/", and keys do not start with a slash; the empty prefix
  // lists the top level.
  const std::string prefix = remotePath == "/" ? "" : DirPrefix(remotePath);
  const TimePoint start = Clock::now();
  std::vector<FileInfoPtr> cache;
  // Kept outside the callback so that it spans pages. A folder can appear both as a marker object
  // and as a prefix, and only its first appearance is listed. Files are not entered here, so a
  // file and a folder of the same name both show.
  std::set<std::string> seenDirs;
  Error le = listAll(Background(), prefix, "/", prof_.does.listPageSize, [&](const Page& p) -> Result<bool> {
    for (const auto& o : p.objects) {
      // The folder's own marker equals the prefix and gets an empty name, which keeps a folder out
      // of its own listing.
      std::string name = o.name == prefix ? std::string() : entryName(o.name, prefix);
      if (skipName(name)) continue;
      bool dir = isDirObject(o);
      if (dir) {
        if (!seenDirs.insert(name).second) continue;
      }
      cache.push_back(NewFileInfo(name, dir, dir && !prof_.does.dirObjectSizes ? 0 : o.size, o.modTime));
    }
    // Prefixes come after the page's objects, so where one page has both, the entry made from the
    // marker, with the marker's time, is the one kept.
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
  // All pages are read before a reader exists, so a failure on a later page fails ReadDir itself
  // and no partial listing is handed out.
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
  // shared_from_this requires that the back end is owned by a shared_ptr. The entries are moved
  // out, so the result must not be read after this line.
  auto reader = std::make_shared<objectDirReader>(shared_from_this(), prof_, std::move(*entries));
  if (!pattern.empty()) FilterDirReaderByGlob(*reader, pattern);
  LogKVs kvs = prof_.logs.pathPairs ? pathPairs(r.vfsPath, r.remotePath) : LogKVs{LKV("posixAbsPath", r.vfsPath)};
  // Taken after the filter, so a pattern's count covers the matches, not the whole folder.
  kvs.push_back(LKV("count", reader->Count()));
  logStep(SevDebug, prof_.opSvc, "ReadDir", "return", {}, start, 0, reader->Count(), kvs);
  return reader;
}

Error objectFS::Probe(const Context& ctx) {
  const std::string trimmed = TrimSlashes(prefixPath_);
  const std::string prefix = trimmed.empty() ? "" : trimmed + "/";
  // One page of at most one entry is enough to show that the store answers. An empty page is a
  // success too; only a failed listing fails the probe.
  auto p = listPage(ctx, prefix, "/", 1, "");
  const LogKVs kvs = {LKV(prof_.logs.storeKey, prof_.store), LKV("prefix", prefix)};
  if (!p) {
    logStep(SevError, prof_.opSvc, "Probe", prof_.logs.probeStep, p.error(), {}, 0, 0, kvs);
    return p.error();
  }
  logStep(SevDebug, prof_.opSvc, "Probe", prof_.logs.probeStep, {}, {}, 0, 0, kvs);
  return {};
}

}  // namespace vorn::objectfs
