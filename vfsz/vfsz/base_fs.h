// base_fs.h — BaseFS, the base every back end derives from first.
//
// It holds the log callback and answers 33 of the 36 operations of VirtualFS, so a back end
// overrides only what it supports: every operation it leaves alone fails with
// ErrVfsNotSupported and logs nothing. ReadDir, RemoveAll and TreeSize have no default.
#pragma once

#include "vfsz/vfsz/vfs.h"

namespace vorn::vfsz {

class BaseFS : public VirtualFS {
 public:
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
  Error ExportToWriter(const Context& ctx, const std::string& path, Writer& sink) override;
  Result<int64_t> GetFreeSpace(const Context& ctx, const std::string& path) override;
  Result<std::string> Hash(const Context& ctx, const std::string& path, const std::string& algorithm, int64_t start,
                           int64_t end) override;
  Error ImportFile(const Context& ctx, const std::string& localPath, const std::string& path) override;
  Error ImportFromReader(const Context& ctx, Reader& source, const std::string& path) override;
  void Log(Severity severity, std::string_view service, std::string_view function, std::string_view tag,
           const Error& err, TimePoint start, int64_t bytesRecv, int64_t bytesSent, const LogKVs& kvs = {}) override;
  Result<FileInfoPtr> Lstat(const Context& ctx, const std::string& path) override;
  Error Mkdir(const Context& ctx, const std::string& path) override;
  Error MkdirAll(const Context& ctx, const std::string& path) override;
  Error MoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                  const std::string& targetPath) override;
  Result<FilePtr> Open(const Context& ctx, const std::string& path, int64_t offset) override;
  Result<FilePtr> OpenFile(const Context& ctx, const std::string& path, int flags) override;
  Result<std::string> RelPath(const std::string& path) override;
  Error Remove(const Context& ctx, const std::string& path) override;
  Error Rename(const Context& ctx, const std::string& oldPath, const std::string& newPath) override;
  Error Rmdir(const Context& ctx, const std::string& path) override;
  void SetLogCB(LogCB cb) override;
  Result<FileInfoPtr> Stat(const Context& ctx, const std::string& path) override;
  Result<StatVFSRecord> StatVFS(const Context& ctx, const std::string& path) override;
  bool SupportsAppend() override;
  bool SupportsCombine() override;
  std::string SvcName() override;
  Error Symlink(const Context& ctx, const std::string& targetPath, const std::string& linkPath) override;
  Error Truncate(const Context& ctx, const std::string& path, int64_t size) override;

 protected:
  // The log callback; empty at first. Written only before the back end is shared.
  LogCB logCB;
};

}  // namespace vorn::vfsz
