// backend_tracker.h — the health of each VFS's storage back end, and when a failed one may be
// tried again.
//
// One record per VFS (not per connection): the link sets of one VFS toward several heads share
// it. Builds record "withheld" failures with a back-off of 30 s doubling to 300 s; re-probes of
// installed back ends record "degraded" failures, probed again every 60 s; any success makes the
// VFS "proven". Every change that matters to the heads calls the change callback after the
// tracker's mutex is released. Records live in memory only.
//
// Locking: mu guards every field; the controller's lock is always taken before mu, never after.
// All operations return copies and are safe from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::node {

using BackendState = std::string;
inline const BackendState BackendProven = "proven";
inline const BackendState BackendWithheld = "withheld";
inline const BackendState BackendDegraded = "degraded";

struct BackendHealth {
  std::string VfsID;
  bool Failed = false;
  BackendState State;
  vfsprobe::Result Last;
  TimePoint Since{};
  int64_t Attempts = 0;
  TimePoint NextRetryAt{};
  // JSON: "vfsId", "failed", "state", "last", "since", "attempts", "nextRetryAt".
  [[nodiscard]] std::string JSON() const;
};

class backendTracker {
 public:
  explicit backendTracker(std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); })
      : now(std::move(now)) {}

  // recordFailure: a build failed; the VFS is withheld until its back-off has passed.
  BackendHealth recordFailure(const std::string& vfsID, vfsprobe::Phase phase, const std::string& reason,
                              std::chrono::nanoseconds taken);
  // recordProbeFailure: a re-probe of an installed back end failed; degraded, again in 60 s.
  BackendHealth recordProbeFailure(const std::string& vfsID, vfsprobe::Phase phase, const std::string& reason,
                                   std::chrono::nanoseconds taken);
  void recordSuccess(const std::string& vfsID, std::chrono::nanoseconds taken);
  void forget(const std::string& vfsID);
  [[nodiscard]] std::pair<BackendHealth, bool> get(const std::string& vfsID);
  // all: every record, ordered by VFS id.
  [[nodiscard]] std::vector<BackendHealth> all();
  // due: the VFS may be built now.
  [[nodiscard]] bool due(const std::string& vfsID);
  // reprobeDue: the VFS's installed back end should be probed again now.
  [[nodiscard]] bool reprobeDue(const std::string& vfsID, std::chrono::nanoseconds period);
  void setOnChange(std::function<void()> cb);

  static constexpr std::chrono::seconds firstRetry{30};
  static constexpr std::chrono::seconds maxRetry{300};
  static constexpr std::chrono::seconds degradedRetry{60};

  std::function<TimePoint()> now;  // the clock; tests replace it before use

 private:
  BackendHealth recordFailed(const std::string& vfsID, const BackendState& state, vfsprobe::Phase phase,
                             const std::string& reason, std::chrono::nanoseconds taken);
  void changed();

  std::mutex mu_;                               // guards byVFS_ and onChange_
  std::map<std::string, BackendHealth> byVFS_;  // VFS id → record
  std::function<void()> onChange_;
};

}  // namespace vorn::node
