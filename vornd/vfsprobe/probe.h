// probe.h — the VFS prober: builds a VFS definition's back end, checks that its storage answers
// within a time limit, releases it again, and explains a failure as a phase and one readable line
// with every secret of the definition blanked out.
//
// Runner::Probe never fails: a failed build or check is OK false with a phase (Build, Connect,
// Authenticate, OpenRoot, or a stage the caller handed in; shown as "build", "connect", ...) and a
// reason. Describe and classify read the typed errors of the back ends and clients through the
// wrap chain: each back end's descriptor explains its own storage's answers (service answers,
// SFTP statuses, host keys), the rules here the caller's time limit, the network under the cloud
// clients (name resolution, time-outs, TLS) and the local file-system conditions. A type no back
// end is registered for fails the build. Nothing here keeps state: any number of tasks may probe at
// once; each probe builds and detaches its own back end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "loglib/logger.h"
#include "vfsz/vfsz/backend.h"
#include "vfsz/vfsz/vfs.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::vfsprobe {

// Phase: where a probe failed; PhaseText gives the text shown ("open_root").
using Phase = vfsz::ProbePhase;
using vfsz::PhaseText;

// Builder makes the back end of a VFS definition (the configuration model's record). It may answer neither a back end
// nor an error for a type it does not know.
class Builder {
 public:
  virtual ~Builder() = default;
  [[nodiscard]] virtual vorn::Result<vfsz::VirtualFSPtr> BuildVFS(const cfg::VFSConfig& def) = 0;
};
using BuilderPtr = std::shared_ptr<Builder>;

// Result: the outcome of one probe, as the web application receives it.
struct Result {
  bool OK = false;
  vfsprobe::Phase Phase = vfsprobe::Phase::None;  // "phase", left out when None
  std::string Reason;                             // "reason", left out when empty
  TimePoint CheckedAt{};
  int64_t DurationMs = 0;
  // The host key fingerprint an SFTP server presented when it was refused for not being pinned
  // ("hostKeyFingerprint", left out when empty): for the administrator to compare and pin.
  std::string HostKeyFingerprint;
  // JSON: {"ok":..,"phase":..,"reason":..,"checkedAt":"RFC 3339","durationMs":..}.
  [[nodiscard]] std::string JSON() const;
};

// Failure: an error with the stage at which it arose; its text is the inner error's alone.
struct Failure {
  vfsprobe::Phase Stage = Phase::None;
};
[[nodiscard]] Error MakeFailure(vfsprobe::Phase stage, Error err);

class Runner {
 public:
  Runner(
      BuilderPtr build, loglib::LoggerPtr log, std::chrono::nanoseconds timeout,
      std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); });
  [[nodiscard]] vfsprobe::Result Probe(const Context& ctx, const cfg::VFSConfig& def) const;

 private:
  BuilderPtr build_;
  loglib::LoggerPtr log_;
  std::chrono::nanoseconds timeout_;
  std::function<TimePoint()> now_;
};

// ProbeFS: the back end's own Probe when it offers one, else a listing of "/" (which may ignore
// the deadline; a warn line says so when a logger is given).
[[nodiscard]] Error ProbeFS(const Context& ctx, const loglib::LoggerPtr& log, vfsz::VirtualFS& fs);
// Describe: (phase, reason) of an error, reason scrubbed of the definition's secrets and cut to
// one line of at most 400 characters; None and empty for no error.
[[nodiscard]] std::pair<Phase, std::string> Describe(const Error& err, const cfg::VFSConfig* def);
// classify: the rule table, before scrubbing.
[[nodiscard]] std::pair<Phase, std::string> classify(const Error& err, Phase phase);
// SecretsOf: the texts to blank out of reasons, in the order they were found.
[[nodiscard]] std::vector<std::string> SecretsOf(const cfg::VFSConfig* def);

}  // namespace vorn::vfsprobe
