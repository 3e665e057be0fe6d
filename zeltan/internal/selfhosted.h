// selfhosted.h — the build id under which the compiled self-hosted built-ins are written and read,
// shared by the build step that writes them and the worker pool that reads them. A compiled form
// from another interpreter version carries another id and is not used (the built-ins are then
// compiled as usual).
#pragma once

#include <js/BuildId.h>
#include <jsapi.h>

#include <cstring>

namespace vorn::zeltan::internal {

inline bool AppendInterpreterBuildId(JS::BuildIdCharVector* id) {
  static constexpr char kPrefix[] = "vorn-zeltan ";
  const char* version = JS_GetImplementationVersion();
  return id->append(kPrefix, sizeof kPrefix - 1) && id->append(version, std::strlen(version));
}

// The compiled built-ins embedded by the build (from start to end).
extern "C" const unsigned char vorn_zeltan_selfhosted_start[];
extern "C" const unsigned char vorn_zeltan_selfhosted_end[];

}  // namespace vorn::zeltan::internal
