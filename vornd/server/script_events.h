// script_events.h — the event-handler scripts behind the heads' file operations: the dispatcher
// that the connection controller's event runner is, the engine each run gets, the script's view
// of its event (the Session object, CtxRelPath, GetCurrentVFS) and the process-wide module
// registry.
//
// dispatchScriptEvent reads the settings copy once, takes the enabled handlers of the event
// lowest priority first and runs each one's stored script in an engine of its own. A handler
// whose script is not stored is skipped; a synchronous failure is logged and the first one is
// the event's result, and every later handler still runs; an asynchronous handler is started on
// a task of its own and never waited for. dispatchDirFilterEvent runs every handler synchronously
// with a fresh hidden-name list each and gives the names all runs appended, or the first failure.
//
// A handler's stored script is loaded once and kept for later events while the stored scripts stay
// as they were (cfg::ScriptsRevision): a script that is changed or removed is loaded anew by the
// next event, and one that cannot be loaded is never kept.
//
// Threading: both operations are called from the tasks that serve head requests, many at once.
// Runs share nothing but the stores of the configuration model and the module registry, which is
// created once and then only read; the kept scripts are guarded by their own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task_group.h"
#include "loglib/logger.h"
#include "vornd/cfg/script.h"
#include "vornd/server/conn_controller.h"
#include "zeltan/zeltan.h"

namespace vorn::node {

inline const Error ErrModuleRegistryNotInitialised = Error::Sentinel("module registry not initialised");
inline const Error ErrNamedSecretsNotConfigured =
    Error::Sentinel("named secrets are not configured in this vornd instance");

// The names a listing-filter run asks to hide, in the order the script gave them. Owned by the
// dispatcher, written only by its own run and read after the run is over.
using hiddenNameList = std::shared_ptr<std::vector<std::string>>;

// initModuleRegistry: the first call in the process creates the registry of "<folder>/modules"
// that every later engine resolves require against; later calls do nothing. Safe to call from
// several tasks at once.
void initModuleRegistry(const std::string& configFolder);
// moduleRegistry: the process-wide registry, or none before initModuleRegistry ran.
[[nodiscard]] zeltan::ModuleRegistryPtr moduleRegistry();

// vfsByName answers a script's request for a VFS definition by name: its type, target and
// payload. For a Disk definition the payload carries the definition's own encryption (its pass
// phrase under "encryption_pass" when Encrypt is set, none when it is not), so a script reads and
// writes the folder as the heads do; the pass phrase never reaches the script itself.
[[nodiscard]] Result<zeltan::VFSByName> vfsByName(const std::string& name);

// sessionExtension installs the globals Session and CtxRelPath over a copy of the event. hidden
// is the listing filter's list; without one RemoveFromDirList drops what it is given.
[[nodiscard]] zeltan::ExtensionFn sessionExtension(scriptEventContext ev, hiddenNameList hidden);

// newScriptEngine builds the engine of one event-handler run: the node's provider answers, the
// event's user, then GetCurrentVFS and the Session extension.
[[nodiscard]] std::shared_ptr<zeltan::ZeltanEngine> newScriptEngine(loglib::LoggerPtr log, hiddenNameList hidden,
                                                                    const scriptEventContext& ev);

// scriptDispatcher runs the handlers of the configuration's events.
class scriptDispatcher final : public eventRunner {
 public:
  explicit scriptDispatcher(loglib::LoggerPtr log);
  ~scriptDispatcher() override { asyncRuns_.StopFor(kAsyncStopWait); }
  scriptDispatcher(const scriptDispatcher&) = delete;
  scriptDispatcher& operator=(const scriptDispatcher&) = delete;

  [[nodiscard]] Error dispatchScriptEvent(const Context& ctx, const scriptEventContext& ev) override;
  [[nodiscard]] Result<std::vector<std::string>> dispatchDirFilterEvent(const Context& ctx,
                                                                        const scriptEventContext& ev) override;
  [[nodiscard]] bool handles(std::string_view event) const override;
  // asyncRunning: asynchronous runs started and not yet over.
  [[nodiscard]] int64_t asyncRunning() const { return asyncRuns_.Running(); }

 private:
  // The most scripts and bytes of code kept; past either the kept ones are dropped.
  static constexpr size_t kMaxKeptScripts = 256;
  static constexpr size_t kMaxKeptBytes = 16u << 20;
  struct keptScript {
    uint64_t revision = 0;
    std::shared_ptr<const cfg::Script> script;
  };
  // loadScript gives the stored script by id, the kept copy while the revision stays.
  [[nodiscard]] Result<std::shared_ptr<const cfg::Script>> loadScript(const std::string& id);

  loglib::LoggerPtr log_;
  // The asynchronous runs; each ends at its run's deadline, and the dispatcher's end waits for
  // them at most kAsyncStopWait before letting the rest finish on their own.
  static constexpr auto kAsyncStopWait = std::chrono::seconds(5);
  TaskGroup asyncRuns_;
  std::shared_mutex keptMu_;  // guards kept_ and keptBytes_
  std::unordered_map<std::string, keptScript> kept_;
  size_t keptBytes_ = 0;
};

}  // namespace vorn::node
