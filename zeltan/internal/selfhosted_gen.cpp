// selfhosted_gen.cpp — writes the compiled form of the interpreter's self-hosted built-ins to a
// file at build time, so that the first context of a process reads it instead of compiling the
// built-ins (most of the cost of the first run of a process).
//
// Usage: vorn_zeltan_selfhosted <output file>
#include <js/BuildId.h>
#include <js/Initialization.h>
#include <jsapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zeltan/internal/selfhosted.h"

namespace {

std::vector<uint8_t> written;

bool keep(JSContext*, JS::SelfHostedCache cache) {
  written.assign(cache.begin(), cache.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  if (!JS_Init()) {
    std::fprintf(stderr, "the script interpreter could not start\n");
    return 1;
  }
  JS::SetProcessBuildIdOp(vorn::zeltan::internal::AppendInterpreterBuildId);
  JSContext* cx = JS_NewContext(64u * 1024 * 1024);
  if (!cx || !JS::InitSelfHostedCode(cx, nullptr, keep) || written.empty()) {
    std::fprintf(stderr, "the built-ins did not compile\n");
    return 1;
  }
  // Written under a temporary name and renamed, so an interrupted build leaves no partial file.
  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  bool ok = std::fwrite(written.data(), 1, written.size(), f) == written.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::perror(out.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  // The process ends here without taking the interpreter down: nothing of it outlives the process,
  // and a leak check of a sanitizer build has nothing of ours to report.
  std::_Exit(0);
}
