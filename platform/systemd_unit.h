// systemd_unit.h — the systemd form of the service manager: a unit file per service under
// /etc/systemd/system, driven through systemctl, and the notifications a service sends back.
//
// systemd has no counterpart of two registration settings: the recovery delays cannot escalate
// (the unit restarts after the first delay every time, with no limit on the number of restarts)
// and a start takes no arguments (StartService ignores them, as the node's service host does).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/service_manager.h"

namespace vorn::platform {

// SystemdUnitText is the unit file of a registration: Type=notify, ExecStart with the program
// path quoted by systemd's rules followed by the registered arguments, Restart=on-failure after
// the first recovery delay (a stopped report with exit code 1 is not a failure), and enabled for
// the multi-user target when the start type is automatic.
[[nodiscard]] std::string SystemdUnitText(const ServiceConfig& cfg);
// SystemdQuote quotes one command-line word for ExecStart ("%" and "$" doubled, "\" and '"'
// escaped, the whole in double quotes).
[[nodiscard]] std::string SystemdQuote(std::string_view word);

// ConnectSystemd connects to systemd (it fails when systemctl is not there).
[[nodiscard]] Result<std::shared_ptr<ServiceManager>> ConnectSystemd();

// SdNotify sends one notification datagram (such as "READY=1") to the socket that NOTIFY_SOCKET
// names ("@" for the abstract namespace). Without NOTIFY_SOCKET nothing is sent and nothing fails.
[[nodiscard]] Error SdNotify(std::string_view state);

}  // namespace vorn::platform
