#include "vornd/cfg/oplog_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvel/database.h"
#include "tests/support/wait.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/oplog.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg::detail {
namespace {

using namespace std::chrono_literals;

// Commits is a commit function that keeps every batch it was given; while held, it waits.
struct Commits {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  int entered = 0;  // calls begun
  bool held = false;
  Error fail;  // given back for every batch while set

  OpLogWriter::Commit fn() {
    return [this](std::vector<std::string>& records) {
      std::unique_lock lk(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lk, [&] { return !held; });
      batches.push_back(records);
      cv.notify_all();
      return fail;
    };
  }
  void hold(bool on) {
    std::scoped_lock lk(mu);
    held = on;
    cv.notify_all();
  }
  // waitEntered waits until n calls have begun.
  void waitEntered(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
  size_t committed() {
    std::scoped_lock lk(mu);
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
};

struct Outcomes {
  std::mutex mu;  // guards both
  int64_t stored = 0;
  std::map<std::string, int64_t> lost;  // by error text
  OpLogWriter::Outcome fn() {
    return [this](const Error& err, int64_t n) {
      std::scoped_lock lk(mu);
      if (err)
        lost[err.Message()] += n;
      else
        stored += n;
    };
  }
};

// Producers on several threads: every record is committed once, each producer's in the order it
// gave them, no batch over the limit; a stop drains the queue and refuses what comes later.
TEST(OpLogWriter, CommitsEveryRecordInOrderInBoundedBatchesAndDrainsAtStop) {
  Commits c;
  Outcomes o;
  OpLogWriter::Limits lim;
  lim.queue = 64;
  lim.batch = 16;
  OpLogWriter w(c.fn(), o.fn(), lim);
  constexpr int kThreads = 6, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(w.Add(std::to_string(t) + ":" + std::to_string(i)));
    });
  for (auto& p : producers) p.join();
  w.Stop();
  EXPECT_FALSE(w.Add("late")) << "a stopped writer takes no record";
  w.Stop();  // a second stop does nothing

  std::map<int, int> next;  // each producer's next expected record
  size_t total = 0;
  for (const auto& b : c.batches) {
    EXPECT_LE(b.size(), lim.batch);
    EXPECT_FALSE(b.empty());
    for (const auto& r : b) {
      const int t = std::stoi(r.substr(0, r.find(':'))), i = std::stoi(r.substr(r.find(':') + 1));
      EXPECT_EQ(i, next[t]++) << "producer " << t;
      ++total;
    }
  }
  EXPECT_EQ(total, size_t{kThreads * kEach});
  EXPECT_EQ(w.Stored(), kThreads * kEach);
  EXPECT_EQ(o.stored, kThreads * kEach);
  EXPECT_TRUE(o.lost.empty());
}

// While a write takes long, the records that arrive meanwhile go out together in the next one.
TEST(OpLogWriter, RecordsArrivingDuringAWriteShareTheNextOne) {
  Commits c;
  Outcomes o;
  OpLogWriter w(c.fn(), o.fn());
  c.hold(true);
  ASSERT_TRUE(w.Add("first"));
  c.waitEntered(1);
  // The first batch is with the store; these 300 queue behind it.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.Add("r" + std::to_string(i)));
  c.hold(false);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(c.committed(), 301u);
  EXPECT_LE(c.batches.size(), 3u) << "one write for the first record, one or two for the 300";
  w.Stop();
}

// Producers wake the writer only from its sleep after a quiet spell: a record that comes then is
// committed, and so is a slow trickle that the lingering writer picks up unwoken.
TEST(OpLogWriter, RecordsAfterAQuietSpellAndATrickleAreCommitted) {
  Commits c;
  Outcomes o;
  OpLogWriter w(c.fn(), o.fn());
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(20ms);  // many windows: the writer sleeps without a deadline
    ASSERT_TRUE(w.Add("after quiet " + std::to_string(round)));
    ASSERT_TRUE(w.Flush(5000ms)) << "a record that opens a batch in the writer's sleep must wake it";
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(w.Add("trickle " + std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 15)));
  }
  ASSERT_TRUE(w.Flush(5000ms));
  EXPECT_EQ(c.committed(), 103u);
  EXPECT_EQ(w.Stored(), 103);
  w.Stop();
}

// A full queue makes producers wait, none is dropped; a wait that outlasts its bound reports
// the record lost; a failed write reports its records lost and does not count them stored.
TEST(OpLogWriter, FullQueueWaitsAndLossesAreReported) {
  Commits c;
  Outcomes o;
  OpLogWriter::Limits lim;
  lim.queue = 4;
  lim.batch = 2;
  lim.producerWait = 300ms;
  OpLogWriter w(c.fn(), o.fn(), lim);
  c.hold(true);
  // One record goes to the held store, then 4 fill the queue; the next waits past its bound.
  ASSERT_TRUE(w.Add("a0"));
  c.waitEntered(1);
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(w.Add("a" + std::to_string(i)));
  ASSERT_TRUE(w.Add("given up"));
  {
    std::scoped_lock lk(o.mu);
    ASSERT_EQ(o.lost.size(), 1u);
    EXPECT_EQ(o.lost.begin()->second, 1);
    EXPECT_NE(o.lost.begin()->first.find("queue stayed full"), std::string::npos) << o.lost.begin()->first;
  }
  // A producer that waits without a bound being reached gets in once the store moves again.
  std::atomic<int> producer{0};
  std::thread waiter([&] {
    producer = testsupport::ThreadID();
    EXPECT_TRUE(w.Add("waited"));
  });
  // The store moves again once the producer waits for room.
  EXPECT_TRUE(testsupport::Eventually([&] { return producer.load() != 0 && testsupport::ThreadWaits(producer); },
                                      "the producer waits"));
  c.hold(false);
  waiter.join();
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(c.committed(), 6u);
  EXPECT_EQ(w.Stored(), 6);

  {
    std::scoped_lock lk(c.mu);
    c.fail = Error::New("disk full");
  }
  ASSERT_TRUE(w.Add("x"));
  ASSERT_TRUE(w.Add("y"));
  ASSERT_TRUE(w.Flush());
  w.Stop();
  EXPECT_EQ(w.Stored(), 6);
  std::scoped_lock lk(o.mu);
  EXPECT_EQ(o.lost["disk full"], 2);
  EXPECT_EQ(o.stored, 6);
}

// StoreOpLogRecord through the running writer: records from many threads are all stored with
// their index entries once the writer stops, and a record stored after the stop goes in alone.
TEST(OpLogWriter, StoreOpLogRecordThroughTheWriterStoresEverything) {
  testutil::TestFolder folder;
  auto db = orvel::OpenOrCreate(folder.root() + "/db", "vornOpLog", {orvel::WithLogger(loglib::NewDiscard())});
  ASSERT_TRUE(db.has_value());
  state().opLogDB = *db;
  auto coll = *opLogCollection();
  ASSERT_TRUE(coll->EnsureIndices(opLogIndices()).has_value());
  auto stop = startOpLogWriter();
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t)
    producers.emplace_back([t] {
      for (int i = 0; i < 250; ++i) {
        vfsz::FsOpRecord r;
        r.TimeStamp = Clock::now();
        r.Op = "Open";
        r.User = "u" + std::to_string(t);
        r.VfsName = "docs";
        StoreOpLogRecord(std::move(r));
      }
    });
  for (auto& p : producers) p.join();
  stop();
  vfsz::FsOpRecord late;
  late.TimeStamp = Clock::now();
  late.Op = "Close";
  late.User = "u0";
  StoreOpLogRecord(late);
  EXPECT_EQ(*coll->Count(Context(), orvel::CountMode::Exact), 2001);
  auto u3 = QueryOpLog({}, {}, "", "u3", "", false, 0, 10);
  ASSERT_TRUE(u3.has_value());
  EXPECT_EQ(u3->total, 250);
  auto closes = QueryOpLog({}, {}, "Close", "u0", "", false, 0, 10);
  ASSERT_TRUE(closes.has_value());
  EXPECT_EQ(closes->total, 1);
  EXPECT_FALSE(state().opLogDB->Close(Context()));
  state().opLogDB = nullptr;
}

}  // namespace
}  // namespace vorn::cfg::detail
