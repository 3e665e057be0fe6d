#include "platform/os_name.h"

namespace vorn::platform {

std::string_view OSName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

}  // namespace vorn::platform
