#include "vornd/update/selfupdate/executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/format.h"
#include "platform/service_manager.h"
#include "tests/relchannel/release_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "vornd/update/relz/floor.h"
#include "vornd/update/upgrade/executor_lock.h"
#include "vornd/update/upgrade/state.h"

namespace vorn::selfupdate {
namespace {

namespace fs = std::filesystem;
using relchannel::EnvGuard;
using relchannel::ReadAll;
using relchannel::WriteAll;

// The executor's clock runs k times faster than the wall clock, from the test's start; the fake
// node programs read the same clock from VORN_TEST_CLOCK.
constexpr double kScale = 30;

// standinControl drives the machine's service manager stand-in for the service "vornd".
class standinControl final : public ServiceControl {
 public:
  bool IsInstalled() override {
    auto m = platform::ConnectServiceManager();
    return m && (*m)->OpenService("vornd").has_value();
  }
  bool IsRunning() override {
    auto m = platform::ConnectServiceManager();
    if (!m) return false;
    auto st = (*m)->QueryServiceStatus("vornd");
    return st && st->State == platform::ServiceRunning;
  }
  // Sends stop, then polls until the status reads stopped. A query that fails during the wait
  // counts as not stopped yet, so only a confirmed stop returns without error.
  Error StopService() override {
    auto m = platform::ConnectServiceManager();
    if (!m) return m.error();
    auto st = (*m)->ControlService("vornd", platform::ServiceControlStop);
    if (!st) return st.error();
    if (testsupport::WaitFor(
            [&] {
              auto q = (*m)->QueryServiceStatus("vornd");
              return q && q->State == platform::ServiceStopped;
            },
            std::chrono::seconds(30)))
      return {};
    return Error::New("the service did not stop");
  }
  // Counts the attempt before connecting, so a failed start is counted too and a count of 0 proves
  // that none was tried.
  Error StartService() override {
    starts++;
    auto m = platform::ConnectServiceManager();
    if (!m) return m.error();
    return (*m)->StartService("vornd", {"is", "manual-started"});
  }
  int starts = 0;
};

// Gives a test its folders, its clock and an installed program, but no service: without a call to
// installAndStart, Run only swaps files.
class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.path() + "/cfg";
    target_ = root_.path() + "/prog/vornd";
    staged_ = folder_ + "/bin/vornd-3.2.0";
    fs::create_directories(folder_ + "/bin");
    fs::create_directories(root_.path() + "/prog");
    const std::string standin = root_.path() + "/standin";
    standinEnv_ = std::make_unique<EnvGuard>("VORN_STANDIN_ROOT", &standin);
    cfgEnv_ = std::make_unique<EnvGuard>("VORN_CONFIG_DIR", &folder_);
    t0_ = Clock::now();
    // Start time in seconds since the epoch, a colon, then the scale. Both sides need the same two
    // numbers, or snapshot times could not be compared with the executor's clock.
    const std::string clock = Sprintf("%.6f:%v", std::chrono::duration<double>(t0_.time_since_epoch()).count(), kScale);
    clockEnv_ = std::make_unique<EnvGuard>("VORN_TEST_CLOCK", &clock);
    svc_ = std::make_shared<standinControl>();
    env_.svc = svc_;
    // Real time since t0 is multiplied by 30: 2 s after the start this clock reads t0 + 60 s.
    env_.now = [t0 = t0_] { return t0 + std::chrono::duration_cast<Clock::duration>((Clock::now() - t0) * kScale); };
    // Divided by the same factor, a wait lasts as long as asked on the scaled clock: a 2 s health
    // poll really sleeps about 67 ms, and the 180 s health deadline passes in 6 s.
    env_.sleep = [](std::chrono::nanoseconds d) {
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(d / kScale));
    };
    writeProgram(target_, "3.1.2", "[]");
  }

  // TearDown stops a program the test started, also one that has not reported running yet.
  void TearDown() override {
    if (!svc_ || !svc_->IsInstalled()) return;
    auto m = platform::ConnectServiceManager();
    if (!m) return;
    auto st = (*m)->QueryServiceStatus("vornd");
    if (st && st->State != platform::ServiceStopped) {
      (void)waitRunning();
      IgnoreError(svc_->StopService(), "clean-up: the service is stopped either way");
    }
  }

  // Fills the fake node's template with a version and a plan, a Python list of [second, changed
  // fields] pairs. The 9 and 6 are the lengths of the two markers; a template without one of them
  // makes replace throw. VORN_SOURCE_DIR must be set.
  static void writeProgram(const std::string& path, const std::string& version, const std::string& plan) {
    std::string text =
        ReadAll(std::string(std::getenv("VORN_SOURCE_DIR")) + "/vornd/update/selfupdate/testdata/fake_node.py");
    text.replace(text.find("@VERSION@"), 9, version);
    text.replace(text.find("@PLAN@"), 6, plan);
    WriteAll(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // Creates the service on the first call only. Its command line names target_, so each start runs
  // whatever program lies there at that moment.
  void installAndStart() {
    auto m = platform::ConnectServiceManager();
    ASSERT_TRUE(m);
    if (!svc_->IsInstalled()) {
      platform::ServiceConfig c;
      c.Name = "vornd";
      c.CommandLine = {target_, "serve"};
      ASSERT_FALSE((*m)->CreateService(c));
    }
    ASSERT_FALSE(svc_->StartService());
    ASSERT_TRUE(waitRunning());
  }

  // waitRunning gives a started program the moment it takes to report running.
  bool waitRunning() {
    return testsupport::WaitFor([&] { return svc_->IsRunning(); });
  }

  // beforeUpdate writes the old node's last snapshot. It already names the new version, so the
  // gate is seen to wait for a snapshot written after the start, not for a matching one.
  void beforeUpdate(int headsLinked) {
    upgrade::Health h;
    h.version = "3.2.0";
    h.dbOpen = true;
    h.headsLinked = headsLinked;
    ASSERT_FALSE(upgrade::WriteHealth(folder_, h, env_.now()));
  }

  Error run(const std::string& channel = "") {
    return selfupdate::Run(nullptr, folder_, target_, staged_, "3.2.0", "3.1.2", channel,
                           *ParseRFC3339("2026-12-01T00:00:00Z"), env_);
  }

  // Declared first and so destroyed last: the environment guards go before the directory that
  // their paths point into.
  testsupport::TempDir root_;
  std::string folder_, target_, staged_;
  std::unique_ptr<EnvGuard> standinEnv_, cfgEnv_, clockEnv_;
  TimePoint t0_;
  std::shared_ptr<standinControl> svc_;
  Env env_;
};

// Without a service there is nothing to stop, start or gate on. The empty plan would fail the
// health gate, yet the update ends as done and still raises the floor.
TEST_F(Executor, NotInstalledSwapsOnly) {
  writeProgram(staged_, "3.2.0", "[]");
  ASSERT_FALSE(run());
  EXPECT_EQ(ReadAll(target_), ReadAll(staged_));
  EXPECT_NE(ReadAll(target_ + ".prev").find("3.1.2"), std::string::npos);
  upgrade::State s = upgrade::LoadState(folder_);
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.toVersion, "3.2.0");
  EXPECT_EQ(svc_->starts, 0);
  auto floor = relz::LoadFloor(folder_, "vornd");
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->highestVersion["stable"], "3.2.0");
  EXPECT_EQ(floor->indexPublishedOn.t, *ParseRFC3339("2026-12-01T00:00:00Z"));
}

// Each row updates a running 3.1.2; plan times are scaled seconds. In the relinked row the link
// appears at 250 s, past the 180 s health deadline but inside 180 + 120 = 300 s, and one link is
// enough although two were up before. In the row after it no link returns, and the update is
// rolled back despite a healthy snapshot at 10 s.
TEST_F(Executor, GateOutcomes) {
  struct Row {
    std::string name;
    int linkedBefore;
    std::string plan;  // the new version's health writes
    std::string phase;
    std::string err;  // what Run returns (and the state's "error")
  } rows[] = {
      {"healthy at 10 s", 0, R"([[10, {}]])", "done", ""},
      {"relinked at 250 s", 2, R"([[10, {}], [250, {"headsLinked": 1}]])", "done", ""},
      {"never relinked", 2, R"([[10, {}]])", "rolledBack",
       "health gate: the node was linked to a Head before the update but no link re established within 2m0s"},
      {"wrong version", 0, R"([[10, {"version": "3.1.9"}]])", "rolledBack",
       "health gate: no fresh healthy snapshot from version 3.2.0 within 3m0s (last: version 3.1.9, dbOpen true, "
       "headsLinked 0)"},
      {"database closed", 0, R"([[10, {"dbOpen": False}]])", "rolledBack",
       "health gate: no fresh healthy snapshot from version 3.2.0 within 3m0s (last: version 3.2.0, dbOpen false, "
       "headsLinked 0)"},
      {"no snapshot after the start", 0, R"([])", "rolledBack",
       "health gate: no fresh healthy snapshot from version 3.2.0 within 3m0s (last: stale, written before the swap)"},
  };
  installAndStart();
  const std::string old = ReadAll(target_);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!svc_->IsRunning()) installAndStart();
    beforeUpdate(r.linkedBefore);
    writeProgram(staged_, "3.2.0", r.plan);
    // A floor left by an earlier successful row would hide whether this row raised one.
    fs::remove(relz::FloorPath(folder_, "vornd"));
    Error err = run();
    EXPECT_EQ(err.Message(), r.err);
    upgrade::State s = upgrade::LoadState(folder_);
    EXPECT_EQ(s.phase, r.phase);
    EXPECT_EQ(s.error, r.err);
    EXPECT_TRUE(waitRunning()) << "the service runs again after the update or its rollback";
    if (r.phase == "done") {
      EXPECT_EQ(ReadAll(target_), ReadAll(staged_));
      EXPECT_EQ(ReadAll(target_ + ".prev"), old);
      EXPECT_TRUE(fs::exists(relz::FloorPath(folder_, "vornd")));
      // Put the old program back for the next row.
      ASSERT_FALSE(svc_->StopService());
      // The rename restores the old program and also removes T.prev, which the rolled back rows
      // expect to be absent. It happens between stop and start so that the old version runs next.
      fs::rename(target_ + ".prev", target_);
      ASSERT_FALSE(svc_->StartService());
      ASSERT_TRUE(waitRunning());
    } else {
      EXPECT_EQ(ReadAll(target_), old) << "the previous program is back";
      EXPECT_FALSE(fs::exists(target_ + ".prev"));
      EXPECT_FALSE(fs::exists(relz::FloorPath(folder_, "vornd"))) << "a rolled back update raises no floor";
    }
  }
}

TEST_F(Executor, FailuresBeforeTheSwap) {
  // A staged "file" that cannot be copied: the program is restored, the service stays stopped.
  installAndStart();
  const std::string old = ReadAll(target_);
  // A directory gets past the check for a missing staged file and fails only at the copy, when the
  // installed program is already set aside, so the path that puts it back is reached.
  fs::create_directories(staged_);
  Error err = run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("install staged binary: ", 0), 0u) << err.Message();
  // The <nil> stands for no error: putting the installed program back succeeded.
  EXPECT_TRUE(err.Message().ends_with(" (restore: <nil>)")) << err.Message();
  EXPECT_EQ(upgrade::LoadState(folder_).phase, "failed");
  EXPECT_EQ(ReadAll(target_), old);
  EXPECT_FALSE(svc_->IsRunning());
  fs::remove(staged_);

  err = run();
  EXPECT_EQ(err.Message().rfind("staged binary missing: ", 0), 0u) << err.Message();
  writeProgram(staged_, "3.2.0", "[]");
  fs::remove(target_);
  err = run();
  EXPECT_EQ(err.Message().rfind("installed binary missing at " + target_ + ": ", 0), 0u) << err.Message();
  upgrade::State s = upgrade::LoadState(folder_);
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.error, err.Message());
}

// Refused before anything is touched: the installed program, T.prev, the state file and the
// running service stay as they were.
TEST_F(Executor, SecondExecutorIsRefused) {
  installAndStart();
  writeProgram(staged_, "3.2.0", R"([[10, {}]])");
  WriteAll(target_ + ".prev", "older program");
  // Makes sure a state file exists, so that a refused call can be shown to leave its content
  // alone.
  ASSERT_FALSE(upgrade::RecordCheck(folder_, upgrade::Check{"3.2.0", "b", env_.now(), "cli", ""}, env_.now()));
  const std::string program = ReadAll(target_), state = ReadAll(upgrade::StatePath(folder_));
  // flock ties a lock to the open file and not to the process, so the test can hold it against its
  // own later calls, and the refusal names the test's own pid.
  auto held = upgrade::ExecutorLock::Acquire(folder_);
  ASSERT_TRUE(held) << held.error().Message();
  struct Row {
    std::string name;
    std::function<Error()> call;
  } rows[] = {
      {"apply", [&] { return run(); }},
      {"manual rollback", [&] { return RollbackPrevious(folder_, target_, nullptr, env_); }},
  };
  for (const auto& r : rows) {
    Error err = r.call();
    EXPECT_TRUE(Is(err, upgrade::ErrExecutorBusy)) << r.name << ": " << err.Message();
    EXPECT_EQ(err.Message(), "another update is being applied right now (update executor pid " +
                                 std::to_string(::getpid()) +
                                 "); wait for it to end and follow with: vornd update status")
        << r.name;
    EXPECT_EQ(ReadAll(target_), program) << r.name;
    EXPECT_EQ(ReadAll(target_ + ".prev"), "older program") << r.name;
    EXPECT_EQ(ReadAll(upgrade::StatePath(folder_)), state) << r.name;
    EXPECT_TRUE(svc_->IsRunning()) << r.name;
  }
  EXPECT_EQ(svc_->starts, 1);
  *held = upgrade::ExecutorLock();
  EXPECT_FALSE(run()) << "the lock goes with its holder";
}

// Installing the version that is installed keeps T.prev, the older program a manual rollback
// returns to, whether the reinstall sticks or is rolled back.
TEST_F(Executor, ReinstallKeepsThePreviousProgram) {
  writeProgram(target_, "3.2.0", "[]");
  WriteAll(target_ + ".prev", "release 3.1.2");
  installAndStart();
  struct Row {
    std::string plan, phase;
  } rows[] = {{R"([[10, {}]])", "done"}, {R"([])", "rolledBack"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.phase);
    // Read anew in each pass: the second starts from the program the first one installed, same
    // version but another plan, and must get exactly that back.
    const std::string installed = ReadAll(target_);
    beforeUpdate(0);
    writeProgram(staged_, "3.2.0", r.plan);
    Error err = selfupdate::Run(nullptr, folder_, target_, staged_, "3.2.0", "3.2.0", "", {}, env_);
    EXPECT_EQ(!err, r.phase == "done") << err.Message();
    EXPECT_EQ(upgrade::LoadState(folder_).phase, r.phase);
    EXPECT_EQ(ReadAll(target_ + ".prev"), "release 3.1.2");
    EXPECT_EQ(ReadAll(target_), r.phase == "done" ? ReadAll(staged_) : installed);
    EXPECT_FALSE(fs::exists(target_ + ".reinstall"));
    EXPECT_TRUE(waitRunning());
  }
}

TEST_F(Executor, FloorSaveFailureStillDone) {
  writeProgram(staged_, "3.2.0", "[]");
  // A directory at the floor's path cannot be read as a floor file, so the raise fails at loading.
  // The new program is already in place by then: Run returns no error and only the state carries
  // the message.
  fs::create_directories(relz::FloorPath(folder_, "vornd") + "/x");
  ASSERT_FALSE(run());
  upgrade::State s = upgrade::LoadState(folder_);
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.error.rfind("installed, but the release floor could not be recorded: load the release floor: ", 0), 0u)
      << s.error;
}

TEST_F(Executor, ManualRollbackTwiceAndKeepsOtherKeys) {
  writeProgram(staged_, "3.2.0", "[]");
  // lastCheck is a key the executor does not own; it has to survive the saves of one apply and two
  // rollbacks.
  ASSERT_FALSE(upgrade::RecordCheck(folder_, upgrade::Check{"3.2.0", "b", env_.now(), "cli", ""}, env_.now()));
  ASSERT_FALSE(run());
  const std::string newer = ReadAll(target_), older = ReadAll(target_ + ".prev");
  // The apply above ran without a service; installing it now makes both rollbacks handle a running
  // one. Both programs have an empty plan and write no snapshot, so these rollbacks succeed
  // without a health gate.
  installAndStart();
  ASSERT_FALSE(RollbackPrevious(folder_, target_, nullptr, env_));
  EXPECT_EQ(ReadAll(target_), older);
  EXPECT_EQ(ReadAll(target_ + ".prev"), newer);
  EXPECT_TRUE(waitRunning());
  ASSERT_FALSE(RollbackPrevious(folder_, target_, nullptr, env_));
  EXPECT_EQ(ReadAll(target_), newer);
  EXPECT_EQ(ReadAll(target_ + ".prev"), older);
  upgrade::State s = upgrade::LoadState(folder_);
  EXPECT_EQ(s.phase, "rolledBack");
  EXPECT_EQ(s.error, "manual rollback");
  EXPECT_TRUE(s.lastCheck) << "the executor's saves keep the keys it does not own";
  EXPECT_FALSE(fs::exists(target_ + ".rollback-tmp"));

  fs::remove(target_ + ".prev");
  EXPECT_EQ(RollbackPrevious(folder_, target_, nullptr, env_)
                .Message()
                .rfind("no previous binary retained at " + target_ + ".prev: ", 0),
            0u);
}

}  // namespace
}  // namespace vorn::selfupdate
