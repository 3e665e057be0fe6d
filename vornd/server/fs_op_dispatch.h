// fs_op_dispatch.h — the five file-operation callbacks every link carries: the operations log,
// before (may refuse), after (keeps the handle table), the listing filter and the disconnect.
//
// Script events go to the event runner given at construction; without one no script runs, and the
// handle table is kept all the same. Every call may come from any link's thread at once:
// handlesMu guards the handle table, and the time of the last file operation is an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/server/fs_op.h"

namespace vorn::node {

// What one script event carries.
struct scriptEventContext {
  std::string Event;
  std::string VfsName;
  std::string Src;
  std::string Dst;
  std::string Sess;
  std::string User;
  vfsz::VirtualFSPtr Vfs;
};

// eventRunner runs the event-handler scripts of an event; none installed runs nothing.
class eventRunner {
 public:
  virtual ~eventRunner() = default;
  [[nodiscard]] virtual Error dispatchScriptEvent(const Context& ctx, const scriptEventContext& ev) = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> dispatchDirFilterEvent(const Context& ctx,
                                                                                const scriptEventContext& ev) = 0;
  // handles tells whether a script may run for the event; a runner that cannot tell says yes.
  [[nodiscard]] virtual bool handles(std::string_view event) const {
    (void)event;
    return true;
  }
};

class fsOpDispatcher {
 public:
  explicit fsOpDispatcher(std::shared_ptr<eventRunner> events) : events_(std::move(events)) {}
  fsOpDispatcher(const fsOpDispatcher&) = delete;
  fsOpDispatcher& operator=(const fsOpDispatcher&) = delete;

  void opLogCallback(server::FsOpRecord rec);
  // dispatchBefore raises the operation's before-event; the runner's error refuses the operation.
  [[nodiscard]] Error dispatchBefore(const server::FsOpBeforeRecord& rec);
  // dispatchAfterScripts records opened handles, and raises the after-event of a close (upload or
  // download, by how the handle was opened) and of the other operations that have one.
  void dispatchAfterScripts(const server::FsOpAfterRecord& rec);
  // dispatchDirFilter: the name patterns the scripts take out of a listing.
  [[nodiscard]] Result<std::vector<std::string>> dispatchDirFilter(const server::FsOpBeforeRecord& rec);
  // callbacksWait tells whether the before- or after-callback of the operation may run a script
  // and so wait for it.
  [[nodiscard]] bool callbacksWait(std::string_view op) const;
  // onDisconnect forgets the handles a dropped tunnel closed; they raise nothing.
  void onDisconnect(const std::vector<std::string>& ids);
  // openHandleIsWrite: whether the handle is recorded, and opened for writing.
  [[nodiscard]] std::pair<bool, bool> openHandleIsWrite(const std::string& id);

  // lastActivity: the time of the last before- or after-callback; TimePoint{} before the first.
  [[nodiscard]] TimePoint lastActivity() const;
  [[nodiscard]] const std::shared_ptr<eventRunner>& events() const { return events_; }

 private:
  void touch();

  const std::shared_ptr<eventRunner> events_;
  std::mutex handlesMu_;                               // guards openHandles_
  std::unordered_map<std::string, bool> openHandles_;  // handle id → opened for writing
  std::atomic<int64_t> lastActivity_{0};               // nanoseconds since the epoch; 0: none
};

}  // namespace vorn::node
