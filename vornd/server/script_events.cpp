// script_events.cpp — the event dispatcher, the engine of one event-handler run, the Session
// extension and the module registry.
#include "vornd/server/script_events.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "utilz/json.h"
#include "vfsz/backends/backends.h"
#include "vornd/cfg/event_handler.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::node {

namespace {

// The registry is made once and never replaced; engines only read it.
struct registryHolder {
  std::once_flag once;
  // Atomic because moduleRegistry reads it without going through the once flag; a reader that
  // comes before the store gets null, not a half-made pointer.
  std::atomic<std::shared_ptr<zeltan::ModuleRegistry>> registry;
};
registryHolder& registryState() {
  // Built at the first call, which the language makes thread-safe, so no other static's
  // construction order matters.
  static registryHolder h;
  return h;
}

loglib::LogEntry dispatchLine(loglib::LogEntry&& e, std::string_view fn) {
  e.Svc("scriptdispatch").Fn(fn);
  return std::move(e);
}

// failureLine: the error line of a handler that was skipped or whose run failed.
void failureLine(loglib::Logger& log, std::string_view fn, const Error& err, const std::string& scriptID,
                 const std::string& event, std::string_view comment) {
  // The comment goes in as an argument of "%s", so a percent sign in it is printed and not read as
  // a format.
  dispatchLine(log.Err(), fn).Error(err).Str("scriptID", scriptID).Str("event", event).Comment("%s", comment).Write();
}

// runnable turns a stored script and its handler into what the engine runs.
zeltan::Script runnable(const cfg::Script& stored, const cfg::EventHandler& h) {
  return zeltan::Script{stored.ID, stored.Name, stored.Code, std::chrono::seconds(h.execTimeoutSecs)};
}

}  // namespace

void initModuleRegistry(const std::string& configFolder) {
  auto& st = registryState();
  // The first caller's folder wins, and a concurrent caller blocks here until the registry is
  // stored. If making the registry throws, the flag stays unset and the next call tries again.
  std::call_once(st.once, [&] {
    const std::string root = (std::filesystem::path(configFolder) / "modules").string();
    st.registry.store(zeltan::NewFolderRegistry(root));
  });
}

zeltan::ModuleRegistryPtr moduleRegistry() { return registryState().registry.load(); }

Result<zeltan::VFSByName> vfsByName(const std::string& name) {
  auto def = cfg::VFSConfigLoadByName(name);
  if (!def) return Unexpected(def.error());
  zeltan::VFSByName out{def->Type, def->Target, def->TargetPayload};
  const vfsz::BackendDescriptor* backend = backends::Registry().Find(def->Type);
  // A type that is not registered, or whose back end is not a host folder, keeps its stored
  // payload unchanged.
  if (!backend || !backend->hostFolder) return out;
  // The bridge reads a local folder's payload only for its pass phrase: hand it the one the node
  // serves the folder with, and none for a plain folder.
  out.Payload.clear();
  if (def->Encrypt) {
    auto pass = def->PassPhrase.Get();
    // An unreadable pass phrase fails the request. Going on with the empty payload would open an
    // encrypted folder as a plain one, and a script would write clear text into it.
    if (!pass) return Unexpected(pass.error());
    auto text = utilz::EncodeJSON(std::map<std::string, std::string>{{"encryption_pass", *pass}});
    if (!text) return Unexpected(text.error());
    out.Payload = std::move(*text);
  }
  return out;
}

zeltan::ExtensionFn sessionExtension(scriptEventContext ev, hiddenNameList hidden) {
  // The extension owns copies of the event and the list pointer, because it runs when the engine
  // sets up its runtime, after the caller's references may be gone.
  return [ev = std::move(ev), hidden = std::move(hidden)](zeltan::Runtime& rt) {
    auto text = [](std::string v) {
      return zeltan::NativeFn([v = std::move(v)](zeltan::Args&) -> zeltan::Value { return v; });
    };
    auto unavailable = [](const std::string& member) {
      return zeltan::NativeFn(
          [msg = "Session." + member + " is not available in vornd context"](zeltan::Args& a) { return a.Throw(msg); });
    };
    // A hidden name outside a listing-filter run goes nowhere.
    // One function under both names.
    const zeltan::Value removeFromDirList(zeltan::NativeFn([hidden](zeltan::Args& a) -> zeltan::Value {
      // A call without an argument adds nothing. Other values are taken as text, so
      // RemoveFromDirList(7) hides the name "7".
      if (hidden && a.Present(0)) hidden->push_back(a.Text(0));
      return zeltan::Undefined{};
    }));
    // The Rel and Abs members give the same path, the one the event carries, so a script never
    // learns the folder on the host. Events without a second path answer the target members with
    // an empty text.
    zeltan::Map session = {
        {"GetRelPath", text(ev.Src)},
        {"GetAbsPath", text(ev.Src)},
        {"GetRelTargetPath", text(ev.Dst)},
        {"GetAbsTargetPath", text(ev.Dst)},
        {"GetUserID", text(ev.User)},
        {"GetLoggedInUserID", text(ev.User)},
        {"GetID", text(ev.Sess)},
        {"GetCurrentVFSName", text(ev.VfsName)},
        {"CurrentVFSID", text(ev.VfsName)},
        {"GetProtocol", text("VORN")},
        {"GetVirtualSite", unavailable("GetVirtualSite")},
        {"GetRemoteAddress", unavailable("GetRemoteAddress")},
        {"GetSrvConfig", unavailable("GetSrvConfig")},
        {"Terminate", unavailable("Terminate")},
        {"BlockOperation", unavailable("BlockOperation")},
        {"AddQuestion", unavailable("AddQuestion")},
        {"RemoveFromDirList", removeFromDirList},
        {"RemoveFromListDir", removeFromDirList},
    };
    rt.Set("Session", zeltan::Value(std::move(session)));
    rt.SetFunction("CtxRelPath", text(ev.Src));
  };
}

std::shared_ptr<zeltan::ZeltanEngine> newScriptEngine(loglib::LoggerPtr log, hiddenNameList hidden,
                                                      const scriptEventContext& ev) {
  auto e = zeltan::NewZeltanEngine(std::move(log));
  e->CurrentUser = ev.User;
  e->OnCapabilityCheck = [] { return std::pair<bool, std::string>(true, ""); };
  // Looked up when a script needs it, not when the engine is built. A registry not yet made
  // becomes an error here instead of a null pointer handed to the engine.
  e->OnModuleRegistryNeeded = []() -> Result<zeltan::ModuleRegistryPtr> {
    auto reg = moduleRegistry();
    if (!reg) return Unexpected(ErrModuleRegistryNotInitialised);
    return reg;
  };
  e->OnUserAgentNeeded = [] { return std::string("vornd"); };
  e->OnScriptStarted = [] {};
  e->OnVFSByNameNeeded = vfsByName;
  e->OnSecretNeeded = [](const std::string&) -> Result<std::string> {
    return Unexpected(ErrNamedSecretsNotConfigured);
  };
  // The closure keeps its own copy of ev.Vfs, since an asynchronous run can outlast the event that
  // ev refers to. An event without a back end gives the script null.
  e->AddExtension(zeltan::GetCurrentVFSExtension([vfs = ev.Vfs] { return vfs; }));
  e->AddExtension(sessionExtension(ev, std::move(hidden)));
  return e;
}

// A null logger becomes a discarding one, so the methods below dereference log_ without a check.
scriptDispatcher::scriptDispatcher(loglib::LoggerPtr log) : log_(log ? std::move(log) : loglib::NewDiscard()) {}

Result<std::shared_ptr<const cfg::Script>> scriptDispatcher::loadScript(const std::string& id) {
  // Read before the load: a change after it moves the revision on, so the copy is not used again.
  const uint64_t revision = cfg::ScriptsRevision();
  {
    // The shared lock ends with this block, so the load below holds up nobody. The price is that
    // two tasks missing the same id may both load it.
    std::shared_lock lk(keptMu_);
    auto it = kept_.find(id);
    if (it != kept_.end() && it->second.revision == revision) return it->second.script;
  }
  auto stored = cfg::ScriptLoad(id);
  if (!stored) return Unexpected(stored.error());
  auto script = std::make_shared<const cfg::Script>(std::move(*stored));
  const size_t bytes = id.size() + script->Name.size() + script->Code.size();
  std::scoped_lock lk(keptMu_);
  // The entry may be a stale revision or one that another task stored meanwhile. Its bytes are
  // taken off before it is erased, by the same sum as bytes above; a different sum would let the
  // unsigned total drift or wrap.
  if (auto it = kept_.find(id); it != kept_.end()) {
    keptBytes_ -= id.size() + it->second.script->Name.size() + it->second.script->Code.size();
    kept_.erase(it);
  }
  // A script over the whole limit is still returned to run, just not kept. This check also ensures
  // that a script which gets past it fits once the map is emptied.
  if (bytes > kMaxKeptBytes) return script;
  // No single entry is evicted: the map is emptied and starts again. With 256 scripts kept, a new
  // id leaves just itself; with 15 MiB kept, a 2 MiB script leaves 2 MiB. Runs in progress hold
  // their own pointers and are not affected.
  if (kept_.size() >= kMaxKeptScripts || keptBytes_ + bytes > kMaxKeptBytes) {
    kept_.clear();
    keptBytes_ = 0;
  }
  kept_[id] = keptScript{revision, script};
  keptBytes_ += bytes;
  return script;
}

bool scriptDispatcher::handles(std::string_view event) const {
  return !cfg::HandlersForEvent(cfg::AtomicConfigSnapshot()->eventHandlers, event).empty();
}

Error scriptDispatcher::dispatchScriptEvent(const Context& ctx, const scriptEventContext& ev) {
  const auto handlers = cfg::HandlersForEvent(cfg::AtomicConfigSnapshot()->eventHandlers, ev.Event);
  Error first;
  for (const auto& h : handlers) {
    // The returned pointer keeps the script alive through this pass, even if another task empties
    // the kept scripts.
    auto stored = loadScript(h.script);
    if (!stored) {
      // A missing script is logged but does not set first, so it cannot refuse the operation.
      failureLine(*log_, "dispatchScriptEvent", stored.error(), h.script, ev.Event,
                  "script not found, skipping handler");
      continue;
    }
    const zeltan::Script script = runnable(**stored, h);
    auto engine = newScriptEngine(log_, nullptr, ev);
    // The task captures copies and the logger, not this, because the destructor's wait is bounded
    // and a run may outlive the dispatcher.
    if (h.runAsync) {
      // Nobody waits for it: its outcome only reaches the log.
      asyncRuns_.Go([engine, script, ctx, log = log_] {
        if (Error err = engine->Run(ctx, script)) {
          dispatchLine(log->Err(), "dispatchScriptEvent")
              .Error(err)
              .Str("scriptID", script.ID)
              .Comment("async script failed")
              .Write();
        }
      });
      continue;
    }
    if (Error err = engine->Run(ctx, script)) {
      failureLine(*log_, "dispatchScriptEvent", err, script.ID, ev.Event, "script failed");
      // Later failures are only logged. If the handlers of priority 5 and 10 both throw, both run
      // and the caller gets the error of 5.
      if (!first) first = err;
    }
  }
  return first;
}

Result<std::vector<std::string>> scriptDispatcher::dispatchDirFilterEvent(const Context& ctx,
                                                                          const scriptEventContext& ev) {
  const auto handlers = cfg::HandlersForEvent(cfg::AtomicConfigSnapshot()->eventHandlers, ev.Event);
  std::vector<std::string> names;
  Error first;
  for (const auto& h : handlers) {
    auto stored = loadScript(h.script);
    if (!stored) {
      failureLine(*log_, "dispatchDirFilterEvent", stored.error(), h.script, ev.Event,
                  "script not found, skipping handler");
      continue;
    }
    const zeltan::Script script = runnable(**stored, h);
    auto hidden = std::make_shared<std::vector<std::string>>();
    // runAsync is not looked at here: the names must be complete before the listing is answered,
    // and hidden is read right after the run.
    Error err = newScriptEngine(log_, hidden, ev)->Run(ctx, script);
    names.insert(names.end(), hidden->begin(), hidden->end());
    if (err) {
      failureLine(*log_, "dispatchDirFilterEvent", err, script.ID, ev.Event, "dir-filter script failed");
      if (!first) first = err;
    }
  }
  // One failed filter discards the names of all the others. On success the names stand in run
  // order, and duplicates from different scripts stay in.
  if (first) return Unexpected(first);
  return names;
}

}  // namespace vorn::node
