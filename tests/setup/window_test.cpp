// The installer and uninstaller windows under Xvfb, driven with xdotool and checked through
// screenshots (ImageMagick's import), which stay in <build>/tests/artifacts/setup-window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "tests/servers/peers.h"
#include "tests/servers/servers.h"
#include "tests/setup/teardown.h"
#include "tests/support/command.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
namespace p = vorn::platform;
namespace testsupport = vorn::testsupport;

namespace {

std::string slurp(const fs::path& path) { return p::ReadFile(path.string()).value_or(std::string()); }

struct RGB {
  int r, g, b;
};
constexpr RGB kBackground{26, 26, 29}, kPrimary{40, 156, 213}, kAccent{255, 140, 0}, kSuccess{76, 175, 80},
    kError{244, 67, 54}, kSecondary{184, 185, 186};

class Windows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The service host the installer starts runs in a session of its own: it ends with this
    // program however the program ends (a runner's time-out included).
    vorn::testservers::GuardTestProcess();
    for (const char* tool : {"Xvfb", "xdotool", "import", "convert"})
      if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) missing_ = tool;
    if (!missing_.empty()) return;
    // Xvfb picks a display no other server holds and writes its number to the pipe: a number of
    // our own choosing could be one another test program's display, which ends with that program.
    int fds[2];
    if (::pipe(fds) != 0) {
      missing_ = "a pipe for Xvfb's display number";
      return;
    }
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the display ends with the test, however that ends
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: by default the server starts afresh each time its last client leaves (the
      // installer's window closing, between two polls), and a window started in that moment finds
      // no display.
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      missing_ = "a display from Xvfb";
      return;
    }
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    (void)testsupport::WaitFor([] { return std::system("xdotool getmouselocation >/dev/null 2>&1") == 0; });
  }
  static void TearDownTestSuite() {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }

  void SetUp() override {
    if (!missing_.empty()) {
      if (vorn::testservers::PeersRequired()) FAIL() << missing_ << " is missing";
      GTEST_SKIP() << missing_ << " is not installed";
    }
    static const fs::path base = fs::temp_directory_path();
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = base / ("setup-window-" + std::to_string(::getpid()) + "-" + name_);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "bin");
    auto build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    artifacts_ = build / "tests" / "artifacts" / "setup-window";
    fs::create_directories(artifacts_);
    fs::copy_file(build / "tests" / "vorn-setup-testbundle", dir_ / "bin" / "vorn-setup");
    fs::copy_file(build / "tests" / "vorn-setup-testbundle.sig", dir_ / "bin" / "vorn-setup.sig");
    // The desktop's URL handler records what it is asked to open.
    std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "opened").string() << "'\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    path_ = (dir_ / "bin").string() + ":" + (build / "standin-bin").string() + ":" + std::getenv("PATH");
    ::setenv("VORN_STANDIN_ROOT", (dir_ / "root").c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    vorn::testing::StopStandinService();
    ::unsetenv("VORN_STANDIN_ROOT");
    auto ec = vorn::testing::RemoveTestDir(dir_);
    EXPECT_FALSE(ec) << "cannot remove " << dir_ << ": " << ec.message();
  }

  // start runs the installer with args and waits until its window shows; when none shows, it fails
  // with what the installer printed (callers wrap it in ASSERT_NO_FATAL_FAILURE, so the test ends
  // there instead of taking screenshots of no window until the runner's time-out).
  void start(const std::string& args, const std::string& title) {
    child_ = ::fork();
    if (child_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setenv("PATH", path_.c_str(), 1);
      ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
      std::string prog = (dir_ / "bin" / "vorn-setup").string();
      std::string errPath = (dir_ / "stderr").string();
      std::freopen(errPath.c_str(), "a", stderr);
      std::freopen("/dev/null", "w", stdout);
      if (args.empty()) {
        ::execl(prog.c_str(), prog.c_str(), nullptr);
      } else {
        ::execl(prog.c_str(), prog.c_str(), args.c_str(), nullptr);
      }
      ::_exit(127);
    }
    (void)testsupport::WaitFor(
        [&] {
          auto ids = testsupport::RunShell("xdotool search --name '" + title + "' 2>/dev/null").out;
          if (!ids.empty() &&
              std::system(("import -window " + ids.substr(0, ids.find('\n')) + " png:- >/dev/null 2>&1").c_str()) == 0)
            win_ = ids.substr(0, ids.find('\n'));
          return !win_.empty();
        },
        std::chrono::seconds(60));
    if (win_.empty()) {
      int st = 0;
      const bool ended = ::waitpid(child_, &st, WNOHANG) == child_;
      if (ended) child_ = -1;
      int xst = 0;
      const bool xEnded = ::waitpid(xvfb_, &xst, WNOHANG) == xvfb_;
      if (xEnded) xvfb_ = -1;
      FAIL() << "no window " << title << " on " << display_ << " (the installer "
             << (ended ? "ended, status " + std::to_string(st) : std::string("still runs")) << "; Xvfb "
             << (xEnded ? "ended, status " + std::to_string(xst) : std::string("still runs"))
             << "; windows: " << testsupport::RunShell("xdotool search --name . getwindowname %@ 2>&1").out
             << "); its standard error:\n"
             << slurp(dir_ / "stderr");
    }
  }

  std::string shot(const std::string& label) {
    auto path = (artifacts_ / (name_ + "-" + label + ".png")).string();
    EXPECT_EQ(std::system(("import -window " + win_ + " '" + path + "'").c_str()), 0);
    return path;
  }
  static bool pixelIs(const std::string& png, int x, int y, RGB c) {
    auto got = testsupport::RunShell("convert '" + png + "' -format '%[pixel:p{" + std::to_string(x) + "," +
                                     std::to_string(y) + "}]' info:")
                   .out;
    return got == "srgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
  }
  // regionHas: the colour appears in the box (text is anti-aliased, its core pixels are exact).
  static bool regionHas(const std::string& png, int x, int y, int w, int h, RGB c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", c.r, c.g, c.b);
    auto colors = testsupport::RunShell("convert '" + png + "' -crop " + std::to_string(w) + "x" + std::to_string(h) +
                                        "+" + std::to_string(x) + "+" + std::to_string(y) + " -unique-colors txt:-")
                      .out;
    return colors.find(hex) != std::string::npos;
  }
  void click(int x, int y) {
    ASSERT_EQ(std::system(("xdotool mousemove --window " + win_ + " " + std::to_string(x) + " " + std::to_string(y) +
                           " click 1")
                              .c_str()),
              0);
  }
  // waitFor takes screenshots until the pixel shows the colour; the bound only stops a broken run.
  std::string waitFor(const std::string& label, int x, int y, RGB c) {
    std::string png;
    if (win_.empty()) return png;
    (void)testsupport::WaitFor(
        [&] {
          png = shot(label);
          return pixelIs(png, x, y, c);
        },
        std::chrono::seconds(120));
    return png;
  }
  int waitExit() {
    int st = 0;
    if (!testsupport::WaitFor([&] { return ::waitpid(child_, &st, WNOHANG) == child_; })) return -2;
    child_ = -1;
    win_.clear();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  static inline std::string missing_, display_;
  static inline pid_t xvfb_ = -1;
  std::string name_, path_, win_;
  fs::path dir_, artifacts_;
  pid_t child_ = -1;
};

TEST_F(Windows, InstallAcceptOpenBrowserAndClose) {
  ASSERT_NO_FATAL_FAILURE(start("", "Quorvelle Vorn! Installer"));
  auto eula = waitFor("eula", 125, 370, kError);
  EXPECT_TRUE(pixelIs(eula, 5, 5, kBackground));
  EXPECT_TRUE(pixelIs(eula, 125, 370, kError));                // "Decline", left
  EXPECT_TRUE(pixelIs(eula, 290, 370, kPrimary));              // "Accept and Continue", right
  EXPECT_TRUE(regionHas(eula, 200, 95, 160, 20, kSecondary));  // "Accept EULA"
  EXPECT_TRUE(regionHas(eula, 150, 268, 260, 20, kPrimary));   // the agreement link
  click(280, 277);
  click(361, 381);
  auto done = waitFor("done", 130, 370, kAccent);  // "Open Browser Setup"
  EXPECT_TRUE(pixelIs(done, 130, 370, kAccent));
  EXPECT_TRUE(pixelIs(done, 370, 370, kPrimary));  // "Close"
  EXPECT_TRUE(regionHas(done, 150, 95, 260, 20, kSuccess));
  EXPECT_TRUE(regionHas(done, 200, 265, 160, 20, kAccent));   // the address link
  EXPECT_TRUE(regionHas(done, 180, 282, 200, 16, kPrimary));  // "Set-up code: ..." the node wrote
  click(200, 381);
  (void)testsupport::WaitFor([&] { return slurp(dir_ / "opened").find("http://127.0.0.1:7993") != std::string::npos; });
  EXPECT_EQ(slurp(dir_ / "opened"), "https://www.quorvelle.com/vorn/eula\nhttp://127.0.0.1:7993\n");
  EXPECT_TRUE(fs::exists(p::ProgramFolder() + "/vornd"));
  EXPECT_EQ(p::LocalRegistry()
                ->Values("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                         "{6F3B2C1A-9D4E-4B7F-A2C8-5E1D0F9B3A47}")
                ->at(14)
                .String,
            "\"" + p::UninstallerFolder() + "/vorn-setup\" uninstallgui");
  click(395, 381);
  EXPECT_EQ(waitExit(), 0);

  // The uninstaller: Cancel leaves everything; Proceed removes it.
  ASSERT_NO_FATAL_FAILURE(start("uninstallgui", "Quorvelle Vorn! Uninstaller"));
  auto warn = waitFor("warning", 115, 295, kPrimary);
  EXPECT_TRUE(regionHas(warn, 220, 80, 120, 22, kError));  // "⚠ WARNING"
  EXPECT_TRUE(pixelIs(warn, 115, 295, kPrimary));          // "Cancel", left
  EXPECT_TRUE(pixelIs(warn, 275, 295, kError));            // "Proceed with Uninstall", right
  click(153, 303);
  auto cancelled = waitFor("cancelled", 245, 295, kPrimary);  // "Close" alone
  EXPECT_TRUE(regionHas(cancelled, 200, 95, 160, 20, kError));
  click(280, 301);
  EXPECT_EQ(waitExit(), 0);
  EXPECT_TRUE(fs::exists(p::ProgramFolder() + "/vornd"));

  ASSERT_NO_FATAL_FAILURE(start("uninstallgui", "Quorvelle Vorn! Uninstaller"));
  (void)waitFor("warning2", 115, 295, kPrimary);
  click(359, 303);
  auto removed = waitFor("removed", 245, 295, kPrimary);
  EXPECT_TRUE(regionHas(removed, 130, 95, 300, 20, kSuccess));
  EXPECT_FALSE(fs::exists(p::ProgramFolder()));
  click(280, 301);
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(Windows, DeclineShowsTheRefusal) {
  ASSERT_NO_FATAL_FAILURE(start("gui", "Quorvelle Vorn! Installer"));
  (void)waitFor("eula", 125, 370, kError);
  click(157, 381);
  auto declined = waitFor("declined", 250, 370, kPrimary);     // "Close" alone, centred
  EXPECT_TRUE(regionHas(declined, 200, 95, 160, 20, kError));  // "Installation failed"
  EXPECT_FALSE(pixelIs(declined, 130, 370, kAccent));
  click(280, 381);
  EXPECT_EQ(waitExit(), 0);
  EXPECT_FALSE(fs::exists(p::ProgramFolder()));
  EXPECT_NE(slurp(dir_ / "stderr").find("GUI Error Display: Installation cancelled - EULA not accepted"),
            std::string::npos);
}

}  // namespace
