// web_node.h — what the admin web server needs of the node it serves.
//
// The web server reads the two allow lists per request, refreshes the settings copy after the
// set-up and restore paths have stored new settings, and asks the node to reconcile its links
// after a configuration was replaced. Every operation may be called from any request task.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "utilz/netlist.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/interfaces/conn_control.h"
#include "vornd/interfaces/update_control.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::interfaces {

class WebNode {
 public:
  virtual ~WebNode() = default;
  // refreshAndGetAtomicCfgAndLists reloads the settings copy and refills both allow lists from it.
  virtual cfg::SrvConfig refreshAndGetAtomicCfgAndLists() = 0;
  // The allow lists of "/metrics" and of the "/api/v1" group; never null.
  [[nodiscard]] virtual std::shared_ptr<utilz::IPNetList> MetricsAllowList() = 0;
  [[nodiscard]] virtual std::shared_ptr<utilz::IPNetList> GeneralAllowList() = 0;
  // ReconcileConns reconciles every link with the stored configuration; nothing (no error) when
  // the node runs no connection controller.
  [[nodiscard]] virtual Error ReconcileConns() = 0;
  // Updates: the node's update manager; null when the node has none (its routes answer 501).
  [[nodiscard]] virtual std::shared_ptr<UpdateControl> Updates() { return nullptr; }
  // Controller: the connection controller; null while the node runs none.
  [[nodiscard]] virtual std::shared_ptr<ConnControl> Controller() { return nullptr; }
  // ProbeBuilder: the back-end construction the links use, for probes the web server runs by
  // itself; null when the node cannot build back ends.
  [[nodiscard]] virtual vfsprobe::BuilderPtr ProbeBuilder() { return nullptr; }
  // CheckScript compiles a script's code under its name as its runs will, and runs nothing: an
  // empty text when it compiles (and when the node runs no scripts), else the engine's message
  // with the line and column; an error when the check could not be made.
  [[nodiscard]] virtual Result<std::string> CheckScript(const std::string& name, const std::string& code) {
    (void)name;
    (void)code;
    return std::string();
  }
  // WakePendingWaiter wakes the waiter for updates pending an idle moment; never blocks (a wake
  // already pending is enough).
  virtual void WakePendingWaiter() {}
};

}  // namespace vorn::interfaces
