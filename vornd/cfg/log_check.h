// log_check.h — whether the running logger would take a set of log settings.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "vornd/cfg/log_config.h"

namespace vorn::cfg {

// LogRefusal: the field a refusal is about ("logCfg.cfgToSyslog.address",
// "logCfg.cfgToFile.directory", ...) and the logger's own error.
struct LogRefusal {
  std::string field;
  Error err;
};

// CheckLogConfig checks cleaned log settings against the logger without changing it: none when
// the logger would take them.
[[nodiscard]] std::optional<LogRefusal> CheckLogConfig(const LogConfig& c);

}  // namespace vorn::cfg
