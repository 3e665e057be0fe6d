// settings_save.h — what the routes that store the settings document share: the answer to a
// refused or failed save, and handing stored log settings to the running logger.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vornd/cfg/srv_config.h"

namespace vorn::web {

// settingsSaveError answers a failed save of the settings document: 400 with each refused field
// and its reason ("<message>: logCfg.cfgToSyslog.address: address must be set when logging to
// syslog") when the document was refused, 500 with the message otherwise.
[[nodiscard]] Error settingsSaveError(const std::string& message, const Error& err);

// reconfigureProcessLogger hands the settings' log options to the process logger; a refusal is
// logged (tag "Reconfigure", function fn) and the logger keeps writing where it did.
void reconfigureProcessLogger(const cfg::SrvConfig& s, std::string_view fn);

}  // namespace vorn::web
