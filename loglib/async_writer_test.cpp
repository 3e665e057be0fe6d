// The asynchronous line writer: hand-over, flush, close, abandon and the stall watches.
#include "loglib/async_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/wait.h"

namespace vorn::loglib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sink that blocks every write until the gate opens (Interrupt opens it when interruptible);
// lines starting with "fail" fail.
struct Gate {
  std::mutex mu;  // guards open, written, inWrite
  std::condition_variable cv;
  bool open = false;
  int inWrite = 0;
  std::vector<std::string> written;
  std::vector<size_t> batches;
  void release() {
    {
      std::scoped_lock lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool waitInWrite(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return inWrite > 0; });
  }
};

class GateSink : public LineSink {
 public:
  GateSink(std::shared_ptr<Gate> g, bool interruptible, vorn::Error closeErr = {})
      : g_(std::move(g)), interruptible_(interruptible), closeErr_(std::move(closeErr)) {}
  // batches: the sink takes several lines in one WriteLines call, each batch recorded by its
  // number of lines in g->batches.
  GateSink(std::shared_ptr<Gate> g, bool interruptible, bool batches)
      : g_(std::move(g)), interruptible_(interruptible), batches_(batches) {}
  bool BatchesLines() const override { return batches_; }
  vorn::Error WriteLines(std::string_view bytes, std::span<const LineRef> lines) override {
    {
      std::scoped_lock lk(g_->mu);
      g_->batches.push_back(lines.size());
    }
    return LineSink::WriteLines(bytes, lines);
  }
  vorn::Error WriteLine(Severity, std::string_view line) override {
    std::unique_lock lk(g_->mu);
    ++g_->inWrite;
    g_->cv.notify_all();
    g_->cv.wait(lk, [&] { return g_->open; });
    --g_->inWrite;
    g_->written.emplace_back(line);
    if (line.starts_with("fail")) return vorn::Error::New("write failed: " + std::string(line));
    return {};
  }
  vorn::Error Close() override { return closeErr_; }
  bool CanInterrupt() const override { return interruptible_; }
  void Interrupt() override { g_->release(); }

 private:
  std::shared_ptr<Gate> g_;
  bool interruptible_;
  vorn::Error closeErr_;
  bool batches_ = false;
};

TEST(AsyncWriter, HandOverWaitsForTheWriterToTakeTheLine) {
  auto g = std::make_shared<Gate>();
  AsyncWriter w(std::make_unique<GateSink>(g, false));
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, "one").has_value());  // taken, then blocks the writer
  ASSERT_TRUE(g->waitInWrite(5s));
  auto second = std::async(std::launch::async, [&] { return w.WriteEntry(SeverityInfo, "two"); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);  // not taken while the writer is busy
  g->release();
  auto r = second.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3u);
  EXPECT_TRUE(w.flushUnlessStalled(5s));
  std::scoped_lock lk(g->mu);
  EXPECT_EQ(g->written, (std::vector<std::string>{"one", "two"}));
}

// Many tasks logging at once, some while the writer is waiting and some while it is writing: no
// line is lost or written twice, each task's lines keep their order, and every line is counted.
TEST(AsyncWriter, LinesOfManyTasksAreAllWrittenInEachTasksOrder) {
  struct Recorder : LineSink {
    std::mutex mu;  // guards lines
    std::vector<std::string> lines;
    vorn::Error WriteLine(Severity, std::string_view line) override {
      std::scoped_lock lk(mu);
      lines.emplace_back(line);
      return {};
    }
  };
  for (size_t capacity : {size_t{0}, size_t{16}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    auto sink = std::make_unique<Recorder>();
    Recorder* rec = sink.get();
    AsyncWriter w(std::move(sink), capacity);
    constexpr int kTasks = 8, kLines = 2000;
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&w, t] {
        for (int k = 0; k < kLines; ++k) {
          IgnoreError(w.WriteEntry(SeverityInfo, std::to_string(t) + " " + std::to_string(k)),
                      "the test counts the lines that reach the sink, not the answers");
          if (k % 97 == 0) std::this_thread::sleep_for(50us);  // lets the writer go idle now and then
        }
      });
    for (auto& t : tasks) t.join();
    ASSERT_TRUE(w.flushUnlessStalled(5s));
    EXPECT_EQ(w.consumed(), uint64_t{kTasks} * kLines + 1) << "every line and the flush marker";
    std::scoped_lock lk(rec->mu);
    ASSERT_EQ(rec->lines.size(), size_t{kTasks} * kLines);
    std::vector<int> next(kTasks, 0);
    for (const auto& l : rec->lines) {
      int t = std::stoi(l.substr(0, l.find(' ')));
      int k = std::stoi(l.substr(l.find(' ') + 1));
      ASSERT_EQ(k, next[t]) << "task " << t << " out of order";
      ++next[t];
    }
  }
}

// A buffered writer: hand-overs behind a busy write return at once until the queue is full, the
// next one waits for room, and the lines queued meanwhile reach a batching sink in one call.
TEST(AsyncWriter, BufferedHandOverWaitsOnlyForRoom) {
  auto g = std::make_shared<Gate>();
  AsyncWriter w(std::make_unique<GateSink>(g, false, true), 2);
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, "one").has_value());
  ASSERT_TRUE(g->waitInWrite(5s));  // the writer task holds "one" in a write that blocks
  auto t0 = Clock::now();
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, "two").has_value());
  ASSERT_TRUE(w.WriteEntry(SeverityWarn, "three").has_value());
  EXPECT_LT(Clock::now() - t0, 2s) << "queued behind the busy write without waiting for it";
  auto fourth = std::async(std::launch::async, [&] { return w.WriteEntry(SeverityInfo, "four"); });
  EXPECT_EQ(fourth.wait_for(200ms), std::future_status::timeout) << "a full queue makes the hand-over wait";
  g->release();
  ASSERT_TRUE(fourth.get().has_value());
  EXPECT_TRUE(w.flushUnlessStalled(5s));
  std::scoped_lock lk(g->mu);
  EXPECT_EQ(g->written, (std::vector<std::string>{"one", "two", "three", "four"}));
  ASSERT_GE(g->batches.size(), 2u);
  EXPECT_EQ(g->batches[0], 1u);
  EXPECT_EQ(g->batches[1], 2u) << "two and three went to the sink together";
}

// Lines still queued when the process exits are written: a child process queues lines behind a
// slow sink and exits at once; the file holds every line.
TEST(AsyncWriter, BufferedLinesAreWrittenAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the parent's file from the
  // environment instead of making one of its own.
  std::string path;
  if (const char* inherited = std::getenv("VORN_ASYNCWRITER_EXIT_FILE")) {
    path = inherited;
  } else {
    char tmpl[] = "/tmp/asyncwriter-exit-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_NE(fd, -1);
    ::close(fd);
    path = tmpl;
    ::setenv("VORN_ASYNCWRITER_EXIT_FILE", path.c_str(), 1);
  }
  constexpr int kLines = 50;
  struct SlowFile : LineSink {
    std::FILE* f;
    explicit SlowFile(const std::string& p) : f(std::fopen(p.c_str(), "w")) {}
    vorn::Error WriteLine(Severity, std::string_view line) override {
      std::this_thread::sleep_for(2ms);
      std::fwrite(line.data(), 1, line.size(), f);
      std::fflush(f);
      return {};
    }
  };
  EXPECT_EXIT(
      {
        static AsyncWriter* w = new AsyncWriter(std::make_unique<SlowFile>(path), 1024);  // never closed
        for (int k = 0; k < kLines; ++k)
          IgnoreError(w->WriteEntry(SeverityInfo, "line " + std::to_string(k) + "\n"),
                      "the test counts the lines that reach the sink, not the answers");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) EXPECT_EQ(line, "line " + std::to_string(n));
  EXPECT_EQ(n, kLines);
  ::unsetenv("VORN_ASYNCWRITER_EXIT_FILE");
  std::remove(path.c_str());
}

TEST(AsyncWriter, CloseResults) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    vorn::Error closeErr;
    std::string want;  // "" for no error
  } cases[] = {
      {"all written", {"a", "b"}, {}, ""},
      {"last write failed", {"a", "fail-b"}, {}, "write failed: fail-b"},
      {"earlier failure forgotten", {"fail-a", "b"}, {}, ""},
      {"close error wins", {"fail-a"}, vorn::Error::New("close failed"), "close failed"},
  };
  for (auto& c : cases) {
    auto g = std::make_shared<Gate>();
    g->release();
    AsyncWriter w(std::make_unique<GateSink>(g, false, c.closeErr));
    for (auto& l : c.lines) ASSERT_TRUE(w.WriteEntry(SeverityInfo, l).has_value());
    auto err = w.Close();
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(w.Close().Message(), c.want) << c.name << ": closing twice gives the same result";
    auto r = w.WriteEntry(SeverityInfo, "late");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrAsyncWriterClosed));
    EXPECT_EQ(r.error().Message(), "loglib: async writer is closed");
    EXPECT_TRUE(w.flushUnlessStalled(1ms)) << "a closed writer counts as flushed";
  }
}

// stuckWriter gives a writer whose task is blocked in its first write, behind a closed gate.
std::pair<std::shared_ptr<Gate>, std::shared_ptr<AsyncWriter>> stuckWriter(bool interruptible) {
  auto g = std::make_shared<Gate>();
  auto w = std::make_shared<AsyncWriter>(std::make_unique<GateSink>(g, interruptible));
  if (!w->WriteEntry(SeverityInfo, "stuck").has_value() || !g->waitInWrite(5s)) return {g, nullptr};
  return {g, w};
}

TEST(AsyncWriter, BlockedSinkThatCannotBeInterrupted) {
  const auto L = 300ms;
  auto [g, w] = stuckWriter(false);
  ASSERT_TRUE(w);
  auto t0 = Clock::now();
  EXPECT_FALSE(w->flushUnlessStalled(L));
  auto flushTook = Clock::now() - t0;
  EXPECT_GE(flushTook, L);
  EXPECT_LT(flushTook, 10 * L);
  // After a failed flush the close abandons at once and gives up after one stalled window.
  t0 = Clock::now();
  EXPECT_EQ(w->closeWatched(L, false), 0u);
  auto closeTook = Clock::now() - t0;
  EXPECT_GE(closeTook, L);
  EXPECT_LT(closeTook, 10 * L);
  g->release();  // let the writer and close tasks finish
}

TEST(AsyncWriter, InterruptedSinkDrainsPendingLinesAsDropped) {
  const auto L = 300ms;
  auto [g, w] = stuckWriter(true);
  ASSERT_TRUE(w);
  std::vector<std::thread> pending;
  std::atomic<int> ids[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i)
    pending.emplace_back([w, &id = ids[i]] {
      id = testsupport::ThreadID();
      IgnoreError(w->WriteEntry(SeverityInfo, "pending"),
                  "the writers block on purpose; the test checks what the close does to them");
    });
  // The retire comes once all three hand-overs wait behind the stuck write, so all three are
  // pending lines it drops (a hand-over that came after the close would be refused instead).
  ASSERT_TRUE(testsupport::Eventually([&] { return testsupport::ThreadsWait(ids); }, "three hand-overs wait"));
  // retire: the flush stalls (one window), then the close abandons, which interrupts the sink.
  auto t0 = Clock::now();
  uint64_t dropped = w->retire(L);
  auto took = Clock::now() - t0;
  for (auto& t : pending) t.join();
  EXPECT_EQ(dropped, 3u);
  EXPECT_EQ(w->dropped(), 3u);
  EXPECT_GE(took, L);
  EXPECT_LT(took, 10 * L);
  std::scoped_lock lk(g->mu);
  EXPECT_EQ(g->written, (std::vector<std::string>{"stuck"}));
}

TEST(AsyncWriter, CloseAfterACompletedFlushAbandonsAfterTheFirstStalledWindow) {
  const auto L = 300ms;
  auto [g, w] = stuckWriter(false);
  ASSERT_TRUE(w);
  auto t0 = Clock::now();
  w->closeWatched(L, true);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 2 * L);
  EXPECT_LT(took, 20 * L);
  g->release();
}

}  // namespace
}  // namespace vorn::loglib
