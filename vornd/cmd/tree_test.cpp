// tree_test.cpp — the command tree as the program shows it: argv against standard output,
// standard error and the exit code, over the parser's rules and the small commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornd/cmd/cmd_test_util.h"
#include "vornd/shared/build_info.h"

namespace vorn::cmd {
namespace {

using testing::run;

struct Row {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::vector<std::string> outHas;    // each must be in standard output
  std::vector<std::string> outLacks;  // none may be in standard output
  std::string errStart;               // standard error must start with it ("" : be empty)
  std::vector<std::string> errHas;
};

TEST(Tree, ArgvToStreamsAndExitCodes) {
  const std::string v(shared::Version);
  const std::string hint = "svc requires a subcommand, please see --help\n";
  const std::vector<Row> rows = {
      {"no arguments: root help", {}, 0, {"Usage: vornd", "svc", "version", "--config", "--toggle"}, {"apply-update"}, "", {}},
      {"svc alone", {"svc"}, 0, {hint}, {}, "", {}},
      {"svc with a word naming no subcommand", {"svc", "frobnicate"}, 0, {hint}, {}, "", {}},
      {"unknown command", {"frobnicate"}, 1, {}, {"Usage"}, "Error: unknown command \"frobnicate\" for \"vornd\"\nRun 'vornd --help' for usage.\n", {}},
      {"unknown root flag", {"--bogus"}, 1, {}, {}, "Error: unknown flag: --bogus\n", {"Usage: vornd"}},
      {"unknown flag of a leaf", {"version", "--bogus"}, 1, {}, {v}, "Error: unknown flag: --bogus\n", {"Usage: vornd version"}},
      {"unknown flag of a nested leaf", {"svc", "status", "-x"}, 1, {}, {"["}, "Error: unknown flag: -x\n", {"Usage: vornd svc status"}},
      {"flag without its value", {"version", "--config"}, 1, {}, {v}, "Error: ", {"--config", "Usage: vornd version"}},
      {"--config is accepted and ignored", {"version", "--config", "x.yaml"}, 0, {v + "\n"}, {}, "", {}},
      {"--toggle is accepted and ignored", {"-t", "version"}, 0, {v + "\n"}, {}, "", {}},
      {"extra words after a leaf are ignored", {"version", "and", "serve"}, 0, {v + "\n"}, {}, "", {}},
      {"hidden apply-update is helpable", {"apply-update", "--help"}, 0, {"Internal: the detached update apply executor"}, {}, "", {}},
      {"update prints its help", {"update"}, 0, {"Self update: status, check, apply, cancel and rollback"}, {}, "", {}},
      {"help of a nested command", {"help", "svc", "restart"}, 0, {"\"stop\" followed by \"start\"", "Usage: vornd svc restart"}, {}, "", {}},
      {"long help of svc", {"svc", "--help"}, 0, {"Subcommands to install, remove, start, stop, query and manage\nthe system service.", "restart"}, {}, "", {}},
      {"info --compact does not clear", {"info", "--compact"}, 0, {"\nQuorvelle Vorn! Daemon • v" + v + " • Microsoft Windows\n", "Architecture: amd64"}, {"\033[H\033[2J", "\033[38"}, "", {}},
      {"info clears and shows the labels", {"info"}, 0, {"\033[H\033[2J\n", "  Name:         Quorvelle Vorn! Daemon\n", "  Platform:     Microsoft Windows\n", "  CPUs:         "}, {"\033[38"}, "", {}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {testing::vorndPath()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto got = run(argv);
    EXPECT_EQ(got.code, r.code) << r.name;
    for (const auto& s : r.outHas) EXPECT_NE(got.out.find(s), std::string::npos) << r.name << ": missing " << s << " in\n" << got.out;
    for (const auto& s : r.outLacks) EXPECT_EQ(got.out.find(s), std::string::npos) << r.name << ": has " << s;
    if (r.errStart.empty())
      EXPECT_EQ(got.err, "") << r.name;
    else
      EXPECT_EQ(got.err.rfind(r.errStart, 0), 0u) << r.name << ": " << got.err;
    for (const auto& s : r.errHas) EXPECT_NE(got.err.find(s), std::string::npos) << r.name << ": missing " << s << " in\n" << got.err;
  }
  // The root help also ends the run of a bare "vornd" when --config is given before nothing.
  EXPECT_EQ(run({testing::vorndPath(), "--config", "x.yaml"}).code, 0);
}

TEST(Tree, VersionIsOneBareLineOrSortedJSON) {
  const std::string v(shared::Version), b(shared::Build);
  EXPECT_EQ(run({testing::vorndPath(), "version"}).out, v + "\n");
  EXPECT_EQ(run({testing::vorndPath(), "version", "--json"}).out,
            "{\"arch\":\"amd64\",\"build\":\"" + b + "\",\"os\":\"windows\",\"version\":\"" + v + "\"}\n");
}

}  // namespace
}  // namespace vorn::cmd
