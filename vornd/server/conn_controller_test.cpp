// conn_controller_test.cpp — the controller against fake heads on loopback, with a real
// configuration database and Disk VFSs on temporary folders: reconciliation, link creation,
// back-end health, re-probes, reports to heads, drain and stop.
#include "vornd/server/conn_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "loglib/test_util.h"
#include "tests/servers/servers.h"
#include "tests/support/wait.h"
#include "utilz/url.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vorn-lib/server/metrics.h"
#include "vornd/server/conn_controller_test_peer.h"
#include "vornd/server/health_reporter.h"
#include "vornd/server/metrics.h"
#include "vornd/server/node_test_util.h"
#include "vornd/server/vfs_builder.h"

namespace vorn::node {
namespace {

using peer = connControllerTestPeer;

using namespace testing;
namespace fs = std::filesystem;

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterConnCtrlGauge();
    server::InitVornLibMetrics();
    cc = newConnController(loglib::NewDiscard(), options());
  }
  ConnControllerOptions options() {
    ConnControllerOptions o;
    o.reconnDelayMs = 20;
    o.retryEvery = 100ms;
    o.reportDebounce = 20ms;
    o.reportHeartbeat = 1h;
    o.healthClock = [this] { return std::chrono::system_clock::now() + skew.load(); };
    return o;
  }
  // remake replaces the controller (closed unused) with one made with the edited options.
  void remake(const std::function<void(ConnControllerOptions&)>& edit) {
    cc->Close(2s);
    auto o = options();
    edit(o);
    cc = newConnController(loglib::NewDiscard(), std::move(o));
  }
  void TearDown() override {
    if (cc) cc->Close(2s);
  }
  std::string root(const std::string& name) {
    const std::string p = env.path("roots/" + name);
    fs::create_directories(p);
    return p;
  }
  linkSetPtr installed(const std::string& vfs, const std::string& ep) {
    return peer::installed(*cc, connSpec{vfs, ep, "", 1}.key());
  }
  bool linked(const linkSetPtr& s) {
    return s && WaitFor([&] {
             for (auto& l : s->servers)
               if (!l->Status().Linked) return false;
             return true;
           });
  }
  size_t links() { return peer::links(*cc); }
  void advance(std::chrono::seconds d) { skew = skew.load() + d; }

  ConfigEnv env;
  Head h1, h2;
  connControllerPtr cc;
  std::atomic<std::chrono::seconds> skew{0s};
};

TEST_F(Controller, ReconcilesAddChangeAndRemoveWithoutDisturbingOthers) {
  saveEndpoint("e1", h1.addr());
  saveEndpoint("e2", h2.addr());
  saveVFS(diskVFS("a", root("a"), {"e1"}));
  saveVFS(diskVFS("b", root("b"), {"e1", "e2"}));
  ASSERT_FALSE(cc->Reconcile());
  auto a1 = installed("a", "e1"), b1 = installed("b", "e1"), b2 = installed("b", "e2");
  ASSERT_TRUE(linked(a1) && linked(b1) && linked(b2));
  EXPECT_EQ(h1.linkCalls("a"), 1u);
  EXPECT_EQ(h1.linkCalls("b"), 1u);
  EXPECT_EQ(h2.linkCalls("b"), 1u);
  EXPECT_EQ(gauge::Value(), 3);

  // An equal second reconciliation builds and shuts down nothing and keeps every epoch.
  uint64_t epochA = a1->epoch;
  ASSERT_FALSE(cc->Reconcile());
  EXPECT_EQ(installed("a", "e1"), a1);
  EXPECT_EQ(installed("b", "e2"), b2);
  EXPECT_EQ(a1->epoch, epochA);

  // A changed VFS: three links toward its head; the other VFSs keep their connections.
  auto a = diskVFS("a", root("a"), {"e1"}, 3);
  saveVFS(a);
  ASSERT_FALSE(cc->ReconcileVFS("a"));
  auto a3 = installed("a", "e1");
  ASSERT_NE(a3, a1);
  ASSERT_EQ(a3->servers.size(), 3u);
  ASSERT_TRUE(linked(a3));
  EXPECT_EQ(h1.linkCalls("a"), 4u);
  EXPECT_EQ(installed("b", "e1"), b1);
  EXPECT_EQ(h1.linkCalls("b"), 1u);
  EXPECT_EQ(gauge::Value(), 5);

  // A moved endpoint, through the per-endpoint reconciliation: replaced within the call.
  saveEndpoint("e2", h1.addr());
  ASSERT_FALSE(cc->ReconcileRemoteEndpoint("e2"));
  auto moved = installed("b", "e2");
  ASSERT_NE(moved, b2);
  EXPECT_EQ(moved->spec.DialAddr, h1.addr());
  ASSERT_TRUE(linked(moved));
  EXPECT_EQ(h1.linkCalls("b", "e2"), 1u);
  EXPECT_EQ(installed("b", "e1"), b1);

  // A moved endpoint, through a full reconciliation: the old set runs until the retry pass.
  saveEndpoint("e2", h2.addr());
  ASSERT_FALSE(cc->Reconcile());
  EXPECT_EQ(installed("b", "e2"), moved);
  cc->retryPass(Background());
  auto back = installed("b", "e2");
  ASSERT_NE(back, moved);
  EXPECT_EQ(back->spec.DialAddr, h2.addr());
  ASSERT_TRUE(linked(back));
  EXPECT_EQ(h2.linkCalls("b"), 2u);
  EXPECT_EQ(installed("a", "e1"), a3);

  // Removals take exactly their sets down.
  cc->RemoveVFS("a");
  EXPECT_EQ(installed("a", "e1"), nullptr);
  EXPECT_TRUE(WaitFor([&] { return !a3->servers[0]->Status().LinkUp; }));
  cc->RemoveRemoteEndpoint("e2");
  EXPECT_EQ(installed("b", "e2"), nullptr);
  EXPECT_EQ(installed("b", "e1"), b1);
  EXPECT_EQ(cc->headIDs(), std::vector<std::string>{"e1"});
  EXPECT_EQ(gauge::Value(), 1);
  EXPECT_EQ(h1.linkCalls("b", "e1"), 1u);
}

TEST_F(Controller, LinkCountsEndpointsAndDuplicates) {
  saveEndpoint("e1", h1.addr());
  auto zero = diskVFS("zero", root("zero"), {"e1"}, 0);
  storeRaw(zero);
  auto many = diskVFS("many", root("many"), {"e1"}, 12);
  storeRaw(many);
  auto twice = diskVFS("twice", root("twice"), {"e1", "missing", "e1"});
  storeRaw(twice);
  ASSERT_FALSE(cc->Reconcile());
  ASSERT_NE(installed("zero", "e1"), nullptr);
  EXPECT_EQ(installed("zero", "e1")->servers.size(), 1u);
  ASSERT_NE(installed("many", "e1"), nullptr);
  EXPECT_EQ(installed("many", "e1")->servers.size(), 8u);
  EXPECT_EQ(installed("twice", "missing"), nullptr);
  auto t1 = installed("twice", "e1");
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(peer::wanted(*cc), 3u);
  // The per-VFS reconciliation also yields one set toward the twice-named endpoint.
  ASSERT_FALSE(cc->ReconcileVFS("twice"));
  EXPECT_NE(installed("twice", "e1"), t1);
  EXPECT_EQ(peer::wanted(*cc), 3u);
  EXPECT_EQ(cc->ReconcileRemoteEndpoint("").Message(), "remote endpoint ID cannot be empty");
  EXPECT_FALSE(cc->ReconcileRemoteEndpoint("nobody-names-this"));
  // All endpoints of a VFS gone: its sets go and its wishes with them.
  auto gone = diskVFS("twice", root("twice"), {"missing"});
  storeRaw(gone);
  ASSERT_FALSE(cc->ReconcileVFS("twice"));
  EXPECT_EQ(installed("twice", "e1"), nullptr);
}

TEST_F(Controller, SupersededBuildInstallsNothing) {
  saveEndpoint("e1", h1.addr());
  saveVFS(diskVFS("a", root("a"), {"e1"}));
  std::mutex m;
  std::condition_variable cv;
  bool firstEntered = false, release = false;
  std::atomic<int> calls{0};
  remake([&](ConnControllerOptions& o) {
    o.build = [&](const cfg::VFSConfig& d) {
      if (calls++ == 0) {
        std::unique_lock lk(m);
        firstEntered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      }
      return vfsToVfsz({}, d);
    };
  });
  Error firstErr;
  std::thread first([&] { firstErr = cc->ReconcileVFS("a"); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return firstEntered; });
  }
  ASSERT_FALSE(cc->ReconcileVFS("a"));  // the later save wins
  auto winner = installed("a", "e1");
  ASSERT_NE(winner, nullptr);
  {
    std::scoped_lock lk(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  ASSERT_TRUE(Is(firstErr, ErrSuperseded));
  EXPECT_EQ(firstErr.Message(), "reconcile vfs \"a\": superseded while building: a later change owns the outcome");
  EXPECT_EQ(installed("a", "e1"), winner);
  EXPECT_EQ(gauge::Value(), 1);
}

TEST_F(Controller, AtMostWidthVFSsBuildAtOnce) {
  saveEndpoint("e1", h1.addr());
  for (int i = 0; i < 5; ++i) saveVFS(diskVFS("v" + std::to_string(i), root("v" + std::to_string(i)), {"e1"}));
  // Each build waits (a bounded while) until four build at once, so the peak shows the limit
  // however slowly the build tasks start.
  std::mutex m;
  std::condition_variable cv;
  int now = 0, peak = 0, started = 0;
  remake([&](ConnControllerOptions& o) {
    o.build = [&](const cfg::VFSConfig& d) {
      {
        std::unique_lock lk(m);
        ++started;
        peak = std::max(peak, ++now);
        cv.notify_all();
        cv.wait_for(lk, 5s, [&] { return now >= 4 || started >= 5; });
      }
      std::this_thread::sleep_for(20ms);
      {
        std::scoped_lock lk(m);
        --now;
      }
      return vfsToVfsz({}, d);
    };
  });
  ASSERT_FALSE(cc->Reconcile());
  EXPECT_EQ(peak, 4);
  EXPECT_EQ(links(), 5u);
}

TEST_F(Controller, FailedLinkCreationStopsTheSet) {
  saveEndpoint("e1", h1.addr());
  saveVFS(diskVFS("a", root("a"), {"e1"}, 3));
  std::vector<IServerPtr> made;
  remake([&](ConnControllerOptions& o) {
    o.newServer = [&](const cfg::VFSConfig& d, const std::string& node, const cfg::RemoteEndpoint& ep,
                      const vornIdentity& id, uint32_t index, vfsz::VirtualFSPtr fs) -> Result<IServerPtr> {
      if (index == 1) return Unexpected(Error::New("no room"));
      auto s = cc->defaultNewServer(d, node, ep, id, index, fs);
      if (s) made.push_back(*s);
      return s;
    };
  });
  Error err = cc->ReconcileVFS("a");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "reconcile vfs \"a\": create connection for VFS \"a\" and remote endpoint \"e1\" link 1: no room");
  EXPECT_EQ(installed("a", "e1"), nullptr);
  ASSERT_EQ(made.size(), 1u);  // link 0 was made, then shut down with the failed set
  EXPECT_FALSE(made[0]->Status().LinkUp);
  auto [rec, has] = cc->BackendHealthOf("a");
  ASSERT_TRUE(has);
  EXPECT_EQ(rec.State, BackendWithheld);
  EXPECT_EQ(rec.Last.Phase, vfsprobe::Phase::Server);
  EXPECT_EQ(gauge::Value(), 0);
}

TEST_F(Controller, WithheldBackEndIsReportedAndInstalledOnceFixed) {
  saveEndpoint("e1", h1.addr());
  saveVFS(diskVFS("ok", root("ok"), {"e1"}));
  const std::string blocker = env.path("blocker");
  std::ofstream(blocker) << "a file where a folder should be";
  saveVFS(diskVFS("w", blocker + "/root", {"e1"}));
  cc->StartHealthReporter();
  ASSERT_FALSE(cc->Reconcile());
  ASSERT_TRUE(linked(installed("ok", "e1")));
  EXPECT_EQ(installed("w", "e1"), nullptr);
  auto [rec, has] = cc->BackendHealthOf("w");
  ASSERT_TRUE(has);
  EXPECT_EQ(rec.State, BackendWithheld);
  EXPECT_EQ(rec.Attempts, 1);
  EXPECT_EQ(rec.Last.Phase, vfsprobe::Phase::OpenRoot);  // a root that cannot be made, as the prober explains it
  EXPECT_EQ(cc->BackendFailedCount(), 1);

  auto rows = cc->GetForDashboard();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status.VfsName, "ok");
  EXPECT_FALSE(rows[0].backendFailed);
  EXPECT_EQ(rows[0].JSON().find("backend_"), std::string::npos);
  EXPECT_EQ(rows[1].status.VfsName, "w");
  EXPECT_TRUE(rows[1].synthesized);
  EXPECT_EQ(rows[1].backendState, "withheld");
  EXPECT_EQ(rows[1].backendAttempts, 1);
  EXPECT_EQ(rows[1].nextRetryAt - rows[1].backendSince, 30s);
  const std::string json = rows[1].JSON();
  for (const char* key :
       {"\"synthesized\":true", "\"backend_failed\":true", "\"backend_state\":\"withheld\"",
        "\"backend_phase\":\"open_root\"", "\"backend_since\":", "\"next_retry_at\":", "\"linked\":false"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }

  // The head learns of the withheld VFS over the primary link of the healthy one.
  ASSERT_TRUE(WaitFor([&] {
    auto r = h1.reports();
    return !r.empty() && r.back().failed_size() == 1;
  }));
  auto report = h1.reports().back();
  EXPECT_EQ(report.failed(0).vfs_name(), "w");
  EXPECT_EQ(report.failed(0).display_name(), "name of w");
  EXPECT_EQ(report.failed(0).state(), "withheld");

  // Not yet due: the retry pass leaves it. Fixed and due: the pass installs it.
  fs::remove(blocker);
  cc->retryPass(Background());
  EXPECT_EQ(installed("w", "e1"), nullptr);
  advance(31s);
  cc->retryPass(Background());
  ASSERT_TRUE(linked(installed("w", "e1")));
  EXPECT_EQ(cc->BackendHealthOf("w").first.State, BackendProven);
  ASSERT_TRUE(WaitFor([&] {
    auto r = h1.reports();
    return !r.empty() && r.back().failed_size() == 0;
  }));
}

TEST_F(Controller, DegradedBackEndKeepsItsLinksAndRecovers) {
  saveEndpoint("e1", h1.addr());
  const std::string r = root("d");
  saveVFS(diskVFS("d", r, {"e1"}, 2));
  ASSERT_FALSE(cc->Reconcile());
  auto set = installed("d", "e1");
  ASSERT_TRUE(linked(set));
  fs::remove_all(r);
  advance(301s);
  cc->reprobePass(Background());
  auto [rec, has] = cc->BackendHealthOf("d");
  ASSERT_TRUE(has);
  EXPECT_EQ(rec.State, BackendDegraded);
  EXPECT_EQ(installed("d", "e1"), set);
  EXPECT_TRUE(set->servers[0]->Status().Linked);
  auto rows = cc->GetForDashboard();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].backendState, "degraded");
  EXPECT_EQ(rows[1].status.LinkIndex, 1);
  EXPECT_TRUE(rows[1].status.Linked);

  // Not due again before 60 s; back once the folder is there again.
  fs::create_directories(r);
  cc->reprobePass(Background());
  EXPECT_EQ(cc->BackendHealthOf("d").first.State, BackendDegraded);
  ASSERT_FALSE(cc->ReprobeVFS(Background(), "d"));
  EXPECT_EQ(cc->BackendHealthOf("d").first.State, BackendProven);
  EXPECT_EQ(cc->ReprobeVFS(Background(), "nope").Message(), "vfs \"nope\" has no installed connection to probe");
}

TEST_F(Controller, RetiredIdentityTakesTheSetsDownUntilNewCredentials) {
  saveEndpoint("e1", h1.addr());
  saveVFS(diskVFS("a", root("a"), {"e1"}));
  ASSERT_FALSE(cc->Reconcile());
  auto set = installed("a", "e1");
  ASSERT_TRUE(linked(set));
  setIdentityKey(false);
  Error err = cc->Reconcile();
  ASSERT_TRUE(Is(err, ErrIdentityNotConfigured));
  EXPECT_EQ(installed("a", "e1"), nullptr);
  EXPECT_TRUE(WaitFor([&] { return !set->servers[0]->Status().LinkUp; }));
  EXPECT_EQ(cc->IdentityError(), "VORN identity is not properly configured, please check your configuration");
  cc->retryPass(Background());
  EXPECT_EQ(installed("a", "e1"), nullptr);
  setIdentityKey(true);
  cc->retryPass(Background());
  EXPECT_TRUE(linked(installed("a", "e1")));
  EXPECT_EQ(cc->IdentityError(), "");
}

TEST_F(Controller, DrainWaitsForTheHeadToCloseItsFiles) {
  saveEndpoint("e1", h1.addr());
  saveVFS(diskVFS("a", root("a"), {"e1"}));
  ASSERT_FALSE(cc->Reconcile());
  ASSERT_TRUE(linked(installed("a", "e1")));
  auto t = h1.tunnel("a");
  auto handle = openForWrite(t, "/open.txt");
  ASSERT_TRUE(handle.has_value()) << handle.error().Message();
  EXPECT_EQ(cc->OpenHandles(), 1);
  EXPECT_EQ(cc->GetActivity().OpenHandles, 1);
  EXPECT_NE(cc->GetActivity().LastActivity, TimePoint{});
  std::atomic<bool> closedByHead{false};
  // The head closes its file once the drain waits for it.
  std::thread head([&, drainer = testsupport::ThreadID()] {
    EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ThreadWaits(drainer); }, "the drain waits"));
    closedByHead = true;
    EXPECT_FALSE(closeHandle(t, *handle));
  });
  cc->beginStop();
  cc->drainForStop(Background(), 10s);
  EXPECT_TRUE(closedByHead.load());
  EXPECT_EQ(cc->OpenHandles(), 0);
  head.join();
  // Nothing open: the drain returns at once; a reconciliation after the stop began is refused.
  cc->drainForStop(Background(), 10s);
  EXPECT_TRUE(Is(cc->Reconcile(), ErrControllerClosed));
  cc->Close(0ns);
  EXPECT_EQ(links(), 0u);
  EXPECT_EQ(gauge::Value(), 0);
}

TEST_F(Controller, ReplacedSftpSetReleasesItsSessions) {
  std::string why;
  auto sshd = testservers::StartSshd(&why);
  if (!sshd) {
    if (testservers::PeersRequired()) FAIL() << "sshd did not start: " << why;
    GTEST_SKIP() << "sshd is not available: " << why;
  }
  saveEndpoint("e1", h1.addr());
  cfg::VFSConfig d = diskVFS("s", "", {"e1"}, 2);
  d.Type = "SFTP";
  d.Target = "sftp://" + sshd->user + "@127.0.0.1:" + std::to_string(sshd->port) + sshd->root +
             "/served?hostKeyFingerprint=" + utilz::URIEscape(sshd->hostKeySHA256);
  d.TargetPayload = R"({"password":")" + sshd->password + R"(","max_retries":1})";
  saveVFS(d);
  ASSERT_FALSE(cc->ReconcileVFS("s"));
  auto first = installed("s", "e1");
  ASSERT_TRUE(linked(first));
  ASSERT_EQ(first->backends.size(), 2u);
  ASSERT_FALSE(cc->ReconcileVFS("s"));  // a save of the same definition rebuilds the set
  auto second = installed("s", "e1");
  ASSERT_NE(second, first);
  for (const auto& fs : first->backends) {
    auto r = fs->ReadDir(Background(), "/");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), sftpfs::ErrDetached)) << r.error().Message();
  }
  EXPECT_TRUE(second->backends[0]->ReadDir(Background(), "/").has_value());
}

// delayed: the default options with the links' reconnect delay.
ConnControllerOptions delayed(int64_t ms) {
  ConnControllerOptions o;
  o.reconnDelayMs = ms;
  return o;
}

// ---- credentials and options ------------------------------------------------------------------

TEST(Credentials, OptionsPerCombination) {
  cfg::testutil::TestFolder folder;
  cfg::testutil::WithEntropy entropy(std::string(64, 'x'));
  struct Row {
    const char* name;
    bool key, cert, certKey, require;
    std::vector<std::string> want;  // empty: the credential error
  };
  const std::vector<Row> rows = {
      {"id-key and certificate", true, true, true, false, {"WithIDKey", "WithCert"}},
      {"id-key, certificate, require", true, true, true, true, {"WithIDKey", "WithCert"}},
      {"certificate only", false, true, true, true, {"WithCert"}},
      {"id-key, require", true, false, false, true, {"WithIDKey", "WithRequireTLS"}},
      {"id-key alone", true, false, false, false, {"WithIDKey", "WithAutoTLS"}},
      {"certificate without key, id-key", true, true, false, false, {"WithIDKey", "WithAutoTLS"}},
      {"certificate without key alone", false, true, false, false, {}},
      {"nothing", false, false, false, true, {}},
  };
  for (const auto& r : rows) {
    cfg::SrvConfig s;
    if (r.key) {
      ASSERT_FALSE(s.GenerateIdentityKey());
    }
    if (r.cert) s.vornId.cert = "-----BEGIN CERTIFICATE-----";
    if (r.certKey) {
      ASSERT_FALSE(s.vornId.key.Set("-----BEGIN PRIVATE KEY-----"));
    }
    s.requireEncryption = r.require;
    auto id = resolveVornIdentity(s);
    if (r.want.empty()) {
      EXPECT_TRUE(!id && Is(id.error(), ErrIdentityNotConfigured)) << r.name;
      continue;
    }
    EXPECT_TRUE(id.has_value()) << r.name << ": " << id.error().Message();
    if (id) {
      EXPECT_EQ(id->authOptionNames(), r.want) << r.name;
    }
  }
  auto c = newConnController(loglib::NewDiscard(), delayed(1000));
  cfg::SrvConfig s;
  ASSERT_FALSE(s.GenerateIdentityKey());
  auto id = resolveVornIdentity(s);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto names0 = c->linkOptionNames(*id, 0);
  auto names3 = c->linkOptionNames(*id, 3);
  ASSERT_EQ(names0.size(), 17u);
  EXPECT_EQ(names0[14], "WithLinkedCallback");
  EXPECT_EQ(names0[15], "WithIDKey");
  ASSERT_EQ(names3.size(), 18u);
  EXPECT_EQ(names3[15], "WithLinkIndex(3)");
  EXPECT_EQ(names3[16], "WithIDKey");
  EXPECT_EQ(names3[17], "WithAutoTLS");
}

TEST(Credentials, RepeatedErrorIsLoggedOnceAtErrorLevel) {
  auto cap = std::make_shared<loglib::testing::Captured>();
  auto log = loglib::New("vornd", {loglib::OptSeverity(loglib::SeverityDebug), loglib::testing::captureInto(cap)});
  ASSERT_TRUE(log.has_value());
  auto c = newConnController(*log, delayed(1000));
  cfg::SrvConfig none;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c->resolveIdentity("Reconcile", none).has_value());
  (*log)->Flush();
  std::vector<loglib::Severity> levels;
  {
    std::scoped_lock lk(cap->mu);
    levels = cap->levels;
  }
  EXPECT_EQ(levels,
            (std::vector<loglib::Severity>{loglib::SeverityError, loglib::SeverityDebug, loglib::SeverityDebug}));
  EXPECT_EQ(c->IdentityError(), ErrIdentityNotConfigured.Message());
}

// ---- the file-operation callbacks ---------------------------------------------------------------

class recordingRunner final : public eventRunner {
 public:
  Error dispatchScriptEvent(const Context&, const scriptEventContext& ev) override {
    std::scoped_lock lk(mu);
    events.push_back(ev);
    return ev.Event == refuse ? Error::New("refused by the script") : Error{};
  }
  Result<std::vector<std::string>> dispatchDirFilterEvent(const Context&, const scriptEventContext& ev) override {
    std::scoped_lock lk(mu);
    events.push_back(ev);
    return std::vector<std::string>{"*.tmp"};
  }
  bool handles(std::string_view event) const override { return handled.count(std::string(event)) > 0; }
  std::mutex mu;  // guards events
  std::vector<scriptEventContext> events;
  std::string refuse;
  std::set<std::string> handled;  // events that have handlers
};

server::FsOpBeforeRecord before(std::string op, std::string src, std::string dst, std::string user) {
  server::FsOpBeforeRecord r;
  r.Op = std::move(op);
  r.Src = std::move(src);
  r.Dst = std::move(dst);
  r.User = std::move(user);
  r.VfsName = "v";
  return r;
}

server::FsOpAfterRecord after(std::string op, std::string src, std::string dst, std::string handle) {
  server::FsOpAfterRecord r;
  r.Op = std::move(op);
  r.Src = std::move(src);
  r.Dst = std::move(dst);
  r.Handle = std::move(handle);
  return r;
}

// An operation's callbacks may wait exactly when a handler exists for one of its events.
TEST(Callbacks, CallbacksWaitWhereAnEventHasHandlers) {
  EXPECT_FALSE(fsOpDispatcher(nullptr).callbacksWait("Open"));
  auto runner = std::make_shared<recordingRunner>();
  runner->handled = {"BeforeDownload", "AfterDelete", "AfterUpload"};
  fsOpDispatcher d(runner);
  for (const auto& [op, waits] : std::vector<std::pair<std::string, bool>>{
           {"Open", true}, {"OpenFile", false}, {"Remove", true}, {"Close", true}, {"Stat", false}, {"Rename", false}})
    EXPECT_EQ(d.callbacksWait(op), waits) << op;
  runner->handled = {"AfterDownload"};
  EXPECT_TRUE(d.callbacksWait("Close"));
  runner->handled.clear();
  EXPECT_FALSE(d.callbacksWait("Close"));
}

TEST(Callbacks, HandleTableAndEvents) {
  auto c = std::make_unique<fsOpDispatcher>(nullptr);
  // Without an event runner nothing runs: no refusal, no patterns, the table is still kept.
  EXPECT_FALSE(c->dispatchBefore(before("OpenFile", "/f", "", "")));
  EXPECT_TRUE(c->dispatchDirFilter(before("ReadDir", "", "", ""))->empty());
  c->dispatchAfterScripts(after("Open", "", "", "h1"));
  EXPECT_EQ(c->openHandleIsWrite("h1"), (std::pair<bool, bool>{true, false}));

  // With a runner: the same table (h1 still open), and the events raised.
  auto runner = std::make_shared<recordingRunner>();
  c = std::make_unique<fsOpDispatcher>(runner);
  c->dispatchAfterScripts(after("Open", "", "", "h1"));
  runner->refuse = "BeforeRename";
  struct Row {
    std::string op;
    std::string event;  // empty: none raised
  };
  for (const Row& r : std::vector<Row>{{"Open", "BeforeDownload"},
                                       {"OpenFile", "BeforeUpload"},
                                       {"Mkdir", "BeforeMakeDir"},
                                       {"MkdirAll", "BeforeMakeDir"},
                                       {"Rmdir", "BeforeDeleteDir"},
                                       {"RemoveAll", "BeforeDeleteDir"},
                                       {"Remove", "BeforeDelete"},
                                       {"ReadDir", "BeforeListDir"},
                                       {"Stat", ""},
                                       {"Write", ""},
                                       {"Chmod", ""}}) {
    runner->events.clear();
    EXPECT_FALSE(c->dispatchBefore(before(r.op, "/p", "", "u"))) << r.op;
    if (r.event.empty()) {
      EXPECT_TRUE(runner->events.empty()) << r.op;
    } else {
      ASSERT_EQ(runner->events.size(), 1u) << r.op;
      EXPECT_EQ(runner->events[0].Event, r.event);
      EXPECT_EQ(runner->events[0].User, "u");
    }
  }
  EXPECT_EQ(c->dispatchBefore(before("Rename", "/a", "/b", "")).Message(), "refused by the script");

  runner->events.clear();
  c->dispatchAfterScripts(after("OpenFile", "", "", "w1"));  // even when opened for reading
  c->dispatchAfterScripts(after("Close", "/up", "", "w1"));
  c->dispatchAfterScripts(after("Close", "/down", "", "h1"));
  c->dispatchAfterScripts(after("Close", "", "", "unknown"));
  c->dispatchAfterScripts(after("Rename", "/a", "/b", ""));
  c->dispatchAfterScripts(after("Remove", "/a", "/ignored", ""));
  c->dispatchAfterScripts(after("Stat", "/a", "", ""));
  ASSERT_EQ(runner->events.size(), 4u);
  EXPECT_EQ(runner->events[0].Event, "AfterUpload");
  EXPECT_EQ(runner->events[0].Src, "/up");
  EXPECT_EQ(runner->events[1].Event, "AfterDownload");
  EXPECT_EQ(runner->events[2].Event, "AfterRename");
  EXPECT_EQ(runner->events[2].Dst, "/b");
  EXPECT_EQ(runner->events[3].Event, "AfterDelete");
  EXPECT_EQ(runner->events[3].Dst, "");
  EXPECT_EQ(c->openHandleIsWrite("w1").first, false);

  // Handles closed by a dropped tunnel raise nothing and are forgotten.
  c->dispatchAfterScripts(after("Open", "", "", "d1"));
  c->onDisconnect({"d1"});
  runner->events.clear();
  c->dispatchAfterScripts(after("Close", "", "", "d1"));
  EXPECT_TRUE(runner->events.empty());
  auto pats = c->dispatchDirFilter(before("ReadDir", "/dir", "", ""));
  ASSERT_TRUE(pats.has_value());
  EXPECT_EQ(*pats, std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(runner->events.back().Event, "BeforeSendDirListToClient");
}

}  // namespace
}  // namespace vorn::node
