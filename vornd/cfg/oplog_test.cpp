#include "vornd/cfg/oplog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "base/format.h"
#include "orvel/cursor.h"
#include "orvel/database.h"
#include "orvel/query.h"
#include "tests/support/wait.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/collections.h"

namespace vorn::cfg {
namespace {

using namespace std::chrono_literals;

// OpenedOpLog is the operations-log database, with its five indices, in a temporary folder.
struct OpenedOpLog {
  OpenedOpLog() {
    auto db = orvel::OpenOrCreate(folder.root() + "/db", "vornOpLog", {orvel::WithLogger(loglib::NewDiscard())});
    EXPECT_TRUE(db.has_value());
    detail::state().opLogDB = *db;
    auto coll = *detail::opLogCollection();
    EXPECT_TRUE(coll->EnsureIndices(detail::opLogIndices()).has_value());
  }
  ~OpenedOpLog() {
    IgnoreError(detail::state().opLogDB->Close(Context()), "clean-up: the test's outcome is decided already");
    detail::state().opLogDB = nullptr;
  }
  testutil::TestFolder folder;
};

TimePoint at(int64_t unixSec, int64_t ms = 0) { return Clock::from_time_t(unixSec) + std::chrono::milliseconds(ms); }

vfsz::FsOpRecord rec(TimePoint t, std::string op, std::string user = "", Error err = {}) {
  vfsz::FsOpRecord r;
  r.ID = "ignored";
  r.TimeStamp = t;
  r.Op = std::move(op);
  r.User = std::move(user);
  r.VfsName = "docs";
  r.Handle = "h-123";
  r.Src = "/a";
  r.BytesSent = 7;
  r.TimeTaken = 1500us;
  r.Err = std::move(err);
  return r;
}

TEST(OpLog, StoredFormAndFilters) {
  OpenedOpLog o;
  const int64_t base = 1797360595;
  StoreOpLogRecord(rec(at(base), "Open", "alice"));
  StoreOpLogRecord(rec(at(base, 500), "Read", "bob", Error::New("file does not exist")));
  StoreOpLogRecord(rec(at(base + 1), "Read", "alice"));
  StoreOpLogRecord(rec(at(base + 2), "Close"));
  // The stored record: a fresh identifier, the stamp in fixed width, the handle kept, err present.
  auto coll = *detail::opLogCollection();
  auto all = QueryOpLog({}, {}, "", "", "", false, 0, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(all->pageSize, 100);
  ASSERT_EQ(all->total, 4);
  std::string raw = *coll->GetJSON(Context(), all->records[2].ID);
  EXPECT_NE(
      raw.find(
          R"("timeStamp":"2026-12-15T18:49:55.500000000Z","op":"Read","user":"bob","vfsName":"docs","src":"/a","handle":"h-123","bytesSent":7,"timeTaken":1500000,"err":"file does not exist")"),
      std::string::npos)
      << raw;
  EXPECT_EQ(all->records[2].ID.size(), 27u);
  // Identifiers of the operations log's sequence: records stored one after another get
  // identifiers in that order (newest first here).
  for (size_t i = 1; i < all->records.size(); ++i) EXPECT_GT(all->records[i - 1].ID, all->records[i].ID);
  // Newest first, also within one second (".5" after the whole second).
  std::vector<std::string> ops;
  for (const auto& r : all->records) ops.push_back(r.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"Close", "Read", "Read", "Open"}));
  EXPECT_EQ(all->records[2].timeStamp, at(base, 500));
  std::string answer = *utilz::EncodeJSON(all->records[2]);
  EXPECT_EQ(answer.find("handle"), std::string::npos);
  EXPECT_NE(answer.find(R"("hasError":true)"), std::string::npos);
  EXPECT_EQ(utilz::EncodeJSON(all->records[0])->find("hasError"), std::string::npos);

  struct Case {
    const char* name;
    TimePoint from, to;
    std::string op, user;
    bool errors;
    int64_t want;
  } cases[] = {
      {"from inside a second", at(base, 1), {}, "", "", false, 3},
      {"to inside a second", {}, at(base, 499), "", "", false, 1},
      {"range", at(base, 500), at(base + 1), "", "", false, 2},
      {"op", {}, {}, "Read", "", false, 2},
      {"op and user", {}, {}, "Read", "alice", false, 1},
      {"errors only", {}, {}, "", "", true, 1},
      {"no match", {}, {}, "Write", "", false, 0},
  };
  for (const auto& c : cases) {
    auto page = QueryOpLog(c.from, c.to, c.op, c.user, "", c.errors, 0, 10);
    ASSERT_TRUE(page.has_value()) << c.name;
    EXPECT_EQ(page->total, c.want) << c.name;
    EXPECT_EQ(static_cast<int64_t>(page->records.size()), c.want) << c.name;
  }
  // A from given with a zone offset is the same moment in UTC.
  auto zoned = *ParseRFC3339("2026-12-15T20:49:56+02:00");
  EXPECT_EQ(QueryOpLog(zoned, {}, "", "", "", false, 0, 10)->total, 2);
  auto limits = *QueryOpLog({}, {}, "", "", "", false, -1, 1000);
  EXPECT_EQ(limits.page, 0);
  EXPECT_EQ(limits.pageSize, 500);
}

TEST(OpLog, PagesWithinTheResultLimit) {
  OpenedOpLog o;
  auto coll = *detail::opLogCollection();
  std::vector<std::string> docs;
  for (int i = 0; i < 2500; ++i)
    docs.push_back(R"({"_id":")" + std::to_string(100000 + i) + R"(","timeStamp":")" +
                   detail::opLogTime(at(1797360595 + i)) + R"(","op":"Read","vfsName":"v"})");
  ASSERT_TRUE(coll->InsertManyJSON(Context(), docs).has_value());
  auto p9 = *QueryOpLog({}, {}, "", "", "", false, 9, 100);
  EXPECT_EQ(p9.total, 1000);
  ASSERT_EQ(p9.records.size(), 100u);
  EXPECT_EQ(p9.records.front().timeStamp, at(1797360595 + 1599));  // the oldest 100 of the newest 1000
  EXPECT_EQ(p9.records.back().timeStamp, at(1797360595 + 1500));
  auto p10 = *QueryOpLog({}, {}, "", "", "", false, 10, 100);
  EXPECT_EQ(p10.total, 1000);
  EXPECT_TRUE(p10.records.empty());
}

TEST(OpLog, CleanerDeletesOldRecordsAndStops) {
  OpenedOpLog o;
  auto coll = *detail::opLogCollection();
  StoreOpLogRecord(rec(Clock::now() - 31 * 24h, "Old"));
  StoreOpLogRecord(rec(Clock::now() - 29 * 24h, "Kept"));
  StoreOpLogRecord(rec(Clock::now(), "New"));
  auto cleaner = detail::startOpLogCleaner(coll, 1, 30, 20ms);
  (void)testsupport::WaitFor([&] { return QueryOpLog({}, {}, "Old", "", "", false, 0, 10)->total == 0; });
  EXPECT_EQ(QueryOpLog({}, {}, "Old", "", "", false, 0, 10)->total, 0);
  EXPECT_EQ(QueryOpLog({}, {}, "", "", "", false, 0, 10)->total, 2);
  auto start = std::chrono::steady_clock::now();
  cleaner.reset();  // a waiting cleaner ends at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Zero period and retention (a stored document without the keys) take the defaults: the passes
  // keep every record younger than 1827 days instead of deleting everything.
  auto zero = detail::startOpLogCleaner(coll, 0, 0, 1ms);
  std::this_thread::sleep_for(50ms);
  zero.reset();
  EXPECT_EQ(QueryOpLog({}, {}, "", "", "", false, 0, 10)->total, 2);
  // The started cleaner's job joins its thread when stopped.
  auto job = detail::keepOpLogDBClean(10, 1827);
  ASSERT_TRUE(job);
  job->Stop();
}

// One pass deletes every expired record, however many result limits' worth there are.
TEST(OpLog, OnePassDeletesEveryExpiredRecord) {
  OpenedOpLog o;
  auto coll = *detail::opLogCollection();
  const TimePoint old = Clock::now() - 40 * 24h;
  std::vector<std::string> docs;
  for (int i = 0; i < 3500; ++i)
    docs.push_back(R"({"_id":")" + std::to_string(100000 + i) + R"(","timeStamp":")" +
                   detail::opLogTime(old + std::chrono::seconds(i)) + R"(","op":"Read","vfsName":"v"})");
  ASSERT_TRUE(coll->InsertManyJSON(Context(), docs).has_value());
  StoreOpLogRecord(rec(Clock::now() - 29 * 24h, "Kept"));
  detail::cleanOnce(*coll, Clock::now() - 30 * 24h);
  EXPECT_EQ(*coll->Count(Context(), orvel::CountMode::Exact), 1);
  EXPECT_EQ(QueryOpLog({}, {}, "Kept", "", "", false, 0, 10)->total, 1);
}

// A seeded random log, indexed partly before and partly after the screen's indices exist, answers
// every filter combination of the screen as the records themselves do: filtered, newest first
// (ties by identifier, newest first too), at most the result limit, paged. Errors are present,
// absent or null (which counts as absent); then a few records whose time stamp is a list (a match
// when each bound meets one of its stamps, placed by its newest) are written, and every filter
// answers right again.
TEST(OpLog, EveryFilterCombinationAnswersAsTheRecordsDo) {
  OpenedOpLog o;
  auto coll = *detail::opLogCollection();
  // The log as it was before the compound indices: they are built from its records at open.
  for (const auto& d : detail::opLogIndices()) {
    if (d.Fields.empty()) continue;
    ASSERT_FALSE(coll->DropIndex(Context(), d.Name)) << d.Name;
  }
  struct Rec {
    std::string id;
    std::vector<std::string> ts;  // one stamp, or the elements of a list
    std::string op, user, vfs;
    bool err = false;
  };
  std::mt19937 rng(58);
  const int64_t base = 1797360595;
  const char* ops[] = {"Read", "Write", "Delete", "Stat"};
  const char* users[] = {"", "alice", "bob", "carol", "dave"};
  const char* vfss[] = {"docs", "media", "enc"};
  std::vector<Rec> recs;
  // Few distinct stamps, so that many records share one and their order falls to the ID.
  auto stamp = [&] {
    return detail::opLogTime(at(base + static_cast<int64_t>(rng() % 600), static_cast<int64_t>(rng() % 3) * 250));
  };
  auto add = [&](int n, bool beforeIndices, int stamps) {
    std::vector<std::string> docs;
    for (int i = 0; i < n; ++i) {
      Rec r;
      r.id = "r" + std::to_string(rng() % 1000000000) + "-" + std::to_string(recs.size());
      for (int k = 0; k < stamps; ++k) r.ts.push_back(stamp());
      r.op = ops[rng() % 4];
      r.user = users[rng() % 5 == 0 ? 0 : 1 + rng() % 4];
      r.vfs = vfss[rng() % 10 < 6 ? 0 : 1 + rng() % 2];
      const int err = static_cast<int>(rng() % 20);  // 0, 1: an error; 2: a null one
      r.err = err < 2;
      std::string ts = "\"" + r.ts[0] + "\"";
      if (stamps > 1) {
        ts = "[";
        for (const auto& t : r.ts) ts += (ts.size() > 1 ? ",\"" : "\"") + t + "\"";
        ts += "]";
      }
      std::string body = R"({"_id":")" + r.id + R"(","timeStamp":)" + ts + R"(,"op":")" + r.op + "\"";
      if (!r.user.empty()) body += R"(,"user":")" + r.user + "\"";
      body += R"(,"vfsName":")" + r.vfs + R"(","src":"/f")";
      if (r.err) body += R"(,"err":"file does not exist")";
      if (err == 2) body += R"(,"err":null)";
      docs.push_back(body + "}");
      recs.push_back(r);
    }
    ASSERT_TRUE(coll->InsertManyJSON(Context(), docs).has_value());
    if (beforeIndices) {
      ASSERT_TRUE(coll->EnsureIndices(detail::opLogIndices()).has_value());
    }
  };
  add(2500, true, 1);
  add(700, false, 1);  // written through the new indices

  struct Filter {
    int range;  // 0 none, 1 from and to, 2 from only
    std::string op, user, vfs;
    bool errors;
  };
  const TimePoint from = at(base + 100, 250), to = at(base + 400);
  const std::string fromText = detail::opLogTime(from), toText = detail::opLogTime(to);
  std::vector<Filter> filters;
  for (int range : {0, 1, 2})
    for (std::string op : {"", "Read"})
      for (std::string user : {"", "bob"})
        for (std::string vfs : {"", "media"})
          for (bool errors : {false, true}) filters.push_back({range, op, user, vfs, errors});
  filters.push_back({0, "", "nobody", "", false});

  // A page as the screen asks for it: the total and the records' identifiers.
  using Page = Result<std::pair<int64_t, std::vector<std::string>>>;
  std::function<Page(const Filter&, int64_t)> pageOf = [&](const Filter& f, int64_t page) -> Page {
    auto got = QueryOpLog(f.range != 0 ? from : TimePoint{}, f.range == 1 ? to : TimePoint{}, f.op, f.user, f.vfs,
                          f.errors, page, 100);
    if (!got) return Unexpected(got.error());
    std::vector<std::string> ids;
    for (const auto& e : got->records) ids.push_back(e.ID);
    return std::pair{got->total, ids};
  };
  auto checkAll = [&](const std::string& phase) {
    for (const auto& f : filters) {
      std::vector<const Rec*> want;
      for (const auto& r : recs) {
        const bool afterFrom = std::any_of(r.ts.begin(), r.ts.end(), [&](const auto& t) { return t >= fromText; });
        const bool beforeTo = std::any_of(r.ts.begin(), r.ts.end(), [&](const auto& t) { return t <= toText; });
        if (f.range != 0 && (!afterFrom || (f.range == 1 && !beforeTo))) continue;
        if ((!f.op.empty() && r.op != f.op) || (!f.user.empty() && r.user != f.user) ||
            (!f.vfs.empty() && r.vfs != f.vfs) || (f.errors && !r.err))
          continue;
        want.push_back(&r);
      }
      auto newest = [](const Rec* r) { return *std::max_element(r->ts.begin(), r->ts.end()); };
      std::sort(want.begin(), want.end(), [&](const Rec* a, const Rec* b) {
        return newest(a) != newest(b) ? newest(a) > newest(b) : a->id > b->id;
      });
      if (want.size() > 1000) want.resize(1000);
      std::string name =
          Sprintf("%s: range=%d op=%s user=%s vfs=%s errors=%v", phase, f.range, f.op, f.user, f.vfs, f.errors);
      const int64_t lastPage = static_cast<int64_t>(want.size()) / 100;
      for (int64_t page : {int64_t{0}, int64_t{1}, lastPage}) {
        auto got = pageOf(f, page);
        ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
        EXPECT_EQ(got->first, static_cast<int64_t>(want.size())) << name;
        const std::vector<std::string>& ids = got->second;
        std::vector<std::string> wantIDs;
        for (size_t i = static_cast<size_t>(page) * 100; i < want.size() && i < static_cast<size_t>(page + 1) * 100;
             ++i)
          wantIDs.push_back(want[i]->id);
        EXPECT_EQ(ids, wantIDs) << name << " page " << page;
      }
    }
  };
  checkAll("single stamps");

  // A page is one walk of one index in time order: the entries read are the page's window, not
  // every record of the user, of the time range or of the log's errors.
  struct Walk {
    std::function<void(orvel::QueryBuilder&)> where;
    const char* index;
  };
  const Walk walks[] = {
      {[](orvel::QueryBuilder& q) { q.Where("user", orvel::OpEq, std::string("bob")); }, "idx_user_ts"},
      {[&](orvel::QueryBuilder& q) {
         q.Where("timeStamp", orvel::OpGte, fromText).And("timeStamp", orvel::OpLte, toText);
       },
       "idx_ts"},
      {[&](orvel::QueryBuilder& q) {
         q.Where("user", orvel::OpEq, std::string("bob")).And("timeStamp", orvel::OpGte, fromText);
       },
       "idx_user_ts"},
      {[](orvel::QueryBuilder& q) { q.Where("err", orvel::OpExists, true); }, "idx_err_ts"},
  };
  for (const auto& w : walks) {
    auto q = coll->Find();
    q->SortBy("timeStamp", orvel::SortDescending).Limit(100);
    w.where(*q);
    auto run = q->Run(Context());
    ASSERT_FALSE(run.Err) << run.Err.Message();
    EXPECT_EQ(run.Stats->IndexName, w.index);
    EXPECT_TRUE(run.Stats->IndexSorted) << w.index;
    EXPECT_LE(run.Stats->DocumentsScanned, 200) << w.index;
  }

  // The records the node writes never hold a list, and the page's decoding refuses one: the lists
  // are read through the query the page runs, with its conditions, order, limit and kept part.
  add(40, false, 2);
  add(10, false, 3);
  pageOf = [&](const Filter& f, int64_t page) -> Page {
    auto q = coll->Find();
    q->SortBy("timeStamp", orvel::SortDescending).Limit(1000);
    q->KeepDocuments(page * 100, 100);
    bool first = true;
    auto add = [&](const std::string& field, std::string_view op, orvel::Value v) {
      if (first)
        q->Where(field, op, std::move(v));
      else
        q->And(field, op, std::move(v));
      first = false;
    };
    if (f.range != 0) add("timeStamp", orvel::OpGte, fromText);
    if (f.range == 1) add("timeStamp", orvel::OpLte, toText);
    if (!f.op.empty()) add("op", orvel::OpEq, f.op);
    if (!f.user.empty()) add("user", orvel::OpEq, f.user);
    if (!f.vfs.empty()) add("vfsName", orvel::OpEq, f.vfs);
    if (f.errors) add("err", orvel::OpExists, true);
    auto run = q->Run(Context());
    if (run.Err) return Unexpected(run.Err);
    auto ids = run.Cursor->AllIDs();
    if (!ids) return Unexpected(ids.error());
    return std::pair{run.Stats->ResultCount, *ids};
  };
  checkAll("lists of stamps");
}

}  // namespace
}  // namespace vorn::cfg
