/*
 * Builds each folder path from one root, read from the environment on every call, so a changed
 * variable takes effect at once.
 */
#include "platform/folders.h"

#include <cstdlib>

namespace vorn::platform {

std::string StandinRoot() {
  const char* v = std::getenv("VORN_STANDIN_ROOT");
  std::string root = v ? v : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The loop keeps a lone slash; emptying it stops joined paths from starting with "//".
  if (root == "/") root.clear();
  return root;
}

std::string ProgramFolder() { return StandinRoot() + "/opt/quorvelle/vorn"; }
std::string DataFolder() { return StandinRoot() + "/var/lib/quorvelle/vorn"; }
std::string DataLogFolder() { return DataFolder() + "/log"; }
std::string UninstallerFolder() { return StandinRoot() + "/var/lib/quorvelle/vornuninst"; }
std::string StandinStateFolder() { return StandinRoot() + "/var/lib/quorvelle-platform"; }

std::string ExecutableName(const std::string& base) { return base; }

}  // namespace vorn::platform
