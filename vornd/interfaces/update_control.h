// update_control.h — the node's update manager as the update REST resources reach it.
//
// Every operation may be called from any request task at once; the manager keeps two stagings
// apart itself (the second fails at once) and the update files are replaced whole.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/update/relz/channel.h"
#include "vornd/update/upgrade/state.h"

namespace vorn::interfaces {

// ErrInContainer refuses every apply of a node that runs in a container.
inline const Error ErrInContainer =
    Error::Sentinel("this node runs in a container and never updates itself; deploy a newer image instead");

// UpdateApply: an apply request (an empty version is the channel's current release).
struct UpdateApply {
  std::string BaseURL;
  std::string Version;
  std::string Source;
  bool ForceRollback = false;
};

class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  // CheckUpdate reads the channel (recording the check) and gives the release it offers.
  [[nodiscard]] virtual Result<relz::ChannelRelease> CheckUpdate(const std::string& baseOverride,
                                                                 const std::string& source) = 0;
  // ApplyUpdate stages and launches the executor: its process id and the version.
  [[nodiscard]] virtual Result<std::pair<int, std::string>> ApplyUpdate(const UpdateApply& req) = 0;
  // ApplyUpdateWhenIdle stages and leaves the update pending: the version.
  [[nodiscard]] virtual Result<std::string> ApplyUpdateWhenIdle(const UpdateApply& req) = 0;
  // CancelPendingUpdate: whether a pending update was removed.
  virtual bool CancelPendingUpdate() = 0;
  [[nodiscard]] virtual std::string updateDataDir() = 0;
  [[nodiscard]] virtual upgrade::Activity activitySnapshot() = 0;
  [[nodiscard]] virtual std::string resolveUpdateBase(const std::string& override) = 0;
  [[nodiscard]] virtual cfg::UpdatePolicy effectivePolicy() = 0;
  // inContainer: the node runs in a container (it never updates itself).
  [[nodiscard]] virtual bool inContainer() const = 0;
};

}  // namespace vorn::interfaces
