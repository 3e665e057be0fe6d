// conn_control.h — the connection controller as the REST handlers reach it: reconciling what a
// save changed, retiring what a delete removed, re-probing a back end, waking the health
// reporter, and reading what the dashboard and the probe views show.
//
// Every operation may be called from any request task at once; the controller takes its own
// locks. Nothing here blocks for long except the reconciliations and the re-probe, which build or
// probe back ends under the controller's own time limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::interfaces {

// BackendHealthView: the controller's health record of one VFS's back end.
struct BackendHealthView {
  std::string vfsId;
  bool failed = false;
  std::string state;  // "proven", "withheld" or "degraded"
  vfsprobe::Result last;
  TimePoint since{};
  int64_t attempts = 0;
  TimePoint nextRetryAt{};  // zero when no retry is planned
};

class ConnControl {
 public:
  virtual ~ConnControl() = default;
  // ReconcileVFS builds what the stored definition wants and retires what it no longer wants.
  [[nodiscard]] virtual Error ReconcileVFS(const std::string& vfsID) = 0;
  // ReconcileRemoteEndpoint does the same for every definition that names the endpoint.
  [[nodiscard]] virtual Error ReconcileRemoteEndpoint(const std::string& endpointID) = 0;
  virtual void RemoveVFS(const std::string& vfsID) = 0;
  virtual void RemoveRemoteEndpoint(const std::string& endpointID) = 0;
  // ReprobeVFS probes the installed back end of the VFS again.
  [[nodiscard]] virtual Error ReprobeVFS(const Context& ctx, const std::string& vfsID) = 0;
  // KickHealthReport wakes the health reporter; never blocks.
  virtual void KickHealthReport() = 0;
  // IsSuperseded: the error says a later change took over the build (not a failure).
  [[nodiscard]] virtual bool IsSuperseded(const Error& err) const = 0;
  [[nodiscard]] virtual std::optional<BackendHealthView> BackendHealthOf(const std::string& vfsID) = 0;
  // DashboardJSON: the dashboard's link rows as one JSON array ("[]" for none).
  [[nodiscard]] virtual std::string DashboardJSON() = 0;
  [[nodiscard]] virtual std::string IdentityError() = 0;
  [[nodiscard]] virtual int64_t BackendFailedCount() = 0;
};

}  // namespace vorn::interfaces
