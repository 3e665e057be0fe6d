// Tests of the stand-ins of the Windows facilities, each on a fresh stand-in root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/firewall.h"
#include "platform/folders.h"
#include "platform/reboot_moves.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/spawn.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace vorn::platform;

namespace {

class Standin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test binaries that run side by side out of each
    // other's folders; the removal below clears what an earlier process with the same id may have
    // left.
    root_ = fs::temp_directory_path() / ("standin-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("VORN_STANDIN_ROOT", root_.c_str(), 1);
    // The test binary sits in <build>/tests; the stand-in programs in <build>/standin-bin.
    sc_ = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "standin-bin" / "vorn-sc";
  }
  void TearDown() override {
    ::unsetenv("VORN_STANDIN_ROOT");
    // A supervisor that has just reported a stopped service may still be renaming its last
    // status file into place: removal races it, so it is tried again until the folder is gone.
    EXPECT_TRUE(vorn::testsupport::WaitFor([&] {
      std::error_code ec;
      // The error_code form makes a removal that loses the race return instead of throwing, so the
      // exists check can ask for another try.
      fs::remove_all(root_, ec);
      return !fs::exists(root_);
    }));
  }
  std::string script(const std::string& name, const std::string& body) {
    auto p = root_ / name;
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // waitState polls the status until it is want; the wait ends on the state, not on a time.
  uint32_t waitState(ServiceManager& scm, uint32_t want) {
    uint32_t st = 0;
    (void)vorn::testsupport::WaitFor([&] {
      // The result is used unchecked, so svc1 must be registered before anyone waits on it.
      st = scm.QueryServiceStatus("svc1")->State;
      return st == want;
    });
    // The last state seen is returned even when the wait gives up, so the caller's comparison
    // shows where the service got stuck.
    return st;
  }
  static ServiceConfig cfg(std::vector<std::string> cmd) {
    ServiceConfig c;
    c.Name = "svc1";
    c.CommandLine = std::move(cmd);
    return c;
  }
  fs::path root_;
  std::string sc_;
};

TEST_F(Standin, FoldersMoveUnderTheRoot) {
  EXPECT_EQ(ProgramFolder(), root_.string() + "/opt/quorvelle/vorn");
  EXPECT_EQ(DataFolder(), root_.string() + "/var/lib/quorvelle/vorn");
  EXPECT_EQ(UninstallerFolder(), root_.string() + "/var/lib/quorvelle/vornuninst");
  ::unsetenv("VORN_STANDIN_ROOT");
  // The same call now gives the bare path, which shows that the variable is read at each call and
  // not remembered.
  EXPECT_EQ(ProgramFolder(), "/opt/quorvelle/vorn");
}

// A service that reports running through vorn-sc, reports stop pending on SIGTERM and ends.
TEST_F(Standin, ServiceLifecycleFollowsTheProcess) {
  // The trap is set before state 4 (running) is reported, so a stop sent to a running service
  // always finds it. A shell runs a trap only after its foreground command ends; the short sleep
  // keeps that delay near 50 ms.
  auto svc = script("svc.sh", "trap '\"" + sc_ + "\" report 3; exit 0' TERM\n\"" + sc_ +
                                  "\" report 4\nwhile :; do sleep 0.05; done\n");
  auto scm = *ConnectServiceManager();
  EXPECT_TRUE(Is(scm->QueryServiceStatus("svc1").error(), ErrServiceDoesNotExist));
  EXPECT_TRUE(Is(scm->StartService("svc1", {}), ErrServiceDoesNotExist));
  // An Error is true when it holds a failure, so ASSERT_FALSE on such a call means that it
  // succeeded.
  ASSERT_FALSE(scm->CreateService(cfg({svc, "serve"})));
  // The empty command line does not matter here: the name is already taken, and that is the error
  // reported.
  EXPECT_TRUE(Is(scm->CreateService(cfg({})), ErrServiceExists));
  EXPECT_EQ(scm->QueryServiceStatus("svc1")->State, ServiceStopped);
  EXPECT_TRUE(Is(scm->ControlService("svc1", ServiceControlStop).error(), ErrServiceNotActive));

  ASSERT_FALSE(scm->StartService("svc1", {}));
  // A successful start does not mean running yet; that state arrives with the script's own report.
  EXPECT_EQ(waitState(*scm, ServiceRunning), ServiceRunning);
  EXPECT_TRUE(Is(scm->StartService("svc1", {}), ErrServiceAlreadyRunning));
  auto st = scm->ControlService("svc1", ServiceControlStop);
  ASSERT_TRUE(st.has_value());
  // Both states are right, since the script may have ended before the status is taken.
  EXPECT_TRUE(st->State == ServiceStopPending || st->State == ServiceStopped);
  EXPECT_EQ(waitState(*scm, ServiceStopped), ServiceStopped);

  // A launch failure is the start's error; the service stays stopped.
  ASSERT_FALSE(scm->UpdateService(cfg({(root_ / "missing").string()})));
  EXPECT_TRUE(scm->StartService("svc1", {}));
  EXPECT_EQ(scm->QueryServiceStatus("svc1")->State, ServiceStopped);
  ASSERT_FALSE(scm->DeleteService("svc1"));
  EXPECT_TRUE(Is(scm->DeleteService("svc1"), ErrServiceDoesNotExist));
}

// The script ends without reporting stopped and without being asked to stop. The supervisor counts
// that as a failure, yet still records the service as stopped.
TEST_F(Standin, ServiceProcessThatEndsIsStopped) {
  auto svc = script("once.sh", "\"" + sc_ + "\" report 4\nexit 0\n");
  auto scm = *ConnectServiceManager();
  ASSERT_FALSE(scm->CreateService(cfg({svc})));
  ASSERT_FALSE(scm->StartService("svc1", {}));
  EXPECT_EQ(waitState(*scm, ServiceStopped), ServiceStopped);
}

// With the control-group kill mode a stop ends every process the service started, detached or
// not; only a process moved to a group of its own outlives it. Without it, detached ones stay.
TEST_F(Standin, ControlGroupStopEndsTheServicesProcesses) {
  // Both helpers leave the script's session through setsid, so only the group marker in their
  // environment ties them to the service; the second overwrites it. Each writes its process id to
  // a temporary file and renames it, so a reader never sees a partial number, and exec keeps that
  // id for the sleep.
  auto svc = script(
      "group.sh",
      "setsid sh -c 'echo $$ > \"$0\".inside.tmp; mv \"$0\".inside.tmp \"$0\".inside; exec sleep 1000' \"$0\" &\n"
      "env " +
          std::string(kStandinGroupEnv) +
          "=elsewhere setsid sh -c 'echo $$ > \"$0\".outside.tmp; mv \"$0\".outside.tmp \"$0\".outside; "
          "exec sleep 1000' \"$0\" &\n"
          "trap '\"" +
          sc_ + "\" report 3; exit 0' TERM\n\"" + sc_ + "\" report 4\nwhile :; do sleep 0.05; done\n");
  auto scm = *ConnectServiceManager();
  ASSERT_FALSE(scm->CreateService(cfg({svc})));
  struct Row {
    const char* mode;
    bool insideOutlives;
  } rows[] = {{"control-group", false}, {"", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    ::setenv("VORN_STANDIN_KILLMODE", r.mode, 1);
    // Files of the previous row must go first, or pidOf would return the process ids of that run.
    fs::remove(svc + ".inside");
    fs::remove(svc + ".outside");
    // The kill mode has to be set before this start, because the supervisor reads it from its own
    // environment.
    ASSERT_FALSE(scm->StartService("svc1", {}));
    ASSERT_EQ(waitState(*scm, ServiceRunning), ServiceRunning);
    auto pidOf = [](const std::string& file) {
      (void)vorn::testsupport::WaitFor([&] { return fs::exists(file); });
      // Stays 0 when the file never appears, which the checks below turn into a failure.
      int pid = 0;
      std::ifstream(file) >> pid;
      return pid;
    };
    const int inside = pidOf(svc + ".inside"), outside = pidOf(svc + ".outside");
    // These checks also guard the kill calls at the end: a process id of 0 would signal the test's
    // own process group.
    ASSERT_GT(inside, 0);
    ASSERT_GT(outside, 0);
    ASSERT_TRUE(scm->ControlService("svc1", ServiceControlStop));
    ASSERT_EQ(waitState(*scm, ServiceStopped), ServiceStopped);
    // The supervisor ends the group once the service's process is gone: waited for as an event.
    if (!r.insideOutlives)
      (void)vorn::testsupport::WaitFor([&] { return !ProcessAlive(inside); }, std::chrono::seconds(150));
    EXPECT_EQ(ProcessAlive(inside), r.insideOutlives);
    // Survives in both rows, because its marker differs from the one killGroup looks for.
    EXPECT_TRUE(ProcessAlive(outside));
    ::kill(inside, SIGKILL);
    ::kill(outside, SIGKILL);
  }
  ::unsetenv("VORN_STANDIN_KILLMODE");
}

// A database that does not parse is an error, not an empty list of services.
TEST_F(Standin, DamagedServiceDatabaseFailsTheConnection) {
  fs::create_directories(StandinStateFolder());
  std::ofstream(StandinStateFolder() + "/services.json") << "{not json";
  EXPECT_FALSE(ConnectServiceManager().has_value());
}

// Value names match without regard to case: after A="1", B=7 and a="2" there are two values, "2"
// still first and 7 second.
TEST_F(Standin, RegistryKeepsValueOrderAndReplacesInPlace) {
  auto reg = LocalRegistry();
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{X}";
  EXPECT_FALSE(reg->OpenKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
  EXPECT_TRUE(Is(reg->OpenKey(key), ErrRegKeyNotFound));
  // Setting a value does not create a missing key.
  EXPECT_TRUE(Is(reg->SetString(key, "A", "x"), ErrRegKeyNotFound));
  ASSERT_FALSE(reg->CreateKey(key));
  ASSERT_FALSE(reg->SetString(key, "A", "1"));
  ASSERT_FALSE(reg->SetDWord(key, "B", 7));
  ASSERT_FALSE(reg->SetString(key, "a", "2"));
  auto vals = reg->Values(key);
  ASSERT_TRUE(vals.has_value());
  ASSERT_EQ(vals->size(), 2u);
  EXPECT_EQ((*vals)[0].String, "2");
  EXPECT_EQ((*vals)[1].Type, RegDword);
  EXPECT_EQ((*vals)[1].DWord, 7u);
  ASSERT_FALSE(reg->DeleteKey(key));
  EXPECT_TRUE(Is(reg->DeleteKey(key), ErrRegKeyNotFound));
  // The registry object already in use meets the damage at its next call, and must not report it
  // as a missing key.
  std::ofstream(StandinStateFolder() + "/registry.json") << "[1";
  EXPECT_TRUE(reg->OpenKey(key));
  EXPECT_FALSE(Is(reg->OpenKey(key), ErrRegKeyNotFound));
}

TEST_F(Standin, NetshAddsDuplicatesAndDeletesByName) {
  // The rows run in order on one rule store, and rules is the count after each: 0, 1, 2, 0, 0.
  // Adding a name again makes a second rule, and one delete removes both.
  struct Row {
    std::vector<std::string> args;
    int rc;
    std::string out;
    size_t rules;
  } rows[] = {
      {{"advfirewall", "firewall", "delete", "rule", "name=R 1"}, 1, "\nNo rules match the specified criteria.\n\n", 0},
      {{"advfirewall", "firewall", "add", "rule", "name=R 1", "dir=in", "action=allow", "program=/p q"},
       0,
       "Ok.\n\n",
       1},
      {{"advfirewall", "firewall", "add", "rule", "name=R 1", "dir=in", "action=allow"}, 0, "Ok.\n\n", 2},
      {{"advfirewall", "firewall", "delete", "rule", "name=R 1"}, 0, "\nDeleted 2 rule(s).\nOk.\n\n", 0},
      {{"advfirewall", "show"}, 1, "The following command was not found: advfirewall show.\n", 0},
  };
  for (const auto& r : rows) {
    std::string out;
    EXPECT_EQ(RunNetsh(r.args, out), r.rc) << r.args[2];
    EXPECT_EQ(out, r.out);
    auto rules = LoadFirewallRules();
    ASSERT_TRUE(rules.has_value()) << rules.error().Message();
    EXPECT_EQ(rules->size(), r.rules);
  }
}

TEST_F(Standin, PendingDeletionsRunInOrder) {
  auto dir = root_ / "u";
  fs::create_directories(dir);
  std::ofstream(dir / "a") << "x";
  std::ofstream(root_ / "keep") << "x";
  fs::create_directories(root_ / "full");
  std::ofstream(root_ / "full" / "f") << "x";
  // The order matters: the file goes before its folder, which can then be removed as empty.
  for (const auto& p : {dir / "a", dir, root_ / "nothing", root_ / "full"})
    ASSERT_FALSE(ScheduleDeleteAtReboot(p.string()));
  EXPECT_EQ(PendingDeletions()->size(), 4u);
  auto left = RunPendingDeletions();
  ASSERT_TRUE(left.has_value());
  // Only the folder that still has content is left over; the path that never existed counts as
  // done.
  EXPECT_EQ(*left, std::vector<std::string>{(root_ / "full").string()});
  EXPECT_FALSE(fs::exists(dir));
  // The queue is emptied even though one deletion failed, so that one is not tried again.
  EXPECT_TRUE(PendingDeletions()->empty());
}

// The failed exec of a missing program reaches the caller as an error, not just as a child that
// ends early.
TEST_F(Standin, SpawnReportsExecFailure) {
  DetachedSpec spec;
  spec.argv = {(root_ / "none").string()};
  EXPECT_FALSE(SpawnDetached(spec).has_value());
  spec.argv = {"/bin/sh", "-c", "exit 0"};
  EXPECT_TRUE(SpawnDetached(spec).has_value());
}

}  // namespace
