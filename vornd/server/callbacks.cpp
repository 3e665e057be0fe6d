// callbacks.cpp — the five file-operation callbacks every link carries: the operations log,
// before (may refuse), after (keeps the handle table), the listing filter and the disconnect.
// Script events go to the controller's event runner; without one no script runs.
#include <string_view>

#include "vornd/cfg/oplog.h"
#include "vornd/server/conn_controller.h"

namespace vorn::node {

namespace {

// beforeEvent maps an operation to the event raised before it; empty when there is none.
std::string_view beforeEvent(std::string_view op) {
  if (op == "Open") return "BeforeDownload";
  if (op == "OpenFile") return "BeforeUpload";
  if (op == "Mkdir" || op == "MkdirAll") return "BeforeMakeDir";
  if (op == "Rmdir" || op == "RemoveAll") return "BeforeDeleteDir";
  if (op == "Remove") return "BeforeDelete";
  if (op == "Rename") return "BeforeRename";
  if (op == "ReadDir") return "BeforeListDir";
  return {};
}

// afterEvent maps an operation other than the handle operations to its after-event.
std::string_view afterEvent(std::string_view op) {
  if (op == "Mkdir" || op == "MkdirAll") return "AfterMakeDir";
  if (op == "Rmdir" || op == "RemoveAll") return "AfterDeleteDir";
  if (op == "Remove") return "AfterDelete";
  if (op == "ReadDir") return "AfterListDir";
  if (op == "Rename") return "AfterRename";
  return {};
}

}  // namespace

void connController::opLogCallback(server::FsOpRecord rec) { cfg::StoreOpLogRecord(std::move(rec)); }

Error connController::dispatchBefore(const server::FsOpBeforeRecord& rec) {
  touch();
  const std::string_view event = beforeEvent(rec.Op);
  if (event.empty() || !events) return {};
  scriptEventContext ev{std::string(event), rec.VfsName, rec.Src, rec.Dst, rec.Sess, rec.User, rec.Vfs};
  return events->dispatchScriptEvent(Background(), ev);
}

void connController::dispatchAfterScripts(const server::FsOpAfterRecord& rec) {
  touch();
  scriptEventContext ev;
  if (rec.Op == "Open" || rec.Op == "OpenFile") {
    if (rec.Handle.empty()) return;
    std::scoped_lock lk(handlesMu);
    openHandles[rec.Handle] = rec.Op == "OpenFile";
    return;
  }
  if (rec.Op == "Close") {
    if (rec.Handle.empty()) return;
    bool isWrite = false;
    {
      std::scoped_lock lk(handlesMu);
      auto it = openHandles.find(rec.Handle);
      if (it == openHandles.end()) return;
      isWrite = it->second;
      openHandles.erase(it);
    }
    if (!events) return;
    // The link's back end goes along, so a script can reach the file that was just written or read.
    ev = scriptEventContext{isWrite ? "AfterUpload" : "AfterDownload", rec.VfsName, rec.Src, "", rec.Sess, rec.User,
                            rec.Vfs};
  } else {
    const std::string_view event = afterEvent(rec.Op);
    if (event.empty() || !events) return;
    ev = scriptEventContext{std::string(event), rec.VfsName, rec.Src, rec.Op == "Rename" ? rec.Dst : std::string(),
                            rec.Sess, rec.User, rec.Vfs};
  }
  (void)events->dispatchScriptEvent(Background(), ev);
}

Result<std::vector<std::string>> connController::dispatchDirFilter(const server::FsOpBeforeRecord& rec) {
  if (!events) return std::vector<std::string>{};
  scriptEventContext ev{"BeforeSendDirListToClient", rec.VfsName, rec.Src, "", rec.Sess, rec.User, rec.Vfs};
  return events->dispatchDirFilterEvent(Background(), ev);
}

void connController::onDisconnect(const std::vector<std::string>& ids) {
  std::scoped_lock lk(handlesMu);
  for (const auto& id : ids) openHandles.erase(id);
}

std::pair<bool, bool> connController::openHandleIsWrite(const std::string& id) {
  std::scoped_lock lk(handlesMu);
  auto it = openHandles.find(id);
  if (it == openHandles.end()) return {false, false};
  return {true, it->second};
}

}  // namespace vorn::node
