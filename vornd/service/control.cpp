/*
 * Registers, starts, stops, queries and removes the service through the platform's service
 * manager, with a new connection for each operation. ServiceStatus is the common query: IsRunning,
 * IsInstalled, InstallService and RemoveService decide by its code or error. Stopping goes through
 * controlService, which sends a control and polls until the wanted state is reached.
 * InstallService stores the path from exePath in the service's command line, so setProgramPath
 * must run before it to affect that path. The program path and the poll timing are process-wide
 * and share one mutex.
 */
#include "vornd/service/control.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/service_manager.h"
#include "platform/spawn.h"
#include "platform/sys_error.h"

namespace vorn::service {

namespace {

namespace p = vorn::platform;

Mutex gMu;
ControlTiming gTiming GUARDED_BY(gMu);
std::string gProgram GUARDED_BY(gMu);

ControlTiming timing() {
  // Returns a copy, so a controlService that waits for seconds does not hold the mutex against
  // setControlTiming.
  MutexLock lock(gMu);
  return gTiming;
}

std::string programArg() {
  MutexLock lock(gMu);
  if (!gProgram.empty()) return gProgram;
  // Without the program entry's argv[0], the running image's own path.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// The condition of a program path that names a folder; its text is the path's own.
const Error errIsDirectory = Error::Sentinel(ErrorCode::Invalid, "is a directory");

// fileAt: an existing file is the path; a folder is "%s is a directory"; otherwise the host error.
Result<std::string> fileAt(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder. Anything else that
  // exists is accepted; the execute permission is not looked at.
  if (::stat(path.c_str(), &st) != 0) return Unexpected(p::SysError("stat", path, errno));
  // Wrapping the sentinel gives the message the path and still lets exePath detect the case with
  // Is.
  if (S_ISDIR(st.st_mode)) return Unexpected(Error::Wrap(Sprintf("%s is a directory", path), errIsDirectory));
  return path;
}

}  // namespace

void setControlTiming(ControlTiming t) {
  MutexLock lock(gMu);
  gTiming = t;
}

void setProgramPath(std::string path) {
  MutexLock lock(gMu);
  gProgram = std::move(path);
}

uint32_t serviceStatusToInt(uint32_t state) {
  // Relies on the platform's states being consecutive from ServiceStopped to ServicePaused; a
  // number outside that range becomes StateUnknown unless it is StateNonExistent.
  if (state >= p::ServiceStopped && state <= p::ServicePaused) return state;
  if (state == StateNonExistent) return StateNonExistent;
  return StateUnknown;
}

std::string serviceStatusToString(uint32_t code) {
  switch (serviceStatusToInt(code)) {
    case p::ServiceStopped:
      return "stopped";
    case p::ServiceStartPending:
      return "start pending";
    case p::ServiceStopPending:
      return "stop pending";
    case p::ServiceRunning:
      return "running";
    case p::ServiceContinuePending:
      return "continue pending";
    case p::ServicePausePending:
      return "pause pending";
    case p::ServicePaused:
      return "paused";
    case StateNonExistent:
      return "non-existent";
    default:
      return "unknown";
  }
}

Result<std::string> exePath() {
  std::string arg = programArg();
  // A bare program name was found on PATH by whoever started it: look it up the same way.
  if (arg.find('/') == std::string::npos)
    if (std::string found = p::FindInPath(arg); !found.empty()) arg = found;
  std::error_code ec;
  // Made absolute because the path is stored in the service's command line, where this process's
  // working directory means nothing. With /opt/app as working directory, "./bin/../vornd" becomes
  // "/opt/app/vornd"; the normalising is textual and resolves no links.
  std::string abs = std::filesystem::absolute(arg, ec).lexically_normal().string();
  if (ec) return Unexpected(p::SysError("abs", arg, ec.value()));
  auto first = fileAt(abs);
  if (first) return first;
  // A folder or nothing at that path: a name without extension is tried with ".exe".
  if (std::filesystem::path(abs).extension().empty()) {
    auto withExe = fileAt(abs + ".exe");
    if (withExe) return withExe;
    // A folder at the ".exe" name is reported as such; if that name merely cannot be read, the
    // error for the original path is returned below.
    if (Is(withExe.error(), errIsDirectory)) return withExe;
  }
  return first;
}

StatusResult ServiceStatus() {
  auto scm = p::ConnectServiceManager();
  if (!scm) return {StateUnknown, "unknown", scm.error()};
  if (auto cfg = (*scm)->OpenService(ServiceName); !cfg) {
    // Only the manager's explicit "does not exist" answer yields StateNonExistent; another failure
    // to open the service leaves the state unknown.
    if (!Is(cfg.error(), p::ErrServiceDoesNotExist)) return {StateUnknown, "unknown", cfg.error()};
    // This result carries an error as well as its code, so callers that treat absence as normal
    // must test the code first.
    return {StateNonExistent, "non-existent", Errorf("[%d] non-existent", StateNonExistent)};
  }
  auto st = (*scm)->QueryServiceStatus(ServiceName);
  if (!st) return {StateUnknown, "unknown", Errorf("could not query service status: %v", st.error())};
  const uint32_t code = serviceStatusToInt(st->State);
  // The manager knows the service at this point, so a reported state equal to StateNonExistent
  // must not be read as absence.
  if (code == StateNonExistent) return {StateUnknown, "unknown", {}};
  return {code, serviceStatusToString(code), {}};
}

Result<bool> IsRunning() {
  StatusResult st = ServiceStatus();
  // Tested before err, because a missing service also sets err; in the other order it would be an
  // error instead of false.
  if (st.code == StateNonExistent) return false;
  if (st.err) return Unexpected(st.err);
  return st.code == p::ServiceRunning;
}

bool IsInstalled() { return ServiceStatus().code != StateNonExistent; }

Error InstallService() {
  if (!ServiceStatus().err) return {};  // registered already: nothing changes
  auto path = exePath();
  if (!path) return path.error();
  auto scm = p::ConnectServiceManager();
  if (!scm) return scm.error();
  // Checked again on this connection, since the status query above can also have failed for
  // reasons other than absence.
  if ((*scm)->OpenService(ServiceName)) return {};
  p::ServiceConfig cfg;
  cfg.Name = ServiceName;
  cfg.DisplayName = DisplayName;
  cfg.Description = Description;
  cfg.StartType = p::ServiceAutoStart;
  cfg.CommandLine = {*path, "serve"};
  if (auto err = (*scm)->CreateService(cfg)) return err;
  using std::chrono::milliseconds;
  // Runs after CreateService because it addresses the service by name. If it fails, the service
  // stays registered, as the error text says.
  if (auto err = (*scm)->SetRecoveryActions(ServiceName, {milliseconds(5000), milliseconds(30000), milliseconds(60000)},
                                            std::chrono::seconds(120)))
    return Errorf("service created, but unable to set recovery actions: %v", err);
  return {};
}

Error RemoveService() {
  // StopService returns only after the stopped state is seen, so a running service is not deleted
  // before then; if stopping fails, the registration is kept.
  if (ServiceStatus().code == p::ServiceRunning)
    if (auto err = StopService()) return err;
  auto scm = p::ConnectServiceManager();
  if (!scm) return scm.error();
  if (!(*scm)->OpenService(ServiceName)) return {};
  return (*scm)->DeleteService(ServiceName);
}

Error StartService() {
  auto scm = p::ConnectServiceManager();
  if (!scm) return scm.error();
  if (auto cfg = (*scm)->OpenService(ServiceName); !cfg) return Errorf("could not access service: %v", cfg.error());
  // Unlike controlService, this does not poll for the running state afterwards.
  if (auto err = (*scm)->StartService(ServiceName, {"is", "manual-started"}))
    return Errorf("could not start service: %v", err);
  return {};
}

Error controlService(uint32_t control, uint32_t want) {
  auto scm = p::ConnectServiceManager();
  if (!scm) return scm.error();
  if (auto cfg = (*scm)->OpenService(ServiceName); !cfg) return Errorf("could not access service: %v", cfg.error());
  auto st = (*scm)->ControlService(ServiceName, control);
  if (!st) return Errorf("could not send control=%d: %v", control, st.error());
  // Copied once, so a change of timing during the wait applies from the next call on.
  const ControlTiming t = timing();
  const auto deadline = std::chrono::steady_clock::now() + t.limit;
  uint32_t state = st->State;
  // The state returned with the control is tested first, so a service already there costs no
  // sleep. The deadline is tested before each sleep, so the wait can overrun by one poll: with a
  // limit of 1000 ms and a poll of 300 ms, the last query comes at about 1200 ms.
  while (state != want) {
    if (std::chrono::steady_clock::now() > deadline)
      return Errorf("timeout waiting for service to go to state=%d", want);
    std::this_thread::sleep_for(t.poll);
    auto q = (*scm)->QueryServiceStatus(ServiceName);
    if (!q) return Errorf("could not retrieve service status: %v", q.error());
    state = q->State;
  }
  return {};
}

Error StopService() { return controlService(p::ServiceControlStop, p::ServiceStopped); }

}  // namespace vorn::service
