// web_control.h — the connection controller as the admin web server reaches it: the REST
// handlers' view (interfaces::ConnControl) over a controller, and the back-end construction the
// links use, for the probes the web server runs by itself.
#pragma once

#include <memory>

#include "vornd/interfaces/conn_control.h"
#include "vornd/server/conn_controller.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::node {

// NewWebConnControl: the handlers' view of the controller (which must not be null).
[[nodiscard]] std::shared_ptr<interfaces::ConnControl> NewWebConnControl(connControllerPtr c);
// NewProbeBuilder: the node's back-end builder whose back ends log through the controller's log
// callback (a callback that does nothing without a controller).
[[nodiscard]] vfsprobe::BuilderPtr NewProbeBuilder(const connControllerPtr& c);

}  // namespace vorn::node
