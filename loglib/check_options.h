// check_options.h — checking logger options without making or changing a logger.
//
// Settings that are stored now and applied to the running logger later (the node's log settings)
// are checked with CheckOptions before they are stored, so a stored setting never makes the
// logger refuse it afterwards.
#pragma once

#include <vector>

#include "base/error.h"
#include "loglib/logger.h"

namespace vorn::loglib {

// CheckOptions tells whether New would accept the options: the same error text for the same
// option set, including a log folder that cannot be created. The folder is tested by making it;
// the levels the check made are removed again, so it leaves nothing behind.
[[nodiscard]] vorn::Error CheckOptions(std::vector<LoggerOption> opts);

}  // namespace vorn::loglib
