// main.cpp — "vorn-sc", the command line of this machine's service manager stand-in, for
// programs and scripts that register services or report a service's state:
//   vorn-sc create <name> <start type> <program> [args...]
//   vorn-sc delete <name> | start <name> [args...] | stop <name> | query <name>
//   vorn-sc report <state>      (from a service process: record its state, 1 to 7)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/parse_int.h"
#include "platform/service_manager.h"

namespace p = vorn::platform;

namespace {

int fail(const vorn::Error& err) {
  std::printf("%s\n", err.Message().c_str());
  return 1;
}

int usage() {
  std::fputs(
      "usage: vorn-sc create <name> <start type> <program> [args...] | delete <name> | start <name> [args...]\n"
      "       | stop <name> | query <name> | report <state>\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  if (a[0] == "report" && a.size() == 2) {
    if (auto err = p::ReportServiceStatus(static_cast<uint32_t>(vorn::ParseLeadingInt64(a[1])))) return fail(err);
    return 0;
  }
  if (a.size() < 2) return usage();
  auto scm = p::ConnectServiceManager();
  if (!scm) return fail(scm.error());
  const std::string& name = a[1];
  if (a[0] == "create" && a.size() >= 4) {
    p::ServiceConfig cfg;
    cfg.Name = name;
    cfg.DisplayName = name;
    cfg.StartType = static_cast<uint32_t>(vorn::ParseLeadingInt64(a[2]));
    cfg.CommandLine.assign(a.begin() + 3, a.end());
    if (auto err = (*scm)->CreateService(cfg)) return fail(err);
    return 0;
  }
  if (a[0] == "delete") {
    if (auto err = (*scm)->DeleteService(name)) return fail(err);
    return 0;
  }
  if (a[0] == "start") {
    if (auto err = (*scm)->StartService(name, std::vector<std::string>(a.begin() + 2, a.end()))) return fail(err);
    return 0;
  }
  if (a[0] == "stop") {
    auto st = (*scm)->ControlService(name, p::ServiceControlStop);
    if (!st) return fail(st.error());
    std::printf("%u\n", st->State);
    return 0;
  }
  if (a[0] == "query") {
    auto st = (*scm)->QueryServiceStatus(name);
    if (!st) return fail(st.error());
    std::printf("%u\n", st->State);
    return 0;
  }
  return usage();
}
