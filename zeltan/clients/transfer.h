// transfer.h — the download and upload pipeline that every storage client of scripts runs.
//
// The eight transfer methods are one pipeline with three settings (recursive, strip count, keep
// path): expand the pattern, walk matched folders when recursive, work out each file's target and
// move each file through the per-file steps (overwrite policy, versioned backup, temporary name,
// on-the-fly encryption, time adjustment, deletion of the source, log lines). The remote side is a
// small Store interface; Deltas names the few places where a client's storage behaves otherwise.
//
// Local files: a download is always written to a temporary file in the target's folder (the
// ".tempfile" name when DownloadWithTempName is set, a private name otherwise) and renamed over the
// target once it is complete, so a failed download leaves an existing target as it was. A download
// target must lie strictly inside the local folder. A close failure of the written side fails the
// file. A pipeline runs on the caller's thread and keeps no state between calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "utilz/files.h"
#include "vfsz/vfsz/vfs.h"
#include "zeltan/clients/clients.h"

namespace vorn::clients {

// One remote object as a listing or a stat gives it.
struct StoreEntry {
  std::string Name;  // last element
  bool IsDir = false;
  bool IsLink = false;  // a link as listed (not followed)
  int64_t Size = 0;
  TimePoint ModTime{};
};

// A remote file open for reading or writing; Close ends the transfer and gives its result.
class RemoteReader : public vfsz::Reader {
 public:
  [[nodiscard]] virtual Error Close() = 0;
};
class RemoteWriter : public vfsz::Writer {
 public:
  [[nodiscard]] virtual Error Close() = 0;
};

// The remote side of the pipeline. Paths are "/"-separated. Called from the client's one thread.
class Store {
 public:
  virtual ~Store() = default;
  // Stat follows links; a missing object is an error.
  [[nodiscard]] virtual Result<StoreEntry> Stat(const std::string& path) = 0;
  // List gives a folder's entries in the storage's order, without "." and "..".
  [[nodiscard]] virtual Result<std::vector<StoreEntry>> List(const std::string& folder) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<RemoteReader>> OpenRead(const std::string& path) = 0;
  // Create makes or truncates the file.
  [[nodiscard]] virtual Result<std::unique_ptr<RemoteWriter>> Create(const std::string& path) = 0;
  [[nodiscard]] virtual Error Rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Error Remove(const std::string& path) = 0;
  // MkdirAll makes the folder (with its parents where the storage can); an existing one is success.
  [[nodiscard]] virtual Error MkdirAll(const std::string& folder) = 0;
  [[nodiscard]] virtual Error SetTimes(const std::string& path, TimePoint t) = 0;
  // Glob expands a download pattern on the storage (clients whose downloads list instead of
  // expanding need not offer it).
  [[nodiscard]] virtual Result<std::vector<std::string>> Glob(const std::string& pattern);
  // FetchInto writes the whole remote file into the open local file fd, for stores that fetch
  // pieces side by side at their offsets (CanFetchInto); the others are read through OpenRead.
  [[nodiscard]] virtual bool CanFetchInto() const { return false; }
  [[nodiscard]] virtual Error FetchInto(const std::string& path, int fd);
  // SendFrom stores the whole of src as the remote file, for stores whose uploads pull from a
  // reader (CanSendFrom); the others are written through Create.
  [[nodiscard]] virtual bool CanSendFrom() const { return false; }
  [[nodiscard]] virtual Error SendFrom(const std::string& path, vfsz::Reader& src);
};

// Where a client's pipeline differs from the SFTP one.
struct Deltas {
  std::string Client = "SftpClient";            // prefix of the function names in log lines
  bool UploadMakesFolder = true;                // make the remote target's folder before the store
  bool UploadSetsTime = true;                   // give the remote file the local time
  bool BackupStatsTarget = true;                // back up only an existing remote file
  bool PrunePlainFilesOnly = false;             // remote links are no backup candidates either
  bool RemoveAfterFailedUpload = true;          // remove the remote write path after a failed transfer
  bool CleanRemotePath = true;                  // keep-path remote targets are cleaned lexically
  bool RemoteCloseCounts = false;               // a failed close of a download's remote stream fails the file
  bool LocalMkdirNamesFolder = true;            // "MkdirAll <folder>: " rather than "MkdirAll: "
  std::string OpenRemoteText = "open remote ";  // a failed open of a download's source
  bool StoreTexts = false;                      // uploads log "OTFE encrypt " and "Stor " (one store operation)
  std::string DownloadFailText = "transfer ";   // a failed download transfer
  std::string UploadFailText = "transfer ";     // a failed upload transfer
  std::string RemoteLogPrefix;                  // put before remote names in the success lines
  // RemoteJoin, when set, makes remote targets from the remote folder and the name's parts
  // (object stores join keys without cleaning); VersionsFolder names the remote ".ver" folder
  // beside a remote file.
  std::function<std::string(const std::string& folder, const std::vector<std::string>& parts)> RemoteJoin;
  std::function<std::string(const std::string& remote)> VersionsFolder;
};

// ObjectStoreDeltas: the deltas of a client over an object store, whose keys need no folders and
// carry no times of ours: remote targets joined as keys without cleaning, ".ver" beside the key's
// cleaned parent ("./.ver" at the root), nothing removed after a failed upload, the "download " and
// "upload " failure texts, and remoteLogPrefix before remote names in the success lines.
[[nodiscard]] Deltas ObjectStoreDeltas(std::string client, std::string remoteLogPrefix);

class Pipeline {
 public:
  Pipeline(Store& store, Deltas deltas, const ClientOptions& opts, Logger& log);

  // Upload runs internalUpload: the local pattern into the remote folder.
  bool Upload(const std::string& pattern, const std::string& remoteFolder, bool recursive, int64_t strip,
              bool keepPath);
  // DownloadGlob runs internalDownload with the storage's pattern expansion.
  bool DownloadGlob(const std::string& pattern, const std::string& localFolder, bool recursive, int64_t strip,
                    bool keepPath);

  // One file each (doActualDownload, doActualUpload).
  bool DownloadFile(const std::string& remote, const std::string& local, TimePoint remoteTime);
  bool UploadFile(const std::string& local, const std::string& remote, const utilz::DirEntryInfo& info);

  // LocalTarget: buildLocalPath, or nullopt (logged) when the target is not strictly inside the folder.
  std::optional<std::string> LocalTarget(const std::string& rel, const std::string& localFolder, int64_t strip,
                                         bool keepPath, const std::string& remote);
  // RemoteTarget: buildRemotePath.
  std::string RemoteTarget(const std::string& rel, const std::string& remoteFolder, int64_t strip, bool keepPath) const;

  // WalkRemote visits every entry below folder, depth first in pre-order (unreadable folders give
  // nothing); paths are joined with "/".
  void WalkRemote(const std::string& folder, const std::function<void(const std::string&, const StoreEntry&)>& visit);

  // The clock of backup stamps (tests inject one).
  std::function<TimePoint()> Now = [] { return Clock::now(); };

 private:
  bool shouldOverwriteLocal(const std::string& local, const std::string& remote, TimePoint remoteTime);
  bool shouldOverwrite(const std::string& remote, const utilz::DirEntryInfo& info);
  void versionedLocalBackup(const std::string& local);
  void versionedBackup(const std::string& remote);
  void pruneLocalVersions(const std::string& verDir, const std::string& name, int64_t keep);
  void pruneRemoteVersions(const std::string& verDir, const std::string& name);
  bool uploadMatch(const std::string& match, const std::string& remoteFolder, bool recursive, int64_t strip,
                   bool keepPath, bool& stop);
  std::string fn(const char* what) const { return d_.Client + "." + what; }

  Store& store_;
  Deltas d_;
  const ClientOptions& o_;
  Logger& log_;
};

// Pieces shared with the clients' own drivers:
// LocalGlob expands a local pattern ("\" and "/" both separate folders, no escape character; the
// names of each folder in sorted order; a pattern without wildcards matches an existing path).
[[nodiscard]] Result<std::vector<std::string>> LocalGlob(const std::string& pattern);
// SplitParts turns "\" into "/" and splits at "/", dropping empty parts.
[[nodiscard]] std::vector<std::string> SplitParts(const std::string& rel);
// StripParts drops the first strip parts when 0 < strip < parts.size(), otherwise none.
[[nodiscard]] std::vector<std::string> StripParts(std::vector<std::string> parts, int64_t strip);
// StrictlyInside: target lies below folder (not the folder itself), after lexical cleaning.
[[nodiscard]] bool StrictlyInside(const std::string& folder, const std::string& target);

}  // namespace vorn::clients
