/*
 * Opens an address by starting xdg-open detached, passing on a spawn error and dropping the
 * process id.
 */
#include "platform/url_handler.h"

#include "platform/spawn.h"

namespace vorn::platform {

Error OpenURL(const std::string& address, const std::string& folder) {
  DetachedSpec spec;
  spec.argv = {"xdg-open", address};
  spec.folder = folder;
  auto pid = SpawnDetached(spec);
  if (!pid) return pid.error();
  return {};
}

}  // namespace vorn::platform
