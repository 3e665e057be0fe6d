// fs_op_dispatch.cpp — the file-operation callbacks: events by operation, the handle table.
#include "vornd/server/fs_op_dispatch.h"

#include <string_view>

#include "vornd/cfg/oplog.h"

namespace vorn::node {

namespace {

// beforeEvent maps an operation to the event raised before it; empty when there is none.
std::string_view beforeEvent(std::string_view op) {
  // Open counts as a read and OpenFile as a write, the same split that dispatchAfterScripts stores
  // per handle. Close has no entry, so nothing is raised before it.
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
  // Open, OpenFile and Close fall through to empty, since the event after a transfer depends on
  // the handle's stored mode, not on the operation name.
  if (op == "Mkdir" || op == "MkdirAll") return "AfterMakeDir";
  if (op == "Rmdir" || op == "RemoveAll") return "AfterDeleteDir";
  if (op == "Remove") return "AfterDelete";
  if (op == "ReadDir") return "AfterListDir";
  if (op == "Rename") return "AfterRename";
  return {};
}

}  // namespace

void fsOpDispatcher::touch() {
  // Relaxed order is enough because the timestamp stands alone; no other data is published through
  // it.
  lastActivity_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

TimePoint fsOpDispatcher::lastActivity() const {
  const int64_t last = lastActivity_.load(std::memory_order_relaxed);
  // Zero is taken as no activity yet and gives a default TimePoint.
  if (last == 0) return TimePoint{};
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(last)));
}

void fsOpDispatcher::opLogCallback(server::FsOpRecord rec) { cfg::StoreOpLogRecord(std::move(rec)); }

Error fsOpDispatcher::dispatchBefore(const server::FsOpBeforeRecord& rec) {
  // Comes before the early return, so operations without an event still count as activity.
  touch();
  const std::string_view event = beforeEvent(rec.Op);
  if (event.empty() || !events_) return {};
  scriptEventContext ev{std::string(event), rec.VfsName, rec.Src, rec.Dst, rec.Sess, rec.User, rec.Vfs};
  // The script's error goes back to the caller, unlike in dispatchAfterScripts, where it is
  // dropped.
  return events_->dispatchScriptEvent(Background(), ev);
}

void fsOpDispatcher::dispatchAfterScripts(const server::FsOpAfterRecord& rec) {
  touch();
  scriptEventContext ev;
  if (rec.Op == "Open" || rec.Op == "OpenFile") {
    if (rec.Handle.empty()) return;
    std::scoped_lock lk(handlesMu_);
    // The stored flag is true for a write handle, and a reused id overwrites its old entry. This
    // happens even without events_, so openHandleIsWrite can still answer.
    openHandles_[rec.Handle] = rec.Op == "OpenFile";
    return;
  }
  if (rec.Op == "Close") {
    if (rec.Handle.empty()) return;
    bool isWrite = false;
    {
      // The lock ends with this block, before the script runs, so a slow script does not hold up
      // other handle operations.
      std::scoped_lock lk(handlesMu_);
      auto it = openHandles_.find(rec.Handle);
      // An id already closed, or dropped by onDisconnect, raises nothing, so a second Close of the
      // same handle gives no second event.
      if (it == openHandles_.end()) return;
      isWrite = it->second;
      // Erased before the events_ check below, otherwise closed handles would pile up when there
      // are no events.
      openHandles_.erase(it);
    }
    if (!events_) return;
    // The link's back end goes along, so a script can reach the file that was just written or read.
    ev = scriptEventContext{
        isWrite ? "AfterUpload" : "AfterDownload", rec.VfsName, rec.Src, "", rec.Sess, rec.User, rec.Vfs};
  } else {
    const std::string_view event = afterEvent(rec.Op);
    if (event.empty() || !events_) return;
    ev = scriptEventContext{std::string(event), rec.VfsName, rec.Src, rec.Op == "Rename" ? rec.Dst : std::string(),
                            rec.Sess,           rec.User,    rec.Vfs};
  }
  IgnoreError(events_->dispatchScriptEvent(Background(), ev),
              "the dispatcher logs a failed script; the file operation is done");
}

bool fsOpDispatcher::callbacksWait(std::string_view op) const {
  if (!events_) return false;
  // The operation name alone does not tell a read from a write, so a handler for either event
  // counts.
  if (op == "Close") return events_->handles("AfterUpload") || events_->handles("AfterDownload");
  const std::string_view before = beforeEvent(op), after = afterEvent(op);
  return (!before.empty() && events_->handles(before)) || (!after.empty() && events_->handles(after));
}

Result<std::vector<std::string>> fsOpDispatcher::dispatchDirFilter(const server::FsOpBeforeRecord& rec) {
  if (!events_) return std::vector<std::string>{};
  scriptEventContext ev{"BeforeSendDirListToClient", rec.VfsName, rec.Src, "", rec.Sess, rec.User, rec.Vfs};
  return events_->dispatchDirFilterEvent(Background(), ev);
}

void fsOpDispatcher::onDisconnect(const std::vector<std::string>& ids) {
  std::scoped_lock lk(handlesMu_);
  // Handles dropped here raise no after-event, and erase ignores ids that are not in the table.
  for (const auto& id : ids) openHandles_.erase(id);
}

std::pair<bool, bool> fsOpDispatcher::openHandleIsWrite(const std::string& id) {
  std::scoped_lock lk(handlesMu_);
  auto it = openHandles_.find(id);
  // The first value says whether the id is known, the second whether it writes: {true, false} is
  // an open read handle, {false, false} an unknown one.
  if (it == openHandles_.end()) return {false, false};
  return {true, it->second};
}

}  // namespace vorn::node
