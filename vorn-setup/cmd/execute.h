// execute.h — the vorn-setup command line: no argument at all opens the installer window; the
// commands gui, install, uninstall and uninstallgui pick the other jobs.
#pragma once

#include <string>
#include <vector>

namespace vorn::setupcmd {

// Execute runs the program for its arguments (argv without the program name) and returns the
// process's exit code when the chosen job returns; the window jobs and failing console flows end
// the process themselves.
int Execute(const std::vector<std::string>& args);

}  // namespace vorn::setupcmd
