// spawn_test.cpp — the detached launcher: what the program is given (its descriptors, its
// environment, its folder, its session and group) and the step a failed launch names.
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_io.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vorn::platform {
namespace {

using testsupport::TempDir;

TEST(LaunchDetached, GivesTheProgramOnlyWhatItAsksFor) {
  ::setenv("VORN_LAUNCH_PROBE", "set", 1);  // the caller's environment, which spec.env replaces
  for (const bool ownGroup : {false, true}) {
    TempDir d;
    UniqueFd out(::open((d / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd handed(::open((d / "handed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // A descriptor the caller holds without close-on-exec must not reach the program.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(out && handed && stray);
    const std::string strayFd = std::to_string(stray.get());
    LaunchSpec spec;
    spec.program = "sh";  // looked up on PATH at the exec
    spec.argv = {
        "sh", "-c",
        "echo handed >&3; test -e /proc/$$/fd/" + strayFd +
            " && echo stray open || echo stray closed; echo \"k=$K caller=${VORN_LAUNCH_PROBE-none}\"; pwd; echo end; "
            "exec sleep 30"};
    spec.env = {"K=v"};
    spec.folder = d.path();
    spec.outFd = out.get();
    spec.handFd = handed.get();
    spec.ownGroup = ownGroup;
    auto got = LaunchDetached(spec);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->failed, LaunchStep::None);
    const int pid = got->pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testsupport::Eventually([&] { return d.Read("out").ends_with("end\n"); }, "the program's output"));
    EXPECT_EQ(d.Read("out"), "stray closed\nk=v caller=none\n" + d.path() + "\nend\n");
    EXPECT_EQ(d.Read("handed"), "handed\n");
    // A session of its own (led by the starter that left); its own group only when asked.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_EQ(::getpgid(pid) == pid, ownGroup);
    ::kill(pid, SIGKILL);
  }
}

TEST(LaunchDetached, NamesTheStepThatFailed) {
  TempDir d;
  const std::string plain = d.Write("plain", "not a program");
  const struct {
    std::string program, folder;
    LaunchStep step;
    int err;
  } cases[] = {
      {"/bin/true", d / "missing", LaunchStep::Chdir, ENOENT},
      {d / "none", "", LaunchStep::Exec, ENOENT},
      {plain, "", LaunchStep::Exec, EACCES},
      {"no-such-program-here", "", LaunchStep::Exec, ENOENT},
  };
  for (const auto& c : cases) {
    LaunchSpec spec;
    spec.program = c.program;
    spec.argv = {c.program};
    spec.folder = c.folder;
    auto got = LaunchDetached(spec);
    ASSERT_TRUE(got) << c.program;
    EXPECT_EQ(got->failed, c.step) << c.program;
    EXPECT_EQ(got->err, c.err) << c.program;
    EXPECT_EQ(got->pid, 0) << c.program;
  }
  EXPECT_FALSE(LaunchDetached(LaunchSpec{}));  // no program given
}

}  // namespace
}  // namespace vorn::platform
