// executor.h — the update executor: swap the installed program for the staged one, restart the
// service, gate on the new node's health file and roll back when it does not come up healthy;
// and the operator's manual rollback.
//
// The executor runs alone in a short-lived process of its own (the staged program started with
// "apply-update"), holding the update executor lock for its whole life: a second executor or a
// manual rollback started meanwhile is refused (ErrExecutorBusy) and changes nothing, the state
// file included. It records every phase in the update state file (each save is a locked
// read-change-save of the executor's own keys, so a concurrent check or action is kept) and, after
// a good update, raises the release floor. Installing the version already installed keeps T.prev
// as it was. The installed program T is never missing except
// between setting it aside and copying the new one in, and a failed copy puts it back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/timefmt.h"
#include "loglib/logger.h"

namespace vorn::selfupdate {

// ServiceControl is what the executor needs of the service manager.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  [[nodiscard]] virtual bool IsInstalled() = 0;
  // IsRunning: the service reports running; a failed query counts as not running.
  [[nodiscard]] virtual bool IsRunning() = 0;
  // StopService sends stop and waits up to 30 s for the stopped state.
  [[nodiscard]] virtual Error StopService() = 0;
  // StartService starts it with "is" and "manual-started" without waiting for it to run.
  [[nodiscard]] virtual Error StartService() = 0;
};

// Timing of the executor; the defaults are the production values.
struct Timing {
  std::chrono::nanoseconds stopWait = std::chrono::seconds(60);
  std::chrono::nanoseconds stopPoll = std::chrono::seconds(2);
  std::chrono::nanoseconds healthDeadline = std::chrono::seconds(180);
  std::chrono::nanoseconds relinkAllowance = std::chrono::seconds(120);
  std::chrono::nanoseconds healthPoll = std::chrono::seconds(2);
};

// Env holds the executor's seams: the service control, the clock and the sleep (tests scale
// time through the last two).
struct Env {
  std::shared_ptr<ServiceControl> svc;
  std::function<TimePoint()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::nanoseconds)> sleep;  // empty: really sleep
  Timing timing;
};

// Run is the whole apply. No error means the new version is in place (health-gated when the
// service was running); an error means the update did not stick (rolled back or failed).
[[nodiscard]] Error Run(loglib::LoggerPtr log, const std::string& folder, const std::string& target,
                        const std::string& staged, const std::string& toVersion, const std::string& fromVersion,
                        const std::string& channel, TimePoint indexPublishedOn, const Env& env);

// RollbackPrevious trades T and T.prev, restarting the service when it was running.
[[nodiscard]] Error RollbackPrevious(const std::string& folder, const std::string& target, loglib::LoggerPtr log,
                                     const Env& env);

}  // namespace vorn::selfupdate
