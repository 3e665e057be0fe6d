// Construction, path mapping and the reachability check of the local-disk back end.
#include "vfsz/localfs/local_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/format.h"
#include "platform/sys_error.h"
#include "platform/win_path.h"
#include "utilz/files.h"
#include "utilz/json.h"
#include "vfsz/localfs/endpoint.h"
#include "vfsz/localfs/host.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::localfs {

using namespace vfsz;

Option WithName(std::string n) {
  return [n = std::move(n)](Settings& s) { s.name = n; };
}
Option WithRoot(std::string r) {
  return [r = std::move(r)](Settings& s) { s.root = r; };
}
Option WithPermissionChecker(PermissionCheckerPtr p) {
  return [p = std::move(p)](Settings& s) { s.perms = p; };
}
Option WithRootAutoCreate(bool b) {
  return [b](Settings& s) { s.autoCreateRoot = b; };
}
Option WithLogCallback(LogCB cb) {
  return [cb = std::move(cb)](Settings& s) { s.logCB = cb; };
}

auto JsonFields(const LocalFsPayload*) {
  return utilz::Fields(utilz::Field("encryption_pass", &LocalFsPayload::encryption_pass));
}

LocalFsPayload ValidLocalFsPayloadFromString(const std::string& json) {
  LocalFsPayload p;
  if (Error e = utilz::DecodeJSON(json, p); e) return LocalFsPayload{};
  return p;
}

void localFS::logEvent(Severity sev, std::string_view function, std::string_view tag, const Error& err, TimePoint start,
                       int64_t recv, int64_t sent, const LogKVs& kvs) {
  if (logCB) logCB(sev, name, function, tag, err, start, recv, sent, kvs);
}

namespace {

// The root folder as an absolute host path. A root in the form of a network share
// ("//host/share/x" or "\\host\share\x") keeps its two leading separators, which the plain
// slash rules would fold into one.
Result<std::string> absoluteRoot(const std::string& given) {
  std::string r = given;
  std::string vol = platform::VolumeName(r);
  if (!vol.empty() && platform::IsPathSeparator(vol[0])) {
    for (auto& c : r) {
      if (c == '\\') c = '/';
    }
    return "/" + hostClean(r);  // hostClean keeps one "/" of the two
  }
  if (r.empty()) r = ".";
  if (r[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return Unexpected(platform::SysError("getwd", "", errno));
    r = std::string(cwd) + "/" + r;
  }
  return hostClean(r);
}

}  // namespace

Error localFS::construct(const std::vector<Option>& opts) {
  Settings s;
  s.name = name;
  for (const auto& o : opts) {
    if (o) o(s);
  }
  name = s.name;
  perms = s.perms;
  autoCreateRoot = s.autoCreateRoot;
  if (s.logCB) SetLogCB(s.logCB);
  const char* fn = "NewLocalFS";

  auto abs = absoluteRoot(s.root);
  if (!abs) {
    logEvent(SevError, fn, TagAbs, abs.error(), {}, 0, 0, {LKV("root", s.root)});
    return abs.error();
  }
  root = *abs;
  const std::string key = breakerKey(root);

  BreakerAnswer ba = breakerAllows(key);
  if (!ba.allowed) {
    Error err = ba.err;
    if (!Is(err, ErrStorageEndpointUnavailable)) err = Errorf("%w: %v", ErrStorageEndpointUnavailable, err);
    logEvent(SevError, fn, "endpointBreaker", err, {}, 0, 0, {LKV("root", root)});
    return err;
  }
  if (Error e = probeEndpoint(root); e) {
    breakerReport(key, e);
    logEvent(SevError, fn, "probeEndpoint", e, {}, 0, 0, {LKV("root", root)});
    return e;
  }
  if (autoCreateRoot) {
    Error e = hostMkdirAll(root, 0777);
    breakerReport(key, e);
    if (e) {
      logEvent(SevError, fn, TagMkdirAll, e, {}, 0, 0, {LKV("root", root)});
      return e;
    }
  } else {
    auto st = hostStat(root, false);
    breakerReport(key, st ? Error{} : st.error());
    if (!st) {
      logEvent(SevError, fn, TagStat, st.error(), {}, 0, 0, {LKV("root", root)});
      return st.error();
    }
    if (!(*st)->IsDir()) {
      logEvent(SevError, fn, TagIsDir, ErrNotExist, {}, 0, 0, {LKV("root", root)});
      return ErrNotExist;
    }
  }
  char real[PATH_MAX];
  if (::realpath(root.c_str(), real)) {
    realRoot_ = real;
  } else {
    realRoot_ = root;
  }
  beneath_ = beneathRoot{root, realRoot_};
  if (!perms) perms = NewPermissionChecker({{"/", {DirList}}});
  sweepOwnTemps(fn);
  logEvent(SevInfo, fn, "created", {}, {}, 0, 0, {LKV("root", root)});
  return {};
}

void localFS::sweepOwnTemps(const char* fn) {
  // Once per folder and process: a VFS is built again on every save and retry, and no file older
  // than the process can belong to one of its handles.
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::scoped_lock lk(mu);
    if (!swept.insert(realRoot_).second) return;
  }
  // A file's time stamp comes from the kernel's coarse clock, which may lag the process's own
  // clock by a tick: a file written by this process just after it started may seem older.
  const int64_t n = hostSweepOwnTemps(beneath_, ProcessStart() - kStampSlack, kSweepBudget);
  if (n > 0) logEvent(SevInfo, fn, "sweptTemporaryFiles", {}, {}, 0, 0, {LKV("root", root), LKV("count", n)});
}

Result<std::shared_ptr<localFS>> NewLocalFS(std::vector<Option> opts) {
  std::shared_ptr<localFS> fs(new localFS());
  if (Error e = fs->construct(opts); e) return Unexpected(e);
  return fs;
}

Result<VirtualFSPtr> New(std::vector<Option> opts) {
  auto fs = NewLocalFS(std::move(opts));
  if (!fs) return Unexpected(fs.error());
  return VirtualFSPtr(*fs);
}

// insideReal: the object that osPath names, with every link on the way resolved (the final one
// only when followFinal), lies inside the real root. Parts that do not exist yet are taken as
// they are written.
bool localFS::insideReal(const std::string& osPath, bool followFinal) {
  std::string p = osPath;
  std::string rest;
  if (!followFinal && p != root) {
    rest = hostBase(p);
    p = hostDir(p);
  }
  // Only links count against the limit: each other step drops one element, so the walk up
  // ends at "/" for a path of any depth.
  for (int links = 0;;) {
    // Where p itself is missing (a file about to be created), resolving it would fail the same
    // way after a lookup of every element; the one lstat tells it at once.
    struct stat st {};
    const bool present = ::lstat(p.c_str(), &st) == 0;
    const bool missing = !present && (errno == ENOENT || errno == ENOTDIR);
    char buf[PATH_MAX];
    if (!missing) {
      if (::realpath(p.c_str(), buf)) {
        std::string real = rest.empty() ? std::string(buf) : hostClean(std::string(buf) + "/" + rest);
        return hostInsideRoot(realRoot_, real);
      }
      if (errno != ENOENT && errno != ENOTDIR) return hostInsideRoot(realRoot_, p);
    }
    // A dangling link is followed to where it points; a missing element is taken as written.
    if (present && S_ISLNK(st.st_mode)) {
      if (++links > 64) return false;
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
      if (n < 0) return false;
      target.resize(static_cast<size_t>(n));
      p = target.starts_with("/") ? hostClean(target) : hostClean(hostDir(p) + "/" + target);
      continue;
    }
    if (p == "/" || p.empty()) return hostInsideRoot(realRoot_, "/" + rest);
    std::string up = hostDir(p);
    if (up == p) return false;
    rest = rest.empty() ? hostBase(p) : hostBase(p) + "/" + rest;
    p = std::move(up);
  }
}

namespace {

// hostTooLong: the host would refuse the path with "file name too long": the whole path reaches
// its path limit, or one name its name limit. Such a path is answered before any host call, so
// neither the containment walk nor an error text ever handles it.
bool hostTooLong(std::string_view osPath) {
  if (osPath.size() >= PATH_MAX) return true;
  size_t start = 0;
  while (start < osPath.size()) {
    size_t end = osPath.find('/', start);
    if (end == std::string_view::npos) end = osPath.size();
    if (end - start > NAME_MAX) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Resolved localFS::resolvePath(const std::string& vfsPath, bool lstat, const std::vector<int>& codes) {
  const char* fn = "resolvePath";
  Resolved out;
  if (vfsPath.find('\0') != std::string::npos) {
    out.err = platform::SysError("resolve", "", EINVAL);
    logEvent(SevError, fn, "BetterFilepathCleaner.1", out.err, {}, 0, 0, {LKV("path", vfsPath)});
    return out;
  }
  auto cleanedR = utilz::BetterPathCleaner(vfsPath);
  if (!cleanedR) {
    out.err = cleanedR.error();
    logEvent(SevError, fn, "BetterFilepathCleaner.1", out.err, {}, 0, 0, {LKV("path", vfsPath)});
    return out;
  }
  std::string cleaned = CleanVFSPath(*cleanedR);
  const bool isRoot = cleaned == "/";
  logEvent(SevTrace, fn, "cleaned", {}, {}, 0, 0, {LKV("name", vfsPath), LKV("result", cleaned)});
  if (!codes.empty() && perms) {
    if (Error e = perms->CheckPerms(cleaned, codes); e) {
      logEvent(SevError, fn, "CheckPerms", e, {}, 0, 0, {LKV("path", cleaned), LKV("requiredPerms", codes)});
      out.err = e;
      return out;
    }
  }
  std::string osPath = isRoot ? root : hostClean(root + "/" + cleaned.substr(1));
  if (hostTooLong(osPath)) {
    logEvent(SevError, fn, "pathTooLong", ErrPathTooLong, {}, 0, 0,
             {LKV("length", static_cast<int64_t>(osPath.size()))});
    out.err = ErrPathTooLong;
    return out;
  }
  if (!hostInsideRoot(root, osPath) || !insideReal(osPath, !lstat)) {
    logEvent(SevError, fn, "IsPathInsideRoot", ErrOutsideRoot, {}, 0, 0, {LKV("path", osPath), LKV("root", root)});
    out.err = ErrOutsideRoot;
    return out;
  }
  out.osPath = osPath;
  // The metadata is read through a lookup held inside the root, so a link swapped in since the
  // check above is refused rather than described.
  auto st = statBeneath(osPath, lstat);
  if (!st && Is(st.error(), ErrOutsideRoot)) {
    logEvent(SevError, fn, "IsPathInsideRoot", ErrOutsideRoot, {}, 0, 0, {LKV("path", osPath), LKV("root", root)});
    out.osPath.clear();
    out.err = ErrOutsideRoot;
    return out;
  }
  if (!st) {
    if (!Is(st.error(), ErrNotExist))
      logEvent(SevError, fn, lstat ? TagLstat : TagStat, st.error(), {}, 0, 0, {LKV("path", osPath)});
    out.err = st.error();
    return out;
  }
  if (isRoot && (*st)->IsDir()) {
    out.info = NewFileInfo("/", true, (*st)->Size(), (*st)->ModTime());
    logEvent(SevDebug, fn, "root.isDir", {}, {}, 0, 0, {LKV("path", osPath)});
    return out;
  }
  out.info = *st;
  logEvent(SevDebug, fn, "resolved", {}, {}, 0, 0, {LKV("path", osPath)});
  return out;
}

Result<FileInfoPtr> localFS::statBeneath(const std::string& osPath, bool lstat) const {
  auto fd = beneath_.open(osPath, O_PATH | (lstat ? O_NOFOLLOW : 0), 0, lstat ? "lstat" : "stat");
  if (!fd) return Unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Unexpected(platform::SysError(lstat ? "lstat" : "stat", osPath, errno));
  return FileInfoPtr(std::make_shared<hostFileInfo>(hostBase(osPath), st));
}

Result<std::string> localFS::AbsPath(const std::string& path) { return AbsPathInTargetFS(path); }

Result<std::string> localFS::AbsPathInTargetFS(const std::string& path) {
  const char* fn = "AbsPathInTargetFS";
  Resolved r = resolvePath(path, false, {});
  if (r.err) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  logEvent(SevDebug, fn, "resolved", {}, {}, 0, 0, {LKV("name", path), LKV("result", r.osPath)});
  return r.osPath;
}

Result<std::string> localFS::AbsPathInVFS(const std::string& path) {
  std::string r = CleanVFSPath(path);
  logEvent(SevDebug, "AbsPathInVFS", "cleaned", {}, {}, 0, 0, {LKV("path", path), LKV("result", r)});
  return r;
}

Error localFS::Probe(const Context&) {
  const std::string key = breakerKey(root);
  auto st = hostStat(root, false);
  Error err = st ? Error{} : st.error();
  breakerReport(key, err);
  if (!err && !(*st)->IsDir()) err = ErrNotDir;
  logEvent(err ? SevError : SevDebug, "Probe", TagStat, err, {}, 0, 0, {LKV("root", root)});
  return err;
}

}  // namespace vorn::localfs
