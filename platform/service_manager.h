// service_manager.h — this machine's service manager: registered services, starting them as
// processes of their own, controls, the states services report and the restarts after failures.
//
// Two forms sit behind one interface, chosen in ConnectServiceManager:
// - the stand-in of the Windows Service Control Manager, used whenever VORN_SERVICE_ROOT or
//   VORN_STANDIN_ROOT is set and on machines without systemd. Registrations live in one JSON file
//   under ServiceStateFolder(), written whole. StartService launches the supervisor program
//   "vorn-svchost" detached; it starts the registered command line (with the start arguments
//   after it) as its child, keeps the status record the service reports, and applies the
//   recovery actions when the process ends without having reported stopped. The started process
//   learns its service name, its status record and its control pipe from the environment
//   (VORN_SERVICE_NAME, VORN_SERVICE_STATUS, VORN_SERVICE_CONTROL) and reports its states through
//   ReportServiceStatus. A service that reported it reads the control pipe gets its controls
//   there; any other one gets SIGTERM for the stop control. The state of a service follows its
//   process: once the process has ended the service is stopped, whatever it reported last.
// - systemd, when /run/systemd/system exists and no stand-in root is set: a unit file per
//   service, driven through systemctl (systemd_unit.h).
//
// Every operation connects afresh, so separate processes (the installer, the node's own service
// commands, the service itself) see one another's changes at once. All operations may run
// concurrently from any task or process; each read-change-write holds the stand-in's lock file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorn::platform {

// Service states as the service manager numbers them.
enum ServiceState : uint32_t {
  ServiceStopped = 1,
  ServiceStartPending = 2,
  ServiceStopPending = 3,
  ServiceRunning = 4,
  ServiceContinuePending = 5,
  ServicePausePending = 6,
  ServicePaused = 7,
};

// Controls a service accepts.
inline constexpr uint32_t ServiceControlStop = 1;
inline constexpr uint32_t ServiceControlInterrogate = 4;
inline constexpr uint32_t ServiceControlShutdown = 5;

// Start types.
inline constexpr uint32_t ServiceAutoStart = 2;
inline constexpr uint32_t ServiceDemandStart = 3;
inline constexpr uint32_t ServiceDisabled = 4;

// The service manager's refusals, with its own texts.
inline const Error ErrServiceDoesNotExist =
    Error::Sentinel(ErrorCode::NotFound, "The specified service does not exist as an installed service.");
inline const Error ErrServiceExists =
    Error::Sentinel(ErrorCode::AlreadyExists, "The specified service already exists.");
inline const Error ErrServiceAlreadyRunning = Error::Sentinel("An instance of the service is already running.");
inline const Error ErrServiceNotActive = Error::Sentinel("The service has not been started.");
inline const Error ErrServiceDisabled = Error::Sentinel(
    "The service cannot be started, either because it is disabled or because it has no enabled devices associated with "
    "it.");
inline const Error ErrServiceCannotAcceptCtrl =
    Error::Sentinel("The service cannot accept control messages at this time.");
inline const Error ErrInvalidServiceControl = Error::Sentinel("The requested control is not valid for this service.");
// The caller may not change the service manager's state (the stand-in's folder is not writable).
inline const Error ErrServiceAccessDenied = Error::Sentinel(ErrorCode::Permission, "Access is denied.");

// Controls a running service says it accepts (bit mask, as the service manager numbers them).
inline constexpr uint32_t AcceptStop = 1;
inline constexpr uint32_t AcceptShutdown = 4;

// A service's registration.
struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> CommandLine;  // program path and its registered arguments
  uint32_t StartType = ServiceAutoStart;
  // Recovery: the delays of the restarts after the first, second and later failures, and the
  // period without failures after which the failure count is reset. A failure is the end of the
  // service's process without a stopped report (or a stop it was asked for).
  std::vector<std::chrono::milliseconds> RestartDelays;
  std::chrono::seconds ResetPeriod{0};
};

struct ServiceStatus {
  uint32_t State = ServiceStopped;
  int Pid = 0;                    // the service's process while it has one; 0 otherwise
  uint32_t ControlsAccepted = 0;  // AcceptStop | AcceptShutdown, as the service reported them
  uint32_t ExitCode = 0;          // the exit code of the last stopped report
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // CreateService registers a service; ErrServiceExists when the name is taken.
  [[nodiscard]] virtual Error CreateService(const ServiceConfig& cfg) = 0;
  // OpenService gives a registration; ErrServiceDoesNotExist when there is none.
  [[nodiscard]] virtual Result<ServiceConfig> OpenService(std::string_view name) = 0;
  // UpdateService replaces an existing registration (ErrServiceDoesNotExist otherwise).
  [[nodiscard]] virtual Error UpdateService(const ServiceConfig& cfg) = 0;
  // DeleteService removes a registration; a running process is left to end on its own.
  [[nodiscard]] virtual Error DeleteService(std::string_view name) = 0;
  // StartService launches the command line with args after it; the answer comes once the process
  // runs (start pending). ErrServiceAlreadyRunning unless the service is stopped;
  // ErrServiceDisabled for a disabled one; a launch failure is returned as the host's error.
  [[nodiscard]] virtual Error StartService(std::string_view name, const std::vector<std::string>& args) = 0;
  // ControlService sends a control and answers the status after it. Stop: ErrServiceNotActive
  // when stopped, ErrServiceCannotAcceptCtrl while start pending; the answer is stop pending, or
  // stopped when the process has ended already. Interrogate: the current status.
  [[nodiscard]] virtual Result<ServiceStatus> ControlService(std::string_view name, uint32_t control) = 0;
  // QueryServiceStatus gives the current status of a registered service.
  [[nodiscard]] virtual Result<ServiceStatus> QueryServiceStatus(std::string_view name) = 0;
  // ListServices gives every registration, in registration order.
  [[nodiscard]] virtual Result<std::vector<ServiceConfig>> ListServices() = 0;
  // SetRecoveryActions replaces the restart delays and the reset period of a registration.
  [[nodiscard]] virtual Error SetRecoveryActions(std::string_view name,
                                                 const std::vector<std::chrono::milliseconds>& delays,
                                                 std::chrono::seconds resetPeriod) = 0;
};

// ServiceStateFolder: the stand-in's folder of registrations and status records:
// VORN_SERVICE_ROOT when set, else StandinStateFolder() (folders.h).
[[nodiscard]] std::string ServiceStateFolder();
// UsesSystemd: the form ConnectServiceManager picks is systemd (/run/systemd/system exists and
// neither VORN_SERVICE_ROOT nor VORN_STANDIN_ROOT is set).
[[nodiscard]] bool UsesSystemd();

// ConnectServiceManager connects to the machine's service manager. The stand-in fails with
// ErrServiceAccessDenied when its folder cannot be written by the caller, and with the host's
// error when it cannot be made or its registration file cannot be read.
[[nodiscard]] Result<std::shared_ptr<ServiceManager>> ConnectServiceManager();

// The service side. RunningAsService: this process was started by the service manager (the
// stand-in's VORN_SERVICE_NAME, or systemd's NOTIFY_SOCKET with INVOCATION_ID).
// CurrentServiceName: its service name (empty when not a stand-in service).
[[nodiscard]] bool RunningAsService();
[[nodiscard]] std::string CurrentServiceName();
// ReportServiceStatus records the state of the calling service process.
[[nodiscard]] Error ReportServiceStatus(uint32_t state);
// ReportServiceStatusEx records a full report: the state, the controls accepted and the exit code;
// readsControls says the process takes its controls from its control pipe.
[[nodiscard]] Error ReportServiceStatusEx(uint32_t state, uint32_t controlsAccepted, uint32_t exitCode,
                                          bool readsControls);

}  // namespace vorn::platform
