// node_oplog_kill_test.cpp — the operations log's writer of `vornd serve` killed with SIGKILL under
// a burst of file operations from eight head sessions, again and again. After each kill the log is
// read while the node is down: every record the writer had counted as stored before the kill (the
// metric "vornd_oplog_records_stored_total") is there, the kept count is the number of stored
// records, and the index entries are exactly those a rebuild from the stored records makes, each
// naming a stored record.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel/collection.h"
#include "orvel/database.h"
#include "orvel/engine.h"
#include "tests/faults/node_fixture.h"
#include "tests/support/wait.h"
#include "vornd/cfg/state.h"

namespace vorn::faults {
namespace {

// storedMetric reads the writer's count of stored records from the node's metrics page (-1 when
// the page does not answer or lacks it).
int64_t storedMetric(const webtest::NodeProcess& node) {
  auto page = node.Client()->Get("/metrics");
  if (!page || page->status != 200) return -1;
  std::istringstream lines(page->body);
  const std::string name = "vornd_oplog_records_stored_total";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + " ", 0) == 0 || line.rfind(name + "{", 0) == 0)
      return static_cast<int64_t>(std::stod(line.substr(line.rfind(' ') + 1)));
  return -1;
}

// What the stopped node's operations log holds: its records and how its indices stand.
struct LogState {
  std::set<std::string> ids;         // stored records
  int64_t counted = -1;              // the kept exact count
  std::set<std::string> entries;     // index entry keys as found
  std::set<std::string> rebuilt;     // the same after a rebuild from the stored records
  std::vector<std::string> orphans;  // entries that name no stored record
};

LogState readLog(const std::string& config) {
  LogState out;
  auto opened =
      orvel::OpenOrCreate(config + "/db", std::string(cfg::OpLogDBName), {orvel::WithLogger(loglib::NewDiscard())});
  EXPECT_TRUE(opened.has_value()) << opened.error().Message();
  if (!opened) return out;
  auto db = *opened;
  auto engine = *db->EngineOf();
  const std::string docs =
                        "d\x1f"
                        "OpLog\x1f",
                    index =
                        "ix\x1f"
                        "OpLog\x1f";
  auto keys = [&](const std::string& prefix, std::set<std::string>& into) {
    Error e = engine->Iterate(Context(), prefix, prefix + "\xff", [&](std::string_view k, std::string_view) {
      into.emplace(k);
      return Result<bool>(true);
    });
    EXPECT_FALSE(e) << e.Message();
  };
  std::set<std::string> docKeys;
  keys(docs, docKeys);
  for (const auto& k : docKeys) out.ids.insert(k.substr(docs.size()));
  keys(index, out.entries);
  for (const auto& k : out.entries)
    if (!out.ids.contains(k.substr(k.rfind('\x1f') + 1))) out.orphans.push_back(k);
  auto coll = db->Collection("OpLog");
  EXPECT_TRUE(coll.has_value());
  if (coll)
    if (auto n = (*coll)->Count(Context(), orvel::CountMode::Exact)) out.counted = *n;
  EXPECT_FALSE(db->RebuildAllIndices(Context(), std::chrono::nanoseconds(0)));
  keys(index, out.rebuilt);
  EXPECT_FALSE(db->Close(Context()));
  return out;
}

class NodeOpLogKills : public ::testing::Test, protected LinkedNode {
 protected:
  void TearDown() override { stopNode(); }

  // burst creates, writes and closes small files from one head session until told to stop or
  // until a call fails (the node is gone).
  void burst(int kill, int session, const std::atomic<bool>& stop) {
    const std::string sess = Sprintf("sess-%d", session);
    for (int i = 0; !stop.load(); ++i) {
      vpb::OpenFileRequest r;
      r.set_path(Sprintf("/k%d-s%d-%d.txt", kill, session, i));
      r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
      r.set_sess(sess);
      r.set_user("burst");
      auto h = call<vpb::OpenFileResponse>("OpenFile", r);
      if (!h) return;
      vpb::WriteRequest w;
      w.set_file_handle(h->file_handle());
      w.set_data(std::string(512, 'x'));
      if (!call<vpb::WriteResponse>("Write", w)) return;
      vpb::CloseRequest c;
      c.set_file_handle(h->file_handle());
      if (!call<vpb::CloseResponse>("Close", c)) return;
    }
  }
};

TEST_F(NodeOpLogKills, EveryRecordReportedStoredSurvivesAndTheIndicesAgree) {
  ASSERT_NO_FATAL_FAILURE(startNode(Local));
  constexpr int kKills = 4, kSessions = 8;
  size_t kept = 0;  // records found after the previous kill
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(Sprintf("kill %d", kill + 1));
    std::atomic<bool> stop{false};
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s) sessions.emplace_back([&, s] { burst(kill, s, stop); });
    // The kill lands while records flow: after the writer has stored a few hundred of this run's,
    // at a point that differs from run to run.
    const int64_t enough = 300 + 150 * kill;
    int64_t reported = 0;
    (void)testsupport::WaitFor(
        [&] {
          reported = std::max(reported, storedMetric(node_));
          return reported >= enough;
        },
        std::chrono::seconds(30));
    node_.Kill();
    stop = true;
    for (auto& t : sessions) t.join();
    ASSERT_GE(reported, enough) << "the writer stored too few records: " << node_.logText();

    const LogState log = readLog(node_.config());
    EXPECT_GE(static_cast<int64_t>(log.ids.size() - kept), reported) << "records the writer reported stored are lost";
    EXPECT_EQ(log.counted, static_cast<int64_t>(log.ids.size())) << "the kept count differs from the records";
    EXPECT_TRUE(log.orphans.empty()) << log.orphans.size() << " index entries name no stored record, the first "
                                     << (log.orphans.empty() ? "" : log.orphans.front());
    EXPECT_FALSE(log.entries.empty());
    EXPECT_TRUE(log.entries == log.rebuilt)
        << log.entries.size() << " index entries found, a rebuild makes " << log.rebuilt.size();
    kept = log.ids.size();

    Error started = node_.Start();
    ASSERT_FALSE(started) << started.Message();
    ASSERT_NO_FATAL_FAILURE(waitTunnel()) << node_.logText();
  }
}

}  // namespace
}  // namespace vorn::faults
