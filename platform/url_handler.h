// url_handler.h — handing a web address to the desktop's default browser (the shell's URL
// handler): on this machine "xdg-open", found through PATH, started detached in the given folder.
#pragma once

#include <string>

#include "base/error.h"

namespace vorn::platform {

// OpenURL starts the handler with the address and returns at once; it never waits for the
// handler. The error says only that no handler could be started.
[[nodiscard]] Error OpenURL(const std::string& address, const std::string& folder);

}  // namespace vorn::platform
