#include "zeltan/clients/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/hex.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/crypto.h"
#include "vfsz/vfsz/helpers.h"
#include "zeltan/clients/internal/listing/listing.h"
#include "zeltan/clients/otfe/otfe.h"

namespace vorn::clients {

Result<std::vector<std::string>> Store::Glob(const std::string&) {
  return Unexpected(Error::New("pattern expansion is not supported by this client"));
}

Error Store::FetchInto(const std::string&, int) {
  return Error::New("fetching into a file is not supported by this client");
}

Error Store::SendFrom(const std::string&, vfsz::Reader&) {
  return Error::New("sending from a reader is not supported by this client");
}

namespace {

constexpr size_t kCopyBuf = 4 << 20;

std::string errText(const Error& e) { return e.Message(); }

Error sysErr(const char* op, const std::string& path, int e) { return platform::SysError(op, path, e); }

// copyStream moves in to out until the end of in.
Error copyStream(vfsz::Reader& in, vfsz::Writer& out) { return Copy(in, out, kCopyBuf).err; }

std::string localDir(const std::string& p) {
  std::string c = utilz::CleanPath(p, utilz::kHostPathStyle);
  size_t k = c.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return c.substr(0, k);
}

std::string localBase(const std::string& p) {
  std::string c = utilz::CleanPath(p, utilz::kHostPathStyle);
  size_t k = c.rfind('/');
  return k == std::string::npos ? c : c.substr(k + 1);
}

std::string localJoin(const std::string& a, const std::string& b) {
  if (a.empty()) return utilz::CleanPath(b, utilz::kHostPathStyle);
  return utilz::CleanPath(a + "/" + b, utilz::kHostPathStyle);
}

Error mkdirAllLocal(const std::string& dir) {
  std::error_code ec;
  std::string d = dir;
  // Walk up to the first existing folder, then make the rest with 0755.
  std::vector<std::string> missing;
  while (!d.empty() && d != "/" && d != ".") {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return sysErr("mkdir", d, ENOTDIR);
      break;
    }
    missing.push_back(d);
    d = localDir(d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return sysErr("mkdir", *it, errno);
  }
  return {};
}

// Local walk: lexical order, links not followed; visit(path, info); an unreadable folder or entry
// ends the walk with its error.
Error walkLocal(const std::string& root,
                const std::function<bool(const std::string&, const utilz::DirEntryInfo&)>& visit) {
  auto info = utilz::StatPath(root, false);
  if (!info) return info.error();
  if (!visit(root, *info)) return {};
  if (!info->is_dir) return {};
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return sysErr("open", root, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    bool stop = false;
    Error err = walkLocal(root + "/" + n, [&](const std::string& p, const utilz::DirEntryInfo& i) {
      if (!visit(p, i)) {
        stop = true;
        return false;
      }
      return true;
    });
    if (err) return err;
    if (stop) return {};
  }
  return {};
}

}  // namespace

// ---- shared pieces ------------------------------------------------------------------------------

std::vector<std::string> SplitParts(const std::string& rel) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

std::vector<std::string> StripParts(std::vector<std::string> parts, int64_t strip) {
  if (strip > 0 && static_cast<size_t>(strip) < parts.size()) parts.erase(parts.begin(), parts.begin() + strip);
  return parts;
}

bool StrictlyInside(const std::string& folder, const std::string& target) {
  std::string f = utilz::CleanPath(folder, utilz::kHostPathStyle), t = utilz::CleanPath(target, utilz::kHostPathStyle);
  return f != t && utilz::IsPathInsideRoot(f, t);
}

Result<std::vector<std::string>> LocalGlob(const std::string& pattern) {
  std::string p = pattern;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.find_first_of("*?[") == std::string::npos) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return std::vector<std::string>{p};
    return std::vector<std::string>{};
  }
  return utilz::Glob(p);
}

Deltas ObjectStoreDeltas(std::string client, std::string remoteLogPrefix) {
  Deltas d;
  d.Client = std::move(client);
  d.UploadMakesFolder = false;
  d.UploadSetsTime = false;
  d.RemoveAfterFailedUpload = false;
  d.CleanRemotePath = false;
  d.LocalMkdirNamesFolder = false;
  d.DownloadFailText = "download ";
  d.UploadFailText = "upload ";
  d.RemoteLogPrefix = std::move(remoteLogPrefix);
  d.RemoteJoin = [](const std::string& folder, const std::vector<std::string>& parts) {
    std::string rest;
    for (const auto& p : parts) rest += (rest.empty() ? "" : "/") + p;
    return listing::JoinKey({folder, rest});
  };
  d.VersionsFolder = [](const std::string& key) { return listing::JoinKey({listing::ParentKey(key), ".ver"}); };
  return d;
}

// ---- the pipeline -------------------------------------------------------------------------------

Pipeline::Pipeline(Store& store, Deltas deltas, const ClientOptions& opts, Logger& log)
    : store_(store), d_(std::move(deltas)), o_(opts), log_(log) {}

std::optional<std::string> Pipeline::LocalTarget(const std::string& rel, const std::string& localFolder, int64_t strip,
                                                 bool keepPath, const std::string& remote) {
  std::string target;
  if (!keepPath) {
    target = localJoin(localFolder, listing::BaseName(rel));
  } else {
    std::string joined = localFolder;
    for (const auto& part : StripParts(SplitParts(rel), strip)) joined += "/" + part;
    target = utilz::CleanPath(joined, utilz::kHostPathStyle);
  }
  if (!StrictlyInside(localFolder, target)) {
    log_.Error(fn("Download"), "target outside the local folder: " + remote + " -> " + target);
    return std::nullopt;
  }
  return target;
}

std::string Pipeline::RemoteTarget(const std::string& rel, const std::string& remoteFolder, int64_t strip,
                                   bool keepPath) const {
  if (d_.RemoteJoin) {
    if (!keepPath) return d_.RemoteJoin(remoteFolder, {listing::BaseName(utilz::ToVirtualSeparators(rel))});
    return d_.RemoteJoin(remoteFolder, StripParts(SplitParts(rel), strip));
  }
  if (!keepPath) return listing::JoinSlash(remoteFolder, listing::BaseName(utilz::ToVirtualSeparators(rel)));
  auto parts = StripParts(SplitParts(rel), strip);
  std::string joined = remoteFolder;
  for (const auto& part : parts) joined += (joined.empty() || joined.back() == '/' ? "" : "/") + part;
  return d_.CleanRemotePath ? listing::CleanSlash(joined) : joined;
}

void Pipeline::WalkRemote(const std::string& folder,
                          const std::function<void(const std::string&, const StoreEntry&)>& visit) {
  auto list = store_.List(folder);
  if (!list) return;
  for (const auto& e : *list) {
    std::string p = listing::JoinSlash(folder, e.Name);
    visit(p, e);
    if (e.IsDir && !e.IsLink) WalkRemote(p, visit);
  }
}

bool Pipeline::DownloadGlob(const std::string& pattern, const std::string& localFolder, bool recursive, int64_t strip,
                            bool keepPath) {
  const std::string f = fn("Download");
  auto matches = store_.Glob(pattern);
  if (!matches) {
    log_.Error(f, "remote glob error: " + errText(matches.error()));
    return false;
  }
  if (matches->empty()) {
    log_.Info(f, "no remote files matched: " + pattern);
    return true;
  }
  bool result = true;
  for (const auto& m : *matches) {
    auto st = store_.Stat(m);
    if (!st) {
      log_.Error(f, "stat " + m + ": " + errText(st.error()));
      if (o_.StopOnTransferError) return false;
      result = false;
      continue;
    }
    if (st->IsDir) {
      if (!recursive) continue;
      const std::string parent = listing::DirSlash(m);
      bool stop = false;
      WalkRemote(m, [&](const std::string& p, const StoreEntry& e) {
        if (stop || e.IsDir) return;
        std::string rel = listing::RelName(parent, p);
        auto target = LocalTarget(rel, localFolder, strip, keepPath, p);
        bool ok = target && DownloadFile(p, *target, e.ModTime);
        if (!ok) {
          result = false;
          if (o_.StopOnTransferError) stop = true;
        }
      });
      if (stop) return false;
      continue;
    }
    auto target = LocalTarget(listing::BaseName(m), localFolder, strip, keepPath, m);
    if (!target || !DownloadFile(m, *target, st->ModTime)) {
      if (o_.StopOnTransferError) return false;
      result = false;
    }
  }
  return result;
}

bool Pipeline::shouldOverwriteLocal(const std::string& local, const std::string& remote, TimePoint) {
  auto st = utilz::StatPath(local, true);
  if (!st) return true;
  switch (EffectivePolicy(o_.DownloadPolicy)) {
    case NeverOverwrite:
      return false;
    case OverwriteIfDiffSize: {
      auto rs = store_.Stat(remote);
      return !rs || rs->Size != st->size;
    }
    case OverwriteIfNewer: {
      auto rs = store_.Stat(remote);
      return !rs || rs->ModTime > st->mod_time;
    }
    default:
      return true;
  }
}

bool Pipeline::shouldOverwrite(const std::string& remote, const utilz::DirEntryInfo& info) {
  auto st = store_.Stat(remote);
  if (!st) return true;
  switch (EffectivePolicy(o_.UploadPolicy)) {
    case NeverOverwrite:
      return false;
    case OverwriteIfDiffSize:
      return st->Size != info.size;
    case OverwriteIfNewer:
      return info.mod_time > st->ModTime;
    default:
      return true;
  }
}

void Pipeline::versionedLocalBackup(const std::string& local) {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return;
  std::string ver = localJoin(localDir(local), ".ver");
  (void)::mkdir(ver.c_str(), 0755);
  std::string name = localBase(local);
  (void)::rename(local.c_str(), (ver + "/" + name + "." + BackupStamp(Now())).c_str());
  pruneLocalVersions(ver, name, o_.VersionsToKeepLocal);
}

void Pipeline::pruneLocalVersions(const std::string& verDir, const std::string& name, int64_t keep) {
  if (keep < 1) return;
  DIR* dir = ::opendir(verDir.c_str());
  if (!dir) return;
  std::vector<std::pair<TimePoint, std::string>> cands;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (!IsBackupName(n, name)) continue;
    auto info = utilz::StatPath(verDir + "/" + n, false);
    if (!info || info->is_dir) continue;
    cands.emplace_back(info->mod_time, n);
  }
  ::closedir(dir);
  if (static_cast<int64_t>(cands.size()) <= keep) return;
  std::sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i + static_cast<size_t>(keep) < cands.size(); ++i)
    (void)::unlink((verDir + "/" + cands[i].second).c_str());
}

void Pipeline::versionedBackup(const std::string& remote) {
  if (d_.BackupStatsTarget) {
    auto st = store_.Stat(remote);
    if (!st || st->IsDir) return;
  }
  std::string ver =
      d_.VersionsFolder ? d_.VersionsFolder(remote) : listing::JoinSlash(listing::DirSlash(remote), ".ver");
  IgnoreError(store_.MkdirAll(ver), "the folder may exist already; the rename below fails if it is really missing");
  std::string name = listing::BaseName(remote);
  IgnoreError(store_.Rename(remote, ver + "/" + name + "." + BackupStamp(Now())),
              "best effort: a backup that cannot be made does not stop the upload");
  pruneRemoteVersions(ver, name);
}

void Pipeline::pruneRemoteVersions(const std::string& verDir, const std::string& name) {
  const int64_t keep = o_.VersionsToKeepRemote;
  if (keep < 1) return;
  auto list = store_.List(verDir);
  if (!list) return;
  std::vector<StoreEntry> cands;
  for (const auto& e : *list) {
    if (e.IsDir || (d_.PrunePlainFilesOnly && e.IsLink) || !IsBackupName(e.Name, name)) continue;
    cands.push_back(e);
  }
  if (static_cast<int64_t>(cands.size()) <= keep) return;
  std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.ModTime < b.ModTime; });
  for (size_t i = 0; i + static_cast<size_t>(keep) < cands.size(); ++i)
    IgnoreError(store_.Remove(verDir + "/" + cands[i].Name),
                "best effort: an old version left behind is pruned at the next upload");
}

bool Pipeline::DownloadFile(const std::string& remote, const std::string& local, TimePoint remoteTime) {
  const std::string f = fn("doActualDownload");
  const std::string folder = localDir(local);
  if (Error e = mkdirAllLocal(folder)) {
    log_.Error(f, (d_.LocalMkdirNamesFolder ? "MkdirAll " + folder + ": " : std::string("MkdirAll: ")) + errText(e));
    return false;
  }
  if (!shouldOverwriteLocal(local, remote, remoteTime)) {
    log_.Debug(f, "skip (overwrite policy): " + local);
    return true;
  }
  if (o_.VersionedDownload) versionedLocalBackup(local);
  // The bytes go to a temporary file beside the target, renamed over it once complete.
  const std::string writePath =
      o_.DownloadWithTempName
          ? local + ".tempfile"
          : localJoin(folder, "." + localBase(local) + "." + HexEncode(utilz::RandomBytes(6)) + ".part");
  const bool streamed = o_.OTFEActive() || !store_.CanFetchInto();
  Result<std::unique_ptr<RemoteReader>> rd = std::unique_ptr<RemoteReader>();
  if (streamed) {
    rd = store_.OpenRead(remote);
    if (!rd) {
      log_.Error(f, d_.OpenRemoteText + remote + ": " + errText(rd.error()));
      return false;
    }
  }
  platform::UniqueFd fd(::open(writePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    Error e = sysErr("open", writePath, errno);
    if (*rd) IgnoreError((*rd)->Close(), "the open error is the one logged; the close only frees the remote file");
    log_.Error(f, "create local " + writePath + ": " + errText(e));
    return false;
  }
  platform::FdWriter out(std::move(fd), writePath);
  Error err;
  if (!streamed) {
    err = store_.FetchInto(remote, out.fd());
  } else if (o_.OTFEActive()) {
    StringWriter plain;
    err = o_.OTFEAlgorithm == OTFEAlgoOpenPGP ? otfe::OpenPGPDecrypt(o_.OTFEKey, **rd, plain)
                                              : otfe::AES256GCMDecrypt(o_.OTFEKey, **rd, plain);
    if (!err) err = otfe::WriteAll(out, plain.out);
  } else {
    err = copyStream(**rd, out);
  }
  Error remoteClose = *rd ? (*rd)->Close() : Error();
  if (!err && d_.RemoteCloseCounts && remoteClose) err = remoteClose;
  Error localClose = out.Close();
  if (!err && localClose) err = localClose;
  if (err) {
    log_.Error(f, d_.DownloadFailText + remote + " -> " + writePath + ": " + errText(err));
    (void)::unlink(writePath.c_str());
    return false;
  }
  if (::rename(writePath.c_str(), local.c_str()) != 0) {
    log_.Error(f, "rename temp " + writePath + ": " + errText(sysErr("rename", writePath, errno)));
    (void)::unlink(writePath.c_str());
    return false;
  }
  if (o_.AdjustTimeOnDownload) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remoteTime.time_since_epoch()).count();
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts[0].tv_nsec < 0) {
      ts[0].tv_nsec = ts[1].tv_nsec += 1000000000;
      ts[0].tv_sec = ts[1].tv_sec -= 1;
    }
    (void)::utimensat(AT_FDCWD, local.c_str(), ts, 0);
  }
  if (o_.DeleteSourceAfterDownload) {
    if (Error e = store_.Remove(remote)) log_.Error(f, "delete remote source " + remote + ": " + errText(e));
  }
  log_.Debug(f, "downloaded " + d_.RemoteLogPrefix + remote + " -> " + local);
  return true;
}

bool Pipeline::UploadFile(const std::string& local, const std::string& remote, const utilz::DirEntryInfo& info) {
  const std::string f = fn("doActualUpload");
  if (d_.UploadMakesFolder) {
    std::string dir = listing::DirSlash(remote);
    if (!dir.empty() && dir != ".")
      IgnoreError(store_.MkdirAll(dir), "the folder may exist already; the upload itself reports a missing one");
  }
  if (!shouldOverwrite(remote, info)) {
    log_.Debug(f, "skip (overwrite policy): " + remote);
    return true;
  }
  if (o_.VersionedUpload) versionedBackup(remote);
  platform::UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    log_.Error(f, "open local " + local + ": " + errText(sysErr("open", local, errno)));
    return false;
  }
  platform::FdReader in(std::move(fd), local);
  const std::string writePath = o_.UploadWithTempName ? remote + ".tempfile" : remote;
  auto transferFailed = [&](const Error& e) {
    if (d_.StoreTexts) {
      log_.Error(f, "Stor " + writePath + ": " + errText(e));
    } else {
      log_.Error(f, d_.UploadFailText + local + " -> " + writePath + ": " + errText(e));
    }
    if (d_.RemoveAfterFailedUpload)
      IgnoreError(store_.Remove(writePath), "best effort: the failed upload is logged; the partial file may not exist");
    return false;
  };
  // With on-the-fly encryption the whole file is encrypted before anything is sent, so a failed
  // encryption touches nothing remote.
  std::optional<StringWriter> sealed;
  if (o_.OTFEActive()) {
    sealed.emplace();
    Error e = o_.OTFEAlgorithm == OTFEAlgoOpenPGP ? otfe::OpenPGPEncrypt(o_.OTFEKey, in, *sealed)
                                                  : otfe::AES256GCMEncrypt(o_.OTFEKey, in, *sealed);
    if (e) {
      if (d_.StoreTexts) {
        log_.Error(f, "OTFE encrypt " + local + ": " + errText(e));
      } else {
        log_.Error(f, d_.UploadFailText + local + " -> " + writePath + ": " + errText(e));
      }
      return false;
    }
  }
  Error err;
  if (store_.CanSendFrom()) {
    if (sealed) {
      vfsz::StringReader data(std::move(sealed->out));
      err = store_.SendFrom(writePath, data);
    } else {
      err = store_.SendFrom(writePath, in);
    }
  } else {
    auto wr = store_.Create(writePath);
    if (!wr) {
      log_.Error(f, (d_.StoreTexts ? "Stor " : "create remote ") + writePath + ": " + errText(wr.error()));
      return false;
    }
    if (sealed) {
      err = otfe::WriteAll(**wr, sealed->out);
    } else {
      err = copyStream(in, **wr);
    }
    Error closeErr = (*wr)->Close();
    if (!err) err = closeErr;
  }
  if (err) return transferFailed(err);
  if (o_.UploadWithTempName) {
    if (Error e = store_.Rename(writePath, remote)) {
      log_.Error(f, "rename temp " + writePath + ": " + errText(e));
      IgnoreError(store_.Remove(writePath), "best effort: the failed rename is logged; the temp file may be gone");
      return false;
    }
  }
  if (d_.UploadSetsTime && o_.AdjustTimeOnUpload)
    IgnoreError(store_.SetTimes(remote, info.mod_time),
                "the file is uploaded; a store that keeps no times still holds it");
  if (o_.DeleteSourceAfterUpload) {
    if (::unlink(local.c_str()) != 0)
      log_.Error(f, "delete local source " + local + ": " + errText(sysErr("remove", local, errno)));
  }
  log_.Debug(f, "uploaded " + local + " -> " + d_.RemoteLogPrefix + remote);
  return true;
}

bool Pipeline::uploadMatch(const std::string& match, const std::string& remoteFolder, bool recursive, int64_t strip,
                           bool keepPath, bool& stop) {
  const std::string f = fn("Upload");
  auto st = utilz::StatPath(match, true);
  if (!st) {
    log_.Error(f, "stat " + match + ": " + errText(st.error()));
    if (o_.StopOnTransferError) stop = true;
    return false;
  }
  if (st->is_dir) {
    if (!recursive) return true;
    const std::string parent = localDir(match);
    bool result = true;
    Error err = walkLocal(match, [&](const std::string& p, const utilz::DirEntryInfo& info) {
      if (info.is_dir) return true;
      std::string rel = listing::RelName(parent, utilz::CleanPath(p, utilz::kHostPathStyle));
      std::string target = RemoteTarget(rel, remoteFolder, strip, keepPath);
      if (!UploadFile(p, target, info)) {
        result = false;
        if (o_.StopOnTransferError) return false;  // ends this match's walk only
      }
      return true;
    });
    if (err) {
      log_.Error(f, "walk " + match + ": " + errText(err));
      if (o_.StopOnTransferError) stop = true;
      return false;
    }
    return result;
  }
  std::string target = RemoteTarget(localBase(match), remoteFolder, strip, keepPath);
  if (!UploadFile(match, target, *st)) {
    if (o_.StopOnTransferError) stop = true;
    return false;
  }
  return true;
}

bool Pipeline::Upload(const std::string& pattern, const std::string& remoteFolder, bool recursive, int64_t strip,
                      bool keepPath) {
  const std::string f = fn("Upload");
  auto matches = LocalGlob(pattern);
  if (!matches) {
    log_.Error(f, "glob error: " + errText(matches.error()));
    return false;
  }
  if (matches->empty()) {
    log_.Info(f, "no local files matched: " + pattern);
    return true;
  }
  bool result = true;
  for (const auto& m : *matches) {
    bool stop = false;
    if (!uploadMatch(m, remoteFolder, recursive, strip, keepPath, stop)) result = false;
    if (stop) return false;
  }
  return result;
}

}  // namespace vorn::clients
