// The console flows of vorn-setup, run as a program in a real terminal (tmux) on a fresh stand-in
// root: what they print, with its colours, their exit codes, and the machine they leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/file_io.h"
#include "platform/firewall.h"
#include "platform/folders.h"
#include "platform/reboot_moves.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "tests/servers/peers.h"
#include "tests/servers/servers.h"
#include "tests/setup/teardown.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
namespace p = vorn::platform;

namespace {

std::string esc(int r, int g, int b, const std::string& text) {
  return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m" + text + "\x1b[0m";
}
const auto done = [](const std::string& t) { return esc(0, 193, 89, t); };
const auto step = [](const std::string& t) { return esc(164, 164, 164, t); };
const auto errc = [](const std::string& t) { return esc(255, 94, 59, t); };
const auto detail = [](const std::string& t) { return esc(255, 59, 48, t); };
const auto success = [](const std::string& t) { return esc(71, 203, 116, t); };

std::string slurp(const fs::path& path) { return p::ReadFile(path.string()).value_or(std::string()); }

class ConsoleFlow : public ::testing::Test {
 protected:
  // The service host an installation starts, and the terminal server, run in sessions of their
  // own: they end with this program however the program ends (a runner's time-out included).
  static void SetUpTestSuite() { vorn::testservers::GuardTestProcess(); }
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
      if (vorn::testservers::PeersRequired()) FAIL() << "tmux is missing";
      GTEST_SKIP() << "tmux is not installed";
    }
    dir_ = fs::temp_directory_path() / ("setup-console-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "dist");
    auto build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    standinBin_ = (build / "standin-bin").string();
    build_ = build;
    // The program as the build leaves it: with its companion signature beside it.
    fs::copy_file(build / "tests" / "vorn-setup-testbundle", dir_ / "dist" / "vorn-setup");
    fs::copy_file(build / "tests" / "vorn-setup-testbundle.sig", dir_ / "dist" / "vorn-setup.sig");
    ::setenv("VORN_STANDIN_ROOT", (dir_ / "root").c_str(), 1);
    // One idle session keeps the terminal server up between runs.
    std::string keep = "tmux -S '" + (dir_ / "tmux.sock").string() + "' new-session -d -s keep 'sleep 100000'";
    ASSERT_EQ(std::system(keep.c_str()), 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // Stop a service a test left running, then the terminal server.
    vorn::testing::StopStandinService();
    (void)std::system(("tmux -S " + (dir_ / "tmux.sock").string() + " kill-server >/dev/null 2>&1").c_str());
    ::unsetenv("VORN_STANDIN_ROOT");
    auto ec = vorn::testing::RemoveTestDir(dir_);
    EXPECT_FALSE(ec) << "cannot remove " << dir_ << ": " << ec.message();
  }

  struct Run {
    std::string out;
    int rc = -1;
  };

  // run starts the installer with args in a tmux terminal (its output goes to a file, its input is
  // the terminal), sends keys once the output shows the question, and waits for its end.
  Run run(const std::string& args, const std::string& keys = "", const std::string& env = "") {
    ++runs_;
    auto out = dir_ / ("out" + std::to_string(runs_));
    auto rc = dir_ / ("rc" + std::to_string(runs_));
    std::string sock = (dir_ / "tmux.sock").string();
    // The output goes to a file, where colours are asked for: the test reads them.
    std::string cmd = "env CLICOLOR_FORCE=1 PATH='" + standinBin_ + ":" + std::getenv("PATH") + "' TMPDIR='" +
                      (dir_ / "tmp").string() + "' VORN_STANDIN_ROOT='" + (dir_ / "root").string() + "' " + env + " '" +
                      (dir_ / "dist" / "vorn-setup").string() + "' " + args + " >'" + out.string() +
                      "' 2>&1; echo \\$? >'" + rc.string() + ".tmp'; mv '" + rc.string() + ".tmp' '" + rc.string() +
                      "'";
    std::string tmux =
        "tmux -S '" + sock + "' new-session -d -x 200 -y 50 -s run" + std::to_string(runs_) + " \"" + cmd + "\"";
    EXPECT_EQ(std::system(tmux.c_str()), 0) << tmux;
    bool sent = keys.empty();
    // Each wait ends on the awaited file content; the deadline only keeps a broken run from hanging.
    (void)vorn::testsupport::WaitFor(
        [&] {
          if (!sent && slurp(out).find("[y/N]") != std::string::npos) {
            std::string k = "tmux -S '" + sock + "' send-keys -t run" + std::to_string(runs_) + " -l '" + keys + "'";
            EXPECT_EQ(std::system(k.c_str()), 0);
            sent = true;
          }
          return fs::exists(rc);
        },
        std::chrono::seconds(120));
    Run r;
    r.out = slurp(out);
    r.rc = fs::exists(rc) ? std::stoi(slurp(rc)) : -1;
    return r;
  }

  static uint32_t serviceState() {
    auto scm = p::ConnectServiceManager();
    if (!scm) return 0;
    auto st = (*scm)->QueryServiceStatus("vornd");
    return st ? st->State : 9;
  }

  std::string root(const std::string& rel) const { return (dir_ / "root").string() + rel; }

  // snapshot: every path under the stand-in root with its content, to show a run changed nothing.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_ / "root", ec), end; !ec && it != end; it.increment(ec))
      out[it->path().string()] = it->is_regular_file() ? slurp(it->path()) : "<folder>";
    return out;
  }

  fs::path dir_, build_;
  std::string standinBin_;
  int runs_ = 0;
};

const std::string kEntry =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6F3B2C1A-9D4E-4B7F-A2C8-"
    "5E1D0F9B3A47}";

TEST_F(ConsoleFlow, DeclinedAgreementChangesNothing) {
  for (const char* key : {"n", "\r", "x"}) {
    auto r = run("install", key);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("\x1b[37;1m▶ Do you accept the EULA? [y/N] \x1b[0m\n" + errc("✗ ERROR") + "\n" +
                         detail("⊙ Installation aborted by user.") + "\n"),
              std::string::npos)
        << key << r.out;
    EXPECT_NE(r.out.find(esc(102, 102, 102, "» Install type: ") + done("new installation")), std::string::npos);
    EXPECT_FALSE(fs::exists(p::ProgramFolder()));
    EXPECT_FALSE(fs::exists(p::DataFolder()));
  }
  // Only the run's log file was written.
  size_t logs = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
    EXPECT_EQ(e.path().filename().string().rfind("vorn-setup-", 0), 0u);
    EXPECT_EQ(e.path().extension(), ".jsonl");
    ++logs;
  }
  EXPECT_GE(logs, 1u);
}

TEST_F(ConsoleFlow, NewInstallationLeavesTheWholeInstallation) {
  auto r = run("install --nodename n1 --saname admin --sapass s3cret-pass", "Y");
  ASSERT_EQ(r.rc, 0) << r.out;
  for (const std::string& want : {
           step("» Ensuring necessary directories exist... ") + done("✓ DONE") + "\n",
           step("» Installing Vorn system service... ") + done("✓ DONE") + "\n",
           step("» Starting the Vorn service... ") + done("✓ DONE") + "\n",
           step("» Running post-install tasks... ") + done("▷") + "\n" +
               esc(102, 102, 102, "  ⋮ Creating Windows Firewall rules... ") + done("✓ DONE") + "\n",
           step("» Configuring uninstaller... ") + done("✓ DONE") + "\n",
           success("✓ Vorn installation completed successfully.") + "\n" +
               step("⊙ You can now access the Vorn web interface on this machine at:") + "\n" +
               esc(0, 122, 255, "  http://127.0.0.1:7993") + "\n",
           // The code the set-up page asks for, as the started service wrote it.
           step("⊙ The set-up page asks once for this one-time set-up code, to create the first administrator:") +
               "\n" + esc(0, 122, 255, "  KQ7M-3XPD-W9TB") + "\n" +
               esc(102, 102, 102,
                   "  (it is also in " + root("/var/lib/quorvelle/vorn/setup-code") +
                       ", readable only by the service's account)") +
               "\n",
       })
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n---\n" << r.out;
  EXPECT_EQ(serviceState(), p::ServiceRunning);
  EXPECT_TRUE(fs::exists(root("/opt/quorvelle/vorn/vornd")));
  EXPECT_TRUE(fs::exists(root("/var/lib/quorvelle/vorn/vorn-eula.pdf")));
  EXPECT_EQ(slurp(root("/var/lib/quorvelle/vornuninst/vorn-setup.sig")), slurp(dir_ / "dist" / "vorn-setup.sig"));
  EXPECT_TRUE(fs::exists(root("/var/lib/quorvelle/vornuninst/vorn-setup")));
  auto vals = p::LocalRegistry()->Values(kEntry);
  ASSERT_TRUE(vals.has_value());
  ASSERT_EQ(vals->size(), 16u);
  const char* names[] = {"DisplayIcon",     "DisplayName",  "DisplayVersion",  "EstimatedSize",
                         "HelpLink",        "URLInfoAbout", "URLUpdateInfo",   "InstallDate",
                         "InstallLocation", "VersionMajor", "VersionMinor",    "NoModify",
                         "NoRepair",        "Publisher",    "UninstallString", "QuietUninstallString"};
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ((*vals)[i].Name, names[i]);
  EXPECT_EQ((*vals)[1].String, "Quorvelle Vorn! v3.1.2");
  std::string uninst = root("/var/lib/quorvelle/vornuninst/vorn-setup");
  EXPECT_EQ((*vals)[14].String, "cmd /s /k \"\"" + uninst + "\" uninstall\"");
  EXPECT_EQ((*vals)[15].String, "cmd /s /k \"\"" + uninst + "\" uninstall --silent\"");
  auto rules = p::LoadFirewallRules();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Name, "Quorvelle Vorn! Service");
  EXPECT_EQ((*rules)[0].Program, root("/opt/quorvelle/vorn/vornd"));
  // The super-administrator's password reaches no log.
  for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
    EXPECT_EQ(slurp(e.path()).find("s3cret-pass"), std::string::npos);
}

TEST_F(ConsoleFlow, UpdateGuardsAgainstDowngrades) {
  ASSERT_EQ(run("install -S").rc, 0);
  const std::string check = step("» Checking the installed Vorn! version... ");
  const std::string refusal =
      "⊙ The installed Vorn! is version 3.2.0, newer than this setup's 3.1.2. This node updated itself. Run the "
      "current setup, or pass --allow-downgrade to install the older version deliberately.";
  struct Row {
    const char* name;
    std::string env, flags;
    int rc;
    bool refused;
  } rows[] = {
      {"older installed", "FAKE_VORND_VERSION=3.1.1", "", 0, false},
      {"equal installed", "", "", 0, false},
      {"newer installed", "FAKE_VORND_VERSION=3.2.0", "", 1, true},
      {"newer, padded", "FAKE_VORND_VERSION='  3.2.0'", "", 1, true},
      {"newer, deliberate", "FAKE_VORND_VERSION=3.2.0", "--allow-downgrade", 0, false},
      {"two lines", "FAKE_VORND_VERSION='3.2.0\n3.3.0'", "", 0, false},
  };
  for (const auto& row : rows) {
    auto r = run("install " + row.flags, "", row.env);
    EXPECT_EQ(r.rc, row.rc) << row.name << "\n" << r.out;
    if (row.refused) {
      EXPECT_NE(r.out.find(check + errc("✗ ERROR") + "\n" + detail(refusal) + "\n"), std::string::npos)
          << row.name << "\n"
          << r.out;
      EXPECT_EQ(r.out.find("Stopping Vorn service"), std::string::npos);
    } else {
      EXPECT_NE(r.out.find(check + done("✓ DONE")), std::string::npos) << row.name << "\n" << r.out;
      EXPECT_NE(r.out.find(step("» Stopping Vorn service... ") + done("✓ DONE")), std::string::npos) << row.name;
      EXPECT_NE(r.out.find(success("✓ Update/Repair installation completed successfully.")), std::string::npos);
    }
    EXPECT_EQ(serviceState(), p::ServiceRunning) << row.name;
    EXPECT_EQ(p::LoadFirewallRules()->size(), 1u) << row.name;
  }
}

TEST_F(ConsoleFlow, HangingVersionProbePassesAfterItsLimit) {
  ASSERT_EQ(run("install -S").rc, 0);
  auto r = run("install", "", "FAKE_VORND_HANG=1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find(step("» Checking the installed Vorn! version... ") + done("✓ DONE")), std::string::npos);
}

TEST_F(ConsoleFlow, RepairSkipsTheVersionCheck) {
  ASSERT_EQ(run("install -S").rc, 0);
  auto r = run("install -R", "", "FAKE_VORND_VERSION=9.0.0");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find(done("repair")), std::string::npos);
  EXPECT_EQ(r.out.find("Checking the installed Vorn! version"), std::string::npos);
  EXPECT_NE(r.out.find(success("✓ Update/Repair installation completed successfully.")), std::string::npos);
}

// After an update the installer runs the installed program's configuration check and shows its
// outcome: a failed check is shown and logged, and the update, in place and running, stands.
TEST_F(ConsoleFlow, UpdateChecksTheConfiguration) {
  ASSERT_EQ(run("install -S").rc, 0);
  const std::string task = esc(102, 102, 102, "  ⋮ Validating Vorn configuration... ");
  struct Row {
    const char* name;
    std::string env, shown;
  } rows[] = {
      {"a configuration the check opens", "", done("✓ DONE") + "\n"},
      {"a configuration the check cannot open", "FAKE_VORND_CONFIG=broken",
       errc("✗ ERROR") + "\n" +
           detail("  ⊙ Failed to validate Vorn configuration: configuration check failed: the vornd database in "
                  "/var/lib/quorvelle/vorn/db cannot be opened: Corruption: CURRENT file corrupted") +
           "\n" +
           detail("  ⊙ The update is installed, but the service may not work with this configuration: check it") +
           "\n"},
  };
  for (const auto& row : rows) {
    auto r = run("install -S", "", row.env);
    EXPECT_EQ(r.rc, 0) << row.name << "\n" << r.out;
    EXPECT_NE(r.out.find(esc(102, 102, 102, "  ⋮ Re-enabling Windows Firewall rules... ") + done("✓ DONE") + "\n" +
                         task + row.shown),
              std::string::npos)
        << row.name << "\n"
        << r.out;
    EXPECT_NE(r.out.find(success("✓ Update/Repair installation completed successfully.")), std::string::npos)
        << row.name;
    EXPECT_EQ(serviceState(), p::ServiceRunning) << row.name;
  }
  // The failure reached the installer's log with what the check said.
  bool logged = false;
  for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
    logged = logged || slurp(e.path()).find("Vorn configuration check failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ConsoleFlow, UninstallRemovesEverything) {
  ASSERT_EQ(run("install -S").rc, 0);
  // Declined: nothing removed, and no success either (exit code 1). Into a file without the
  // colour request the output holds no escape code.
  auto no = run("uninstall", "n");
  EXPECT_EQ(no.rc, 1);
  EXPECT_NE(no.out.find(detail("⊙ Uninstallation aborted by user: nothing was removed.")), std::string::npos) << no.out;
  EXPECT_EQ(no.out.find("✓"), std::string::npos) << no.out;
  auto plain = run("uninstall", "n", "CLICOLOR_FORCE=");
  EXPECT_EQ(plain.rc, 1);
  EXPECT_NE(plain.out.find("▶ Are you sure you want to uninstall the application? [y/N] "), std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("\n⊙ Uninstallation aborted by user: nothing was removed.\n"), std::string::npos)
      << plain.out;
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
  EXPECT_EQ(serviceState(), p::ServiceRunning);

  auto r = run("uninstall -S");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find(done("uninstallation")), std::string::npos);
  EXPECT_NE(r.out.find(step("» Removing uninstaller... ") + done("✓ DONE (scheduled for deletion on next reboot)")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(success("✓ Uninstallation completed successfully.")), std::string::npos);
  EXPECT_EQ(serviceState(), 9u);  // not registered
  EXPECT_FALSE(fs::exists(p::ProgramFolder()));
  EXPECT_FALSE(fs::exists(p::DataFolder()));
  EXPECT_TRUE(p::LoadFirewallRules()->empty());
  EXPECT_FALSE(p::LocalRegistry()->Values(kEntry).has_value());
  std::string u = p::UninstallerFolder();
  EXPECT_EQ(*p::PendingDeletions(), (std::vector<std::string>{u + "/vorn-setup", u + "/vorn-setup.sig", u}));
  auto left = p::RunPendingDeletions();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(fs::exists(u));

  // A second removal finds no daemon to run: the run stops before anything else.
  auto again = run("uninstall -S");
  EXPECT_EQ(again.rc, 1);
  EXPECT_NE(again.out.find("\x1b[38;2;255;59;48m⊙ Failed to remove Vorn service: exec "), std::string::npos)
      << again.out;
}

// The build signs the program it makes: a raw Ed25519 signature of its bytes with the build's key,
// whose public half the program carries to check itself.
TEST_F(ConsoleFlow, BuildSignsTheProgram) {
  const fs::path sig = dir_ / "dist" / "vorn-setup.sig";
  EXPECT_EQ(fs::file_size(sig), 64u);
  const std::string verify = "openssl pkeyutl -verify -rawin -inkey '" + (build_ / "vorn-build-signing.pem").string() +
                             "' -in '" + (dir_ / "dist" / "vorn-setup").string() + "' -sigfile '" + sig.string() +
                             "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  const std::string program = slurp(dir_ / "dist" / "vorn-setup"), signature = slurp(sig);
  std::ofstream(dir_ / "dist" / "vorn-setup", std::ios::app) << "x";
  EXPECT_NE(std::system(verify.c_str()), 0) << "the signature covers the program's bytes";
  // An altered program, or one without its signature, refuses to run its flows: it says so, exits
  // 1 and changes nothing.
  const std::string refusal = "✗ ERROR: The installer program file failed its signature check: the installer program ";
  struct Row {
    const char* name;
    bool altered, signature;
    std::string says;
  } rows[] = {
      {"altered", true, true, "does not match its signature"},
      {"altered, signature removed", true, false, "has no signature"},
      {"signature removed", false, false, "has no signature"},
  };
  const auto before = snapshot();
  for (const auto& row : rows) {
    {
      std::ofstream f(dir_ / "dist" / "vorn-setup", std::ios::binary | std::ios::trunc);
      f << program << (row.altered ? "x" : "");
    }
    fs::remove(sig);
    if (row.signature) std::ofstream(sig, std::ios::binary) << signature;
    for (const char* args : {"install -S", "uninstall -S"}) {
      auto r = run(args);
      EXPECT_EQ(r.rc, 1) << row.name << ", " << args << "\n" << r.out;
      const size_t at = r.out.find(refusal);
      EXPECT_NE(at, std::string::npos) << row.name << ", " << args << "\n" << r.out;
      if (at != std::string::npos) {
        EXPECT_NE(r.out.find(row.says, at), std::string::npos) << row.name << "\n" << r.out;
      }
      EXPECT_EQ(r.out.find("✓ DONE"), std::string::npos) << row.name << ", " << args << " ran a step:\n" << r.out;
      EXPECT_FALSE(fs::exists(p::ProgramFolder())) << row.name << ", " << args;
    }
  }
  EXPECT_EQ(snapshot(), before);
}

// help prints help and nothing else, whatever command word and flags follow it.
TEST_F(ConsoleFlow, HelpNeverActs) {
  ASSERT_EQ(run("install -S").rc, 0);
  const auto before = snapshot();
  for (const char* word : {"", "gui", "install", "uninstall", "uninstallgui", "help", "completion", "frobnicate"}) {
    for (const char* flags : {"", "-S", "--allow-downgrade", "-R", "-S --allow-downgrade -R --nodename n1", "--help"}) {
      const std::string args = std::string("help ") + word + " " + flags;
      auto r = run(args);
      EXPECT_EQ(r.rc, 0) << args << "\n" << r.out;
      EXPECT_NE(r.out.find("Usage: "), std::string::npos) << args << "\n" << r.out;
      EXPECT_EQ(r.out.find("»"), std::string::npos) << args << " ran a step:\n" << r.out;
    }
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(serviceState(), p::ServiceRunning);
}

// One command word per run: a second one is refused as an unknown word is, and nothing runs.
TEST_F(ConsoleFlow, TwoCommandWordsAreRefused) {
  ASSERT_EQ(run("install -S").rc, 0);
  const auto before = snapshot();
  for (const char* args : {"uninstall install", "gui install", "install uninstall -S", "uninstall -S uninstallgui",
                           "install --nodename n1 gui"}) {
    auto r = run(args);
    EXPECT_EQ(r.rc, 1) << args << "\n" << r.out;
    EXPECT_EQ(r.out.rfind("Error: The following argument", 0), 0u) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("Usage: vorn-setup"), std::string::npos) << args;
    EXPECT_EQ(r.out.find("»"), std::string::npos) << args << " ran a step:\n" << r.out;
  }
  // The refused words are named in the order typed.
  auto words = run("install foo bar");
  EXPECT_EQ(words.rc, 1) << words.out;
  EXPECT_EQ(words.out.rfind("Error: The following arguments were not expected: foo bar\n", 0), 0u) << words.out;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(serviceState(), p::ServiceRunning);
}

// The repair flag's help says what a repair does: files back in place, the configuration kept.
TEST_F(ConsoleFlow, RepairHelpSaysWhatItDoes) {
  auto r = run("help install");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Performs a repair installation: replaces the installed program files with this setup's, "
                       "whatever version is installed (no downgrade check), restarts the service and renews its "
                       "firewall rule and uninstaller; the configuration and data are kept as they are"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("resets"), std::string::npos) << r.out;
}

// When the uninstaller's signature cannot be put in place, the install fails at its last step and
// says so; what it leaves, an uninstall removes, and a second run that can place it completes.
TEST_F(ConsoleFlow, FailedLastStepLeavesAStateToComplete) {
  // A folder where the uninstaller's signature goes: the copy of the signature fails.
  const fs::path blocker = root("/var/lib/quorvelle/vornuninst/vorn-setup.sig");
  struct Row {
    const char* then;
    bool unblocked;
  } rows[] = {{"uninstall -S", false}, {"install -S", true}};
  for (const auto& row : rows) {
    fs::create_directories(blocker);
    auto failed = run("install -S");
    EXPECT_EQ(failed.rc, 1) << failed.out;
    EXPECT_NE(failed.out.find("⊙ Failed to copy uninstaller signature:"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("⊙ The installation is incomplete: run the installer again, or uninstall it with: "
                              "vorn-setup uninstall"),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(serviceState(), p::ServiceRunning);
    EXPECT_TRUE(p::LocalRegistry()->Values(kEntry).has_value()) << "the uninstall entry is in place";
    if (row.unblocked) fs::remove(blocker);
    auto r = run(row.then);
    ASSERT_EQ(r.rc, 0) << row.then << "\n" << r.out;
    if (row.unblocked) {
      EXPECT_NE(r.out.find(success("✓ Update/Repair installation completed successfully.")), std::string::npos)
          << r.out;
      EXPECT_EQ(slurp(blocker), slurp(dir_ / "dist" / "vorn-setup.sig"));
      EXPECT_EQ(serviceState(), p::ServiceRunning);
      EXPECT_EQ(p::LoadFirewallRules()->size(), 1u);
    } else {
      EXPECT_EQ(serviceState(), 9u);
      EXPECT_FALSE(fs::exists(p::ProgramFolder()));
      EXPECT_FALSE(p::LocalRegistry()->Values(kEntry).has_value());
      EXPECT_TRUE(p::LoadFirewallRules()->empty());
    }
  }
}

// Deletions scheduled for the next restart are carried out first thing at the next start.
TEST_F(ConsoleFlow, ScheduledDeletionsHappenAtTheNextStart) {
  const fs::path folder = dir_ / "root" / "left";
  fs::create_directories(folder);
  std::ofstream(folder / "file") << "x";
  ASSERT_FALSE(p::ScheduleDeleteAtReboot((folder / "file").string()));
  ASSERT_FALSE(p::ScheduleDeleteAtReboot(folder.string()));
  auto r = run("frobnicate");
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(p::PendingDeletions()->empty());
}

TEST_F(ConsoleFlow, UnknownCommandIsRefused) {
  auto r = run("frobnicate");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("frobnicate"), std::string::npos);
  EXPECT_NE(r.out.find("Usage: vorn-setup"), std::string::npos);
}

}  // namespace
