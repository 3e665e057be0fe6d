// update_commands_test.cpp — "vornd update ..." and "vornd apply-update" as an operator and the
// node run them: the status lines, checks against a signed loopback channel, applies of a local
// package and of a channel release (a small script stands in for the executor there), the
// refusals, cancel, and the whole road once: a release build installed as the stand-in service
// running a real `vornd serve`, updated to the next release from the channel, health-gated, and
// rolled back by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_io.h"
#include "tests/relchannel/release_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/webserver/node_process.h"
#include "vornd/cfg/admin.h"
#include "vornd/cmd/cmd_test_util.h"
#include "vornd/update/relz/floor.h"
#include "vornd/update/upgrade/state.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using relchannel::ReadAll;
using relchannel::Release;
using relchannel::WriteAll;
using testing::run;
using testsupport::WaitFor;

using Env = std::vector<std::pair<std::string, std::string>>;

std::string testProgram(const std::string& version) { return testing::binaryDir() + "/tests/vornd-" + version; }

std::string fileText(const std::string& p) { return platform::ReadFile(p).value_or(std::string()); }

// install copies a program to path, executable.
void install(const std::string& from, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(from, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// servePipe makes a named pipe at path that gives each file's bytes to one reader in turn, as a
// package that changes between reads would; the pid is that of the shell writing them.
pid_t servePipe(const std::string& path, const std::vector<std::string>& files) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string script;
  for (const auto& f : files) script += "cat '" + f + "' >'" + path + "'; ";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// endPipe ends the writer of servePipe, which may still wait for a reader that never comes.
void endPipe(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A configuration folder, the stand-ins' root (service manager and container markers) and an
// installed program of release 3.1.2, with a signed channel on loopback where a test needs one.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.path() + "/config";
    target_ = root_.path() + "/prog/vornd";
    install(testProgram("3.1.2"), target_);
    env_ = {{"VORN_CONFIG_DIR", folder_},
            {"VORN_STANDIN_ROOT", root_.path() + "/standin"},
            {"VORN_CONTAINER", "0"},
            {"VORN_UPDATE_BASE_URL", ""},
            {"TZ", "UTC"}};
  }
  // TearDown stops and unregisters a service a test started, before its folders go.
  void TearDown() override {
    if (serviceUsed_) (void)vornd({"svc", "remove"});
  }

  void startChannel() {
    std::string why;
    ch_ = relchannel::StartReleaseChannel(&why);
    if (!ch_) {
      if (testservers::PeersRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    env_.push_back({"SSL_CERT_FILE", ch_->caFile});
    env_.push_back({"VORN_RELEASE_PUBKEY", ch_->pubKey});
  }
  // publish makes the channel offer one release of binary, in an index published an hour ago.
  void publish(const std::string& binary, const std::string& version = "3.2.0") {
    Release r;
    r.version = version;
    r.binary = binary;
    ch_->WriteIndex(relchannel::ReleaseChannel::IndexText(relchannel::RFC3339Ago(3600), {ch_->Publish(r)}));
  }
  // fakeExecutor: a program that only reports how it was started (its output lands in update.log).
  std::string fakeExecutor() {
    const std::string p = root_.path() + "/fake-executor";
    WriteAll(p, "#!/bin/sh\necho \"executor $*\"\n");
    return p;
  }

  // serveRelease installs release 3.1.2 as the stand-in service, a real `vornd serve` over a
  // configuration of its own, runs it until it is healthy, and has the channel offer 3.2.0. With an
  // administrator, the account is stored before the node starts: the set-up route that makes the
  // first one stores default settings, which would send the restarted node to the machine's port
  // 7993 instead of the test's own.
  void serveRelease(const std::string& admin = "", const std::string& pass = "") {
    publish(testProgram("3.2.0"));
    node_ = std::make_unique<webtest::NodeProcess>();
    ASSERT_FALSE(node_->Stage({}, [&] {
      if (admin.empty()) return;
      ASSERT_FALSE(webtest::NodeProcess::SaveAdmin(admin, pass));
      cfg::MarkInitialized();
    }));
    folder_ = node_->config();
    target_ = node_->root() + "/prog/vornd";
    install(testProgram("3.1.2"), target_);
    for (auto& [k, v] : env_) {
      if (k == "VORN_CONFIG_DIR") v = folder_;
      if (k == "VORN_STANDIN_ROOT") v = node_->standin();
    }
    serviceUsed_ = true;
    ASSERT_EQ(vornd({"svc", "install"}).code, 0);
    ASSERT_EQ(vornd({"svc", "start"}).code, 0);
    ASSERT_TRUE(healthOf("3.1.2"));
  }
  // healthOf waits until the service's health file names the version with its database open; when
  // it never does, the failure shows what the file, the service manager and the node said.
  ::testing::AssertionResult healthOf(const std::string& version) {
    if (WaitFor([&] {
          auto h = upgrade::ReadHealth(folder_);
          return h && h->version == version && h->dbOpen;
        }))
      return ::testing::AssertionSuccess();
    auto h = upgrade::ReadHealth(folder_);
    auto failure = ::testing::AssertionFailure();
    failure << "no health of version " << version << " with its database open; the health file names "
            << (h ? h->version + (h->dbOpen ? " (database open)" : " (database closed)") : std::string("nothing"))
            << "; svc status: " << vornd({"svc", "status"}).out;
    if (!node_) return failure;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(node_->standin(), ec))
      if (e.path().parent_path().filename() == "services" && e.path().extension() == ".log")
        failure << "\nservice output " << e.path().string() << ":\n" << fileText(e.path().string());
    const std::string log = node_->logText();
    failure << "\nthe node's log, last lines:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    return failure;
  }

  testing::Ran vornd(std::vector<std::string> args, const std::string& program = "") {
    args.insert(args.begin(), program.empty() ? target_ : program);
    return run(args, env_);
  }
  std::string updateLog() { return fileText(folder_ + "/update.log"); }
  upgrade::State state() { return upgrade::LoadState(folder_); }

  testsupport::TempDir root_;
  std::string folder_, target_;
  Env env_;
  std::unique_ptr<relchannel::ReleaseChannel> ch_;
  std::unique_ptr<webtest::NodeProcess> node_;
  bool serviceUsed_ = false;
};

TEST_F(UpdateCommands, StatusLines) {
  // A fresh machine: the version, the phase and the policy; a development build says so.
  auto fresh = vornd({"update", "status"}, testing::vorndPath());
  EXPECT_EQ(fresh.code, 0);
  EXPECT_EQ(fresh.err, "");
  const std::string devHead = fresh.out.substr(0, fresh.out.find('\n') + 1);
  EXPECT_EQ(devHead.rfind("binary version: 0.0.0 (windows/amd64, build ", 0), 0u) << devHead;
  EXPECT_EQ(fresh.out, devHead +
                           "build:          development (the scheduled channel check is off)\n"
                           "phase:          idle\n"
                           "policy:         the update policy is edited from the Admin UI (Updates page)\n");

  // Every record filled; times are shown in the machine's zone in whole seconds.
  const TimePoint t = *ParseRFC3339("2026-12-01T10:00:00.75Z");
  upgrade::State st;
  st.phase = "rolledBack";
  st.toVersion = "3.2.0";
  st.error = "health gate: no fresh healthy snapshot from version 3.2.0 within 3m0s (last: no health file)";
  st.lastAction = upgrade::Action{"3.2.0", "https://rel.example", "admin", t, "applied"};
  st.lastCheck = upgrade::Check{"3.3.0", "https://rel.example", t, "scheduled", ""};
  upgrade::PendingUpdate p;
  p.version = "3.3.0";
  p.stagedPath = folder_ + "/bin/vornd-3.3.0";
  p.source = "auto";
  p.since = t;
  p.honorWindow = true;
  p.channel = "stable";
  st.pending = p;
  ASSERT_FALSE(upgrade::SaveState(folder_, st, t));
  upgrade::Health h;
  h.version = "3.1.2";
  h.dbOpen = true;
  h.headsLinked = 2;
  h.activity = upgrade::Activity{0, 3, 2, t, true, 75};
  ASSERT_FALSE(upgrade::WriteHealth(folder_, h, t));
  env_.push_back({"TZ", "XST-02:30"});
  auto full = vornd({"update", "status"});
  EXPECT_EQ(full.code, 0);
  EXPECT_EQ(
      full.out,
      "binary version: 3.1.2 (windows/amd64, build 2026-12-01T08:00:00Z)\n"
      "phase:          rolledBack\n"
      "transition:     none to 3.2.0\n"
      "error:          health gate: no fresh healthy snapshot from version 3.2.0 within 3m0s (last: no health file)\n"
      "updated on:     2026-12-01T12:30:00+02:30\n"
      "last action:    3.2.0 from admin on 2026-12-01T12:30:00+02:30 (applied)\n"
      "last check:     3.3.0 on 2026-12-01T12:30:00+02:30 (scheduled)\n"
      "available:      3.3.0\n"
      "pending:        3.3.0 from auto since 2026-12-01T12:30:00+02:30, applies at the next idle moment (inside the "
      "policy window)\n"
      "service health: version 3.1.2, dbOpen true, headsLinked 2, written 2026-12-01T12:30:00+02:30\n"
      "activity:       idle for 75s (open files 0, links 3 of which linked 2)\n"
      "policy:         the update policy is edited from the Admin UI (Updates page)\n");

  // A failed check, a busy node, and a development build, which never shows "available:".
  st.lastCheck = upgrade::Check{"", "https://rel.example", t, "cli", "server responded 404"};
  ASSERT_FALSE(upgrade::SaveState(folder_, st, t));
  h.activity = upgrade::Activity{4, 3, 3, t, false, 0};
  ASSERT_FALSE(upgrade::WriteHealth(folder_, h, t));
  auto dev = vornd({"update", "status"}, testing::vorndPath());
  EXPECT_NE(dev.out.find("\nlast check:     2026-12-01T12:30:00+02:30 from cli FAILED: server responded 404\n"),
            std::string::npos)
      << dev.out;
  EXPECT_NE(dev.out.find("\nactivity:       busy (open files 4, links 3 of which linked 3)\n"), std::string::npos);
  EXPECT_EQ(dev.out.find("available:"), std::string::npos);

  // An unreadable state reads as idle; the container mode is shown.
  WriteAll(upgrade::StatePath(folder_), "{not json");
  env_.push_back({"VORN_CONTAINER", "1"});
  auto odd = vornd({"update", "status"});
  EXPECT_EQ(odd.code, 0);
  EXPECT_NE(
      odd.out.find(
          "\nmode:           container (self update disabled; deploy a newer image instead)\nphase:          idle\n"),
      std::string::npos)
      << odd.out;
}

TEST_F(UpdateCommands, Refusals) {
  WriteAll(root_.path() + "/junk.tar.gz", "not a package");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string err;
  } rows[] = {
      {"executor without --to-version",
       {"apply-update", "--target", target_, "--staged", target_},
       {},
       "error: apply-update needs --target, --staged and --to-version\n"},
      {"apply in a container",
       {"update", "apply", "--package", root_.path() + "/junk.tar.gz"},
       {{"VORN_CONTAINER", "1"}},
       "error: this node runs in a container and never updates itself; deploy a newer image instead\n"},
      {"a local file that is no package", {"update", "apply", "--package", root_.path() + "/junk.tar.gz"}, {}, ""},
      {"rollback without a retained program",
       {"update", "rollback"},
       {},
       "error: no previous binary retained at " + target_ + ".prev: "},
  };
  for (const auto& r : rows) {
    Env env = env_;
    env.insert(env.end(), r.env.begin(), r.env.end());
    auto got = run(
        [&] {
          auto a = r.args;
          a.insert(a.begin(), target_);
          return a;
        }(),
        env);
    EXPECT_EQ(got.code, 1) << r.name;
    EXPECT_EQ(got.out, "") << r.name;
    EXPECT_EQ(got.err.rfind("error: ", 0), 0u) << r.name << ": " << got.err;
    EXPECT_EQ(got.err.rfind(r.err, 0), 0u) << r.name << ": " << got.err;
    EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << r.name << ": " << got.err;
  }
  // Nothing was staged, launched or recorded.
  EXPECT_FALSE(fs::exists(folder_ + "/bin/vornd-3.2.0"));
  EXPECT_FALSE(fs::exists(folder_ + "/update.log"));
  EXPECT_FALSE(state().lastAction);
  EXPECT_EQ(fileText(target_), fileText(testProgram("3.1.2")));
}

TEST_F(UpdateCommands, CheckAgainstTheChannel) {
  startChannel();
  if (!ch_) return;
  publish(fakeExecutor());
  const std::string base = ch_->base();
  auto older = vornd({"update", "check", "--base-url", base + "//"});
  EXPECT_EQ(older.code, 0) << older.err;
  EXPECT_EQ(older.err, "");
  EXPECT_EQ(older.out, "running:     3.1.2\nchannel:     " + base +
                           "\navailable:   3.2.0 (windows/amd64, channel stable)\n"
                           "an update is available: 3.2.0 (apply it with: vornd update apply)\n");
  auto c = state().lastCheck;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->version, "3.2.0");
  EXPECT_EQ(c->baseUrl, base);
  EXPECT_EQ(c->source, "cli");
  EXPECT_EQ(c->error, "");

  // The release equals the running version; the base address comes from the environment.
  env_.push_back({"VORN_UPDATE_BASE_URL", base});
  auto same = vornd({"update", "check"}, testProgram("3.2.0"));
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, "running:     3.2.0\nchannel:     " + base +
                          "\navailable:   3.2.0 (windows/amd64, channel stable)\n"
                          "this node is at the channel's current version\n");

  // A channel without the asked one, and an index whose signature does not match: the failed
  // check is recorded before the command fails.
  auto other = vornd({"update", "check", "--channel", "beta"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "error: channel \"beta\" has no releases\n");
  const std::string index = ReadAll(ch_->root.path() + "/vornd/channels.json");
  const std::string badSig = ch_->Sign(index + " ");
  ch_->WriteIndex(index, &badSig);
  auto bad = vornd({"update", "check"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("error: ", 0), 0u);
  c = state().lastCheck;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->version, "");
  EXPECT_EQ(c->source, "cli");
  EXPECT_EQ("error: " + c->error + "\n", bad.err);
}

// The executor is a script here: what it was started with is in update.log.
TEST_F(UpdateCommands, ApplyLaunchesTheExecutor) {
  startChannel();
  if (!ch_) return;
  publish(fakeExecutor());
  const std::string pkg = ch_->root.path() + "/vornd/3.2.0/vornd-3.2.0-windows-amd64.tar.gz";
  const std::string staged = folder_ + "/bin/vornd-3.2.0";

  // A local package, with --when-idle while the service is not running: applied at once, from
  // channel "stable", without a floor check or an index time.
  relz::Floor floor;
  floor.highestVersion["stable"] = "3.3.0";
  ASSERT_FALSE(floor.Save(folder_, "vornd"));
  auto local = vornd({"update", "apply", "--package", pkg, "--when-idle", "extra", "words"});
  ASSERT_EQ(local.code, 0) << local.err;
  EXPECT_EQ(local.err, "");
  const std::string launched = "update to 3.2.0 launched (executor pid ";
  ASSERT_EQ(
      local.out.rfind("the service is not running, so there is nothing to wait for; applying now\n" + launched, 0), 0u)
      << local.out;
  EXPECT_TRUE(local.out.ends_with("); follow with: vornd update status\n")) << local.out;
  const std::string argv = "executor apply-update --target " + target_ + " --staged " + staged +
                           ".exe --to-version 3.2.0 --from-version 3.1.2 --datadir " + folder_ + " --channel stable\n";
  EXPECT_TRUE(WaitFor([&] { return updateLog() == argv; })) << updateLog();
  auto a = state().lastAction;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version, "3.2.0");
  EXPECT_EQ(a->baseUrl, "");
  EXPECT_EQ(a->source, "cli");
  EXPECT_EQ(a->disposition, "applied");

  // From the channel: the floor refuses a version below it unless a rollback is forced.
  auto refused = vornd({"update", "apply", "--base-url", ch_->base()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.ends_with(" (a deliberate rollback needs the force rollback option)\n")) << refused.err;
  EXPECT_EQ(refused.err.rfind("error: ", 0), 0u);
  // On a terminal the download shows a bar on standard error.
  auto forced = testing::onTerminal(
      {target_, "update", "apply", "--base-url", ch_->base(), "--version", "3.2.0", "--force-rollback"}, env_, {});
  EXPECT_EQ(forced.code, 0) << forced.out;
  EXPECT_NE(forced.out.find("Downloading"), std::string::npos) << forced.out;
  EXPECT_NE(forced.out.find("\r\033[2K" + launched), std::string::npos) << forced.out;
  EXPECT_TRUE(WaitFor([&] { return updateLog().size() > argv.size(); }));
  const std::string second = updateLog().substr(argv.size());
  EXPECT_EQ(second.rfind(argv.substr(0, argv.size() - 1) + " --index-published-on ", 0), 0u) << second;
  a = state().lastAction;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->baseUrl, ch_->base());
  EXPECT_EQ(a->disposition, "applied");
}

// What an apply must never do: stage what was not verified, run two executors at once, reinstall
// the running version over the rollback slot, or keep a password from a base address. Every
// refusal leaves nothing staged, T.prev as it was and the service running.
TEST_F(UpdateCommands, UnsafeAppliesAreRefused) {
  startChannel();
  if (!ch_) return;
  serviceUsed_ = true;
  auto svc = [&](const char* word) { return run({testing::testNodePath(), "svc", word}, env_); };
  ASSERT_EQ(svc("install").code, 0);
  ASSERT_EQ(svc("start").code, 0);
  ASSERT_TRUE(WaitFor([&] { return svc("status").out == "[4] running\n"; }));
  WriteAll(target_ + ".prev", "older program");

  // An executor that stays until the test lets it go, so that a second apply meets it.
  const std::string release = root_.path() + "/release-executor";
  const std::string executor = root_.path() + "/slow-executor";
  WriteAll(executor, "#!/bin/sh\necho \"executor $1\"\nwhile [ ! -e " + release + " ]; do sleep 0.05; done\n");
  publish(executor);
  const std::string pkg = ch_->root.path() + "/vornd/3.2.0/vornd-3.2.0-windows-amd64.tar.gz";
  Release running;
  running.version = "3.1.2";
  running.binary = executor;
  (void)ch_->Publish(running);
  const std::string runningPkg = ch_->root.path() + "/vornd/3.1.2/vornd-3.1.2-windows-amd64.tar.gz";
  const std::string secret = "https://operator:s3cret@127.0.0.1:" + std::to_string(ch_->port);
  // An unsigned package of a script that leaves a mark when it runs, for a pipe's second read.
  const std::string mark = root_.path() + "/script-ran", script = root_.path() + "/script";
  WriteAll(script, "#!/bin/sh\ntouch " + mark + "\n");
  Release scripted;
  scripted.binary = script;
  const std::string unsignedPkg = root_.path() + "/unsigned.tar.gz";
  ch_->BuildPackage(unsignedPkg, {relchannel::TextEntry("manifest.json", ch_->ManifestText(scripted)),
                                  relchannel::HexEntry("manifest.sig", std::string(128, '0')),
                                  relchannel::FileEntry("vornd", script)});
  const std::string runningPipe = root_.path() + "/running.pipe";
  const pid_t runningFeeder = servePipe(runningPipe, {runningPkg, unsignedPkg});
  const std::string credentials =
      "error: release base url must not carry a username or password in the URL itself; a credential in a URL is a "
      "credential in every log it reaches\n";

  auto unchanged = [&](const std::string& row) {
    EXPECT_FALSE(fs::exists(folder_ + "/bin/vornd-3.1.2")) << row;
    EXPECT_EQ(fileText(target_ + ".prev"), "older program") << row;
    EXPECT_EQ(fileText(target_), fileText(testProgram("3.1.2"))) << row;
    EXPECT_EQ(svc("status").out, "[4] running\n") << row;
    EXPECT_EQ(fileText(upgrade::StatePath(folder_)).find("s3cret"), std::string::npos) << row;
  };
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or its start when it ends with "*"
  } rows[] = {
      {"the running version",
       {"update", "apply", "--package", runningPkg},
       "error: already running version 3.1.2 (a deliberate reinstall needs the force rollback option)\n"},
      {"the running version from the channel",
       {"update", "apply", "--base-url", ch_->base(), "--version", "3.1.2"},
       "error: already running version 3.1.2 (a deliberate reinstall needs the force rollback option)\n"},
      {"a pipe giving the signed running version, then an unsigned script",
       {"update", "apply", "--package", runningPipe},
       "error: already running version 3.1.2 (a deliberate reinstall needs the force rollback option)\n"},
      {"a check with credentials in the base address", {"update", "check", "--base-url", secret}, credentials},
      {"an apply with credentials in the base address", {"update", "apply", "--base-url", secret}, credentials},
  };
  for (const auto& r : rows) {
    auto got = vornd(r.args);
    EXPECT_EQ(got.code, 1) << r.name;
    EXPECT_EQ(got.out, "") << r.name;
    EXPECT_EQ(got.err, r.err) << r.name;
    unchanged(r.name);
  }
  endPipe(runningFeeder);
  EXPECT_FALSE(fs::exists(folder_ + "/update.log"));
  auto status = vornd({"update", "status"});
  EXPECT_EQ(status.out.find("s3cret"), std::string::npos) << status.out;
  auto c = state().lastCheck;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->baseUrl, "https://127.0.0.1:" + std::to_string(ch_->port));

  // Two applies: the second meets the first one's executor and changes nothing. The first reads
  // its package from a pipe that gives the signed package, then the unsigned script: what was
  // verified is what is staged and run.
  const std::string pipe = root_.path() + "/package.pipe";
  const pid_t feeder = servePipe(pipe, {pkg, unsignedPkg});
  auto first = vornd({"update", "apply", "--package", pipe});
  endPipe(feeder);
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(WaitFor([&] { return updateLog() == "executor apply-update\n"; })) << updateLog();
  const std::string staged = fileText(folder_ + "/bin/vornd-3.2.0");
  EXPECT_EQ(staged, fileText(executor));
  EXPECT_FALSE(fs::exists(mark)) << "the unsigned script ran";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"update", "apply", "--package", pkg},
           {"update", "apply", "--base-url", ch_->base()},
           {"update", "rollback"},
           {"apply-update", "--target", target_, "--staged", folder_ + "/bin/vornd-3.2.0", "--to-version", "3.2.0"}}) {
    auto second = vornd(args);
    EXPECT_EQ(second.code, 1) << args[1];
    // The commands end through "error: "; the executor only logs why it did nothing.
    const bool executor = args[0] == "apply-update";
    EXPECT_NE(second.err.find(std::string(executor ? "" : "error: ") +
                              "another update is being applied right now (update executor pid "),
              std::string::npos)
        << args[1] << ": " << second.err;
    unchanged(args[1]);
  }
  EXPECT_EQ(fileText(folder_ + "/bin/vornd-3.2.0"), staged);
  EXPECT_EQ(updateLog(), "executor apply-update\n");
  EXPECT_EQ(state().lastAction->disposition, "applied");
  WriteAll(release, "");
}

// --when-idle with the service running leaves the update to the node's waiter; cancel drops it
// and keeps the staged program.
TEST_F(UpdateCommands, ApplyWhenIdleAndCancel) {
  startChannel();
  if (!ch_) return;
  publish(fakeExecutor());
  serviceUsed_ = true;
  auto svc = [&](const char* word) { return run({testing::testNodePath(), "svc", word}, env_); };
  ASSERT_EQ(svc("install").code, 0);
  ASSERT_EQ(svc("start").code, 0);
  ASSERT_TRUE(WaitFor([&] { return svc("status").out == "[4] running\n"; }));

  auto idle = vornd({"update", "apply", "--base-url", ch_->base(), "--when-idle"});
  ASSERT_EQ(idle.code, 0) << idle.err;
  EXPECT_EQ(
      idle.out,
      "update to 3.2.0 staged; the service applies it at its next idle moment (no open transfers and a full minute "
      "of quiet). Follow with: vornd update status\n");
  upgrade::State st = state();
  ASSERT_TRUE(st.pending);
  EXPECT_EQ(st.pending->version, "3.2.0");
  EXPECT_EQ(st.pending->stagedPath, folder_ + "/bin/vornd-3.2.0");
  EXPECT_EQ(st.pending->baseUrl, ch_->base());
  EXPECT_EQ(st.pending->source, "cli");
  EXPECT_EQ(st.pending->reason, "operator: apply when idle");
  EXPECT_FALSE(st.pending->honorWindow);
  EXPECT_EQ(st.pending->channel, "stable");
  EXPECT_NE(st.pending->indexPublishedOn.time_since_epoch().count(), 0);
  ASSERT_TRUE(st.lastAction);
  EXPECT_EQ(st.lastAction->disposition, "waitingIdle");
  EXPECT_FALSE(fs::exists(folder_ + "/update.log"));

  auto first = vornd({"update", "cancel"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "update to 3.2.0 is no longer waiting; the staged binary is kept\n");
  st = state();
  EXPECT_FALSE(st.pending);
  ASSERT_TRUE(st.lastAction);
  EXPECT_EQ(st.lastAction->disposition, "canceled");
  EXPECT_EQ(st.lastAction->baseUrl, ch_->base());
  EXPECT_TRUE(fs::exists(folder_ + "/bin/vornd-3.2.0"));
  const std::string saved = fileText(upgrade::StatePath(folder_));
  auto second = vornd({"update", "cancel"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "no update is waiting\n");
  EXPECT_EQ(fileText(upgrade::StatePath(folder_)), saved);
}

// The whole road: release 3.1.2 runs as the service (a real `vornd serve`), `update apply` stages
// 3.2.0 from the channel and launches its executor, which swaps the program, restarts the service
// and passes the health gate on the new node's health file; a manual rollback brings 3.1.2 back.
TEST_F(UpdateCommands, WholeRoadAndManualRollback) {
  startChannel();
  if (!ch_) return;
  serveRelease();
  if (HasFatalFailure()) return;

  auto ap = vornd({"update", "apply", "--base-url", ch_->base()});
  ASSERT_EQ(ap.code, 0) << ap.err;
  EXPECT_EQ(ap.err, "");
  EXPECT_EQ(ap.out.rfind("update to 3.2.0 launched (executor pid ", 0), 0u) << ap.out;
  ASSERT_TRUE(
      WaitFor([&] { return state().phase != "applying" && state().phase != "healthCheck" && state().phase != "idle"; },
              std::chrono::seconds(240)));
  upgrade::State st = state();
  ASSERT_EQ(st.phase, "done") << st.error << "\n" << updateLog();
  EXPECT_EQ(st.fromVersion, "3.1.2");
  EXPECT_EQ(st.toVersion, "3.2.0");
  EXPECT_EQ(st.error, "");
  ASSERT_TRUE(healthOf("3.2.0"));
  EXPECT_EQ(vornd({"version"}).out, "3.2.0\n");
  EXPECT_EQ(vornd({"version"}, target_ + ".prev").out, "3.1.2\n");
  EXPECT_EQ(vornd({"svc", "status"}).out, "[4] running\n");
  auto floor = relz::LoadFloor(folder_, "vornd");
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->highestVersion["stable"], "3.2.0");
  EXPECT_NE(updateLog().find("update applied and health gated"), std::string::npos) << updateLog();

  auto status = vornd({"update", "status"});
  EXPECT_EQ(status.code, 0);
  for (const char* line :
       {"binary version: 3.2.0 (windows/amd64, build 2026-12-01T08:00:00Z)\n", "\nphase:          done\n",
        "\ntransition:     3.1.2 to 3.2.0\n", "\nservice health: version 3.2.0, dbOpen true, headsLinked 0, "})
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out;
  EXPECT_NE(status.out.find("(applied)\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("available:"), std::string::npos) << status.out;

  // The manual rollback trades the two programs and restarts the service on the old one.
  auto rb = vornd({"update", "rollback"});
  EXPECT_EQ(rb.code, 0) << rb.err;
  EXPECT_EQ(rb.out, "previous binary restored\n");
  EXPECT_EQ(vornd({"version"}).out, "3.1.2\n");
  EXPECT_EQ(vornd({"version"}, target_ + ".prev").out, "3.2.0\n");
  st = state();
  EXPECT_EQ(st.phase, "rolledBack");
  EXPECT_EQ(st.error, "manual rollback");
  EXPECT_TRUE(healthOf("3.1.2"));
}

// Under a service manager whose stop ends the service's whole control group, an update the node
// starts itself still completes: its executor runs in a group of its own, so stopping the old
// node does not end it, and it swaps, restarts and health-gates as ever, or rolls back.
TEST_F(UpdateCommands, NodeStartedUpdateOutlivesAControlGroupStop) {
  startChannel();
  if (!ch_) return;
  env_.push_back({"VORN_STANDIN_KILLMODE", "control-group"});
  env_.push_back({"VORN_UPDATE_BASE_URL", ch_->base()});
  // The failed update's program runs the executor but never comes up as the service.
  const std::string broken = root_.path() + "/vornd-3.2.0-broken";
  WriteAll(broken, "#!/bin/sh\n[ \"$1\" = apply-update ] && exec '" + testProgram("3.2.0") + "' \"$@\"\nexit 1\n");
  struct Row {
    const char* name;
    std::string program;  // what the channel offers as 3.2.0
    const char* phase;
  } rows[] = {{"a healthy release", testProgram("3.2.0"), "done"},
              {"a release that never comes up", broken, "rolledBack"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (serviceUsed_) {
      ASSERT_EQ(vornd({"svc", "remove"}).code, 0);
    }
    serveRelease("ops", "update-pass-1");
    if (HasFatalFailure()) return;
    publish(row.program);
    webtest::AdminSession admin(*node_);
    ASSERT_TRUE(admin.signIn("ops", "update-pass-1"));
    const TimePoint posted = Clock::now();
    auto [code, body] = admin.post("/api/v1/update/apply", nlohmann::json::object());
    ASSERT_EQ(code, 202) << body.dump();
    ASSERT_TRUE(
        WaitFor([&] { return state().phase == "done" || state().phase == "rolledBack" || state().phase == "failed"; },
                std::chrono::seconds(300)))
        << state().phase << "\n"
        << updateLog();
    upgrade::State st = state();
    ASSERT_EQ(st.phase, row.phase) << st.error << "\n" << updateLog();
    EXPECT_TRUE(WaitFor([&] {
      return vornd({"svc", "status"}).out == "[4] running\n";
    })) << vornd({"svc", "status"}).out;
    EXPECT_EQ(updateLog().find("\x1b["), std::string::npos) << "no colour codes in the log file";
    if (st.phase == std::string("done")) {
      EXPECT_TRUE(healthOf("3.2.0"));
      EXPECT_EQ(vornd({"version"}).out, "3.2.0\n");
      EXPECT_EQ(vornd({"version"}, target_ + ".prev").out, "3.1.2\n");
      EXPECT_NE(updateLog().find("update applied and health gated"), std::string::npos) << updateLog();
      continue;
    }
    // Rolled back: the old program is in place again and the service runs it.
    EXPECT_EQ(st.error.rfind("health gate: no fresh healthy snapshot from version 3.2.0 within 3m0s", 0), 0u)
        << st.error;
    EXPECT_EQ(vornd({"version"}).out, "3.1.2\n");
    EXPECT_TRUE(WaitFor([&] {
      auto h = upgrade::ReadHealth(folder_);
      return h && h->version == "3.1.2" && h->dbOpen && h->updatedOn.t > posted;
    })) << "the restored program runs";
  }
}

}  // namespace
}  // namespace vorn::cmd
