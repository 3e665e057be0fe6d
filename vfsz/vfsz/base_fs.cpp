/*
 * Supplies the fallback behaviour of a back end: a call that the derived class does not override
 * lands here and is refused at once, without looking at its arguments. Logging works differently,
 * as Log hands its arguments on to the callback that SetLogCB stored, the only state kept here.
 * The capability queries answer no, and Detach succeeds because there is nothing to let go of.
 */
#include "vfsz/vfsz/base_fs.h"

namespace vorn::vfsz {

// Operations that return a value carry the refusal as Unexpected, while those returning a plain
// Error give the sentinel itself; Is finds ErrVfsNotSupported either way.
Result<std::string> BaseFS::AbsPath(const std::string&) { return Unexpected(ErrVfsNotSupported); }
Result<std::string> BaseFS::AbsPathInTargetFS(const std::string&) { return Unexpected(ErrVfsNotSupported); }
Result<std::string> BaseFS::AbsPathInVFS(const std::string&) { return Unexpected(ErrVfsNotSupported); }
Error BaseFS::Chmod(const Context&, const std::string&, uint32_t) { return ErrVfsNotSupported; }
Error BaseFS::Chown(const Context&, const std::string&, int, int) { return ErrVfsNotSupported; }
Error BaseFS::Chtimes(const Context&, const std::string&, TimePoint, TimePoint) { return ErrVfsNotSupported; }
Error BaseFS::CopyToVFS(const Context&, const std::string&, VirtualFS&, const std::string&) {
  return ErrVfsNotSupported;
}
// An empty Error means success, so a back end that holds no resources can be detached without
// overriding this.
Error BaseFS::Detach() { return {}; }
Error BaseFS::ExportFile(const Context&, const std::string&, const std::string&) { return ErrVfsNotSupported; }
Error BaseFS::ExportToWriter(const Context&, const std::string&, Writer&) { return ErrVfsNotSupported; }
Result<int64_t> BaseFS::GetFreeSpace(const Context&, const std::string&) { return Unexpected(ErrVfsNotSupported); }
Result<std::string> BaseFS::Hash(const Context&, const std::string&, const std::string&, int64_t, int64_t) {
  return Unexpected(ErrVfsNotSupported);
}
Error BaseFS::ImportFile(const Context&, const std::string&, const std::string&) { return ErrVfsNotSupported; }
Error BaseFS::ImportFromReader(const Context&, Reader&, const std::string&) { return ErrVfsNotSupported; }

void BaseFS::Log(Severity severity, std::string_view service, std::string_view function, std::string_view tag,
                 const Error& err, TimePoint start, int64_t bytesRecv, int64_t bytesSent, const LogKVs& kvs) {
  // The callback is optional: until SetLogCB has stored one, the entry is dropped here. The call
  // runs on the caller's own thread, so Log returns only after the callback does.
  if (logCB) logCB(severity, service, function, tag, err, start, bytesRecv, bytesSent, kvs);
}

Result<FileInfoPtr> BaseFS::Lstat(const Context&, const std::string&) { return Unexpected(ErrVfsNotSupported); }
Error BaseFS::Mkdir(const Context&, const std::string&) { return ErrVfsNotSupported; }
Error BaseFS::MkdirAll(const Context&, const std::string&) { return ErrVfsNotSupported; }
Error BaseFS::MoveToVFS(const Context&, const std::string&, VirtualFS&, const std::string&) {
  return ErrVfsNotSupported;
}
Result<FilePtr> BaseFS::Open(const Context&, const std::string&, int64_t) { return Unexpected(ErrVfsNotSupported); }
Result<FilePtr> BaseFS::OpenFile(const Context&, const std::string&, int) { return Unexpected(ErrVfsNotSupported); }
Result<std::string> BaseFS::RelPath(const std::string&) { return Unexpected(ErrVfsNotSupported); }
Error BaseFS::Remove(const Context&, const std::string&) { return ErrVfsNotSupported; }
Error BaseFS::Rename(const Context&, const std::string&, const std::string&) { return ErrVfsNotSupported; }
Error BaseFS::Rmdir(const Context&, const std::string&) { return ErrVfsNotSupported; }
// Replaces any earlier callback, and an empty one turns logging off again. Nothing here guards the
// member against a Log running at the same time, so set it before other threads use the back end.
void BaseFS::SetLogCB(LogCB cb) { logCB = std::move(cb); }
Result<FileInfoPtr> BaseFS::Stat(const Context&, const std::string&) { return Unexpected(ErrVfsNotSupported); }
Result<StatVFSRecord> BaseFS::StatVFS(const Context&, const std::string&) { return Unexpected(ErrVfsNotSupported); }
// A back end that overrides this to return true must also make its writes able to append, since
// the base OpenFile refuses every flag.
bool BaseFS::SupportsAppend() { return false; }
bool BaseFS::SupportsCombine() { return false; }
std::string BaseFS::SvcName() { return "vfs-base"; }
Error BaseFS::Symlink(const Context&, const std::string&, const std::string&) { return ErrVfsNotSupported; }
Error BaseFS::Truncate(const Context&, const std::string&, int64_t) { return ErrVfsNotSupported; }

}  // namespace vorn::vfsz
