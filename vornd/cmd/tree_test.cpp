// tree_test.cpp — the command tree as the program shows it: argv against standard output,
// standard error and the exit code, over the parser's rules and the small commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/reboot_moves.h"
#include "tests/servers/peers.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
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
      // A mistyped subcommand fails: a script running "svc stpo" must not believe it stopped anything.
      {"svc with a mistyped subcommand",
       {"svc", "stpo"},
       1,
       {},
       {hint, "Usage"},
       "Error: unknown command \"stpo\" for \"vornd svc\"; did you mean \"stop\"?\nRun 'vornd svc --help' for usage.\n",
       {}},
      {"svc with a word naming no subcommand",
       {"svc", "frobnicate"},
       1,
       {},
       {hint},
       "Error: unknown command \"frobnicate\" for \"vornd svc\"\nRun 'vornd svc --help' for usage.\n",
       {}},
      {"update with a mistyped subcommand",
       {"update", "stauts"},
       1,
       {},
       {"Usage"},
       "Error: unknown command \"stauts\" for \"vornd update\"; did you mean \"status\"?\n",
       {}},
      {"a mistyped command",
       {"versoin"},
       1,
       {},
       {"Usage"},
       "Error: unknown command \"versoin\" for \"vornd\"; did you mean \"version\"?\nRun 'vornd --help' for usage.\n",
       {}},
      {"a command's first letters",
       {"exp"},
       1,
       {},
       {},
       "Error: unknown command \"exp\" for \"vornd\"; did you mean \"export\"?\n",
       {}},
      {"unknown command",
       {"frobnicate"},
       1,
       {},
       {"Usage"},
       "Error: unknown command \"frobnicate\" for \"vornd\"\nRun 'vornd --help' for usage.\n",
       {}},
      // A parser error is one line and the way to the help, not the whole usage text.
      {"unknown root flag",
       {"--bogus"},
       1,
       {},
       {"Usage"},
       "Error: unknown flag: --bogus\nRun 'vornd --help' for usage.\n",
       {}},
      {"unknown flag of a leaf",
       {"version", "--bogus"},
       1,
       {},
       {v, "Usage"},
       "Error: unknown flag: --bogus\nRun 'vornd version --help' for usage.\n",
       {}},
      {"unknown flag of a nested leaf",
       {"svc", "status", "-x"},
       1,
       {},
       {"[", "Usage"},
       "Error: unknown flag: -x\nRun 'vornd svc status --help' for usage.\n",
       {}},
      {"a mistyped flag",
       {"export", "--ofline"},
       1,
       {},
       {"Usage"},
       "Error: unknown flag: --ofline; did you mean \"--offline\"?\nRun 'vornd export --help' for usage.\n",
       {}},
      {"flag without its value",
       {"version", "--config"},
       1,
       {},
       {v, "Usage"},
       "Error: ",
       {"--config", "Run 'vornd version --help' for usage.\n"}},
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
      {"help of an unknown topic",
       {"help", "bogus"},
       1,
       {},
       {"Usage:"},
       "Error: unknown help topic \"bogus\" for \"vornd\"\nRun 'vornd --help' for usage.\n",
       {}},
      {"help of an unknown subcommand",
       {"help", "svc", "bogus"},
       1,
       {},
       {"Usage:"},
       "Error: unknown help topic \"svc bogus\" for \"vornd\"\n",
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
    // A failure is told in one line and a pointer to the help, never by the help itself.
    if (r.code != 0) {
      EXPECT_EQ(got.err.find("Usage:"), std::string::npos) << r.name << ":\n" << got.err;
    }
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
    for (const char* word : {"'update') subs='status check apply cancel rollback'", "'update apply') subs=''",
                             "--base-url", "--force-rollback", "'svc') subs='install remove restart start status stop",
                             "'import|--mode') values='replace merge'", "'completion|') values='bash zsh fish'",
                             "'import|--in') return 0", "complete -o default -F _vornd vornd"})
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
  for (const char* line :
       {"complete -c vornd -n '__fish_seen_subcommand_from apply' -l base-url -r -F\n",
        "complete -c vornd -n '__fish_seen_subcommand_from import' -l mode -r -f -a 'replace merge'\n",
        "complete -c vornd -n '__fish_seen_subcommand_from import' -l yes\n",
        "complete -c vornd -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n"})
    EXPECT_NE(fish.out.find(line), std::string::npos) << line << fish.out;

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

// What a Tab completes in an interactive bash, in a real terminal (tmux), with the script loaded:
// flags after switches, the values of a flag or an argument with choices, and file names for the
// flags that take one. A "#" typed after the Tab shows where the completion ended.
TEST(Tree, BashCompletesFlagsValuesAndFileNames) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    if (testservers::PeersRequired()) FAIL() << "tmux is missing";
    GTEST_SKIP() << "tmux is not installed";
  }
  // Declared before the terminal server's stop below, so the folder goes after the server.
  const testsupport::TempDir scratch("vornd-completion");
  const std::string& dir = scratch.path();
  const std::string sock = dir + "/tmux.sock";
  for (const char* f : {"node-archive.vornx", "notes.txt"}) std::ofstream(dir + "/" + f) << "x";
  const std::string bin = testing::vorndPath().substr(0, testing::vorndPath().rfind('/'));
  std::ofstream(dir + "/rc") << "PS1='$ '\nPATH='" << bin << ":/usr/bin:/bin'\nsource <(vornd completion bash)\n";
  struct Row {
    const char* typed;
    const char* completed;
  } rows[] = {
      {"vornd --toggle up", "vornd --toggle update "},
      {"vornd import --yes --mo", "vornd import --yes --mode "},
      {"vornd import --mode mer", "vornd import --mode merge "},
      {"vornd import --mode=rep", "vornd import --mode=replace "},
      {"vornd import --dry-run --in node", "vornd import --dry-run --in node-archive.vornx "},
      {"vornd export --offline --out not", "vornd export --offline --out notes.txt "},
      {"vornd completion f", "vornd completion fish "},
      {"vornd version --json --con", "vornd version --json --config "},
      {"vornd svc rem", "vornd svc remove "},
  };
  // One idle session keeps the terminal server up between rows: when the last session ends, the
  // server exits, and a new session started in that moment fails with "server exited unexpectedly".
  const std::string tmux = "tmux -S '" + sock + "' ";
  ASSERT_EQ(std::system((tmux + "new-session -d -s keep 'sleep 100000'").c_str()), 0);
  // At the end, however the test ends: the terminal server first (it needs its socket in dir),
  // then the folder.
  struct StopServer {
    std::string cmd;
    ~StopServer() { (void)std::system(cmd.c_str()); }
  } stop{tmux + "kill-server >/dev/null 2>&1"};
  int n = 0;
  for (const auto& row : rows) {
    const std::string session = "s" + std::to_string(++n);
    ASSERT_EQ(std::system((tmux + "new-session -d -x 200 -y 10 -c '" + dir + "' -s " + session +
                           " 'bash --noprofile --rcfile " + dir + "/rc -i'")
                              .c_str()),
              0);
    // Each wait ends on the awaited screen; the deadline only keeps a broken run from hanging.
    auto screenHas = [&](const std::string& want) {
      std::string screen;
      (void)testsupport::WaitFor([&] {
        screen = testsupport::RunShell(tmux + "capture-pane -p -t " + session).out;
        return screen.find(want) != std::string::npos;
      });
      return screen;
    };
    screenHas("$");  // the prompt (the screen drops trailing blanks)
    ASSERT_EQ(std::system((tmux + "send-keys -t " + session + " -l '" + row.typed + "'").c_str()), 0);
    ASSERT_EQ(std::system((tmux + "send-keys -t " + session + " Tab").c_str()), 0);
    ASSERT_EQ(std::system((tmux + "send-keys -t " + session + " -l '#'").c_str()), 0);
    const std::string want = std::string("$ ") + row.completed + "#";
    const std::string screen = screenHas(want);
    EXPECT_NE(screen.find(want), std::string::npos) << row.typed << "\n" << screen;
    (void)std::system((tmux + "kill-session -t " + session + " >/dev/null 2>&1").c_str());
  }
}

// Deletions scheduled for the next restart are carried out when the program starts, first.
TEST(Tree, ScheduledDeletionsHappenAtTheNextStart) {
  const testsupport::TempDir scratch("vornd-deletions");
  const std::string& root = scratch.path();
  const std::string file = root + "/left/file";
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
}

TEST(Tree, VersionIsOneBareLineOrSortedJSON) {
  const std::string v(shared::Version), b(shared::Build);
  EXPECT_EQ(run({testing::vorndPath(), "version"}).out, v + "\n");
  EXPECT_EQ(run({testing::vorndPath(), "version", "--json"}).out,
            "{\"arch\":\"amd64\",\"build\":\"" + b + "\",\"os\":\"windows\",\"version\":\"" + v + "\"}\n");
}

}  // namespace
}  // namespace vorn::cmd
