// sftp_fs_impl.h — the SFTP back end's class and helpers, for its own sources and its tests;
// callers build the back end through New (sftp_fs.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task_group.h"
#include "vfsz/sftpfs/sftp_client.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vfsz/vfsz/base_fs.h"
#include "vfsz/vfsz/perms.h"

namespace vorn::sftpfs {

// hostKeyFingerprintMatches answers (matches, recognised) for a configured fingerprint.
[[nodiscard]] std::pair<bool, bool> hostKeyFingerprintMatches(const std::string& fingerprint, std::string_view keyBlob);
// hostKeyCallbackForFingerprint: none for an empty fingerprint; else the check of the handshake.
[[nodiscard]] std::function<Error(std::string_view)> hostKeyCallbackForFingerprint(const std::string& fingerprint);
// isConnLost: the error is the SFTP status 6 or 7 through the wrap chain.
[[nodiscard]] bool isConnLost(const Error& err);
// missingPath gives the back end's answer for a path the server says does not exist: the node's
// does-not-exist condition ("file does not exist", a not-found host error that callers recognise
// without walking the chain) around the server's status. Any other error comes back unchanged.
[[nodiscard]] Error missingPath(const Error& err);

// What resolvePath answers: the remote path (empty when the path was refused before mapping),
// the entry found there and the error.
struct Resolved {
  std::string remote;
  vfsz::FileInfoPtr info;
  Error err;
};

class sftpFS final : public vfsz::BaseFS, public vfsz::Prober {
 public:
  std::string virtualMountPoint;
  vfsz::PermissionCheckerPtr perms;
  std::string sftpHost;
  int64_t sftpPort = 0;
  std::string sftpPath;
  bool autoCreateRemotePath = false;
  std::string sftpUser;
  std::string sftpPassword;
  std::string sftpPrivateKey;
  std::string sftpPrivateKeyPass;
  std::string sftpHostKeyFinger;
  DialConfig sshCliCfg;
  int64_t maxRetries = 3;
  std::chrono::nanoseconds retryInterval = std::chrono::seconds(1);
  std::function<void(std::chrono::seconds)> sleep;

  ~sftpFS() override;

  // The current SSH connection with its SFTP session, read and replaced as one.
  [[nodiscard]] ClientPtr current() const { return cli_.load(); }
  void setLog(vfsz::LogCB cb) { logCB = std::move(cb); }

  [[nodiscard]] Resolved resolvePath(const std::string& path, const std::vector<int>& codes = {});
  [[nodiscard]] std::string localToRemotePath(const std::string& cleaned) const;
  // reconnect replaces the current pair. With failed given, a pair that another task has
  // already replaced is kept (the caller retries on it).
  [[nodiscard]] Error reconnect(const ClientPtr& failed = nullptr);
  void closeSshSftp();
  // dialAddr: "host:port" ("[host]:port" for a host holding ":"), with the host and port.
  [[nodiscard]] std::string dialAddr() const;
  [[nodiscard]] Result<ClientPtr> sftpDial();
  [[nodiscard]] Error connectFirst();
  // sweepOwnTemps removes the temporary files of imports that an earlier process left below the
  // remote root, the first time a back end of this process is built on that root.
  void sweepOwnTemps(const ClientPtr& c);

  // ---- VirtualFS ----
  Result<std::string> AbsPath(const std::string& path) override;
  Result<std::string> AbsPathInTargetFS(const std::string& path) override;
  Result<std::string> AbsPathInVFS(const std::string& path) override;
  Error Chmod(const Context& ctx, const std::string& path, uint32_t mode) override;
  Error Chown(const Context& ctx, const std::string& path, int uid, int gid) override;
  Error Chtimes(const Context& ctx, const std::string& path, TimePoint atime, TimePoint mtime) override;
  Error CopyToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                  const std::string& targetPath) override;
  Error Detach() override;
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
  Error MoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                  const std::string& targetPath) override;
  Result<vfsz::FilePtr> Open(const Context& ctx, const std::string& path, int64_t offset) override;
  Result<vfsz::FilePtr> OpenFile(const Context& ctx, const std::string& path, int flags) override;
  Result<vfsz::DirReaderPtr> ReadDir(const Context& ctx, const std::string& path) override;
  Result<std::string> RelPath(const std::string& path) override;
  Error Remove(const Context& ctx, const std::string& path) override;
  Error RemoveAll(const Context& ctx, const std::string& path) override;
  Error Rename(const Context& ctx, const std::string& oldPath, const std::string& newPath) override;
  Error Rmdir(const Context& ctx, const std::string& path) override;
  Result<vfsz::FileInfoPtr> Stat(const Context& ctx, const std::string& path) override;
  Result<vfsz::StatVFSRecord> StatVFS(const Context& ctx, const std::string& path) override;
  bool SupportsAppend() override { return true; }
  bool SupportsCombine() override { return true; }
  std::string SvcName() override { return "vfs-sftp"; }
  Error Symlink(const Context& ctx, const std::string& targetPath, const std::string& linkPath) override;
  Result<int64_t> TreeSize(const Context& ctx, const std::string& path) override;
  Error Truncate(const Context& ctx, const std::string& path, int64_t size) override;

  // ---- Prober ----
  Error Probe(const Context& ctx) override;

 private:
  void log(vfsz::Severity sev, std::string_view fn, std::string_view step, const Error& err, const vfsz::LogKVs& kvs,
           TimePoint start = {}, int64_t bytesRead = 0, int64_t bytesWritten = 0);
  [[nodiscard]] Error mkdirChain(const ClientPtr& c, const std::string& remote);
  [[nodiscard]] Error removeOne(const ClientPtr& c, const std::string& remote);
  [[nodiscard]] Error removeTree(const ClientPtr& c, const std::string& remote);
  [[nodiscard]] Error copyOrMoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                                      const std::string& targetPath, bool move);
  [[nodiscard]] ClientPtr client() const;
  [[nodiscard]] Error setAttrs(const char* fn, const char* request, const char* done, const std::string& path,
                               const Attrs& attrs);

  std::atomic<std::shared_ptr<Client>> cli_;
  std::mutex reconnMu_;  // serialises reconnect and Detach
  std::atomic<bool> detached_{false};
  // Probe's checks, each holding the back end while it runs; declared last, so joined first.
  TaskGroup probes_;
};

// The entry information of a remote entry, named name, from its attributes.
[[nodiscard]] vfsz::FileInfoPtr InfoFromAttrs(std::string name, const Attrs& a);
// ModeFromPermissions turns a POSIX mode into the VFS mode word.
[[nodiscard]] uint32_t ModeFromPermissions(uint32_t perm);

}  // namespace vorn::sftpfs
