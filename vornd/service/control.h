// control.h — the node's own service: register it with the service manager, remove it, start,
// stop and query it. The installer runs these through "vornd svc ...", the update executor and
// the offline export and import call them directly.
//
// Every operation connects to the service manager afresh and keeps nothing between calls; each is
// synchronous in the caller's task. Concurrent callers are kept apart only by the service manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace vorn::service {

// The registration's fixed values.
inline constexpr const char* ServiceName = "vornd";
inline constexpr const char* DisplayName = "Quorvelle Vorn Daemon";
inline constexpr const char* Description =
    "Quorvelle Vorn, the file-system node of Quorvelle: serves this machine's storage to Brenmoor file-transfer "
    "servers.";

// State codes beyond the service manager's own: not registered (9) and unknown (0).
inline constexpr uint32_t StateNonExistent = 9;
inline constexpr uint32_t StateUnknown = 0;

// InstallService registers the service unless it is registered already: automatic start, the
// program's absolute path followed by "serve", restarts after 5 s, 30 s and 60 s, reset after 120 s.
[[nodiscard]] Error InstallService();
// RemoveService stops a running service first, then deletes the registration; an unregistered
// service is no error.
[[nodiscard]] Error RemoveService();
// StartService asks for a start with the arguments "is" and "manual-started" and does not wait.
[[nodiscard]] Error StartService();
// controlService sends a control and waits, polling every 300 ms for at most 30 s, until the
// service reports the wanted state.
[[nodiscard]] Error controlService(uint32_t control, uint32_t want);
// StopService is controlService with the stop control and the wanted state stopped.
[[nodiscard]] Error StopService();

// StatusResult is ServiceStatus's answer: the state code, its name and the error.
struct StatusResult {
  uint32_t code = StateUnknown;
  std::string name;
  Error err;
};
// ServiceStatus: the state of the service; an unregistered one gives 9, "non-existent" and the
// error "[9] non-existent".
[[nodiscard]] StatusResult ServiceStatus();
// IsRunning: the service reports running (4); not registered is not running and no error.
[[nodiscard]] Result<bool> IsRunning();
// IsInstalled: true unless ServiceStatus gives 9.
[[nodiscard]] bool IsInstalled();
// exePath: the path to register, the absolute form of the path this program was started with
// (".exe" appended when that names no file and has no extension).
[[nodiscard]] Result<std::string> exePath();

// serviceStatusToInt and serviceStatusToString: the code and name this program gives a state
// (1 to 7 as numbered, 9 non-existent, anything else 0 and "unknown").
[[nodiscard]] uint32_t serviceStatusToInt(uint32_t state);
[[nodiscard]] std::string serviceStatusToString(uint32_t code);

// Timing of controlService, for tests: the poll interval and the deadline.
struct ControlTiming {
  std::chrono::milliseconds poll{300};
  std::chrono::milliseconds limit{30000};
};
void setControlTiming(ControlTiming t);
// setProgramPath replaces the first process argument that exePath starts from (tests; the program
// entry sets it from argv[0]).
void setProgramPath(std::string path);

}  // namespace vorn::service
