// loglib_sink.h — binds the process logger to the database's logging seam.
#pragma once

#include "loglib/logger.h"
#include "orvel/log.h"

namespace vorn::orvel {

// FromLoglib gives a database logger that writes every line to the process logger; a missing
// logger gives a discarding one.
[[nodiscard]] Logger FromLoglib(loglib::LoggerPtr logger);

}  // namespace vorn::orvel
