// service.cpp — the node's service through the service manager: exists, active, start and wait,
// stop and wait. Every call connects afresh and keeps nothing between calls.
#include <thread>

#include "base/format.h"
#include "platform/service_manager.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

namespace {

// Asks the service manager about a named service and starts or stops it, turning each outcome into
// log entries and a bool or an Error. Starting sends the request and then has sysWaitForService
// poll sysIsServiceActive until the service runs or the limit passes; stopping sends the stop
// control and polls the status itself over one connection. The two bool questions give false both
// for "no" and for "could not be asked", and the log tells which; start and stop hand the cause
// back to the caller.
loglib::LogEntry entry(loglib::LogEntry e, const char* fn) { return std::move(e.Svc("installer").Fn(fn)); }

// connectAndOpen connects to the service manager and checks the service can be opened, logging
// the failure of either under fn.
Result<std::shared_ptr<platform::ServiceManager>> connectAndOpen(const char* fn, const std::string& name) {
  auto scm = platform::ConnectServiceManager();
  if (!scm) {
    entry(L()->Err(), fn)
        .Str("serviceName", name)
        .Error(scm.error())
        .Comment("Error connecting to service manager")
        .Write();
    return Unexpected(scm.error());
  }
  // Opening is only a probe: the configuration is dropped here and the caller gets the connection,
  // which it then uses with the service's name.
  if (auto cfg = (*scm)->OpenService(name); !cfg) {
    entry(L()->Err(), fn).Str("serviceName", name).Error(cfg.error()).Comment("Error opening service").Write();
    return Unexpected(cfg.error());
  }
  return *scm;
}

}  // namespace

bool sysServiceExists(const std::string& name) {
  const char* fn = "sysServiceExists";
  entry(L()->Trc(), fn).Tag("+entry").Str("serviceName", name).Write();
  bool ok = false;
  auto scm = platform::ConnectServiceManager();
  if (!scm) {
    entry(L()->Err(), fn)
        .Str("serviceName", name)
        .Error(scm.error())
        .Comment("Error connecting to service manager")
        .Write();
  } else if (auto cfg = (*scm)->OpenService(name); !cfg) {
    // Any failure to open counts as absence and is logged at debug level, since a missing service
    // is an ordinary answer to this question.
    entry(L()->Dbg(), fn).Str("serviceName", name).Error(cfg.error()).Comment("Service does not exist").Write();
  } else {
    entry(L()->Dbg(), fn).Str("serviceName", name).Comment("Service exists").Write();
    ok = true;
  }
  entry(L()->Trc(), fn).Tag("+exit").Write();
  return ok;
}

bool sysIsServiceActive(const std::string& name) {
  const char* fn = "sysIsServiceActive";
  entry(L()->Trc(), fn).Tag("+entry").Str("serviceName", name).Write();
  bool active = false;
  auto scm = platform::ConnectServiceManager();
  if (!scm) {
    entry(L()->Err(), fn)
        .Str("serviceName", name)
        .Error(scm.error())
        .Comment("Error connecting to service manager")
        .Write();
  } else if (auto cfg = (*scm)->OpenService(name); !cfg) {
    entry(L()->Err(), fn).Str("serviceName", name).Error(cfg.error()).Comment("Error opening service").Write();
  } else if (auto st = (*scm)->QueryServiceStatus(name); !st) {
    entry(L()->Err(), fn).Str("serviceName", name).Error(st.error()).Comment("Error querying service status").Write();
  } else {
    // Only the running state counts; any other state the manager reports reads as not active,
    // which is what lets sysWaitForService keep polling.
    active = st->State == platform::ServiceRunning;
    entry(L()->Dbg(), fn)
        .Str("serviceName", name)
        .Comment(active ? "Service is active" : "Service is not active")
        .Write();
  }
  entry(L()->Trc(), fn).Tag("+exit").Write();
  return active;
}

Error sysStartService(const std::string& name) {
  const char* fn = "sysStartService";
  entry(L()->Trc(), fn).Tag("+entry").Str("serviceName", name).Write();
  // The destructor writes the exit entry on each return path, so the early returns need none of
  // their own. It runs after the return value is computed, so here the exit entry follows those of
  // the wait.
  struct exitLine {
    const char* fn;
    ~exitLine() { entry(L()->Trc(), fn).Tag("+exit").Write(); }
  } ex{fn};
  entry(L()->Inf(), fn).Str("serviceName", name).Comment("Starting service").Write();
  auto scm = connectAndOpen(fn, name);
  if (!scm) return scm.error();
  if (auto err = (*scm)->StartService(name, {})) {
    entry(L()->Err(), fn).Str("serviceName", name).Error(err).Comment("Error starting service").Write();
    return err;
  }
  entry(L()->Inf(), fn).Str("serviceName", name).Comment("Waiting for service to start").Write();
  // An accepted start request is not taken as proof that the service runs; the wait's result
  // becomes the result of the start.
  return sysWaitForService(name, timing().startWait);
}

// Waits for the running state, sleeping before each question. With the default 500 ms poll and 30
// s limit, the first question comes after half a second. A failed query looks like "not active
// yet" and is asked again until the limit, so a broken connection to the manager ends as a timeout
// here, with its cause in the log.
Error sysWaitForService(const std::string& name, std::chrono::nanoseconds timeout) {
  const char* fn = "sysWaitForService";
  entry(L()->Trc(), fn).Tag("+entry").Str("serviceName", name).Dur("timeout", timeout).Write();
  const auto start = std::chrono::steady_clock::now();
  Error result;
  for (;;) {
    // The limit is tested before the sleep, so a pass begun at 29.9 s still sleeps and asks once
    // more at about 30.4 s. The steady clock keeps the limit unaffected by changes to the system
    // time.
    if (std::chrono::steady_clock::now() - start > timeout) {
      entry(L()->Err(), fn).Str("serviceName", name).Comment("Timeout waiting for service to start").Write();
      result = Error::New("timeout waiting for service to start");
      break;
    }
    std::this_thread::sleep_for(timing().servicePoll);
    if (sysIsServiceActive(name)) {
      entry(L()->Inf(), fn).Str("serviceName", name).Comment("Service is now active").Write();
      break;
    }
  }
  entry(L()->Trc(), fn).Tag("+exit").Write();
  return result;
}

Error sysStopService(const std::string& name) {
  const char* fn = "sysStopService";
  entry(L()->Trc(), fn).Tag("+entry").Str("serviceName", name).Write();
  struct exitLine {
    const char* fn;
    ~exitLine() { entry(L()->Trc(), fn).Tag("+exit").Write(); }
  } ex{fn};
  entry(L()->Inf(), fn).Str("serviceName", name).Comment("Stopping service").Write();
  auto scm = connectAndOpen(fn, name);
  if (!scm) return scm.error();
  auto st = (*scm)->ControlService(name, platform::ServiceControlStop);
  if (!st) {
    entry(L()->Err(), fn).Str("serviceName", name).Error(st.error()).Comment("Error stopping service").Write();
    return st.error();
  }
  // The reply to the stop request seeds the loop: if it already says stopped, nothing is slept or
  // queried.
  uint32_t state = st->State;
  const auto deadline = std::chrono::steady_clock::now() + timing().stopWait;
  while (state != platform::ServiceStopped) {
    if (std::chrono::steady_clock::now() > deadline) {
      entry(L()->Err(), fn).Str("serviceName", name).Comment("Timeout waiting for service to stop").Write();
      return Errorf("timeout waiting for service %s to stop", name);
    }
    std::this_thread::sleep_for(timing().servicePoll);
    auto q = (*scm)->QueryServiceStatus(name);
    // Unlike the wait for a start, a failed query ends this wait at once with its own error rather
    // than running on to the timeout.
    if (!q) {
      entry(L()->Err(), fn)
          .Str("serviceName", name)
          .Error(q.error())
          .Comment("Error querying service status during stop")
          .Write();
      return q.error();
    }
    state = q->State;
  }
  entry(L()->Inf(), fn).Str("serviceName", name).Comment("Service stopped successfully").Write();
  return {};
}

}  // namespace vorn::installer
