// The syslog destination against a real listener on loopback (UDP, TCP and local sockets).
#include "loglib/syslog_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "loglib/logger.h"
#include "loglib/test_util.h"
#include "tests/support/temp_dir.h"

namespace vorn::loglib {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::fromHex;

std::string listenerScript() {
  const char* src = std::getenv("VORN_SOURCE_DIR");
  if (!src) return "testdata/syslog_listener.py";  // run from this folder
  return std::string(src) + "/loglib/testdata/syslog_listener.py";
}

// startListener starts the listener and gives its port (or path); empty when it did not start.
std::string startListener(std::unique_ptr<Child>& child, const std::string& kind, const std::string& path = "",
                          bool stall = false) {
  std::vector<std::string> argv = {"/usr/bin/python3", listenerScript(), kind};
  if (!path.empty()) argv.push_back(path);
  if (stall) argv.push_back("--stall");
  child = std::make_unique<Child>(argv);
  // The listener counts as started once it prints READY. waitLines strips that prefix, leaving the
  // port or path, and gives nothing if the line does not come within ten seconds.
  auto ready = child->waitLines("READY ", 1, 10s);
  return ready.empty() ? "" : ready[0];
}

// Writes five levels through a logger over each network and matches every message the listener
// received, header included.
TEST(Syslog, MessagesOverEveryNetwork) {
  LOGLIB_REQUIRE_TOOL("/usr/bin/python3");
  testsupport::TempDir dir;
  std::string pid = std::to_string(::getpid());
  struct Case {
    std::string network;
    std::string marker;
  } cases[] = {{"udp", ""}, {"tcp", "@cee: "}, {"unix", ""}, {"unixgram", "m:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    bool local = c.network.starts_with("unix");
    std::unique_ptr<Child> child;
    std::string where = startListener(child, c.network, local ? dir.path() + "/" + c.network + ".sock" : "");
    ASSERT_FALSE(where.empty());
    std::string address = local ? where : "127.0.0.1:" + where;
    auto log = New("vornd",
                   {OptSeverity(SeverityTrace), OptDestination(DstSyslog),
                    OptSyslogOptions({.Network = c.network, .Address = address, .Tag = "vornd", .Marker = c.marker})});
    ASSERT_TRUE(log.has_value()) << log.error().Message();
    auto& l = *log;
    l->Inf().Str("n", "1").Write();
    l->Wrn().Str("n", "2").Write();
    l->Dbg().Str("n", "3").Write();
    l->Trc().Str("n", "4").Write();
    l->Err().Str("n", "5").Write();
    l->Close();
    auto msgs = child->waitLines("MSG ", 5, 10s);
    ASSERT_EQ(msgs.size(), 5u);
    // In the order of the writes above: info, warn, debug, trace, error. At index 1, for example,
    // the message must have priority 4 and "n":"2".
    const char prio[] = {'6', '4', '7', '7', '3'};
    std::string head = local ? R"([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d)"
                             : R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) 127\.0\.0\.1)";
    for (size_t i = 0; i < 5; ++i) {
      // The listener prints messages as hex, which keeps the newline that ends each message from
      // splitting its output line.
      std::string m = fromHex(msgs[i]);
      std::regex re("<" + std::string(1, prio[i]) + ">" + head + " vornd\\[" + pid +
                    "\\]: " + std::regex_replace(c.marker, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                    R"(\{"time":"[^"]+","level":"[a-z]+","service":"vornd","n":")" + std::to_string(i + 1) + "\"\\}\n");
      EXPECT_TRUE(std::regex_match(m, re)) << m;
    }
  }
}

// Covers both layers when no server answers: the sink returns an error for each line, while the
// logger's writes and Close only have to return.
TEST(Syslog, ServerDownLosesLinesWithoutFailing) {
  // A port that was free a moment ago: nothing listens there.
  int port = 0;
  {
    // Leaving this block destroys the Child, which kills the listener and so frees its port.
    std::unique_ptr<Child> child;
    LOGLIB_REQUIRE_TOOL("/usr/bin/python3");
    std::string where = startListener(child, "tcp");
    ASSERT_FALSE(where.empty());
    port = std::stoi(where);
  }
  auto sink = newSyslogWriter("tcp", "127.0.0.1:" + std::to_string(port), "t", "");
  // An Error is true when it holds a failure, so both writes must fail. No connection was kept
  // after the first, so the second dials again.
  EXPECT_TRUE(sink->WriteLine(SeverityInfo, "{}\n"));
  EXPECT_TRUE(sink->WriteLine(SeverityInfo, "{}\n"));
  EXPECT_FALSE(sink->Close());
  // An unknown network shows only when the first line makes the sink dial.
  EXPECT_TRUE(newSyslogWriter("sctp", "127.0.0.1:1", "t", "")->WriteLine(SeverityInfo, "{}\n"));

  auto log = New("t", {OptDestination(DstSyslog),
                       OptSyslogOptions({.Network = "tcp", .Address = "127.0.0.1:" + std::to_string(port)})});
  ASSERT_TRUE(log.has_value());
  for (int i = 0; i < 3; ++i) (*log)->Inf().Write();
  (*log)->Close();
}

// Fills the connection to a stalled server, then switches the destination. Reconfigure must return
// within a bounded time, and the new destination must first receive a count of the lost lines.
TEST(Syslog, ReconfigureAwayFromAStalledServerReportsDroppedLines) {
  LOGLIB_REQUIRE_TOOL("/usr/bin/python3");
  std::unique_ptr<Child> child;
  std::string port = startListener(child, "tcp", "", /*stall=*/true);
  ASSERT_FALSE(port.empty());
  auto log = New("vornd", {OptDestination(DstSyslog),
                           OptSyslogOptions({.Network = "tcp", .Address = "127.0.0.1:" + port, .Tag = "vornd"})});
  ASSERT_TRUE(log.has_value());
  auto l = *log;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::string big(4096, 'x');
  // Two tasks log until the server's buffers are full and their hand-overs block.
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) {
        l->Inf().Str("pad", big).Write();
        written.fetch_add(1);
      }
    });
  }
  // Wait until logging has stopped making progress.
  uint64_t last = ~0ULL;
  // The loop ends when a full second passes without a finished write, or after 60 rounds. The
  // start value of last differs from any real count, so at least one round runs.
  for (int i = 0; i < 60 && written.load() != last; ++i) {
    last = written.load();
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(written.load(), last) << "the server never stalled";
  auto cap = std::make_shared<testing::Captured>();
  // A logger blocked in Write sees this only after that call returns, which the Reconfigure below
  // brings about; joining the threads before it could wait for ever.
  stop.store(true);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(l->Reconfigure({OptDestination(DstDiscard), testing::captureInto(cap)}));
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the old destination was given time before it was abandoned, the
  // upper one that this wait has an end.
  EXPECT_GE(took, 2s);
  EXPECT_LE(took, 15s);
  for (auto& t : loggers) t.join();
  l->Close();
  auto lines = cap->snapshot();
  ASSERT_FALSE(lines.empty());
  std::smatch m;
  // The match results keep iterators into this string, so it must be a named variable that lives
  // until m is last used.
  std::string first = testing::maskTime(lines[0]);
  ASSERT_TRUE(std::regex_match(
      first, m,
      std::regex(
          R"(\{"time":"T","level":"warn","service":"vornd","subsystem":"loglib","droppedLines":(\d+),"comment":"the previous log destination stopped accepting lines and was abandoned with lines still queued; those lines were dropped"\}
)"))) << first;
  // How many lines were still queued depends on timing, so the test asks only for at least one.
  EXPECT_GE(std::stoi(m[1]), 1);
}

}  // namespace
}  // namespace vorn::loglib
