// The installer's window flows and its services, in process, on a fresh stand-in root each.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/firewall.h"
#include "platform/folders.h"
#include "platform/reboot_moves.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "tests/setup/teardown.h"
#include "vorn-setup/installer/internal.h"

namespace fs = std::filesystem;
namespace p = vorn::platform;
using namespace vorn::installer;
using namespace std::chrono_literals;

namespace {

// A read error comes back as an empty string, so a missing file and an empty one look alike here;
// callers that need the difference check existence themselves.
std::string slurp(const fs::path& path) { return p::ReadFile(path.string()).value_or(std::string()); }

const std::string kEntry = std::string(kUninstallListKey) + "\\" + kProductGUID;

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept static because temp_directory_path reads TMPDIR, which this function sets below; read
    // again, it would place the second test's directory inside the first one's.
    static const fs::path base = fs::temp_directory_path();
    dir_ = base / ("installer-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    ::setenv("VORN_STANDIN_ROOT", (dir_ / "root").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // Two levels up from the test program: for /b/tests/x the build folder is /b, which holds
    // standin-bin.
    auto build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    static std::string path = (build / "standin-bin").string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    const char* src = std::getenv("VORN_SOURCE_DIR");
    fs::path source = src ? src : build.parent_path();
    // The fake daemon is a shell script; the flows install and run it as they would the real
    // program.
    daemon_ = slurp(source / "tests" / "setup" / "fake_vornd.sh");
    eula_ = slurp(source / "vorn-setup" / "installer" / "data" / "vorn-eula.pdf");
    // An unreadable script reads as empty, so this stops the test at once when the source folder
    // is wrong.
    ASSERT_FALSE(daemon_.empty());
    carry(daemon_);
    // A flow leaves settings behind, such as silent, and they would reach the next test in this
    // process.
    ResetSettings();
    // Drops limits that an earlier test shortened, then polls the service every 20 ms so that
    // waits end quickly.
    timing() = Timing{};
    timing().servicePoll = 20ms;
  }
  void TearDown() override {
    // The service goes first, so that its process is no longer at work in the directory when that
    // is removed.
    vorn::testing::StopStandinService();
    SetProgressCallback(nullptr);
    ClearInstallationError();
    auto ec = vorn::testing::RemoveTestDir(dir_);
    EXPECT_FALSE(ec) << "cannot remove " << dir_ << ": " << ec.message();
  }
  // Registers a daemon script as the carried one. The registered entries hold bare pointers, and
  // callers pass temporaries, so the bytes are first copied to a member that lives as long as the
  // test. The packaged version stays 3.1.2 whatever the script says.
  void carry(const std::string& daemon) {
    daemonCarried_ = daemon;
    SetEmbeddedFiles(
        {{"data/windows/vornd", reinterpret_cast<const unsigned char*>(daemonCarried_.data()), daemonCarried_.size()},
         {"data/windows/vorn-eula.pdf", reinterpret_cast<const unsigned char*>(eula_.data()), eula_.size()}},
        "3.1.2");
  }
  // Collects the progress reports in the order of their arrival. The callback holds a pointer to
  // the recorder, which therefore must stay in place for as long as the callback can be called.
  struct Recorder {
    std::vector<std::pair<std::string, float>> reports;
    ProgressCallback cb() {
      return [this](const std::string& m, float f) { reports.emplace_back(m, f); };
    }
    std::vector<float> fractions() const {
      std::vector<float> out;
      for (const auto& r : reports) out.push_back(r.second);
      return out;
    }
  };
  ResultPtr install(Recorder& rec) { return DoInstallWithProgress(vorn::Context(), rec.cb()); }

  fs::path dir_;
  // daemon_ stays the script from the source tree, to compare installed files with; daemonCarried_
  // is whatever carry registered last.
  std::string daemon_, eula_, daemonCarried_;
};

// Three flows run on one root, each on the state the one before left: the installation makes the
// update an update, and the removal needs both.
TEST_F(Installer, NewInstallationInTheWindowReportsInOrder) {
  Recorder rec;
  auto res = install(rec);
  ASSERT_TRUE(res->Success) << res->Error.Message();
  EXPECT_EQ(res->Message, "Vorn installation completed successfully.\nYou can now access the web interface:");
  EXPECT_EQ(res->BrowserURL, "http://127.0.0.1:7993");
  // The set-up code the started service wrote, for the closing screen.
  EXPECT_EQ(res->SetupCode, "KQ7M-3XPD-W9TB");
  EXPECT_EQ(res->SetupCodePath, p::DataFolder() + "/setup-code");
  // The exact sequence is pinned, and it does not only rise: 0.15 comes before 0.06, and 0.3
  // before 0.25. Moving or adding a step changes this list.
  EXPECT_EQ(rec.fractions(), (std::vector<float>{0, 0.02f, 0.04f, 0.15f, 0.06f, 0.08f, 0.1f, 0.3f, 0.25f, 0.4f, 0.4f,
                                                 0.5f, 0.7f, 0.85f, 0.95f, 1}));
  // Reports 9 and 10 are the two entries of 0.4, one for each carried file.
  EXPECT_EQ(rec.reports[9].first, "Copying vorn-eula.pdf...");
  EXPECT_EQ(rec.reports[10].first, "Copying vornd...");
  EXPECT_FALSE(windowMode());  // cleared on the way out
  // The flow turns this setting on and leaves it on.
  EXPECT_TRUE(GetBool("silent"));
  // The window's entry names the window uninstaller; no signature is copied in window mode.
  auto vals = p::LocalRegistry()->Values(kEntry);
  ASSERT_TRUE(vals.has_value());
  // Values are read by position, so the order in which the entry is written counts too: 14 and 15
  // hold the same command.
  EXPECT_EQ((*vals)[14].String, "\"" + uninstallerPath() + "\" uninstallgui");
  EXPECT_EQ((*vals)[15].String, (*vals)[14].String);
  EXPECT_FALSE(fs::exists(uninstallerSigPath()));
  EXPECT_TRUE(fs::exists(uninstallerPath()));
  EXPECT_EQ(slurp(daemonPath()), daemon_);
  EXPECT_TRUE(sysIsServiceActive(kServiceName));

  // An update over it: the guard, then stop, copy, start; the same sixteen values rewritten.
  Recorder up;
  auto res2 = install(up);
  ASSERT_TRUE(res2->Success) << res2->Error.Message();
  EXPECT_EQ(res2->Message, "Update/Repair installation completed successfully.");
  // Here the copies report 0.4 after a step that reported 0.6, because the update uses the same
  // copy reports as a new installation.
  EXPECT_EQ(up.fractions(), (std::vector<float>{0, 0.02f, 0.04f, 0.06f, 0.08f, 0.05f, 0.15f, 0.3f, 0.6f, 0.4f, 0.4f,
                                                0.8f, 0.95f, 0.98f, 1}));
  EXPECT_EQ(p::LocalRegistry()->Values(kEntry)->size(), 16u);
  // Creating the rules twice in a row would leave two of them, as FirewallAndDelayedDeletion
  // shows, so one rule means the update did not add a second.
  EXPECT_EQ(p::LoadFirewallRules()->size(), 1u);

  // The window removal: everything goes, the uninstaller at the next restart.
  Recorder un;
  auto res3 = DoUninstallWithProgress(vorn::Context(), un.cb());
  ASSERT_TRUE(res3->Success) << res3->Error.Message();
  EXPECT_EQ(un.fractions(), (std::vector<float>{0, 0.03f, 0.05f, 0.1f, 0.3f, 0.9f, 1}));
  EXPECT_FALSE(fs::exists(programFolder()));
  EXPECT_FALSE(sysServiceExists(kServiceName));
  // The file stands before its folder, since a folder can be deleted at the restart only once it
  // is empty.
  EXPECT_EQ(*p::PendingDeletions(), (std::vector<std::string>{uninstallerPath(), uninstallerFolder()}));
}

// A node that writes no set-up code in time (it has an administrator already, say): the result
// names the file to read it from instead, after a bounded wait.
TEST_F(Installer, NewInstallationWithoutASetUpCodeNamesItsFile) {
  ::setenv("FAKE_VORND_SETUP_CODE", "none", 1);
  // The fake service inherits the variable set above and writes no code, so the flow uses up this
  // whole wait; 300 ms keeps it short.
  timing().setupCodeWait = 300ms;
  Recorder rec;
  auto res = install(rec);
  ::unsetenv("FAKE_VORND_SETUP_CODE");
  ASSERT_TRUE(res->Success) << res->Error.Message();
  EXPECT_EQ(res->SetupCode, "");
  EXPECT_EQ(res->SetupCodePath, p::DataFolder() + "/setup-code");
  // The path is given although nothing is there yet, and the installation still counts as a
  // success.
  EXPECT_FALSE(fs::exists(p::DataFolder() + "/setup-code"));
}

// A context that is already done gives a result with the cancel error, without one report and
// without a temporary file in the test's TMPDIR.
TEST_F(Installer, ContextDoneBeforeTheCallRunsNothing) {
  auto [ctx, cancel] = vorn::WithCancel(vorn::Context());
  cancel();
  Recorder rec;
  auto res = DoInstallWithProgress(ctx, rec.cb());
  EXPECT_FALSE(res->Success);
  EXPECT_TRUE(vorn::Is(res->Error, vorn::ErrCanceled));
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Installer, WindowFailuresGiveTheirResults) {
  // A service that never reaches running: the start fails after its limit.
  carry(
      "#!/bin/sh\ncase \"$1\" in\n svc) vorn-sc create vornd 2 \"$(readlink -f \"$0\")\" serve;;\n"
      " serve) while :; do sleep 1 & wait $!; done;;\nesac\n");
  // The script's serve loop never reports that it runs, so the start uses up this limit, about 15
  // polls of 20 ms.
  timing().startWait = 300ms;
  Recorder rec;
  auto res = install(rec);
  EXPECT_FALSE(res->Success);
  EXPECT_EQ(res->Message, "unable to start Vorn service: timeout waiting for service to start");
  EXPECT_EQ(res->Message, res->Error.Message());
  // A failing step reports its error text with fraction 0, and here the result carries the same
  // text.
  EXPECT_EQ(rec.reports.back(), std::make_pair(res->Message, 0.0f));
  EXPECT_TRUE(sysServiceExists(kServiceName));                                         // nothing is undone
  EXPECT_TRUE(vorn::Is(sysStopService(kServiceName), p::ErrServiceCannotAcceptCtrl));  // still start pending
  // A service in start pending refuses the stop control, so its process has to be killed before
  // the next case.
  vorn::testing::KillStandinService();

  // A daemon whose removal fails stops the uninstall before any file goes.
  carry("#!/bin/sh\necho cannot remove\nexit 4\n");
  fs::create_directories(programFolder());
  // Placed by hand over the installed daemon, because the uninstall runs the installed program to
  // remove the service; the script's exit code 4 ends up in the error text.
  std::ofstream(daemonPath()) << "#!/bin/sh\necho cannot remove\nexit 4\n";
  fs::permissions(daemonPath(), fs::perms::owner_all);
  Recorder un;
  auto res2 = DoUninstallWithProgress(vorn::Context(), un.cb());
  EXPECT_FALSE(res2->Success);
  EXPECT_EQ(res2->Error.Message(), "failed to remove Vorn service: exit status 4");
  // The service is removed before the files, so a failure there leaves the daemon in place for
  // another try.
  EXPECT_TRUE(fs::exists(daemonPath()));
}

TEST_F(Installer, FailedCopyKeepsTheInstalledFileWhole) {
  // The recorder is a temporary on the heap; it lives to the end of this full expression and so
  // outlasts the flow that calls into it.
  ASSERT_TRUE(install(*std::make_unique<Recorder>())->Success);
  // The destination's folder refuses new names: the copy fails and the old daemon stays whole.
  const std::string before = slurp(daemonPath());
  // Just over 1 MiB, so that the copy is sure to pass the file size limit set below for root.
  carry("#!/bin/sh\necho new\n#" + std::string(1 << 20, '-') + "\n");
  IgnoreError(sysStopService(kServiceName), "clean-up: the service may not be running");
  const bool root = ::geteuid() == 0;
  // Keeps the old limit, to be put back before the checks.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  if (!root) {
    ::chmod(programFolder().c_str(), 0555);
  } else {
    // Root ignores folder permissions: the host refuses the new file part-way instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // Starts from the old values so that the hard limit stays as it was; only then can the soft
    // one be raised again. With SIGXFSZ ignored, a write past the limit fails with an error
    // instead of ending the process.
    rlimit lim = old;
    // 262144 bytes, a quarter of the new daemon: the copy starts and breaks off part-way.
    lim.rlim_cur = 256 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  Recorder rec;
  auto res = install(rec);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::chmod(programFolder().c_str(), 0755);
  // Copies go through a temporary name beside the target; a failed one must not leave that file
  // behind.
  for (const auto& e : fs::directory_iterator(programFolder()))
    EXPECT_EQ(e.path().filename().string().find(".vorn-setup-tmp"), std::string::npos) << e.path();
  EXPECT_FALSE(res->Success);
  // Unlike the failed service start, this failure fills only Error and leaves Message empty; its
  // text reaches the window as a report.
  EXPECT_TRUE(res->Message.empty());
  EXPECT_TRUE(res->Error);
  EXPECT_EQ(slurp(daemonPath()), before);
  bool reported = false;
  // rfind with position 0 tests for a prefix. The rest of the text is the system's reason, which
  // differs between the permission case and the size limit.
  for (const auto& r : rec.reports) reported |= r.first.rfind("unable to install Vorn daemon binary: ", 0) == 0;
  EXPECT_TRUE(reported);
}

TEST_F(Installer, DowngradeRefusalTable) {
  // One installed version against the packaged 3.1.2. Equal and older ones pass; 3.2.0 is refused
  // unless allow is set. A version that cannot be parsed passes too, and so does 3.1.3-rc.1,
  // although its numbers are higher than 3.1.2.
  struct Row {
    std::string installed;
    bool allow;
    bool refused;
  } rows[] = {{"3.1.2", false, false},
              {"3.1.1", false, false},
              {"3.2.0", false, true},
              // a pre-release never counts as newer than a release
              {"3.2.0", true, false},
              {"junk", false, false},
              {"3.1.3-rc.1", false, false}};
  for (const auto& r : rows) {
    auto err = refuseDowngrade(r.installed, "3.1.2", r.allow);
    EXPECT_EQ(static_cast<bool>(err), r.refused) << r.installed;
  }
  EXPECT_EQ(refuseDowngrade("3.2.0", "3.1.2", false).Message(),
            "The installed Vorn! is version 3.2.0, newer than this setup's 3.1.2. This node updated itself. Run the "
            "current setup, or pass --allow-downgrade to install the older version deliberately.");
  // The probe's own errors.
  fs::create_directories(programFolder());
  // Each script stands in for the daemon's version command. want is only the start of the error,
  // as the parser or the system may add its own words after it.
  struct Probe {
    std::string script, want;
  } probes[] = {
      {"echo '   '", daemonPath() + " version printed nothing"},
      {"echo v1.x", daemonPath() + " version printed \"v1.x\", which is not a version: "},
      {"exit 2", "running " + daemonPath() + " version (exit code 2): exit status 2"},
  };
  for (const auto& pr : probes) {
    std::ofstream(daemonPath()) << "#!/bin/sh\n" << pr.script << "\n";
    fs::permissions(daemonPath(), fs::perms::owner_all);
    auto v = installedVersion(daemonPath());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message().rfind(pr.want, 0), 0u) << v.error().Message();
  }
  fs::remove(daemonPath());
  auto v = installedVersion(daemonPath());
  // Exit code -1 marks a program that could not be started at all, as opposed to one that ran and
  // failed, like the exit code 2 above.
  EXPECT_EQ(v.error().Message().rfind("running " + daemonPath() + " version (exit code -1): exec ", 0), 0u);
}

TEST_F(Installer, ServiceWaitsAgainstFakeServices) {
  auto scm = *p::ConnectServiceManager();
  // Replaces the service vornd with one that runs the given script. The old one is deleted first
  // because the name can be taken by an earlier call. The lambda returns nothing, which
  // ASSERT_FALSE requires.
  auto make = [&](const std::string& body) {
    fs::create_directories(dir_ / "svc");
    auto path = dir_ / "svc" / "s.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    IgnoreError(scm->DeleteService("vornd"), "clean-up: the service may not be installed");
    p::ServiceConfig c;
    c.Name = "vornd";
    c.CommandLine = {path.string()};
    ASSERT_FALSE(scm->CreateService(c));
  };
  EXPECT_FALSE(sysServiceExists("vornd"));
  EXPECT_FALSE(sysIsServiceActive("vornd"));
  EXPECT_TRUE(vorn::Is(sysStartService("vornd"), p::ErrServiceDoesNotExist));
  EXPECT_TRUE(vorn::Is(sysStopService("vornd"), p::ErrServiceDoesNotExist));
  // With a limit of zero the wait gives up at once, and a service that does not exist gives the
  // same timeout text as a slow one.
  EXPECT_EQ(sysWaitForService("vornd", 0ms).Message(), "timeout waiting for service to start");

  // Starts slowly (a few polls), then ignores the stop control.
  make("trap '' TERM\nsleep 0.2\nvorn-sc report 4\nwhile :; do sleep 0.05; done\n");
  // The start limit is generous, since the script needs only 0.2 s, about ten polls, and a slow
  // host must not fail it. The stop limit is short, because the script ignores TERM and the wait
  // runs out in full.
  timing().startWait = 20s;
  timing().stopWait = 300ms;
  ASSERT_FALSE(sysStartService("vornd"));
  EXPECT_TRUE(sysIsServiceActive("vornd"));
  EXPECT_TRUE(vorn::Is(sysStartService("vornd"), p::ErrServiceAlreadyRunning));
  EXPECT_EQ(sysStopService("vornd").Message(), "timeout waiting for service vornd to stop");
  // The script ignores the stop control, so only a kill ends it before the next service takes the
  // name.
  vorn::testing::KillStandinService();

  // Stays in start pending: not active until the limit.
  make("while :; do sleep 0.05; done\n");
  // This script never reports a state, so the start runs into its limit while the process itself
  // goes on.
  timing().startWait = 200ms;
  EXPECT_EQ(sysStartService("vornd").Message(), "timeout waiting for service to start");
  EXPECT_FALSE(sysIsServiceActive("vornd"));
  vorn::testing::KillStandinService();
}

TEST_F(Installer, UninstallEntryAndFolderSizes) {
  fs::create_directories(programFolder() + "/sub");
  struct Row {
    // Sizes are whole KiB, rounded down: 1023 bytes give 0, and 4096 + 1023 = 5119 bytes give 4.
    size_t bytes;
    uint32_t kib;
  } rows[] = {{0, 0}, {1023, 0}, {1024, 1}, {4096 + 1023, 4}};
  EXPECT_EQ(sysSizeInBytes(programFolder() + "/missing"), 0u);
  for (const auto& r : rows) {
    // Truncating the same file leaves one file to count in each row; it lies in a subfolder, so
    // the sum has to go down the tree.
    std::ofstream(programFolder() + "/sub/f", std::ios::trunc) << std::string(r.bytes, 'x');
    EXPECT_EQ(sysSizeInBytes(programFolder()), r.kib) << r.bytes;
  }
  ASSERT_FALSE(sysRegisterUninstaller());
  // The second call overwrites the first one's values: the count below stays 16.
  ASSERT_FALSE(sysRegisterUninstaller());
  auto vals = *p::LocalRegistry()->Values(kEntry);
  ASSERT_EQ(vals.size(), 16u);
  EXPECT_EQ(vals[3].Type, p::RegDword);
  // The size in the entry comes from the last row above, whose 5119 bytes are still on disk: 4
  // KiB.
  EXPECT_EQ(vals[3].DWord, 4u);
  EXPECT_EQ(vals[8].String, programFolder() + "/");
  EXPECT_EQ(vals[9].DWord, 1u);
  EXPECT_EQ(vals[10].DWord, 0u);
  // No callback is set, so the console command is registered. With /s, cmd strips only the
  // outermost quotes, which leaves the quoted path and its argument; /k keeps the window open
  // after the command ends.
  EXPECT_EQ(vals[14].String, "cmd /s /k \"\"" + uninstallerPath() + "\" uninstall\"");
  ASSERT_FALSE(sysUnregisterUninstaller());
  auto err = sysUnregisterUninstaller();
  EXPECT_EQ(err.Message(), std::string("unable to delete ") + kProductGUID +
                               " registry key: The system cannot find the file specified.");
  // An unreadable registry.
  std::ofstream(p::StandinStateFolder() + "/registry.json") << "{";
  // Comes last because the registry file of this root is cut off after its first brace, and later
  // registry calls here would meet the same broken file.
  EXPECT_EQ(sysRegisterUninstaller().Message().rfind("unable to open registry: ", 0), 0u);
}

TEST_F(Installer, FirewallAndDelayedDeletion) {
  auto err = sysRemoveFirewallRules();
  EXPECT_EQ(err.Message(),
            "failed to remove firewall rule Quorvelle Vorn! Service: exit status 1 - output: \nNo rules "
            "match the specified criteria.\n\n");
  ASSERT_FALSE(sysCreateFirewallRules());
  ASSERT_FALSE(sysCreateFirewallRules());
  // Creating does not look for an existing rule, so two calls give two rules of one name; the
  // single removal below deletes both.
  EXPECT_EQ(p::LoadFirewallRules()->size(), 2u);
  ASSERT_FALSE(sysRemoveFirewallRules());
  EXPECT_TRUE(p::LoadFirewallRules()->empty());

  // The explicit length 4 keeps the zero byte and the b after it; without it the string would end
  // at /a. A path with a zero byte inside is refused instead of being cut short.
  EXPECT_EQ(sysScheduleDelayedDeletion(std::string("/a\0b", 4)).Message(),
            "failed to convert path to UTF-16: invalid argument");
  ASSERT_FALSE(sysRemoveUninstaller());  // nothing installed: nothing scheduled
  EXPECT_TRUE(p::PendingDeletions()->empty());
  fs::create_directories(uninstallerFolder());
  ASSERT_FALSE(sysRemoveUninstaller());
  // Only what exists is scheduled: the folder is there without the uninstaller file, so it stands
  // alone in the list.
  EXPECT_EQ(*p::PendingDeletions(), std::vector<std::string>{uninstallerFolder()});
}

TEST_F(Installer, FailAndCopies) {
  Recorder rec;
  // fail ends the process with exit code 1 in console mode, so the callback must be set before it
  // is called here.
  SetProgressCallback(rec.cb());
  fail();
  EXPECT_EQ(GetInstallationError().Message(), "an unexpected error occurred");
  // An empty error is treated like none given: the same general text goes to the window, with
  // fraction 0.
  fail(vorn::Error{});
  EXPECT_EQ(rec.reports.back(), std::make_pair(std::string("an unexpected error occurred"), 0.0f));
  SetProgressCallback(nullptr);

  auto tree = openEmbeddedSubTree("data/windows");
  ASSERT_TRUE(tree.has_value());
  EXPECT_FALSE(openEmbeddedSubTree("data/other").has_value());
  fs::create_directories(dir_ / "c");
  auto dst = (dir_ / "c" / "eula").string();
  std::ofstream(dst) << std::string(100000, 'z');
  ASSERT_FALSE(copyFileForGUI(**tree, kEulaFile, dst));
  EXPECT_EQ(slurp(dst), eula_);  // a shorter source leaves no tail
  EXPECT_TRUE(copyFileForGUI(**tree, "nothing", dst));
  ASSERT_FALSE(copyLocalFile(dst, dst + "2"));
  // Also shows that the failed copy of an unknown name left the earlier destination as it was.
  EXPECT_EQ(slurp(dst + "2"), eula_);
  EXPECT_TRUE(copyLocalFile(dst + "-missing", dst + "3"));
  // A missing source must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(dst + "3"));
  EXPECT_FALSE(ensureFolderExists((dir_ / "c" / "x" / "y").string()));
  EXPECT_TRUE(ensureFolderExists(dst));  // a file in the way
}

TEST_F(Installer, InstallTypeDetection) {
  EXPECT_EQ(GetInstallType(), "new installation");
  SetBool("repair", true);
  // The repair setting alone does not make a repair; without an installed daemon it is still a new
  // installation.
  EXPECT_EQ(GetInstallType(), "new installation");
  fs::create_directories(programFolder());
  // One byte without execute permission is enough: the detection looks for the file and does not
  // run it.
  std::ofstream(daemonPath()) << "x";
  EXPECT_EQ(GetInstallType(), "repair");
  SetBool("repair", false);
  EXPECT_EQ(getInstallType(), "update");
  // Only the length, 26 characters, is compared, so the result holds in any time zone, even where
  // time 0 falls on the last day of 1969.
  EXPECT_EQ(logName("vorn-setup", std::chrono::system_clock::from_time_t(0)).size(),
            std::string("vorn-setup-19700101-000000").size());
}

}  // namespace

// The check of the installer's own program file: a file signed with the build's key passes; one
// altered byte, a missing signature or an unreadable one, fails.
TEST_F(Installer, ProgramSignatureCheck) {
  auto build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const fs::path program = dir_ / "vorn-setup";
  {
    std::ofstream f(program, std::ios::binary);
    f << std::string(100000, 'p') << "program bytes";
  }
  // Signs the raw bytes of the file with the build's private key and puts the result beside it
  // under the same name plus .sig, where the check looks for it.
  std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + (build / "vorn-build-signing.pem").string() + "' -in '" +
                    program.string() + "' -out '" + program.string() + ".sig'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_FALSE(checkProgramSignature(program.string()));

  std::string bytes = slurp(program);
  // Flips the lowest bit of one byte in the run of p, making it a q; the length stays the same, so
  // only the signature can show the change.
  bytes[5000] ^= 1;
  {
    std::ofstream f(program, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  auto err = checkProgramSignature(program.string());
  EXPECT_NE(err.Message().find("does not match its signature"), std::string::npos) << err.Message();

  // Without its signature the file fails as an altered one does, wherever it lies, except as the
  // uninstaller the installer placed, while only its owner can change it and its folder.
  fs::remove(program.string() + ".sig");
  err = checkProgramSignature(program.string());
  EXPECT_EQ(err.Message(), "the installer program " + program.string() + " has no signature " + program.string() +
                               ".sig beside it: it cannot be checked for tampering");
  ASSERT_FALSE(ensureFolderExists(uninstallerFolder()));
  // The copy is the altered program without a signature, so the passing row below rests on its
  // place and permissions, not on its content.
  fs::copy_file(program, uninstallerPath());
  // Sets the mode outright, with no write permission for group or others, so that the first row
  // does not depend on the umask.
  fs::permissions(uninstallerPath(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  struct Row {
    const char* name;
    std::string changed;  // made writable by the group
    bool passes;
  } rows[] = {
      {"placed uninstaller", "", true},
      {"uninstaller others may change", uninstallerPath(), false},
      {"uninstaller folder others may change", uninstallerFolder(), false},
  };
  for (const auto& row : rows) {
    // Adds one permission and takes it away after the check, so that each row differs from the
    // passing state in a single place.
    if (!row.changed.empty()) fs::permissions(row.changed, fs::perms::group_write, fs::perm_options::add);
    err = checkProgramSignature(uninstallerPath());
    EXPECT_EQ(!err, row.passes) << row.name << ": " << err.Message();
    if (!row.changed.empty()) fs::permissions(row.changed, fs::perms::group_write, fs::perm_options::remove);
  }

  // A folder in the signature's place exists but cannot be read as a file, which must give a read
  // error and not the text for a missing signature.
  fs::create_directory(program.string() + ".sig");
  err = checkProgramSignature(program.string());
  EXPECT_NE(err.Message().find("failed to read the installer signature"), std::string::npos) << err.Message();
}
