#include "platform/service_manager.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/folders.h"
#include "platform/spawn.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"

namespace vorn::platform {

namespace {

using json = nlohmann::ordered_json;

std::string servicesFile() { return StandinStateFolder() + "/services.json"; }
std::string lockFile() { return StandinStateFolder() + "/services.lock"; }
std::string statusFile(std::string_view name) {
  return StandinStateFolder() + "/services/" + std::string(name) + ".status";
}
std::string outputFile(std::string_view name) {
  return StandinStateFolder() + "/services/" + std::string(name) + ".log";
}

json toJSON(const ServiceConfig& c) {
  json delays = json::array();
  for (auto d : c.RestartDelays) delays.push_back(d.count());
  return json{{"name", c.Name},
              {"displayName", c.DisplayName},
              {"description", c.Description},
              {"commandLine", c.CommandLine},
              {"startType", c.StartType},
              {"restartDelaysMs", delays},
              {"resetPeriodSec", c.ResetPeriod.count()}};
}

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

Result<std::vector<ServiceConfig>> loadServices() {
  auto data = ReadStateFile(servicesFile());
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::vector<ServiceConfig>{};
    return Unexpected(data.error());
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

Error saveServices(const std::vector<ServiceConfig>& list) {
  json arr = json::array();
  for (const auto& c : list) arr.push_back(toJSON(c));
  return WriteStateFile(servicesFile(), json{{"services", arr}}.dump(2) + "\n");
}

struct RawStatus {
  uint32_t state = ServiceStopped;
  int pid = 0;
};

RawStatus readStatus(std::string_view name) {
  RawStatus st;
  auto data = ReadStateFile(statusFile(name));
  if (!data) return st;
  try {
    auto j = json::parse(*data);
    st.state = j.value("state", static_cast<uint32_t>(ServiceStopped));
    st.pid = j.value("pid", 0);
  } catch (...) {
  }
  return st;
}

Error writeStatus(std::string_view name, const RawStatus& st) {
  return WriteStateFile(statusFile(name), json{{"state", st.state}, {"pid", st.pid}}.dump() + "\n");
}

// The effective status: a service without a live process is stopped.
ServiceStatus effective(const RawStatus& raw) {
  if (raw.pid <= 0 || !ProcessAlive(raw.pid) || raw.state == ServiceStopped) return ServiceStatus{ServiceStopped, 0};
  return ServiceStatus{raw.state, raw.pid};
}

class fileServiceManager final : public ServiceManager {
 public:
  Error CreateService(const ServiceConfig& cfg) override {
    StateLock lock(lockFile());
    if (lock.error()) return lock.error();
    auto list = loadServices();
    if (!list) return list.error();
    for (const auto& c : *list)
      if (c.Name == cfg.Name) return ErrServiceExists;
    list->push_back(cfg);
    return saveServices(*list);
  }

  Result<ServiceConfig> OpenService(std::string_view name) override {
    auto list = loadServices();
    if (!list) return Unexpected(list.error());
    for (const auto& c : *list)
      if (c.Name == name) return c;
    return Unexpected(ErrServiceDoesNotExist);
  }

  Error UpdateService(const ServiceConfig& cfg) override {
    StateLock lock(lockFile());
    if (lock.error()) return lock.error();
    auto list = loadServices();
    if (!list) return list.error();
    for (auto& c : *list)
      if (c.Name == cfg.Name) {
        c = cfg;
        return saveServices(*list);
      }
    return ErrServiceDoesNotExist;
  }

  Error DeleteService(std::string_view name) override {
    StateLock lock(lockFile());
    if (lock.error()) return lock.error();
    auto list = loadServices();
    if (!list) return list.error();
    for (auto it = list->begin(); it != list->end(); ++it)
      if (it->Name == name) {
        list->erase(it);
        if (auto err = saveServices(*list)) return err;
        if (effective(readStatus(name)).State == ServiceStopped) ::unlink(statusFile(name).c_str());
        return {};
      }
    return ErrServiceDoesNotExist;
  }

  Error StartService(std::string_view name, const std::vector<std::string>& args) override {
    StateLock lock(lockFile());
    if (lock.error()) return lock.error();
    auto cfg = OpenService(name);
    if (!cfg) return cfg.error();
    if (cfg->StartType == ServiceDisabled) return ErrServiceDisabled;
    if (effective(readStatus(name)).State != ServiceStopped) return ErrServiceAlreadyRunning;
    if (cfg->CommandLine.empty()) return Errorf("service %s has no command line", name);
    DetachedSpec spec;
    spec.argv = cfg->CommandLine;
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.folder = "/";
    spec.outputPath = outputFile(name);
    spec.env = {{"VORN_SERVICE_NAME", std::string(name)}, {"VORN_SERVICE_STATUS", statusFile(name)}};
    // The status file says start pending before the process can report anything; the process's
    // own reports wait for this lock, so they always come after.
    if (auto err = writeStatus(name, RawStatus{ServiceStartPending, 0})) return err;
    auto pid = SpawnDetached(spec);
    if (!pid) {
      (void)writeStatus(name, RawStatus{ServiceStopped, 0});
      return pid.error();
    }
    return writeStatus(name, RawStatus{ServiceStartPending, *pid});
  }

  Result<ServiceStatus> ControlService(std::string_view name, uint32_t control) override {
    StateLock lock(lockFile());
    if (lock.error()) return Unexpected(lock.error());
    auto cfg = OpenService(name);
    if (!cfg) return Unexpected(cfg.error());
    auto raw = readStatus(name);
    auto st = effective(raw);
    switch (control) {
      case ServiceControlInterrogate:
        return st;
      case ServiceControlStop:
      case ServiceControlShutdown: {
        if (st.State == ServiceStopped) return Unexpected(ErrServiceNotActive);
        if (st.State == ServiceStartPending) return Unexpected(ErrServiceCannotAcceptCtrl);
        ::kill(-st.Pid, SIGTERM);
        ::kill(st.Pid, SIGTERM);
        if (!ProcessAlive(st.Pid)) return ServiceStatus{ServiceStopped, 0};
        raw.state = ServiceStopPending;
        if (auto err = writeStatus(name, raw)) return Unexpected(err);
        return ServiceStatus{ServiceStopPending, st.Pid};
      }
      default:
        return Unexpected(ErrInvalidServiceControl);
    }
  }

  Result<ServiceStatus> QueryServiceStatus(std::string_view name) override {
    auto cfg = OpenService(name);
    if (!cfg) return Unexpected(cfg.error());
    return effective(readStatus(name));
  }

  Result<std::vector<ServiceConfig>> ListServices() override { return loadServices(); }
};

}  // namespace

Result<std::shared_ptr<ServiceManager>> ConnectServiceManager() {
  auto list = loadServices();
  if (!list) return Unexpected(list.error());
  return std::shared_ptr<ServiceManager>(std::make_shared<fileServiceManager>());
}

bool RunningAsService() { return !CurrentServiceName().empty(); }

std::string CurrentServiceName() {
  const char* v = std::getenv("VORN_SERVICE_NAME");
  return v ? v : "";
}

Error ReportServiceStatus(uint32_t state) {
  std::string name = CurrentServiceName();
  if (name.empty()) return Error::New("the process is not running as a service");
  StateLock lock(lockFile());
  if (lock.error()) return lock.error();
  // A stop pending set by the stop control stays until the process ends or reports stopped.
  RawStatus cur = readStatus(name);
  if (cur.state == ServiceStopPending && state == ServiceRunning) state = ServiceStopPending;
  // The process keeps the id the start recorded: a report may come from a helper the service runs.
  int pid = cur.pid > 0 ? cur.pid : static_cast<int>(::getpid());
  return writeStatus(name, RawStatus{state, pid});
}

}  // namespace vorn::platform
