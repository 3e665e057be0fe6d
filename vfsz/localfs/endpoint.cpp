/*
 * Decides from two process-wide tables whether work on a storage root may go ahead. breakerAllows
 * and breakerReport form a pair: the first turns an expired refusal into a trial, the second ends
 * the trial by reopening or erasing the key. probeEndpoint dials the host in the root's volume
 * name and remembers successes, but leaves the breaker alone, so its result counts there only once
 * it is passed to breakerReport. Both read the time through the replaceable hooks.
 */
#include "vfsz/localfs/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/net.h"
#include "platform/sys_error.h"
#include "platform/win_path.h"
#include "vfsz/vfsz/errors.h"

namespace vorn::localfs {

namespace {

// A key without an entry is closed. An entry refuses until openUntil, or, while probing is set,
// until the trial reports or has run for BreakerTrialLimit.
struct breakerState {
  TimePoint openUntil{};
  bool probing = false;
  TimePoint probeStarted{};
  Error lastErr;
};

Mutex hooksMu;
EndpointHooks hooks GUARDED_BY(hooksMu);

Mutex breakerMu;
std::map<std::string, breakerState> breakers GUARDED_BY(breakerMu);

Mutex probeMu;
std::map<std::string, TimePoint> probed GUARDED_BY(probeMu);  // volume → time of the last successful probe

// Atomic because probeEndpoint counts a dial while holding no lock.
std::atomic<int> dialCount{0};

// Gives a copy, so a hook runs after hooksMu is released and a replacement meanwhile cannot pull
// it away.
EndpointHooks currentHooks() {
  MutexLock lock(hooksMu);
  return hooks;
}

TimePoint now() {
  auto h = currentHooks();
  return h.now ? h.now() : Clock::now();
}

// dial opens a TCP connection to host:port within the limit and closes it at once.
Error dial(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto fd = platform::DialTCP(Background(), host, port, limit);
  if (fd) return {};
  const platform::DialFailure* f = As<platform::DialFailure>(fd.error());
  if (!f) return fd.error();
  switch (f->step) {
    case platform::DialStep::Lookup:
      // Lookup failures carry resolver codes, which are not errno values and need gai_strerror for
      // their text.
      return Errorf("lookup %s: %s", host, std::string(gai_strerror(f->code)));
    case platform::DialStep::Socket:
      return platform::SysError("socket", "", f->code);
    case platform::DialStep::NoAddress:
      return Error::New("no address");
    case platform::DialStep::Canceled:
      return fd.error();
    default:
      return platform::SysError("dial tcp", "", f->code);
  }
}

}  // namespace

void SetEndpointHooksForTest(EndpointHooks h) {
  MutexLock lock(hooksMu);
  hooks = std::move(h);
}

void ResetEndpointStateForTest() {
  {
    MutexLock lock(hooksMu);
    hooks = EndpointHooks{};
  }
  {
    MutexLock lock(breakerMu);
    breakers.clear();
  }
  {
    MutexLock lock(probeMu);
    probed.clear();
  }
  dialCount = 0;
}

int probeDialCountForTest() { return dialCount.load(); }

std::string breakerKey(const std::string& root) {
  std::string v = platform::VolumeName(root);
  return v.empty() ? root : v;
}

// A caller let through on an existing entry owns the trial and should report its outcome;
// otherwise the key stays blocked for 120 seconds.
BreakerAnswer breakerAllows(const std::string& key) {
  // Read before breakerMu is taken, since now() locks hooksMu.
  TimePoint t = now();
  MutexLock lock(breakerMu);
  auto it = breakers.find(key);
  if (it == breakers.end()) return {true, {}};
  breakerState& s = it->second;
  if (s.probing && t - s.probeStarted < BreakerTrialLimit) return {false, s.lastErr};
  if (!s.probing && t < s.openUntil) return {false, s.lastErr};
  // Reached when the 30 seconds are over or an earlier trial has expired; restarting probeStarted
  // keeps other callers out again.
  s.probing = true;
  s.probeStarted = t;
  return {true, {}};
}

void breakerReport(const std::string& key, const Error& err) {
  const bool endpoint = isEndpointUnavailableError(err);
  TimePoint t = now();
  MutexLock lock(breakerMu);
  if (endpoint) {
    breakerState& s = breakers[key];
    s.probing = false;
    s.openUntil = t + BreakerOpenInterval;
    s.lastErr = err;
  } else {
    breakers.erase(key);
  }
}

bool isEndpointUnavailableError(const Error& err) noexcept {
  if (!err) return false;
  // Needed besides the code check: probeEndpoint puts its cause into the message as text only, so
  // just the wrapped sentinel identifies it.
  if (Is(err, vfsz::ErrStorageEndpointUnavailable)) return true;
  return platform::IsNetworkCode(platform::WinCodeOf(err));
}

std::string uncHost(const std::string& volume) {
  std::string up;
  for (char c : volume) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto sep = [](char c) { return platform::IsPathSeparator(c); };
  std::string rest;
  if (up.size() >= 8 && sep(up[0]) && sep(up[1]) && up[2] == '?' && sep(up[3]) && up.compare(4, 3, "UNC") == 0 &&
      sep(up[7])) {
    rest = volume.substr(8);
  } else if (volume.size() >= 2 && sep(volume[0]) && sep(volume[1]) &&
             !(volume.size() >= 4 && (volume[2] == '?' || volume[2] == '.') && sep(volume[3]))) {
    rest = volume.substr(2);
  } else {
    return "";
  }
  size_t k = rest.find_first_of("\\/");
  return k == std::string::npos ? rest : rest.substr(0, k);
}

std::string probeAddress(const std::string& host, int port) {
  // A colon cannot occur in a host name or IPv4 address, so it marks an IPv6 literal.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Error probeEndpoint(const std::string& root) {
  const std::string volume = platform::VolumeName(root);
  const std::string host = uncHost(volume);
  if (host.empty()) return {};
  const TimePoint t = now();
  {
    // The lock ends with this block, so a slow dial does not hold up probes of other volumes.
    MutexLock lock(probeMu);
    auto it = probed.find(volume);
    if (it != probed.end() && t - it->second < ProbeMemory) return {};
  }
  const EndpointHooks h = currentHooks();
  std::string dialHost = host;
  // An IPv6 literal is dialled in brackets; the resolver takes it bare.
  if (dialHost.size() > 2 && dialHost.front() == '[' && dialHost.back() == ']')
    dialHost = dialHost.substr(1, dialHost.size() - 2);
  ++dialCount;
  Error err = dial(dialHost, h.port, h.dialLimit);
  if (err) {
    {
      MutexLock lock(probeMu);
      probed.erase(volume);
    }
    return Errorf("%w: host %s is not reachable on TCP port %d: %v", vfsz::ErrStorageEndpointUnavailable, host, h.port,
                  err);
  }
  MutexLock lock(probeMu);
  // Takes the time anew, so the 5 seconds count from the end of the dial.
  probed[volume] = now();
  return {};
}

}  // namespace vorn::localfs
