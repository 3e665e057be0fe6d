// open.h — bringing the configuration up and down: Open and Close for the node service,
// OpenForMaintenance and CloseMaintenance for the command line's maintenance commands.
//
// Open runs once at service start before any other operation of the package, Close once at stop;
// after Close the package can Open a folder again in the same process. A second process that
// holds the databases makes Open fail with the database's lock error.
#pragma once

#include <functional>

#include "base/error.h"

namespace vorn::cfg {

[[nodiscard]] Error Open();
[[nodiscard]] Error Close();
[[nodiscard]] Error OpenForMaintenance();
[[nodiscard]] Error CloseMaintenance();
// InitIfNeeded stores a default settings document when none exists.
[[nodiscard]] Error InitIfNeeded();

namespace detail {
void healIdentityKey();
}  // namespace detail

}  // namespace vorn::cfg
