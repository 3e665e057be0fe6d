// main.cpp — this machine's stand-in of the firewall command-line tool "netsh", for the
// "advfirewall firewall add rule" and "delete rule" forms the installer runs.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/firewall.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  int rc = vorn::platform::RunNetsh(args, out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return rc;
}
