// service_handler.cpp — the file service's making, which calls it answers on the tunnel's own
// thread or hands to the script runner, and the tests of a failure its answers share.
#include "vorn-lib/server/service_handler.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "platform/sys_error.h"
#include "vorn-lib/server/service_handler_internal.h"

namespace vorn::server {

namespace {

// The SysErrno payload carried by err's own node (not by a cause further down).
const platform::SysErrno* ownSysErrno(const Error& err) {
  const auto* p = As<platform::SysErrno>(err);
  if (!p) return nullptr;
  return p == As<platform::SysErrno>(err.Unwrap()) ? nullptr : p;
}

bool notFoundNode(const Error& err) {
  if (err == platform::ErrNotExist) return true;
  const auto* p = ownSysErrno(err);
  return p && platform::IsNotFoundCode(p->winCode);
}

}  // namespace

serviceHandler::serviceHandler(std::shared_ptr<headLink> srv, uint64_t tunnelNo)
    : link_(std::move(srv)),
      tunnel_(tunnelNo),
      log_(link_->log),
      vfsName_(link_->vfsName),
      vfs_(link_->vfs),
      hmap_(link_->hmap),
      cb_(link_->cb ? std::make_shared<const FsOpCallbackFunc>(link_->cb) : nullptr),
      cbBefore_(link_->cbBefore),
      cbAfter_(link_->cbAfter),
      cbDirFilter_(link_->cbDirFilter),
      cbWaits_(link_->cbWaits),
      scriptRunner_(link_->scriptRunner),
      localBackend_(vfs_ && (vfs_->SvcName() == "vfs-localfs" || vfs_->SvcName() == "vfs-cryptfs")),
      tasks_(link_->recordTasks) {}

bool serviceHandler::isMetadataOp(std::string_view method) {
  static constexpr std::string_view kMetadataOps[] = {"Stat",    "Lstat",    "Open",   "OpenFile", "Close",
                                                      "Mkdir",   "MkdirAll", "Remove", "Rmdir",    "Rename",
                                                      "Symlink", "Chmod",    "Chtimes"};
  return std::find(std::begin(kMetadataOps), std::end(kMetadataOps), method) != std::end(kMetadataOps);
}

// A call answers at once when it only touches a local or encrypted folder on this machine, moves
// at most kAtOnceBytes, and no script runs for it: the tunnel may then answer it on the thread
// that read it. Listings, tree sizes, hashes and transfers may take long on any back end.
bool serviceHandler::AnswersAtOnce(std::string_view method, const proto::Message& req) const {
  if (!localBackend_) return false;
  if (method == "Read") return static_cast<const proto::ReadRequest&>(req).size() <= kAtOnceBytes;
  if (method == "ReadAt") return static_cast<const proto::ReadAtRequest&>(req).size() <= kAtOnceBytes;
  if (method == "Write") return static_cast<const proto::WriteRequest&>(req).data().size() <= kAtOnceBytes;
  if (method == "WriteAt") return static_cast<const proto::WriteAtRequest&>(req).data().size() <= kAtOnceBytes;
  if (method == "Seek") return true;
  if (!isMetadataOp(method)) return false;
  if (!cbBefore_ && !cbAfter_) return true;
  return cbWaits_ && !cbWaits_(method);
}

// A metadata call on a local folder whose only wait is a script of its callbacks goes to the
// script runner, where the script then runs without a further hand-off.
const proto::CallRunner* serviceHandler::RunnerFor(std::string_view method, const proto::Message&) const {
  if (!scriptRunner_ || !localBackend_ || !isMetadataOp(method)) return nullptr;
  return scriptRunner_.get();
}

bool isNotExist(const Error& err) {
  if (!err) return false;
  if (notFoundNode(err)) return true;
  // One wrapper deep: a host error (path, link or system call) around the condition.
  if (ownSysErrno(err)) return notFoundNode(err.Unwrap());
  return false;
}

bool IsSessionGone(const Error& err) {
  const auto* p = As<SessionGone>(err);
  return p && p->gone;
}

std::shared_ptr<proto::VornServiceServer> newServiceHandler(std::shared_ptr<headLink> link, uint64_t tunnel) {
  return std::make_shared<serviceHandler>(std::move(link), tunnel);
}

}  // namespace vorn::server