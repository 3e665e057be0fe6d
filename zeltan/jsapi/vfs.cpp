#include "zeltan/jsapi/vfs.h"

#include <algorithm>
#include <optional>
#include <stop_token>

#include "base/context.h"
#include "base/format.h"
#include "vfsz/backends/backends.h"
#include "vfsz/vfsz/perms.h"
#include "zeltan/jsapi/encoding.h"

namespace vorn::jsapi {
namespace {

// Every code on "/": a script's back end allows everything below its target.
vfsz::PermissionCheckerPtr allowAll() { return vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}}); }

// callCtx is the context of one call under the wrapper's parent and deadline; cancel releases it.
// Without a deadline of the wrapper's own the call carries none, and still ends with the parent.
struct callCtx {
  Context ctx;
  CancelFunc cancel;
  std::optional<std::stop_callback<CancelFunc>> link;  // the parent's end cancels ctx
  callCtx(const Context& parent, TimePoint deadline) {
    if (deadline != TimePoint{}) {
      std::tie(ctx, cancel) = WithDeadline(parent, deadline);
      return;
    }
    if (!parent.Done().stop_possible()) return;  // the background context
    std::tie(ctx, cancel) = WithCancel(Background());
    link.emplace(parent.Done(), cancel);
  }
  ~callCtx() {
    if (cancel) cancel();
  }
  callCtx(const callCtx&) = delete;
  callCtx& operator=(const callCtx&) = delete;
};

VfsStatResp statResp(Result<vfsz::FileInfoPtr> r) {
  if (!r) return {r.error(), {}};
  return {Error{}, FileInfoToDirListItem(**r)};
}

// fileCloser closes an open file when the call returns; the outcome is kept for those who ask.
struct fileCloser {
  vfsz::FilePtr f;
  bool closed = false;
  Error close() {
    closed = true;
    return f->Close();
  }
  ~fileCloser() {
    if (!closed)
      IgnoreError(f->Close(), "the early-exit path already has its own outcome; the close only frees the file");
  }
};

}  // namespace

Result<vfsz::VirtualFSPtr> NewScriptVFS(const std::string& type, const std::string& target, const std::string& payload,
                                        vfsz::LogCB logCB, const VFSBuildSeams* seams) {
  if (type.empty()) return Unexpected(ErrVfsTypeEmpty);
  if (target.empty()) return Unexpected(ErrVfsTargetEmpty);
  if (type == VfsTypeVorn) return Unexpected(ErrVornUnavailable);
  auto backend = backends::Registry().Lookup(type);
  if (!backend) return Unexpected(backend.error());
  vfsz::ScriptBuild in;
  in.target = target;
  in.payload = payload;
  in.checker = allowAll();
  in.log = std::move(logCB);
  in.seams = seams;
  return (*backend)->buildScript(in);
}

// ---- VfsWrapper ---------------------------------------------------------------------------------

VfsStatResp VfsWrapper::Stat(const std::string& path) {
  callCtx c(parent_, deadline_);
  return statResp(inFS_->Stat(c.ctx, path));
}

VfsStatResp VfsWrapper::Lstat(const std::string& path) {
  callCtx c(parent_, deadline_);
  return statResp(inFS_->Lstat(c.ctx, path));
}

VfsDirResp VfsWrapper::ReadDir(const std::string& path, const std::string& sortKey, const std::string& direction) {
  callCtx c(parent_, deadline_);
  auto r = inFS_->ReadDir(c.ctx, path);
  if (!r) return {r.error(), {}};
  vfsz::DirSortBy by = vfsz::DirSortByNameDirsFirst;
  if (sortKey == "name")
    by = vfsz::DirSortByName;
  else if (sortKey == "size")
    by = vfsz::DirSortBySize;
  else if (sortKey == "time")
    by = vfsz::DirSortByTime;
  vfsz::DirReader& dir = **r;
  dir.Sort(by, direction == "desc" ? vfsz::Descending : vfsz::Ascending);
  VfsDirResp out;
  out.infos.reserve(static_cast<size_t>(std::max<int64_t>(dir.Count(), 0)));
  for (const auto& fi : dir.ListAll()) out.infos.push_back(FileInfoToDirListItem(*fi));
  return out;
}

VfsResp VfsWrapper::Mkdir(const std::string& path) {
  callCtx c(parent_, deadline_);
  return {inFS_->Mkdir(c.ctx, path)};
}

VfsResp VfsWrapper::MkdirAll(const std::string& path) {
  callCtx c(parent_, deadline_);
  return {inFS_->MkdirAll(c.ctx, path)};
}

VfsResp VfsWrapper::Rmdir(const std::string& path) {
  callCtx c(parent_, deadline_);
  return {inFS_->Rmdir(c.ctx, path)};
}

VfsResp VfsWrapper::Rename(const std::string& oldPath, const std::string& newPath) {
  callCtx c(parent_, deadline_);
  return {inFS_->Rename(c.ctx, oldPath, newPath)};
}

VfsResp VfsWrapper::Remove(const std::string& path) {
  callCtx c(parent_, deadline_);
  return {inFS_->Remove(c.ctx, path)};
}

VfsResp VfsWrapper::RemoveAll(const std::string& path) {
  callCtx c(parent_, deadline_);
  return {inFS_->RemoveAll(c.ctx, path)};
}

VfsSizeResp VfsWrapper::TreeSize(const std::string& path) {
  callCtx c(parent_, deadline_);
  auto r = inFS_->TreeSize(c.ctx, path);
  if (!r) return {r.error(), 0};
  return {Error{}, *r};
}

VfsResp VfsWrapper::Symlink(const std::string& oldName, const std::string& newName) {
  callCtx c(parent_, deadline_);
  return {inFS_->Symlink(c.ctx, oldName, newName)};
}

VfsResp VfsWrapper::Chown(const std::string& path, int64_t uid, int64_t gid) {
  callCtx c(parent_, deadline_);
  return {inFS_->Chown(c.ctx, path, static_cast<int>(uid), static_cast<int>(gid))};
}

VfsResp VfsWrapper::Chmod(const std::string& path, uint32_t mode) {
  callCtx c(parent_, deadline_);
  return {inFS_->Chmod(c.ctx, path, mode)};
}

VfsResp VfsWrapper::Chtimes(const std::string& path, TimePoint atime, TimePoint mtime) {
  callCtx c(parent_, deadline_);
  return {inFS_->Chtimes(c.ctx, path, atime, mtime)};
}

VfsResp VfsWrapper::Truncate(const std::string& path, int64_t size) {
  callCtx c(parent_, deadline_);
  return {inFS_->Truncate(c.ctx, path, size)};
}

VfsDataResp VfsWrapper::ReadFile(const std::string& path, int64_t maxLength, int64_t offset, int whence) {
  callCtx c(parent_, deadline_);
  auto st = inFS_->Stat(c.ctx, path);
  if (!st) return {st.error(), {}};
  if ((*st)->IsDir()) return {ErrReadDirectory, {}};
  if (maxLength <= 0) maxLength = kDefaultReadLength;
  if (offset < 0) offset = 0;
  const int64_t size = (*st)->Size();
  if (offset > size) return {Errorf("offset %d cannot be larger than file size %d", offset, size), {}};
  // The streamed files of the object stores cannot seek: for the three origins the position is
  // worked out here and the file opened there, which reads the same bytes as a seek would. Any
  // other origin goes to the file's own Seek, which refuses it.
  int64_t pos = 0;
  const bool known = whence == 0 || whence == 1 || whence == 2;
  if (offset > 0 && known) pos = whence == 2 ? size + offset : offset;  // nothing read yet: current is 0
  auto f = inFS_->Open(c.ctx, path, std::min(pos, size));
  if (!f) return {f.error(), {}};
  fileCloser closer{*f};
  if (offset > 0 && !known) {
    auto p = (*f)->Seek(offset, whence);
    if (!p) return {p.error(), {}};
    pos = *p;
  }
  // Past the end (a positive offset from the end) nothing remains: success with no data.
  const int64_t want = std::max<int64_t>(0, std::min(maxLength, size - pos));
  VfsDataResp out;
  out.data.resize(static_cast<size_t>(want));
  int64_t got = 0;
  // A network back end may answer one Read short: read until the count or the end of the file.
  while (got < want) {
    auto r = (*f)->Read(std::span<char>(out.data.data() + got, static_cast<size_t>(want - got)));
    got += std::max<int64_t>(r.n, 0);
    if (r.err) {
      if (Is(r.err, vfsz::ErrEOF)) break;
      return {r.err, {}};
    }
    if (r.n <= 0) break;  // no progress and no error: take what there is
  }
  out.data.resize(static_cast<size_t>(got));
  return out;
}

VfsResp VfsWrapper::WriteFile(const std::string& path, std::string_view data, int64_t offset, int whence) {
  callCtx c(parent_, deadline_);
  auto f = inFS_->OpenFile(c.ctx, path, vfsz::OpenWriteOnly);
  if (!f) return {f.error()};
  fileCloser closer{*f};
  if (offset != 0) {
    auto p = (*f)->Seek(offset, whence);
    if (!p) return {p.error()};
  }
  auto w = (*f)->Write(data);
  if (w.err) return {w.err};
  // The content is complete in storage only once the close succeeded.
  return {closer.close()};
}

VfsResp VfsWrapper::ImportFile(const std::string& localPath, const std::string& vfsPath) {
  callCtx c(parent_, deadline_);
  return {inFS_->ImportFile(c.ctx, localPath, vfsPath)};
}

VfsResp VfsWrapper::ExportFile(const std::string& vfsPath, const std::string& localPath) {
  callCtx c(parent_, deadline_);
  return {inFS_->ExportFile(c.ctx, vfsPath, localPath)};
}

VfsResp VfsWrapper::CopyToVFS(const std::string& path, const vfsz::VirtualFSPtr& dest, const std::string& destPath) {
  if (!dest) return {ErrNotVFSObject};
  callCtx c(parent_, deadline_);
  return {inFS_->CopyToVFS(c.ctx, path, *dest, destPath)};
}

VfsResp VfsWrapper::MoveToVFS(const std::string& path, const vfsz::VirtualFSPtr& dest, const std::string& destPath) {
  if (!dest) return {ErrNotVFSObject};
  callCtx c(parent_, deadline_);
  return {inFS_->MoveToVFS(c.ctx, path, *dest, destPath)};
}

}  // namespace vorn::jsapi
