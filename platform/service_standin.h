// service_standin.h — the pieces of the service manager stand-in that its three parties share:
// the service commands (service_manager.cpp), the supervisor program (svchost/) and the service
// side's dispatcher (service_dispatch.cpp). Not for other callers.
//
// Per service, under ServiceStateFolder()/services: "<name>.status" (the status record, JSON,
// written whole under the lock file), "<name>.ctl" (the control pipe, a FIFO the supervisor makes
// and the service reads) and "<name>.log" (the service's standard output and error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/service_manager.h"

namespace vorn::platform::standin {

// Record is a service's status record.
struct Record {
  uint32_t state = ServiceStopped;  // the last state reported (or set by the stand-in)
  int pid = 0;                      // the service's process; 0 while there is none
  int supervisor = 0;               // the supervisor that owns this run; 0 when none
  uint32_t controls = 0;            // controls accepted, as reported
  uint32_t exitCode = 0;            // exit code of the last stopped report
  bool pipe = false;                // the process reads its controls from the control pipe
  bool stopAsked = false;           // a stop or shutdown was sent to this run
  int failures = 0;                 // failures counted toward the recovery actions
  int64_t lastFailureMs = 0;        // time of the last failure (ms since the epoch); 0 when none
};

[[nodiscard]] std::string servicesFile();
[[nodiscard]] std::string lockFile();
[[nodiscard]] std::string statusFile(std::string_view name);
[[nodiscard]] std::string controlFile(std::string_view name);
[[nodiscard]] std::string outputFile(std::string_view name);

// readRecord gives the record (a missing or damaged one reads as stopped); writeRecord replaces it.
[[nodiscard]] Record readRecord(std::string_view name);
[[nodiscard]] Error writeRecord(std::string_view name, const Record& r);

// loadServices reads every registration (none when the file is missing).
[[nodiscard]] Result<std::vector<ServiceConfig>> loadServices();
[[nodiscard]] Result<ServiceConfig> findService(std::string_view name);

// accessError turns a host error that means "not allowed" into ErrServiceAccessDenied.
[[nodiscard]] Error accessError(Error err);

}  // namespace vorn::platform::standin
