// tree_test.cpp — the command tree as the program shows it: argv against standard output,
// standard error and the exit code, over the parser's rules and the small commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/reboot_moves.h"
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
      {"no arguments: root help",
       {},
       0,
       {"Usage: vornd", "svc", "version", "--config", "--toggle"},
       {"apply-update"},
       "",
       {}},
      {"svc alone", {"svc"}, 0, {hint}, {}, "", {}},
      {"svc with a word naming no subcommand", {"svc", "frobnicate"}, 0, {hint}, {}, "", {}},
      {"unknown command",
       {"frobnicate"},
       1,
       {},
       {"Usage"},
       "Error: unknown command \"frobnicate\" for \"vornd\"\nRun 'vornd --help' for usage.\n",
       {}},
      {"unknown root flag", {"--bogus"}, 1, {}, {}, "Error: unknown flag: --bogus\n", {"Usage: vornd"}},
      {"unknown flag of a leaf",
       {"version", "--bogus"},
       1,
       {},
       {v},
       "Error: unknown flag: --bogus\n",
       {"Usage: vornd version"}},
      {"unknown flag of a nested leaf",
       {"svc", "status", "-x"},
       1,
       {},
       {"["},
       "Error: unknown flag: -x\n",
       {"Usage: vornd svc status"}},
      {"flag without its value", {"version", "--config"}, 1, {}, {v}, "Error: ", {"--config", "Usage: vornd version"}},
      {"--config is accepted and ignored", {"version", "--config", "x.yaml"}, 0, {v + "\n"}, {}, "", {}},
      {"--toggle is accepted and ignored", {"-t", "version"}, 0, {v + "\n"}, {}, "", {}},
      {"extra words after a leaf are ignored", {"version", "and", "serve"}, 0, {v + "\n"}, {}, "", {}},
      {"hidden apply-update is helpable",
       {"apply-update", "--help"},
       0,
       {"Internal: the detached update apply executor"},
       {},
       "",
       {}},
      {"update prints its help", {"update"}, 0, {"Self update: status, check, apply, cancel and rollback"}, {}, "", {}},
      {"help of a nested command",
       {"help", "svc", "restart"},
       0,
       {"\"stop\" followed by \"start\"", "Usage: vornd svc restart"},
       {},
       "",
       {}},
      {"long help of svc",
       {"svc", "--help"},
       0,
       {"Subcommands to install, remove, start, stop, query and manage\nthe system service.", "restart"},
       {},
       "",
       {}},
      {"info --compact does not clear",
       {"info", "--compact"},
       0,
       {"\nQuorvelle Vorn! Daemon • v" + v + " • Microsoft Windows\n", "Architecture: amd64"},
       {"\033[H\033[2J", "\033[38"},
       "",
       {}},
      {"info into a pipe shows the labels without clearing",
       {"info"},
       0,
       {"  Name:         Quorvelle Vorn! Daemon\n", "  Platform:     Microsoft Windows\n", "  CPUs:         "},
       {"\033[H\033[2J", "\033[38"},
       "",
       {}},
      {"help alone: the root help",
       {"help"},
       0,
       {"Usage: vornd", "svc", "version", "--toggle"},
       {"Usage: vornd help", "apply-update"},
       "",
       {}},
      {"completion for an unknown shell",
       {"completion", "tcsh"},
       1,
       {},
       {},
       "Error: unsupported shell \"tcsh\" (bash, zsh and fish are supported)\n",
       {}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {testing::vorndPath()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto got = run(argv);
    EXPECT_EQ(got.code, r.code) << r.name;
    for (const auto& s : r.outHas)
      EXPECT_NE(got.out.find(s), std::string::npos) << r.name << ": missing " << s << " in\n" << got.out;
    for (const auto& s : r.outLacks) EXPECT_EQ(got.out.find(s), std::string::npos) << r.name << ": has " << s;
    if (r.errStart.empty())
      EXPECT_EQ(got.err, "") << r.name;
    else
      EXPECT_EQ(got.err.rfind(r.errStart, 0), 0u) << r.name << ": " << got.err;
    for (const auto& s : r.errHas)
      EXPECT_NE(got.err.find(s), std::string::npos) << r.name << ": missing " << s << " in\n" << got.err;
  }
  // The root help also ends the run of a bare "vornd" when --config is given before nothing.
  EXPECT_EQ(run({testing::vorndPath(), "--config", "x.yaml"}).code, 0);
}

TEST(Tree, InfoClearsOnlyATerminal) {
  auto got = testing::onTerminal({testing::vorndPath(), "info"}, {}, {});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out.rfind("\033[H\033[2J", 0), 0u) << got.out;
}

// The completion scripts cover the tree: bash's parses, and an interactive bash completes the
// command words and flags with it.
TEST(Tree, CompletionScripts) {
  for (const char* shell : {"bash", "zsh"}) {
    auto script = run({testing::vorndPath(), "completion", shell});
    ASSERT_EQ(script.code, 0) << shell << script.err;
    for (const char* word :
         {"'update') words='status check apply cancel rollback", "'update apply') words=", "--base-url",
          "--force-rollback", "'svc') words='install remove restart start status stop"})
      EXPECT_NE(script.out.find(word), std::string::npos) << shell << ": " << word << "\n" << script.out;
    EXPECT_EQ(script.out.find("apply-update"), std::string::npos) << "hidden commands stay hidden";
    auto parsed = run({"/bin/bash", "-n"}, {}, script.out);
    EXPECT_EQ(parsed.code, 0) << shell << ": " << parsed.err;
  }
  auto fish = run({testing::vorndPath(), "completion", "fish"});
  ASSERT_EQ(fish.code, 0);
  EXPECT_NE(
      fish.out.find("complete -c vornd -n '__fish_use_subcommand' -a update -d 'Self update: status, check, apply, "
                    "cancel and rollback'\n"),
      std::string::npos)
      << fish.out;
  EXPECT_NE(fish.out.find("complete -c vornd -n '__fish_seen_subcommand_from apply' -l base-url -r\n"),
            std::string::npos);

  const std::string bin = testing::vorndPath().substr(0, testing::vorndPath().rfind('/'));
  auto session = testing::onTerminal({"/bin/bash", "--norc", "--noprofile", "-i"},
                                     {{"PATH", bin + ":/usr/bin:/bin"}, {"PS1", "$ "}, {"TERM", "dumb"}},
                                     {{"$ ", "source <(vornd completion bash)\n"},
                                      {"$ ", "vornd up\t"},
                                      {"vornd update ", "apply --for\t"},
                                      {"--force-rollback ",
                                       "\x15"
                                       "exit\n"}});
  EXPECT_TRUE(std::regex_search(session.out, std::regex("vornd update +apply --force-rollback "))) << session.out;
}

// Deletions scheduled for the next restart are carried out when the program starts, first.
TEST(Tree, ScheduledDeletionsHappenAtTheNextStart) {
  char tmpl[] = "/tmp/vornd-deletions-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, file = root + "/left/file";
  ::mkdir((root + "/left").c_str(), 0755);
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::setenv("VORN_STANDIN_ROOT", root.c_str(), 1);
  ASSERT_FALSE(platform::ScheduleDeleteAtReboot(file));
  ASSERT_FALSE(platform::ScheduleDeleteAtReboot(root + "/left"));
  ::unsetenv("VORN_STANDIN_ROOT");
  auto got = run({testing::vorndPath(), "version"}, {{"VORN_STANDIN_ROOT", root}});
  EXPECT_EQ(got.code, 0);
  EXPECT_NE(::access((root + "/left").c_str(), F_OK), 0) << "the scheduled folder is gone";
  std::filesystem::remove_all(root);
}

TEST(Tree, VersionIsOneBareLineOrSortedJSON) {
  const std::string v(shared::Version), b(shared::Build);
  EXPECT_EQ(run({testing::vorndPath(), "version"}).out, v + "\n");
  EXPECT_EQ(run({testing::vorndPath(), "version", "--json"}).out,
            "{\"arch\":\"amd64\",\"build\":\"" + b + "\",\"os\":\"windows\",\"version\":\"" + v + "\"}\n");
}

}  // namespace
}  // namespace vorn::cmd
