// zeltan.h — the script engine: run one JavaScript automation script to its end under a deadline.
//
// The host makes a ZeltanEngine with NewZeltanEngine, may replace any provider callback (secrets,
// named VFSs, mail, chat and SMS settings, the module registry), adds extensions that set
// host-specific globals, and calls Run with a Script. Run checks the engine's configuration and the
// capability check, then runs the script on a fresh global object (a new realm with its own
// built-ins) with the library of script globals, the host's extensions, and a fresh event loop;
// Exit calls and failures that unwind the run become its result, and one exit line is logged.
//
// Runs execute on a pool of script worker threads that each own one interpreter context; Run
// blocks the calling task until its run is over, queued timer callbacks included. The pool and
// the interpreter start on the first Run of the process, or ahead of it with WarmUp: an engine
// that is made but never run starts nothing. Run only reads the engine's fields, so several runs may proceed at once on
// one engine as long as the host does not change the fields meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "loglib/logger.h"
#include "vfsz/vfsz/vfs.h"
#include "zeltan/binding.h"
#include "zeltan/host.h"
#include "zeltan/modules.h"

namespace vorn::zeltan {

inline constexpr std::chrono::seconds kDefaultTimeout{9'999'999};
inline constexpr std::string_view kTimeoutError = "script execution timed out: run loop halted";

class ZeltanEngine : public HostConfig {
 public:
  // AddExtension appends an extension; extensions run in the order they were added, and an
  // empty one is skipped.
  void AddExtension(ExtensionFn fn) { extensions_.push_back(std::move(fn)); }

  // Run runs one script to its end and gives its error, or none when it succeeded. Cancelling ctx
  // ends the run as its time-out does. The engine stays usable after any outcome.
  [[nodiscard]] Error Run(const Context& ctx, const Script& script) const;

 private:
  std::vector<ExtensionFn> extensions_;
};

// SyntaxProblem: why a script's source does not compile: the engine's message ("SyntaxError:
// ...") and where, line and column counted from 1.
struct SyntaxProblem {
  std::string Message;
  int64_t Line = 0;
  int64_t Column = 0;
};

// CheckSyntax compiles a script's source under its name as Run does, and runs nothing: no value
// when it compiles, else the first syntax problem. It waits for a script worker until ctx ends, and
// fails then as a run that finds none. It may be called from any task.
[[nodiscard]] Result<std::optional<SyntaxProblem>> CheckSyntax(const Context& ctx, const std::string& name,
                                                               const std::string& source);

// WarmUp starts the interpreter and one script worker ahead of the first run (a host calls it
// where it starts up, once it knows it will run scripts): that run then does not pay for the
// interpreter's start. Returns as soon as the worker's thread is started, which makes its context
// in the background.
void WarmUp();

// RunOnScriptWorker hands task to an idle one of the threads that run scripts and returns at once,
// true: a run the task makes (Run) takes place on that same thread, with no hand-off to another
// thread and back. For work whose only wait is a script, such as a file call with an event
// handler; the task holds the thread while it runs, so it should not block on anything slow
// besides its scripts. With no such thread idle it gives false and leaves task untouched (moved
// from only when taken): the caller runs it another way, and its runs then wait for a script
// worker within their own deadlines.
[[nodiscard]] bool RunOnScriptWorker(std::function<void()>& task);

// NewZeltanEngine gives an engine with every provider at its default.
[[nodiscard]] std::shared_ptr<ZeltanEngine> NewZeltanEngine(loglib::LoggerPtr logger);

// NewExistingVFSWrapper gives a script VFS object over a back end the host holds, ready to hand
// to a run (Runtime::Set). Its calls carry no deadline; it only borrows the back end: nothing is
// copied, and the run neither takes it over nor detaches it.
[[nodiscard]] Value NewExistingVFSWrapper(vfsz::VirtualFSPtr fs);

// CurrentVFSGetterFn gives the VFS of the current event, or none.
using CurrentVFSGetterFn = std::function<vfsz::VirtualFSPtr()>;
// GetCurrentVFSExtension installs the global GetCurrentVFS: each call asks the getter and answers
// a VFS object made by NewExistingVFSWrapper, or null when the getter gives no VFS.
[[nodiscard]] ExtensionFn GetCurrentVFSExtension(CurrentVFSGetterFn getter);

}  // namespace vorn::zeltan
