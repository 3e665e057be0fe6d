/*
 * Acts as a service manager on plain files: a JSON database of configurations, plus a status
 * record, control pipe and log for each service. Starting a service writes a start pending record
 * and spawns a supervisor; the service's own reports then update that record, and queries check it
 * against the live processes. Changes to the database and records made here happen under one lock
 * file, because both are rewritten whole. ConnectServiceManager picks between this and systemd,
 * and the report functions are the service process's side of the same records.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/service_standin.h"
#include "platform/spawn.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"
#include "platform/systemd_unit.h"

#ifndef VORN_SVCHOST_PATH
#define VORN_SVCHOST_PATH ""
#endif

namespace vorn::platform {

namespace standin {

using json = nlohmann::ordered_json;

std::string servicesFile() { return ServiceStateFolder() + "/services.json"; }
std::string lockFile() { return ServiceStateFolder() + "/services.lock"; }
std::string statusFile(std::string_view name) {
  return ServiceStateFolder() + "/services/" + std::string(name) + ".status";
}
std::string controlFile(std::string_view name) {
  return ServiceStateFolder() + "/services/" + std::string(name) + ".ctl";
}
std::string outputFile(std::string_view name) {
  return ServiceStateFolder() + "/services/" + std::string(name) + ".log";
}

namespace {

json toJSON(const ServiceConfig& c) {
  json delays = json::array();
  // The numbers lose their unit, so the JSON names carry it: a delay of 1.5 seconds is stored as
  // 1500 in restartDelaysMs, while the reset period is a count of seconds.
  for (auto d : c.RestartDelays) delays.push_back(d.count());
  return json{{"name", c.Name},
              {"displayName", c.DisplayName},
              {"description", c.Description},
              {"commandLine", c.CommandLine},
              {"startType", c.StartType},
              {"restartDelaysMs", delays},
              {"resetPeriodSec", c.ResetPeriod.count()}};
}

// A missing field takes the default given here, such as automatic start for startType. A field of
// the wrong type throws, which loadServices reports as a damaged database.
ServiceConfig fromJSON(const json& j) {
  ServiceConfig c;
  c.Name = j.value("name", "");
  c.DisplayName = j.value("displayName", "");
  c.Description = j.value("description", "");
  c.CommandLine = j.value("commandLine", std::vector<std::string>{});
  c.StartType = j.value("startType", ServiceAutoStart);
  for (auto& d : j.value("restartDelaysMs", std::vector<int64_t>{})) c.RestartDelays.emplace_back(d);
  c.ResetPeriod = std::chrono::seconds(j.value("resetPeriodSec", int64_t{0}));
  return c;
}

}  // namespace

// Takes no lock itself; callers that change the list hold it from this load to their save. Damage
// is an error and not an empty list, since a following save would otherwise wipe the registered
// services.
Result<std::vector<ServiceConfig>> loadServices() {
  auto data = ReadStateFile(servicesFile());
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::vector<ServiceConfig>{};
    return Unexpected(accessError(data.error()));
  }
  try {
    auto j = json::parse(*data);
    std::vector<ServiceConfig> out;
    for (const auto& s : j.at("services")) out.push_back(fromJSON(s));
    return out;
  } catch (const std::exception& e) {
    return Unexpected(Errorf("the service database %s is damaged: %s", servicesFile(), e.what()));
  }
}

// Service names are compared exactly, case included.
Result<ServiceConfig> findService(std::string_view name) {
  auto list = loadServices();
  if (!list) return Unexpected(list.error());
  for (const auto& c : *list)
    if (c.Name == name) return c;
  return Unexpected(ErrServiceDoesNotExist);
}

// Gives a Record in every case: a missing or unreadable file yields the defaults. If parsing fails
// at one field, those read before it keep their stored values and the rest stay at their defaults.
Record readRecord(std::string_view name) {
  Record r;
  auto data = ReadStateFile(statusFile(name));
  if (!data) return r;
  try {
    auto j = json::parse(*data);
    r.state = j.value("state", static_cast<uint32_t>(ServiceStopped));
    r.pid = j.value("pid", 0);
    r.supervisor = j.value("supervisor", 0);
    r.controls = j.value("controls", 0u);
    r.exitCode = j.value("exitCode", 0u);
    r.pipe = j.value("pipe", false);
    r.stopAsked = j.value("stopAsked", false);
    r.failures = j.value("failures", 0);
    r.lastFailureMs = j.value("lastFailureMs", int64_t{0});
  } catch (...) {
  }
  return r;
}

Error writeRecord(std::string_view name, const Record& r) {
  json j{{"state", r.state},         {"pid", r.pid},           {"supervisor", r.supervisor},
         {"controls", r.controls},   {"exitCode", r.exitCode}, {"pipe", r.pipe},
         {"stopAsked", r.stopAsked}, {"failures", r.failures}, {"lastFailureMs", r.lastFailureMs}};
  return accessError(WriteStateFile(statusFile(name), j.dump() + "\n"));
}

// Turns a permission failure into the service manager's own access error. No error and other
// errors pass through unchanged, so the result of a write can be wrapped directly.
Error accessError(Error err) {
  if (err && Is(err, ErrPermission)) return ErrServiceAccessDenied;
  return err;
}

}  // namespace standin

namespace {

using standin::Record;

Error saveServices(const std::vector<ServiceConfig>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& c : list) arr.push_back(standin::toJSON(c));
  return standin::accessError(
      WriteStateFile(standin::servicesFile(), nlohmann::ordered_json{{"services", arr}}.dump(2) + "\n"));
}

// The effective status: a service without a live process is stopped, except in the moment
// between a start and the supervisor's launch of the process.
ServiceStatus effective(const Record& r) {
  // The fallback for a process that is gone: a record saying running with pid 4321 gives stopped
  // with pid 0 once 4321 has ended, and keeps the recorded exit code. The file itself is not
  // corrected.
  ServiceStatus st{ServiceStopped, 0, 0, r.exitCode};
  // A recorded stop wins even while the process is still alive, as it is between its last report
  // and its exit.
  if (r.state == ServiceStopped) return st;
  if (r.pid > 0 && ProcessAlive(r.pid)) return ServiceStatus{r.state, r.pid, r.controls, r.exitCode};
  // No process id yet, but a living supervisor: the launch is still under way. If the supervisor
  // dies first, the service counts as stopped and can be started again.
  if (r.pid == 0 && r.state == ServiceStartPending && ProcessAlive(r.supervisor))
    return ServiceStatus{ServiceStartPending, 0, 0, 0};
  return st;
}

// supervisorProgram: VORN_SVCHOST, then "vorn-svchost" on PATH, then the one this build made.
std::string supervisorProgram() {
  if (const char* v = std::getenv("VORN_SVCHOST"); v && *v) return v;
  if (auto p = FindInPath("vorn-svchost"); !p.empty()) return p;
  return VORN_SVCHOST_PATH;
}

// sendControl writes one control to the service's pipe; a pipe nobody reads refuses it.
Error sendControl(std::string_view name, uint32_t control) {
  // With O_NONBLOCK, opening a pipe for writing fails at once when nobody reads it. A blocking
  // open would hang here while ControlService holds the lock.
  UniqueFd fd(::open(standin::controlFile(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return ErrServiceCannotAcceptCtrl;
  // The newline ends the request; readRequests on the other side collects bytes until it sees one.
  std::string line = std::to_string(control) + "\n";
  ssize_t n = ::write(fd.get(), line.data(), line.size());
  fd.reset();
  // A full pipe fails the write instead of waiting, and the caller gets the same refusal as for a
  // pipe without a reader.
  if (n != static_cast<ssize_t>(line.size())) return ErrServiceCannotAcceptCtrl;
  return {};
}

class fileServiceManager final : public ServiceManager {
 public:
  Error CreateService(const ServiceConfig& cfg) override {
    StateLock lock(standin::lockFile());
    if (lock.error()) return standin::accessError(lock.error());
    auto list = standin::loadServices();
    if (!list) return list.error();
    // The search and the save share one lock, so two callers creating the same name cannot both
    // succeed.
    for (const auto& c : *list)
      if (c.Name == cfg.Name) return ErrServiceExists;
    list->push_back(cfg);
    return saveServices(*list);
  }

  Result<ServiceConfig> OpenService(std::string_view name) override { return standin::findService(name); }

  Error UpdateService(const ServiceConfig& cfg) override {
    // The whole entry is replaced, recovery actions included, so the caller passes a complete
    // configuration, usually one from OpenService with some fields changed.
    return change(cfg.Name, [&](ServiceConfig& c) { c = cfg; });
  }

  Error SetRecoveryActions(std::string_view name, const std::vector<std::chrono::milliseconds>& delays,
                           std::chrono::seconds resetPeriod) override {
    // Touches the two recovery fields and leaves the rest of the entry as stored.
    return change(name, [&](ServiceConfig& c) {
      c.RestartDelays = delays;
      c.ResetPeriod = resetPeriod;
    });
  }

  Error DeleteService(std::string_view name) override {
    StateLock lock(standin::lockFile());
    if (lock.error()) return standin::accessError(lock.error());
    auto list = standin::loadServices();
    if (!list) return list.error();
    for (auto it = list->begin(); it != list->end(); ++it)
      if (it->Name == name) {
        list->erase(it);
        if (auto err = saveServices(*list)) return err;
        // Deleting does not stop the process. A service still running keeps its record and pipe;
        // for a stopped one they are removed, so a later service of the same name does not inherit
        // them. The log file stays in both cases.
        if (effective(standin::readRecord(name)).State == ServiceStopped) {
          ::unlink(standin::statusFile(name).c_str());
          ::unlink(standin::controlFile(name).c_str());
        }
        return {};
      }
    return ErrServiceDoesNotExist;
  }

  Error StartService(std::string_view name, const std::vector<std::string>& args) override {
    StateLock lock(standin::lockFile());
    if (lock.error()) return standin::accessError(lock.error());
    auto cfg = OpenService(name);
    if (!cfg) return cfg.error();
    if (cfg->StartType == ServiceDisabled) return ErrServiceDisabled;
    Record rec = standin::readRecord(name);
    // Judged by the live processes, not by the stored state: after a crash the record may still
    // say running, and that must not block a new start.
    if (effective(rec).State != ServiceStopped) return ErrServiceAlreadyRunning;
    if (cfg->CommandLine.empty()) return Errorf("service %s has no command line", name);
    // A program that cannot run is the start's error, as a failed process creation would be.
    if (FindInPath(cfg->CommandLine[0]).empty()) return SysError("exec", cfg->CommandLine[0], ENOENT);
    const std::string host = supervisorProgram();
    if (host.empty() || FindInPath(host).empty())
      return Errorf("the service supervisor vorn-svchost was not found (%s)", host.empty() ? "not built" : host);
    DetachedSpec spec;
    spec.argv = {host, std::string(name)};
    // The supervisor gets the service name and then the start arguments: starting "web" with "-v"
    // runs host, "web", "-v".
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.folder = "/";
    spec.outputPath = standin::outputFile(name);
    // Hands over the folder resolved here, so ServiceStateFolder gives the same answer in the
    // child, and UsesSystemd is false there.
    spec.env = {{"VORN_SERVICE_ROOT", ServiceStateFolder()}};
    // The record says start pending before the supervisor can act; it and the service wait for
    // this lock, so their writes always come after.
    rec.state = ServiceStartPending;
    // An old pid has to go: effective accepts a start without a process only when pid is 0, and
    // the report functions fill in a pid only when none is recorded.
    rec.pid = 0;
    rec.supervisor = 0;
    // A stop asked of the previous run must not count against this one. The failure count and time
    // are carried over from the old record.
    rec.stopAsked = false;
    if (auto err = standin::writeRecord(name, rec)) return err;
    auto pid = SpawnDetached(spec);
    if (!pid) {
      // Takes back the start pending written above, so the record matches the failed start.
      rec.state = ServiceStopped;
      IgnoreError(standin::writeRecord(name, rec), "the spawn error is the one reported; the record only says stopped");
      return pid.error();
    }
    // effective needs this id to tell a launch in progress from a dead one. The lock is still
    // held, so this second write cannot overwrite a report from the new service.
    rec.supervisor = *pid;
    return standin::writeRecord(name, rec);
  }

  Result<ServiceStatus> ControlService(std::string_view name, uint32_t control) override {
    StateLock lock(standin::lockFile());
    if (lock.error()) return Unexpected(standin::accessError(lock.error()));
    auto cfg = OpenService(name);
    if (!cfg) return Unexpected(cfg.error());
    Record rec = standin::readRecord(name);
    ServiceStatus st = effective(rec);
    // The pipe flag comes from the service's own report through ReportServiceStatusEx; without it
    // a stop is sent as a signal.
    const bool toPipe = rec.pipe && st.State != ServiceStopped;
    switch (control) {
      case ServiceControlInterrogate:
        if (toPipe && st.State == ServiceRunning)
          IgnoreError(sendControl(name, control),
                      "an interrogation asks the service for its status; the record answers either way");
        return st;
      case ServiceControlStop:
      case ServiceControlShutdown: {
        if (st.State == ServiceStopped) return Unexpected(ErrServiceNotActive);
        // Beyond this check and the one before it st.Pid is above 0, because effective gives the
        // remaining states only for a live process. The group kill below depends on that: kill
        // with 0 would signal the caller's own process group.
        if (st.State == ServiceStartPending) return Unexpected(ErrServiceCannotAcceptCtrl);
        if (toPipe) {
          const uint32_t accept = control == ServiceControlStop ? AcceptStop : AcceptShutdown;
          // A service that accepts AcceptStop but not AcceptShutdown takes a stop and refuses a
          // shutdown.
          if ((st.ControlsAccepted & accept) == 0) return Unexpected(ErrServiceCannotAcceptCtrl);
          if (auto err = sendControl(name, control)) return Unexpected(err);
          // The stop is noted once the pipe has taken it; the state is left for the service to
          // report. Its report needs the same lock, so this write of the older record cannot undo
          // it.
          rec.stopAsked = true;
          if (auto err = standin::writeRecord(name, rec)) return Unexpected(err);
          // This is the status from before the request, usually running. A caller waiting for the
          // end has to query again.
          return st;
        }
        // A service without a control pipe gets the stop as SIGTERM to its process group.
        ::kill(-st.Pid, SIGTERM);
        ::kill(st.Pid, SIGTERM);
        // The group signal reaches the service's children if it leads a group, and the direct one
        // reaches it if it does not. A process already gone by now is answered as stopped, without
        // rewriting the record.
        if (!ProcessAlive(st.Pid)) return ServiceStatus{ServiceStopped, 0, 0, rec.exitCode};
        // A service without a pipe may never report, so the pending stop is recorded for it here.
        rec.state = ServiceStopPending;
        rec.stopAsked = true;
        if (auto err = standin::writeRecord(name, rec)) return Unexpected(err);
        return ServiceStatus{ServiceStopPending, st.Pid, st.ControlsAccepted, rec.exitCode};
      }
      default:
        // User-defined controls (128 to 255) reach a service that reads its pipe.
        if (control >= 128 && control <= 255 && toPipe && st.State == ServiceRunning) {
          if (auto err = sendControl(name, control)) return Unexpected(err);
          return st;
        }
        // Also the answer for a number in range that cannot be delivered: 200 is refused for a
        // stopped service or one without a pipe, just as 127 and 256 are for a running one.
        return Unexpected(ErrInvalidServiceControl);
    }
  }

  Result<ServiceStatus> QueryServiceStatus(std::string_view name) override {
    // Looks the name up first, because readRecord gives defaults for an unknown name and the
    // service would seem to exist. No lock is taken, so a query does not wait for a start in
    // progress.
    auto cfg = OpenService(name);
    if (!cfg) return Unexpected(cfg.error());
    return effective(standin::readRecord(name));
  }

  Result<std::vector<ServiceConfig>> ListServices() override { return standin::loadServices(); }

 private:
  // Edits one entry in place under the lock and writes the list back, keeping its order. An
  // unknown name leaves the file untouched.
  template <typename F>
  Error change(std::string_view name, F&& edit) {
    StateLock lock(standin::lockFile());
    if (lock.error()) return standin::accessError(lock.error());
    auto list = standin::loadServices();
    if (!list) return list.error();
    for (auto& c : *list)
      if (c.Name == name) {
        edit(c);
        return saveServices(*list);
      }
    return ErrServiceDoesNotExist;
  }
};

// A variable set to nothing counts as unset.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::string ServiceStateFolder() {
  if (const char* v = std::getenv("VORN_SERVICE_ROOT"); v && *v) {
    // Trailing slashes are cut because file names are appended with a slash of their own:
    // "/srv/state//" becomes "/srv/state", while "/" alone is kept.
    std::string root = v;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
  }
  return StandinStateFolder();
}

bool UsesSystemd() {
  // Either variable forces the file-based manager, even on a machine that runs systemd.
  if (envSet("VORN_SERVICE_ROOT") || envSet("VORN_STANDIN_ROOT")) return false;
  std::error_code ec;
  // This folder exists when systemd is the running init system. The overload with an error code
  // returns false instead of throwing when the check fails.
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

Result<std::shared_ptr<ServiceManager>> ConnectServiceManager() {
  if (UsesSystemd()) return ConnectSystemd();
  const std::string folder = ServiceStateFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Unexpected(standin::accessError(SysError("mkdir", folder, ec.value())));
  // Connecting asks for every right, as the service commands do: a caller that may not write
  // the stand-in's folder is refused here.
  if (::access(folder.c_str(), W_OK) != 0) return Unexpected(standin::accessError(SysError("access", folder, errno)));
  // Loaded just to test it: a damaged or unreadable database is refused when connecting and not at
  // the first operation. The list itself is dropped, as the manager reads it anew for each call.
  auto list = standin::loadServices();
  if (!list) return Unexpected(list.error());
  return std::shared_ptr<ServiceManager>(std::make_shared<fileServiceManager>());
}

bool RunningAsService() {
  return !CurrentServiceName().empty() || (envSet("NOTIFY_SOCKET") && envSet("INVOCATION_ID"));
}

std::string CurrentServiceName() {
  const char* v = std::getenv("VORN_SERVICE_NAME");
  return v ? v : "";
}

// Changes the state and, if none is recorded, the process id. Accepted controls, exit code and the
// pipe flag keep their recorded values, so a script's report does not alter how the service is
// stopped.
Error ReportServiceStatus(uint32_t state) {
  std::string name = CurrentServiceName();
  if (name.empty()) return Error::New("the process is not running as a service");
  StateLock lock(standin::lockFile());
  if (lock.error()) return standin::accessError(lock.error());
  // A stop pending set by the stop control stays until the process ends or reports stopped.
  Record cur = standin::readRecord(name);
  // Only a report of running is held back: after a stop was asked, "running" is stored as stop
  // pending, while "stopped" goes through. StartService sets start pending, so the next run is not
  // affected.
  if (cur.state == ServiceStopPending && state == ServiceRunning) state = ServiceStopPending;
  // The process keeps the id the start recorded: a report may come from a helper the service runs.
  if (cur.pid <= 0) cur.pid = static_cast<int>(::getpid());
  cur.state = state;
  return standin::writeRecord(name, cur);
}

// The full report, used by the dispatcher's sink. The state is stored as given, with no hold on a
// pending stop.
Error ReportServiceStatusEx(uint32_t state, uint32_t controlsAccepted, uint32_t exitCode, bool readsControls) {
  std::string name = CurrentServiceName();
  if (name.empty()) return Error::New("the process is not running as a service");
  StateLock lock(standin::lockFile());
  if (lock.error()) return standin::accessError(lock.error());
  // Read first and changed in part, so the supervisor id, the stop flag and the failure history
  // survive the report.
  Record cur = standin::readRecord(name);
  if (cur.pid <= 0) cur.pid = static_cast<int>(::getpid());
  cur.state = state;
  cur.controls = controlsAccepted;
  cur.exitCode = exitCode;
  cur.pipe = readsControls;
  return standin::writeRecord(name, cur);
}

}  // namespace vorn::platform
