// health_reporter_test.cpp — the health relay's rules against fake primary links: what a head's
// answer does to the next passes (asked again, skipped until it relinks, one warning per
// heartbeat), which deliveries log at info level, one send per head at a time with the pending
// resend, the debounce and the heartbeat of the loop, and the cap on the report's entries.
#include "vornd/server/health_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "loglib/test_util.h"
#include "tests/support/wait.h"
#include "vorn-lib/server/errors.h"
#include "vornd/server/conn_controller.h"
#include "vornd/server/conn_controller_test_peer.h"
#include "vornd/server/node_test_util.h"

namespace vorn::node {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::kWaitDeadline;
using testsupport::WaitFor;

// fakeLink: a linked primary link; ReportVFSHealth keeps each report and gives the answer the
// test set, holding the call while hold is set (until released or the context ends).
class fakeLink : public vornlib::IServer, public vornlib::IVFSHealthReporter {
 public:
  int64_t HeadParallelLinkCap() override { return 0; }
  void MarkRetireOnDrop() override {}
  void ReConnectLoop() override {}
  Error Shutdown() override { return {}; }
  vornlib::ConnStatus Status() override {
    vornlib::ConnStatus s;
    s.LinkUp = s.Linked = true;
    return s;
  }
  Error ReportVFSHealth(const Context& ctx, const vornlib::VFSHealthReport& r) override {
    std::unique_lock lk(mu_);
    reports_.push_back(r);
    cv_.notify_all();
    cv_.wait(lk, ctx.Done(), [&] { return !hold_; });
    return answer_;
  }
  size_t calls() {
    std::scoped_lock lk(mu_);
    return reports_.size();
  }
  void setAnswer(Error e) {
    std::scoped_lock lk(mu_);
    answer_ = std::move(e);
  }
  void setHold(bool on) {
    {
      std::scoped_lock lk(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  bool hold_ = false;
  Error answer_;
  std::vector<vornlib::VFSHealthReport> reports_;
};

// A controller with no links of its own whose reporter serves the test's fake heads; the log is
// kept at debug level.
class Reporter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = loglib::New("t", {loglib::OptSeverity(loglib::SeverityDebug), loglib::testing::captureInto(cap)});
    ASSERT_TRUE(l.has_value());
    log = *l;
    opts.reportDebounce = 50ms;
    opts.reportHeartbeat = 1h;
    make();
  }
  // make (re)makes the controller with opts and points its reporter at the fakes.
  void make() {
    if (cc) cc->Close(2s);
    cc = newConnController(log, opts);
    rep().wantedHeads = [this] {
      std::scoped_lock lk(mu);
      ++passes;
      std::vector<std::string> ids;
      for (const auto& [id, link] : links) ids.push_back(id);
      return ids;
    };
    rep().primaryFor = [this](const std::string& id) -> std::pair<std::shared_ptr<vornlib::IServer>, bool> {
      std::scoped_lock lk(mu);
      auto it = links.find(id);
      if (it == links.end() || !it->second) return {nullptr, false};
      return {it->second, true};
    };
  }
  void TearDown() override {
    if (cc) cc->Close(2s);
    if (log) log->Close();
  }
  healthReporter& rep() { return cc->Reporter(); }
  // head adds a wanted head; with linked false it has no primary link.
  std::shared_ptr<fakeLink> head(const std::string& id, bool linked = true) {
    auto l = linked ? std::make_shared<fakeLink>() : nullptr;
    std::scoped_lock lk(mu);
    links[id] = l;
    return l;
  }
  int passCount() {
    std::scoped_lock lk(mu);
    return passes;
  }
  // pass runs one pass and waits for its sends to end.
  void pass() {
    rep().sendAll(ctx);
    ASSERT_TRUE(rep().tasks.WaitFor(kWaitDeadline)) << "the pass's sends end";
  }
  // linesOf: the reporter's lines about one head, in order.
  std::vector<std::pair<loglib::Severity, std::string>> linesOf(const std::string& id) {
    std::scoped_lock lk(cap->mu);
    std::vector<std::pair<loglib::Severity, std::string>> out;
    const std::string field = "\"remoteEndpointID\":\"" + id + "\"";
    for (size_t i = 0; i < cap->lines.size(); ++i)
      if (cap->lines[i].find(field) != std::string::npos) out.emplace_back(cap->levels[i], cap->lines[i]);
    return out;
  }
  // settled waits until the log holds n lines about the head (the writer is asynchronous).
  ::testing::AssertionResult settled(const std::string& id, size_t n) {
    return Eventually([&] { return linesOf(id).size() >= n; }, std::to_string(n) + " log lines about " + id);
  }
  void advance(std::chrono::seconds d) { skew = skew.load() + d; }
  void fakeClock() {
    rep().now = [this] { return TimePoint{} + 1000h + skew.load(); };
  }

  testing::ConfigEnv env;
  ConnControllerOptions opts;
  std::shared_ptr<loglib::testing::Captured> cap = std::make_shared<loglib::testing::Captured>();
  loglib::LoggerPtr log;
  connControllerPtr cc;
  Context ctx = Background();
  std::mutex mu;  // guards links and passes
  std::map<std::string, std::shared_ptr<fakeLink>> links;
  int passes = 0;
  std::atomic<std::chrono::seconds> skew{0s};
};

constexpr const char* kLoud = "storage failure set relayed to the head";
constexpr const char* kQuiet = "vfs health reported";
constexpr const char* kNotTaken = "this remote endpoint does not accept VFS health reports yet";
constexpr const char* kNotDelivered = "report not delivered; the next link up, change or heartbeat sends it again";
constexpr const char* kRefused = "vfs health report refused by the head; retried on the next change or heartbeat";
constexpr const char* kFailed = "vfs health report failed";

// idOf: VFS id number i, zero-padded so that byte order is number order.
std::string idOf(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "v%04d", i);
  return b;
}

bool says(const std::pair<loglib::Severity, std::string>& line, loglib::Severity level, const char* text) {
  return line.first == level && line.second.find(text) != std::string::npos;
}

// A head's answer decides what later passes do: a head that takes no reports (or answers with an
// error wrapping that) is skipped until its primary link comes up again, every other head is asked
// on every pass. The log says so once per generation or per heartbeat, at debug level otherwise.
TEST_F(Reporter, AHeadsAnswerDecidesTheNextPasses) {
  using loglib::SeverityDebug, loglib::SeverityInfo, loglib::SeverityWarn;
  struct Row {
    const char* name;
    Error answer;
    bool askedAgain;
    loglib::Severity firstLevel;
    const char* first;
    loglib::Severity againLevel;  // the second send's line, when there is one
    const char* again;
  } rows[] = {
      {"delivered", Error(), true, SeverityInfo, kLoud, SeverityDebug, kQuiet},
      {"not taken", server::ErrVFSHealthUnsupported, false, SeverityInfo, kNotTaken, SeverityInfo, kNotTaken},
      {"not taken, wrapped", Errorf("the head answered: %w", server::ErrVFSHealthUnsupported), false, SeverityInfo,
       kNotTaken, SeverityInfo, kNotTaken},
      {"link down", server::ErrLinkNotUp, true, SeverityDebug, kNotDelivered, SeverityDebug, kNotDelivered},
      {"refused", Errorf("permission denied by the head"), true, SeverityWarn, kRefused, SeverityDebug, kFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::string("head ") + row.name;
    auto link = head(id);
    link->setAnswer(row.answer);
    pass();
    ASSERT_EQ(link->calls(), 1u);
    ASSERT_TRUE(settled(id, 1));
    EXPECT_TRUE(says(linesOf(id)[0], row.firstLevel, row.first)) << linesOf(id)[0].second;
    EXPECT_EQ(rep().stateOf(id).sent, !row.answer);
    EXPECT_EQ(rep().stateOf(id).unsupported, !row.askedAgain);

    pass();
    EXPECT_EQ(link->calls(), row.askedAgain ? 2u : 1u);
    size_t lines = row.askedAgain ? 2 : 1;
    if (row.askedAgain) {
      ASSERT_TRUE(settled(id, 2));
      EXPECT_TRUE(says(linesOf(id)[1], row.againLevel, row.again)) << linesOf(id)[1].second;
    }

    // The primary link comes up again: every head is asked at the next pass, and one that still
    // takes no reports says so once more for the new generation, then is skipped again.
    const size_t before = link->calls();
    rep().linkUp(id);
    EXPECT_FALSE(rep().stateOf(id).unsupported);
    pass();
    EXPECT_EQ(link->calls(), before + 1);
    ASSERT_TRUE(settled(id, lines + 1));
    EXPECT_TRUE(says(linesOf(id)[lines], row.againLevel, row.again)) << linesOf(id)[lines].second;
    pass();
    EXPECT_EQ(link->calls(), before + (row.askedAgain ? 2 : 1));
    std::scoped_lock lk(mu);
    links.erase(id);
  }
}

// Per head: a head without a linked primary link gets nothing and the others are served in the
// same pass.
TEST_F(Reporter, AHeadWithoutAPrimaryLinkIsPassedOver) {
  auto a = head("a");
  head("b", false);
  auto c = head("c");
  pass();
  EXPECT_EQ(a->calls(), 1u);
  EXPECT_EQ(c->calls(), 1u);
  ASSERT_TRUE(settled("b", 1));
  EXPECT_NE(linesOf("b")[0].second.find("no linked primary link to this endpoint; nothing to ride the report on"),
            std::string::npos)
      << linesOf("b")[0].second;
  EXPECT_FALSE(rep().stateOf("b").sent);
}

// A delivery logs at info level the first time and whenever the failing set turns from empty to
// non-empty or back; at debug level otherwise.
TEST_F(Reporter, FirstDeliveryAndAChangeBetweenEmptyAndNotAreLoud) {
  auto link = head("h");
  backendTracker& tracker = connControllerTestPeer::tracker(*cc);
  struct Step {
    int failing;  // failing back ends before the pass
    loglib::Severity level;
    const char* text;
  } steps[] = {
      {0, loglib::SeverityInfo, kLoud},   {0, loglib::SeverityDebug, kQuiet}, {2, loglib::SeverityInfo, kLoud},
      {1, loglib::SeverityDebug, kQuiet}, {0, loglib::SeverityInfo, kLoud},   {0, loglib::SeverityDebug, kQuiet},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    for (int v = 0; v < 2; ++v) {
      const std::string id = "v" + std::to_string(v);
      if (v < steps[i].failing)
        tracker.recordFailure(id, vfsprobe::Phase::OpenRoot, "no root", 1ms);
      else
        tracker.recordSuccess(id, 1ms);
    }
    pass();
    ASSERT_TRUE(settled("h", i + 1));
    const auto line = linesOf("h")[i];
    EXPECT_TRUE(says(line, steps[i].level, steps[i].text)) << line.second;
    EXPECT_NE(line.second.find("\"failed\":" + std::to_string(steps[i].failing)), std::string::npos) << line.second;
  }
}

// Send errors other than "not taken" and "link down" warn at most once per head per heartbeat;
// the rest are debug lines.
TEST_F(Reporter, ARefusingHeadWarnsOncePerHeartbeat) {
  opts.reportHeartbeat = 300s;
  make();
  fakeClock();
  auto a = head("a");
  a->setAnswer(Errorf("the head is busy"));
  struct Step {
    std::chrono::seconds at;  // since the first send
    bool warns;
  } steps[] = {{0s, true}, {10s, false}, {299s, false}, {300s, true}, {301s, false}, {599s, false}, {600s, true}};
  std::chrono::seconds at = 0s;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].at.count());
    advance(steps[i].at - at);
    at = steps[i].at;
    pass();
    ASSERT_TRUE(settled("a", i + 1));
    const auto line = linesOf("a")[i];
    if (steps[i].warns)
      EXPECT_TRUE(says(line, loglib::SeverityWarn, kRefused)) << line.second;
    else
      EXPECT_TRUE(says(line, loglib::SeverityDebug, kFailed)) << line.second;
  }
  // The throttle is per head: a second head's first refusal warns although the first head's
  // warning is fresh.
  auto b = head("b");
  b->setAnswer(Errorf("the head is busy"));
  advance(1s);
  pass();
  ASSERT_TRUE(settled("b", 1));
  EXPECT_TRUE(says(linesOf("b")[0], loglib::SeverityWarn, kRefused)) << linesOf("b")[0].second;
}

// At most one send per head is in flight: a pass that comes by meanwhile marks the head pending,
// and the end of the send turns that into exactly one more pass.
TEST_F(Reporter, ASendInFlightLeavesAPendingResend) {
  auto slow = head("slow");
  auto quick = head("quick");
  slow->setHold(true);
  cc->StartHealthReporter();  // its first pass follows the debounce
  ASSERT_TRUE(Eventually([&] { return slow->calls() == 1 && quick->calls() == 1; }, "the first pass's sends"));

  rep().notify();
  ASSERT_TRUE(Eventually([&] { return rep().stateOf("slow").pending; }, "a second pass finds the send in flight"));
  ASSERT_TRUE(Eventually([&] { return quick->calls() == 2; }, "the second pass serves the other head"));
  EXPECT_EQ(slow->calls(), 1u);

  slow->setHold(false);
  ASSERT_TRUE(Eventually([&] { return slow->calls() == 2; }, "the pending resend"));
  EXPECT_TRUE(Eventually([&] { return quick->calls() == 3; }, "the resend is a whole pass"));
  EXPECT_FALSE(rep().stateOf("slow").pending);
  // One resend only: nothing more comes before the (hour-long) heartbeat.
  EXPECT_FALSE(WaitFor([&] { return slow->calls() > 2; }, 1s));
}

// The loop: kicks that come within the debounce cost one pass, no sooner than the debounce after
// the first; without kicks a pass still comes on every heartbeat.
TEST_F(Reporter, TheLoopDebouncesKicksAndBeatsWithoutThem) {
  opts.reportDebounce = 2s;
  make();
  head("h");
  cc->StartHealthReporter();  // a kick of its own: the first pass
  ASSERT_TRUE(Eventually([&] { return passCount() == 1; }, "the first pass"));

  // A change, and two more while the loop waits out the debounce it started.
  const auto first = std::chrono::steady_clock::now();
  rep().notify();
  (void)WaitFor([] { return false; }, 200ms);  // the loop takes the first kick meanwhile
  rep().notify();
  rep().notify();
  const bool withinDebounce = passCount() == 1 && std::chrono::steady_clock::now() - first < 1500ms;
  ASSERT_TRUE(Eventually([&] { return passCount() == 2; }, "the debounced pass"));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2s) << "the pass waits out the debounce";
  if (withinDebounce) {
    EXPECT_FALSE(WaitFor([&] { return passCount() > 2; }, 3s)) << "the kicks within the debounce cost no more passes";
  }

  // A heartbeat of 100 ms and no kick after the first: passes keep coming.
  opts.reportDebounce = 10ms;
  opts.reportHeartbeat = 100ms;
  make();
  auto link = head("h");
  cc->StartHealthReporter();
  EXPECT_TRUE(Eventually([&] { return link->calls() >= 4; }, "passes on the heartbeat"));
}

// The report carries the failing back ends only, at most 2,048 of them: those with the smallest
// VFS ids, in ascending order, each mapped from its health record.
TEST_F(Reporter, TheReportCarriesTheFirst2048FailingBackEnds) {
  backendTracker& tracker = connControllerTestPeer::tracker(*cc);
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(idOf(i));
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  for (const auto& id : ids) tracker.recordFailure(id, vfsprobe::Phase::OpenRoot, "no root for " + id, 3ms);
  for (const char* healthy : {"a", "v0000-ok", "v1000-ok"}) tracker.recordSuccess(healthy, 1ms);

  const vornlib::VFSHealthReport r = cc->snapshotHealth();
  ASSERT_EQ(r.Failed.size(), 2048u);
  for (size_t i = 0; i < r.Failed.size(); ++i) {
    if (r.Failed[i].VFSName != idOf(i)) {
      ADD_FAILURE() << "entry " << i << " is " << r.Failed[i].VFSName;
      break;
    }
  }
  const auto& e = r.Failed[5];
  const BackendHealth rec = tracker.get("v0005").first;
  EXPECT_EQ(e.DisplayName, "");  // no VFS definition to name it
  EXPECT_EQ(e.State, "withheld");
  EXPECT_EQ(e.Phase, "open_root");
  EXPECT_EQ(e.Reason, "no root for v0005");
  EXPECT_EQ(e.Since, rec.Since);
  EXPECT_EQ(e.CheckedAt, rec.Last.CheckedAt);
  EXPECT_EQ(e.NextRetryAt, rec.NextRetryAt);
  EXPECT_EQ(e.Attempts, 1);
}

}  // namespace
}  // namespace vorn::node
