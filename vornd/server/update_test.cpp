/*
 * Drives the pending waiter and the node's update manager against real state files in temporary
 * folders, and reads most results back from those files. The Waiter fixture replaces the waiter's
 * clock, activity, policy and launch with its own members, so a verdict depends on values the test
 * sets. The Manager fixture points a node at a served release channel, with a launch that only
 * records its arguments; one of its tests also calls the real launcher on a shell script. Steps
 * inside a Manager test build on each other: staged programs, accepted floors and the published
 * index stay in place for the steps that follow.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "base/format.h"
#include "platform/spawn.h"
#include "tests/relchannel/release_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "vornd/server/node_test_util.h"
#include "vornd/server/pending_waiter.h"
#include "vornd/server/server.h"
#include "vornd/shared/build_info.h"
#include "vornd/update/ops.h"
#include "vornd/update/relz/package.h"
#include "vornd/update/upgrade/state.h"

namespace vorn::node {
namespace {

namespace fs = std::filesystem;
using relchannel::EnvGuard;
using relchannel::ReadAll;
using relchannel::WriteAll;
using testsupport::TempDir;

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
TimePoint at(const char* s) { return *ParseRFC3339(s); }

// ---- the pending waiter ------------------------------------------------------------------------

struct Launch {
  int calls = 0;
  std::string version;
  upgrade::FloorCarry carry;
  // Makes the launch function answer an error, for the "launchFailed" verdict.
  bool fail = false;
};

// Holds what the waiter sees as plain members: a test changes activity_, policy_ or now_ and the
// next evaluation uses the new value.
class Waiter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Update windows are times of day, so the zone is fixed to make 12:00Z noon on any machine.
    // tzset makes the C library read the changed variable.
    utc_ = std::make_unique<EnvGuard>("TZ", &kUTC);
    ::tzset();
    staged_ = dir_.path() + "/bin/vornd-3.2.0";
    // The file only has to exist; its content is not run by these tests.
    WriteAll(staged_, "program");
  }
  void TearDown() override {
    // The guard goes first, so that tzset reads the restored zone and not UTC.
    utc_.reset();
    ::tzset();
  }

  // The functions read the fixture's members at each call, so the returned waiter must not outlive
  // the fixture.
  std::unique_ptr<pendingWaiter> make() {
    pendingWaiter::Funcs f;
    f.activity = [this] { return activity_; };
    f.launch = [this](const std::string&, const std::string&, const std::string& v,
                      const upgrade::FloorCarry& c) -> Result<int> {
      // Noted before the failure is decided, so a launch that fails leaves its arguments too.
      launch_.calls++;
      launch_.version = v;
      launch_.carry = c;
      if (launch_.fail) return Unexpected(Error::New("exec failed"));
      return 4242;
    };
    f.policy = [this] { return policy_; };
    f.now = [this] { return now_; };
    // A pending 3.1.2 therefore counts as applied already, while 3.2.0 is an update.
    f.running = [] { return std::string("3.1.2"); };
    return std::make_unique<pendingWaiter>(dir_.path(), nullptr, std::move(f));
  }

  // Writes a pending update straight to the state file, without waking a waiter. The ASSERT ends
  // only this helper when the save fails; the calling test goes on.
  void setPending(const std::string& version, const std::string& source, bool honorWindow) {
    upgrade::PendingUpdate p;
    p.version = version;
    p.stagedPath = staged_;
    p.baseUrl = "https://r.example";
    p.source = source;
    p.since = now_;
    p.honorWindow = honorWindow;
    p.channel = "stable";
    // A recognizable time, so the test can tell that the launch received the value from the
    // record.
    p.indexPublishedOn = at("2026-12-01T00:00:00Z");
    ASSERT_FALSE(upgrade::SetPending(dir_.path(), p, now_));
  }

  // EnvGuard takes a pointer to the value, so the text needs a named string.
  static inline const std::string kUTC = "UTC";
  std::unique_ptr<EnvGuard> utc_;
  TempDir dir_;
  std::string staged_;
  upgrade::Activity activity_;
  cfg::UpdatePolicy policy_{"notify", "", "", ""};
  // Noon lies outside the window 01:00-02:00 and inside 11:00-13:00, the two used by the rows
  // below.
  TimePoint now_ = at("2026-12-16T12:00:00Z");
  Launch launch_;
};

// Each row is evaluated by a fresh waiter on a fresh state file. The verdict, the recorded action
// and the fate of the pending update are checked together: in these rows only "busy" and
// "outsideWindow" keep the update waiting, and the other verdicts remove it.
TEST_F(Waiter, Verdicts) {
  using std::chrono::seconds;
  // One row per case: what is pending, the policy, the activity, and what the evaluation decides.
  struct Row {
    std::string name, version, source, mode, window;
    bool honorWindow, deleteStaged, launchFails;
    int64_t handles, quietSeconds;  // quietSeconds -1: never any activity
    std::string verdict, action;    // action: the disposition recorded, empty for none
    bool pendingKept;
  } rows[] = {
      {"the running version", "3.1.2", "admin", "notify", "", false, false, false, 0, -1, "applied", "", false},
      {"staged file deleted", "3.2.0", "admin", "notify", "", false, true, false, 0, -1, "stagedBinaryMissing",
       "stagedBinaryMissing", false},
      {"auto under notify", "3.2.0", "auto", "notify", "", false, false, false, 0, -1, "autoDisabled", "autoDisabled",
       false},
      {"one handle open", "3.2.0", "admin", "notify", "", false, false, false, 1, 3600, "busy", "", true},
      {"quiet for 59 s", "3.2.0", "admin", "notify", "", false, false, false, 0, 59, "busy", "", true},
      {"quiet for 60 s", "3.2.0", "admin", "notify", "", false, false, false, 0, 60, "launched", "applied", false},
      {"never any activity", "3.2.0", "admin", "notify", "", false, false, false, 0, -1, "launched", "applied", false},
      {"auto outside its window", "3.2.0", "auto", "auto", "01:00-02:00", true, false, false, 0, -1, "outsideWindow",
       "", true},
      {"auto inside its window", "3.2.0", "auto", "auto", "11:00-13:00", true, false, false, 0, -1, "launched",
       "applied", false},
      {"operator ignores the window", "3.2.0", "admin", "auto", "01:00-02:00", false, false, false, 0, -1, "launched",
       "applied", false},
      {"launch fails", "3.2.0", "admin", "notify", "", false, false, true, 0, -1, "launchFailed", "launchFailed",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Without this the action recorded for one row would still be there for the next, and rows
    // that expect none would fail.
    fs::remove(upgrade::StatePath(dir_.path()));
    // Written again because an earlier row deletes the file.
    WriteAll(staged_, "program");
    setPending(r.version, r.source, r.honorWindow);
    if (r.deleteStaged) fs::remove(staged_);
    // Splits the window at the dash: "01:00-02:00" becomes the start "01:00" and the end "02:00".
    // An empty window gives two empty texts.
    policy_ = cfg::UpdatePolicy{r.mode, r.window.substr(0, r.window.find('-')),
                                r.window.empty() ? "" : r.window.substr(r.window.find('-') + 1), ""};
    activity_ = upgrade::Activity{};
    activity_.openHandles = r.handles;
    // With -1 the time keeps its default, which stands for no activity so far and counts as idle.
    // The rows at 59 and 60 seconds mark the limit: 59 is still busy, 60 launches.
    if (r.quietSeconds >= 0) activity_.lastActivity = now_ - seconds(r.quietSeconds);
    launch_ = Launch{};
    launch_.fail = r.launchFails;
    auto w = make();
    EXPECT_EQ(w->evaluate(), r.verdict);
    upgrade::State s = upgrade::LoadState(dir_.path());
    // A failed launch also drops the pending update, so the waiter does not try it over and over.
    EXPECT_EQ(s.pending.has_value(), r.pendingKept);
    EXPECT_EQ(s.lastAction ? s.lastAction->disposition : "", r.action);
    if (s.lastAction) {
      EXPECT_EQ(s.lastAction->source, r.source);
    }
    // Channel and index time must travel from the pending record to the launch unchanged.
    if (r.verdict == "launched") {
      EXPECT_EQ(launch_.version, "3.2.0");
      EXPECT_EQ(launch_.carry.Channel, "stable");
      EXPECT_EQ(launch_.carry.IndexPublishedOn, at("2026-12-01T00:00:00Z"));
    }
  }
  auto w = make();
  // With no state file there is nothing pending, and the verdict is "none".
  fs::remove(upgrade::StatePath(dir_.path()));
  EXPECT_EQ(w->evaluate(), "none");
}

// Checks the idle time first, without a thread, and then the wake-up of a waiter that is asleep.
TEST_F(Waiter, SnapshotIdleTimeAndKick) {
  activity_.lastActivity = now_ - std::chrono::seconds(90);
  auto w = make();
  upgrade::Activity a = w->snapshot();
  EXPECT_TRUE(a.idle);
  // now_ is fixed, so the 90 seconds are exact.
  EXPECT_EQ(a.idleForSeconds, 90);
  // An open handle overrides the quiet time: the last activity is still 90 seconds old, yet the
  // node is not idle and its idle time falls to zero.
  activity_.openHandles = 1;
  a = w->snapshot();
  EXPECT_FALSE(a.idle);
  EXPECT_EQ(a.idleForSeconds, 0);

  // With hour-long waits, only a kick makes the waiter look at a new pending update.
  activity_ = upgrade::Activity{};
  // The thread reads activity_ and the other members, so they are set before it starts and left
  // alone until close.
  w->start(std::chrono::hours(1), std::chrono::hours(1));
  // The update becomes pending once the waiter has looked and sleeps in its hour-long wait.
  ASSERT_TRUE(testsupport::Eventually([] { return testsupport::OtherThreadsWait(); }, "the waiter sleeps"));
  // Set any earlier, the update could be found by the waiter's first look, and the test would pass
  // without a kick.
  setPending("3.2.0", "admin", false);
  w->kickNow();
  w->kickNow();  // a second kick while one waits never blocks
  // Watches the state file and not launch_, which the waiter's thread writes without a lock.
  EXPECT_TRUE(testsupport::WaitFor([&] { return upgrade::LoadState(dir_.path()).lastAction.has_value(); }));
  w->close();
  // A second close must be harmless.
  w->close();
  EXPECT_EQ(upgrade::LoadState(dir_.path()).lastAction->disposition, "applied");
}

// ---- the update manager against a served channel ------------------------------------------------

class Manager : public ::testing::Test {
 protected:
  // Starts the channel and a node that trusts it. The seams are set before any call, so the node
  // takes itself for version 3.1.2 outside a container.
  void SetUp() override {
    std::string why;
    ch_ = relchannel::StartReleaseChannel(&why);
    if (!ch_) {
      // A channel that cannot start fails the test where the peers are required and skips it
      // elsewhere.
      if (testservers::PeersRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // Both guards stay for the whole test: the node checks the channel's certificate and the
    // release signatures against these values.
    ca_ = std::make_unique<EnvGuard>("SSL_CERT_FILE", &ch_->caFile);
    key_ = std::make_unique<EnvGuard>("VORN_RELEASE_PUBKEY", &ch_->pubKey);
    bin_ = work_.path() + "/vornd.bin";
    // This script is packed for each release that brings no binary of its own, whatever its
    // version.
    WriteAll(bin_, "#!/bin/sh\necho 3.2.0\n");
    folder_ = work_.path() + "/cfg";
    fs::create_directories(folder_);
    srv_ = NewServer();
    srv_->dataDir = folder_;
    srv_->updSeam.noContainerCheck = true;
    srv_->updSeam.runningVersion = "3.1.2";
    // Stands in for the launcher: nothing is started, and the arguments are kept for the checks.
    // The lambda refers to the fixture, which therefore has to outlive the calls.
    srv_->updSeam.launch = [this](const std::string&, const std::string& staged, const std::string& v,
                                  const upgrade::FloorCarry& c) -> Result<int> {
      launches_.push_back(v);
      lastStaged_ = staged;
      carry_ = c;
      return 777;
    };
  }

  // The index is replaced, not extended, so it lists just this release. ageSeconds sets how long
  // ago the index claims to have been published.
  void publish(const std::string& version, long long ageSeconds = 60, relchannel::Release r = {}) {
    r.version = version;
    if (r.binary.empty()) r.binary = bin_;
    ch_->WriteIndex(relchannel::ReleaseChannel::IndexText(relchannel::RFC3339Ago(ageSeconds), {ch_->Publish(r)}));
  }

  applyRequest req(std::string version = "") { return applyRequest{ch_->base(), std::move(version), "admin", false}; }

  std::unique_ptr<relchannel::ReleaseChannel> ch_;
  std::unique_ptr<EnvGuard> ca_, key_;
  TempDir work_;
  std::string bin_, folder_, lastStaged_;
  std::shared_ptr<nodeDaemon> srv_;
  std::vector<std::string> launches_;
  upgrade::FloorCarry carry_;
};

// Follows one release from the check through apply, reuse and refusal, and then a second one
// through apply-when-idle and cancel.
TEST_F(Manager, CheckApplyAndReuse) {
  publish("3.2.0");
  // The added slash checks the trimming: the recorded base below is the one without it.
  auto rel = srv_->CheckUpdate(ch_->base() + "/", "admin");
  ASSERT_TRUE(rel) << rel.error().Message();
  upgrade::State s = upgrade::LoadState(folder_);
  EXPECT_EQ(s.lastCheck->version, "3.2.0");
  EXPECT_EQ(s.lastCheck->baseUrl, ch_->base());
  EXPECT_EQ(upgrade::AvailableFor(&s, "3.1.2"), "3.2.0");

  // No version is given, so the node applies the one the channel offers.
  auto applied = srv_->ApplyUpdate(req());
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->first, 777);
  EXPECT_EQ(applied->second, "3.2.0");
  EXPECT_EQ(lastStaged_, folder_ + "/bin/vornd-3.2.0");
  EXPECT_EQ(ReadAll(lastStaged_), ReadAll(bin_));
  EXPECT_EQ(carry_.Channel, "stable");
  // The release was fetched, so the carry holds the index's publication time.
  EXPECT_NE(carry_.IndexPublishedOn.time_since_epoch().count(), 0);
  EXPECT_EQ(upgrade::LoadState(folder_).lastAction->disposition, "applied");

  // A staged version is reused without a download and without an index time.
  ch_->WriteIndex("{}");
  // The index is now an empty object that cannot be used, so success here shows that the channel
  // was not needed.
  applied = srv_->ApplyUpdate(req("3.2.0"));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(carry_.IndexPublishedOn.time_since_epoch().count(), 0);
  // Only a version that names a regular file of the bin folder: no path tricks, no links.
  auto bad = srv_->ApplyUpdate(req("../../etc/x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "fetch and stage: version \"../../etc/x\" cannot name a staged program");
  fs::create_symlink(bin_, folder_ + "/bin/vornd-3.3.0");
  // Had the link been reused, this would succeed. The error about the index format shows that the
  // node went on to the channel, where the empty index still stands.
  bad = srv_->ApplyUpdate(req("3.3.0"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "fetch and stage: channel index format 0 is not supported (want 1)")
      << "a link is not reused: the release is fetched";
  // The first apply and the reuse launched; the two refused requests did not.
  EXPECT_EQ(launches_.size(), 2u);

  // A second staging while one runs fails at once.
  srv_->stageBusy = true;
  EXPECT_EQ(srv_->ApplyUpdate(req()).error().Message(),
            "fetch and stage: another release is being fetched right now; try again in a moment");
  // Set by hand above, so no guard clears it; the staging below would be refused without this.
  srv_->stageBusy = false;

  // Apply when idle records the pending update and stages.
  publish("3.2.1");
  auto idle = srv_->ApplyUpdateWhenIdle(req());
  ASSERT_TRUE(idle) << idle.error().Message();
  s = upgrade::LoadState(folder_);
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->version, "3.2.1");
  EXPECT_EQ(s.pending->reason, "operator: apply when idle");
  // An operator's request is not bound to the policy window.
  EXPECT_FALSE(s.pending->honorWindow);
  EXPECT_EQ(s.lastAction->disposition, "waitingIdle");
  EXPECT_TRUE(srv_->CancelPendingUpdate());
  EXPECT_EQ(upgrade::LoadState(folder_).lastAction->disposition, "canceled");
  EXPECT_TRUE(fs::exists(folder_ + "/bin/vornd-3.2.1")) << "canceling keeps the staged program";
  // Nothing is pending any more: the answer is false and no new action is recorded, so the last
  // one stays "canceled".
  EXPECT_FALSE(srv_->CancelPendingUpdate());
  EXPECT_EQ(upgrade::LoadState(folder_).lastAction->disposition, "canceled");
}

// Covers the three refusals of an index or release: too old by the clock, older than an index
// already accepted, and below the installed version. The floors recorded on the way stay in force
// for the later steps.
TEST_F(Manager, FloorsAndFreshness) {
  // An index published 401 days ago is refused and the failed check is recorded.
  publish("3.2.0", 401LL * 86400);
  auto rel = srv_->CheckUpdate(ch_->base(), "admin");
  ASSERT_FALSE(rel);
  EXPECT_TRUE(Is(rel.error(), relz::ErrIndexBelowFloor));
  EXPECT_NE(rel.error().Message().find("which is older than the 9600h0m0s freshness window"), std::string::npos);
  // A failed check leaves its error in the state as well as in the answer.
  EXPECT_EQ(upgrade::LoadState(folder_).lastCheck->error, rel.error().Message());

  relz::ChannelIndex idx;
  const TimePoint now = at("2026-12-16T00:00:00Z");
  // 400 days are the 9600 hours of the window. The limit itself is accepted; EXPECT_FALSE means
  // that no error came back.
  idx.publishedOn = now - std::chrono::hours(24 * 400);
  EXPECT_FALSE(update::checkIndexFloor(nullptr, &idx, now)) << "exactly 400 days is accepted";
  // A default time stands for an index without a publication time, which is refused even with no
  // floor recorded.
  idx.publishedOn = TimePoint{};
  EXPECT_EQ(update::checkIndexFloor(nullptr, &idx, now).Message(),
            "channel index is older than this host has already accepted: the index carries no publication time");
  EXPECT_EQ(update::checkIndexFloor(nullptr, nullptr, now).Message(), "no channel index to check");

  // Freeze: an index older than the one already accepted is refused.
  ASSERT_FALSE(upgrade::RecordFloor(folder_, "3.1.2", "", Clock::now() - std::chrono::hours(1)));
  // Two hours old, against a floor of one hour ago: well within the 400 days, yet older than what
  // was accepted.
  publish("3.2.0", 7200);
  auto frozen = srv_->ApplyUpdate(req());
  ASSERT_FALSE(frozen);
  EXPECT_NE(frozen.error().Message().find("and this node has already accepted one published"), std::string::npos)
      << frozen.error().Message();

  // A release below the floor is refused unless the operator forces the rollback.
  ASSERT_FALSE(upgrade::RecordFloor(folder_, "3.3.0", "", {}));
  // One minute old, so the index passes the time floor and only the version can be refused.
  publish("3.2.0", 60);
  auto below = srv_->ApplyUpdate(req());
  ASSERT_FALSE(below);
  EXPECT_TRUE(Is(below.error(), relz::ErrReleaseBelowFloor));
  EXPECT_EQ(below.error().Message(),
            "fetch and stage: release is older than a version already installed on this host: 3.2.0 is below the 3.3.0 "
            "already installed from channel \"stable\" (a deliberate rollback needs the force rollback option)");
  EXPECT_FALSE(fs::exists(folder_ + "/bin/vornd-3.2.0")) << "a refused release is never staged";
  // Nothing but the flag changes, so the success is due to it alone.
  applyRequest force = req();
  force.ForceRollback = true;
  EXPECT_TRUE(srv_->ApplyUpdate(force));
}

// Checks first that a local package for another product or platform is refused, then what the real
// launcher passes to the program it starts.
TEST_F(Manager, LocalPackagesAndTheLauncher) {
  // Product and platform are checked before anything is staged.
  struct Row {
    // Each row is wrong in one point: the first has the right platform and another product, the
    // second the right product and another platform.
    std::string name, goos, want;
  } rows[] = {
      {"other", "windows", "package is for \"other\", not vornd"},
      {"vornd", "linux", "package platform linux/amd64 does not match this host (windows/amd64)"},
  };
  for (const auto& r : rows) {
    relchannel::Release rel;
    rel.name = r.name;
    rel.goos = r.goos;
    rel.binary = bin_;
    const std::string pkg = work_.path() + "/p.tar.gz";
    // The manifest is signed and the program is present, so the refusal comes from what the
    // manifest says.
    ch_->BuildPackage(pkg,
                      {relchannel::TextEntry("manifest.json", ch_->ManifestText(rel)),
                       relchannel::SignatureOf("manifest.sig", "manifest.json"), relchannel::FileEntry("vornd", bin_)});
    auto staged = update::StagePackageFile(folder_, pkg, "", false);
    ASSERT_FALSE(staged) << r.name;
    EXPECT_EQ(staged.error().Message(), r.want);
    EXPECT_FALSE(fs::exists(folder_ + "/bin/vornd-3.2.0"));
  }

  // The launcher starts the staged program's ".exe" copy with the exact arguments, its output
  // appended to update.log; a copy that differs from the staged file is replaced first.
  const std::string staged = folder_ + "/bin/vornd-3.2.0";
  // The script writes its arguments one per line to a file beside itself, and its only output is
  // "ran", which shows up in the log.
  WriteAll(staged, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/argv\"\necho ran\n");
  fs::permissions(staged, fs::perms::owner_all);
  // Running this copy could not give the expected output, so the checks below also prove that it
  // was replaced.
  WriteAll(staged + ".exe", "stale copy");
  EnvGuard standin("VORN_STANDIN_ROOT", &work_.path());
  auto pid = update::LaunchApplyUpdate(folder_, staged, "3.2.0", false, "stable", at("2026-12-01T10:00:00.5Z"));
  ASSERT_TRUE(pid) << pid.error().Message();
  // The next launch comes once this program has ended: until then it holds the executor lock.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ReadAll(folder_ + "/update.log") == "ran\n" && !platform::ProcessAlive(*pid); }));
  // The launcher names the installed program as the target, so the expected text is built from the
  // same lookup.
  auto self = update::InstalledBinaryPath();
  ASSERT_TRUE(self);
  // The order and spelling of the arguments are part of the check. The staged path is the ".exe"
  // copy, and the half second of the index time is kept.
  EXPECT_EQ(ReadAll(folder_ + "/bin/argv"), "apply-update\n--target\n" + *self + "\n--staged\n" + staged +
                                                ".exe\n--to-version\n3.2.0\n--from-version\n" +
                                                std::string(shared::Version) + "\n--datadir\n" + folder_ +
                                                "\n--channel\nstable\n--index-published-on\n2026-12-01T10:00:00.5Z\n");
  // An empty index time, as after reusing a staged program, must leave the option out altogether.
  pid = update::LaunchApplyUpdate(folder_, staged, "3.2.0", true, "stable", {});
  ASSERT_TRUE(pid);
  // Two lines show that the second run appended to the log and did not start it anew.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ReadAll(folder_ + "/update.log") == "ran\nran\n"; }));
  EXPECT_EQ(ReadAll(folder_ + "/bin/argv").find("--index-published-on"), std::string::npos);

  // In a container nothing is launched.
  const std::string yes = "1";
  EnvGuard container("VORN_CONTAINER", &yes);
  // The arguments are those that worked above, so the container setting alone causes the refusal.
  EXPECT_EQ(update::LaunchApplyUpdate(folder_, staged, "3.2.0", true, "stable", {}).error(), update::ErrInContainer);
}

// Calls the scheduling methods directly, without a channel: neither part may get as far as
// fetching.
TEST(Schedule, DevelopmentBuildAndRolledBackRelease) {
  testing::ConfigEnv env(false);
  auto srv = NewServer();
  srv->dataDir = env.folder.config();
  srv->updSeam.noContainerCheck = true;
  srv->updSeam.runningVersion = "0.0.0";
  srv->startUpdateCheck();
  // The stop signal is created just before the thread, so its absence shows that no thread was
  // started.
  EXPECT_FALSE(srv->updateCheckStop) << "a development build starts no scheduled check";

  // The mode is written to the stored configuration and then refreshed, because effectivePolicy
  // reads the refreshed copy.
  auto s = cfg::LoadStoredConfig();
  ASSERT_TRUE(s);
  s->updatePolicy.mode = "auto";
  ASSERT_FALSE(s->write());
  (void)cfg::RefreshAndGetAtomicConfig();
  EXPECT_EQ(srv->effectivePolicy().mode, "auto");
  upgrade::State st;
  // Together with toVersion this describes a node that went back from 3.2.0, the release offered
  // below.
  st.phase = "rolledBack";
  st.toVersion = "3.2.0";
  ASSERT_FALSE(upgrade::SaveState(srv->dataDir, st, Clock::now()));
  relz::ChannelRelease rel;
  rel.version = "3.2.0";
  // Twice, because the refusal must not use itself up: recording it leaves the phase in place, and
  // the next check refuses again.
  for (int i = 0; i < 2; ++i) {
    srv->autoStageIfDue(&rel);
    upgrade::State after = upgrade::LoadState(srv->dataDir);
    ASSERT_TRUE(after.lastAction);
    EXPECT_EQ(after.lastAction->disposition, "refusedRolledBack");
    EXPECT_EQ(after.lastAction->source, "auto");
    EXPECT_FALSE(srv->stageBusy.load()) << "nothing is fetched";
  }
}

}  // namespace
}  // namespace vorn::node
