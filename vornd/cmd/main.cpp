// main.cpp — the vornd program entry: dispatches the command line to its commands.
#include <cstdio>
#include <string_view>

#include "vornd/shared/build_info.h"

namespace {

int usage() {
  std::fputs("usage: vornd <command>\n\ncommands:\n  version   print the program's version\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "version") {
    std::printf("%.*s\n", static_cast<int>(vorn::shared::Version.size()), vorn::shared::Version.data());
    return 0;
  }
  std::fprintf(stderr, "vornd: unknown command %s\n", argv[1]);
  return usage();
}
