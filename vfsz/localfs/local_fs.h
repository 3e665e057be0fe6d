// local_fs.h — the local-disk back end: a VirtualFS served from one folder of the host.
//
// Every operation maps its VFS path onto a host path below the root folder (resolvePath), asks
// the permission checker first and refuses any path that would leave the root, also through
// symbolic links. A root on a network share ("//host/share/dir" here, \\host\share\dir in the
// node's Windows form) is dialled on TCP 445 before the first file-system call, and a process-wide
// breaker turns constructions away for 30 seconds after the share failed (endpoint.h).
// The back end is read-only after construction and safe to share between tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vfsz/localfs/beneath.h"
#include "vfsz/vfsz/backend.h"
#include "vfsz/vfsz/base_fs.h"
#include "vfsz/vfsz/perms.h"

namespace vorn::localfs {

// What the options set before the back end is built.
struct Settings {
  std::string name = "vfs-localfs";
  vfsz::PermissionCheckerPtr perms;
  std::string root;
  bool autoCreateRoot = false;
  vfsz::LogCB logCB;
};
using Option = std::function<void(Settings&)>;

[[nodiscard]] Option WithName(std::string name);
[[nodiscard]] Option WithRoot(std::string root);
[[nodiscard]] Option WithPermissionChecker(vfsz::PermissionCheckerPtr perms);
[[nodiscard]] Option WithRootAutoCreate(bool autoCreate);
[[nodiscard]] Option WithLogCallback(vfsz::LogCB cb);

// The settings a script may attach to a "Disk" VFS.
struct LocalFsPayload {
  std::string encryption_pass;  // "encryption_pass": when set, the VFS is an encrypted folder
};
// ValidLocalFsPayloadFromString decodes the JSON settings; any failure gives an empty payload.
[[nodiscard]] LocalFsPayload ValidLocalFsPayloadFromString(const std::string& json);

// The outcome of resolvePath: the host path (empty when the path was refused), the metadata of the
// object there (none when it could not be read) and the error.
struct Resolved {
  std::string osPath;
  vfsz::FileInfoPtr info;
  Error err;
};

class localFS : public vfsz::BaseFS, public vfsz::Prober {
 public:
  // ---- VirtualFS --------------------------------------------------------------------------------
  Result<std::string> AbsPath(const std::string& path) override;
  Result<std::string> AbsPathInTargetFS(const std::string& path) override;
  Result<std::string> AbsPathInVFS(const std::string& path) override;
  Error Chmod(const Context& ctx, const std::string& path, uint32_t mode) override;
  Error Chown(const Context& ctx, const std::string& path, int uid, int gid) override;
  Error Chtimes(const Context& ctx, const std::string& path, TimePoint atime, TimePoint mtime) override;
  Error CopyToVFS(const Context& ctx, const std::string& path, vfsz::VirtualFS& target,
                  const std::string& targetPath) override;
  Error ExportFile(const Context& ctx, const std::string& path, const std::string& localPath) override;
  Error ExportToWriter(const Context& ctx, const std::string& path, vfsz::Writer& sink) override;
  Result<int64_t> GetFreeSpace(const Context& ctx, const std::string& path) override;
  Result<std::string> Hash(const Context& ctx, const std::string& path, const std::string& algorithm, int64_t start,
                           int64_t end) override;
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
  Result<vfsz::StatVFSRecord> StatVFS(const Context& ctx, const std::string& path) override;
  bool SupportsAppend() override { return true; }
  bool SupportsCombine() override { return true; }
  std::string SvcName() override { return name; }
  Error Symlink(const Context& ctx, const std::string& targetPath, const std::string& linkPath) override;
  Result<int64_t> TreeSize(const Context& ctx, const std::string& path) override;
  Error Truncate(const Context& ctx, const std::string& path, int64_t size) override;

  // ---- Prober -----------------------------------------------------------------------------------
  // Success when the root folder can be read and is a folder; reports the outcome to the breaker.
  Error Probe(const Context& ctx) override;

  // ---- for back ends built on this one (the encrypted folder) -------------------------------------
  // resolvePath maps a VFS path onto the host path below the root, asking the codes on the cleaned
  // path first; lstat describes a final link itself. A refused path comes back with no host path.
  [[nodiscard]] Resolved resolvePath(const std::string& vfsPath, bool lstat, const std::vector<int>& codes);
  // importTarget resolves the target of an import with FilePut: a missing file is fine, a folder or an
  // empty, "/", "." or ".." host path is refused (logged under pathTag), and the parent folders are
  // made. On success the result holds the host path to write; on failure err is set and logged.
  [[nodiscard]] Resolved importTarget(std::string_view fn, const std::string& vfsPath, const vfsz::LogKVs& kv,
                                      std::string_view pathTag);
  [[nodiscard]] const std::string& Root() const { return root; }
  [[nodiscard]] const vfsz::PermissionCheckerPtr& Perms() const { return perms; }
  // statBeneath reads the metadata of osPath (of a final link itself with lstat) inside the root.
  [[nodiscard]] Result<vfsz::FileInfoPtr> statBeneath(const std::string& osPath, bool lstat) const;
  // Beneath: the host calls held inside the root (beneath.h).
  [[nodiscard]] const beneathRoot& Beneath() const { return beneath_; }
  // logEvent logs with this back end's service name.
  void logEvent(vfsz::Severity sev, std::string_view function, std::string_view tag, const Error& err,
                TimePoint start = {}, int64_t recv = 0, int64_t sent = 0, const vfsz::LogKVs& kvs = {});

  // construct runs the construction on a fresh record (New and derived back ends call it once).
  [[nodiscard]] Error construct(const std::vector<Option>& opts);

 protected:
  localFS() = default;
  friend Result<std::shared_ptr<localFS>> NewLocalFS(std::vector<Option> opts);

  std::string name = "vfs-localfs";  // service name of every log event
  vfsz::PermissionCheckerPtr perms;  // asked before acting
  std::string root;                  // absolute cleaned host path of the root folder
  bool autoCreateRoot = false;
  std::string realRoot_;  // the root with every link resolved, for containment checks
  beneathRoot beneath_;   // root and realRoot_, for the calls that act on the disk

 private:
  Error copyOrMove(const Context& ctx, const std::string& path, vfsz::VirtualFS& target, const std::string& targetPath,
                   bool move);
  bool insideReal(const std::string& osPath, bool followFinal);
  // openForFlags opens or creates the file at osPath for OpenFile (local_file.cpp).
  Result<vfsz::FilePtr> openForFlags(const std::string& osPath, int flags);
  // sweepOwnTemps removes the temporary files that an earlier process left below the root (a
  // write cut by the end of that process), the first time a back end is built on this root.
  void sweepOwnTemps(const char* fn);
};

// The most entries one sweep of a root looks at, so that a huge tree does not hold up the build.
inline constexpr int64_t kSweepBudget = 200000;
// How much older than the process a swept file must be (more than a tick of the kernel's clock).
inline constexpr auto kStampSlack = std::chrono::milliseconds(20);

// New builds a local-disk back end; NewLocalFS gives the concrete type to back ends built on it.
[[nodiscard]] Result<vfsz::VirtualFSPtr> New(std::vector<Option> opts);

// Descriptor: this back end for the back-end registry (type "Disk"; vfsz/backends/backends.cpp lists it).
[[nodiscard]] vfsz::BackendDescriptor Descriptor();
[[nodiscard]] Result<std::shared_ptr<localFS>> NewLocalFS(std::vector<Option> opts);

// OpenFlagCodes: the permission codes an open with these flags asks, in order, without repeats.
[[nodiscard]] std::vector<int> OpenFlagCodes(int flags);

// RenameTargetCodes: the codes a rename asks on the destination's folder: the rename code of the
// object's kind, the right to place it there (FilePut for a file, DirMake for a folder), and the
// delete code of its kind when an object already stands at the destination.
[[nodiscard]] std::vector<int> RenameTargetCodes(bool isDir, bool replaces);

// The service name of listings made by this back end.
inline constexpr const char* DirReaderSvcName = "vfs-localfs-dir";

}  // namespace vorn::localfs
