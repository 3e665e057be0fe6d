// endpoint.h — the process-wide endpoint breaker and the TCP probe of network-share roots.
//
// When the file server behind a share is down, every call on it waits for the host's network
// time-outs. The breaker remembers per volume that the endpoint failed and refuses constructions
// for 30 seconds without touching the network, then lets exactly one construction try again.
// The probe dials port 445 of a share's host (3 seconds at most) before the first file-system
// call and remembers a success for 5 seconds. Both are safe to call from any task; their locks are
// never held together nor across a network or file-system call.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace vorn::localfs {

inline constexpr std::chrono::seconds BreakerOpenInterval{30};
inline constexpr std::chrono::seconds BreakerTrialLimit{120};
inline constexpr std::chrono::seconds ProbeDialLimit{3};
inline constexpr std::chrono::seconds ProbeMemory{5};
inline constexpr int ProbePort = 445;

// What tests replace: the clock of the breaker and the probe, and the probed port.
struct EndpointHooks {
  std::function<TimePoint()> now;  // empty: the system clock
  int port = ProbePort;
  std::chrono::milliseconds dialLimit = ProbeDialLimit;
};
// SetEndpointHooksForTest replaces the hooks; ResetEndpointStateForTest empties both tables and
// restores the default hooks.
void SetEndpointHooksForTest(EndpointHooks hooks);
void ResetEndpointStateForTest();

// breakerKey: the volume name of the root, or the whole root when it has none.
[[nodiscard]] std::string breakerKey(const std::string& root);

// breakerAllows: may a construction for the key go ahead now; when not, the remembered error.
struct BreakerAnswer {
  bool allowed = true;
  Error err;
};
[[nodiscard]] BreakerAnswer breakerAllows(const std::string& key);

// breakerReport records the outcome of a construction step or probe: an endpoint failure opens
// the key for 30 seconds, success or any other error closes it.
void breakerReport(const std::string& key, const Error& err);

// isEndpointUnavailableError: err is or wraps "storage endpoint unavailable" or a Windows network
// code (51, 53, 55, 59, 64, 67, 121, 240, 1203, 1231, 1232).
[[nodiscard]] bool isEndpointUnavailableError(const Error& err) noexcept;

// uncHost: the host of a UNC volume name ("\\host\share", "\\?\UNC\host\share"), "" otherwise.
[[nodiscard]] std::string uncHost(const std::string& volume);

// probeAddress: host + ":" + port, with an IPv6 literal in brackets ("[::1]:445").
[[nodiscard]] std::string probeAddress(const std::string& host, int port);

// probeEndpoint dials port 445 of the host of a share root; success at once for other roots and
// within 5 seconds of an earlier success for the same volume.
[[nodiscard]] Error probeEndpoint(const std::string& root);

// The number of dials the probe has made (for tests).
[[nodiscard]] int probeDialCountForTest();

}  // namespace vorn::localfs
