// ExecuteCommand as a table of /bin/sh scripts.
#include "utilz/exec_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using vorn::utilz::ExecuteCommand;
using namespace std::chrono_literals;

namespace {

TEST(ExecuteCommand, Table) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("exec-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto script = [&](const std::string& name, const std::string& body) {
    auto p = dir / name;
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    // The hanging script sleeps for 30 seconds against a limit of 300 ms, so its row expects the
    // text echoed before the sleep and the forced exit code 1.
    std::chrono::milliseconds timeout;
    std::string output;
    int exitCode;
    std::string err;  // "" no error; otherwise a prefix of the error's text
  } rows[] = {
      {"missing program", (dir / "nope").string(), {}, 5s, "", -1, "exec "},
      {"missing bare name", "vorn-no-such-program", {}, 5s, "", -1, "exec vorn-no-such-program"},
      {"line and exit 3", script("three.sh", "echo one line\nexit 3\n"), {}, 5s, "one line\n", 3, "exit status 3"},
      {"stderr only", script("err.sh", "echo hidden >&2\n"), {}, 5s, "", 0, ""},
      {"arguments stay whole",
       script("args.sh", "for a in \"$@\"; do echo \"[$a]\"; done\n"),
       {"a b", "", "q\"x"},
       5s,
       "[a b]\n[]\n[q\"x]\n",
       0,
       ""},
      {"runs in its own folder", script("pwd.sh", "pwd\n"), {}, 5s, dir.string() + "\n", 0, ""},
      {"killed at the deadline",
       script("hang.sh", "echo before\nsleep 30\necho after\n"),
       {},
       300ms,
       "before\n",
       1,
       "exit status 1"},
      {"big exit code", script("big.sh", "exit 255\n"), {}, 5s, "", 255, "exit status 255"},
  };
  for (const auto& r : rows) {
    auto res = ExecuteCommand(r.timeout, true, r.program, r.args);
    EXPECT_EQ(res.Output, r.output) << r.name;
    EXPECT_EQ(res.ExitCode, r.exitCode) << r.name;
    if (r.err.empty()) {
      EXPECT_FALSE(res.Err) << r.name << ": " << res.Err.Message();
    } else {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(res.Err.Message().rfind(r.err, 0), 0u) << r.name << ": " << res.Err.Message();
    }
  }
  // A bare name runs in the caller's folder.
  auto cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is put back right after the call,
  // before the result is checked and the folder removed.
  fs::current_path(dir);
  auto res = ExecuteCommand(5s, true, "pwd", {});
  fs::current_path(cwd);
  EXPECT_EQ(res.Output, dir.string() + "\n");
  fs::remove_all(dir);
}

}  // namespace
