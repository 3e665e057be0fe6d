// The rotating file sink: rotation, the link, retention by count, bytes and age, and gzip.
#include "loglib/file_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "loglib/internal.h"
#include "loglib/logger.h"
#include "loglib/test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vorn::loglib {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

// Formats t in UTC, as gmtime_r does, so the names match a sink or clean-up run whose localTime is
// left false. The stamp has whole seconds: two times within the same second give the same name.
std::string stampName(SysClock::time_point t, const std::string& suffix = ".jsonl") {
  time_t s = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return "vornd." + std::string(buf) + suffix;
}

// Lists the directory's entries by name, symbolic links included, so the link counts as one entry
// in the size checks. The set sorts the names, and since the stamp runs from year down to second,
// stamped names of one logger come out oldest first.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// With n of 0 this still creates the file, which is how the tests make their empty files.
void writeBytes(const std::string& path, size_t n) {
  std::ofstream o(path, std::ios::binary);
  o << std::string(n, 'x');
}

void writeGzip(const std::string& path, const std::string& content) {
  gzFile gz = gzopen(path.c_str(), "wb");
  gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
  gzclose(gz);
}

// Each case creates its files in a fresh folder, runs the clean-up once and compares the whole
// folder with the files expected to stay. A file removed by mistake therefore fails the case just
// as one left behind does.
TEST(FileCleanup, RetentionTable) {
  auto now = SysClock::now();
  struct File {
    std::string name;
    // Not zero by default, because empty files are treated differently by the clean-up and have a
    // case of their own.
    size_t size = 100;
  };
  struct Case {
    const char* name;
    std::vector<File> files;  // oldest first
    std::string current;      // link target; empty: no link
    RetentionSettings s;
    std::set<std::string> removed;
  };
  // Every name is derived from the one `now` taken above, so repeated calls such as at(8) give an
  // equal name and can serve as file, link target and expected removal alike.
  auto at = [&](int hoursAgo, int seconds = 0) {
    return stampName(now - std::chrono::hours(hoursAgo) + std::chrono::seconds(seconds));
  };
  std::vector<File> fourteen;
  // The files are one second apart, with index 0 the oldest and index 13 the newest.
  for (int i = 0; i < 14; ++i) fourteen.push_back({at(100, i)});
  std::vector<Case> cases;
  // Fourteen files with a limit of 10 lose three, so eleven stay: the current file is kept on top
  // of the ten.
  cases.push_back({"count limit removes the excess oldest",
                   fourteen,
                   fourteen.back().name,
                   {.maxFilesToKeep = 10},
                   {fourteen[0].name, fourteen[1].name, fourteen[2].name}});
  {
    // The link points at index 5 while index 13 has the newest name. Both must survive a limit of
    // zero, so the expected removals are the other twelve.
    std::set<std::string> all;
    for (int i = 0; i < 14; ++i)
      if (i != 5 && i != 13) all.insert(fourteen[i].name);
    cases.push_back({"K=0 keeps only the current file and the newest name", fourteen, fourteen[5].name, {}, all});
  }
  // The empty file is the oldest and the count limit is zero, yet it stays; at(9) has content and
  // goes, and at(8) is protected as the link's target.
  cases.push_back({"empty files are never removed", {{at(10), 0}, {at(9)}, {at(8)}}, at(8), {}, {at(9)}});
  // The unstamped name stands third in the list, so list order alone would remove at(10) instead.
  // Of four files, two plus the current one may stay, which leaves one to remove.
  cases.push_back({"a name without a stamp goes first",
                   {{at(10)}, {at(9)}, {"vornd.old.jsonl"}, {at(8)}},
                   at(8),
                   {.maxFilesToKeep = 2},
                   {"vornd.old.jsonl"}});
  // The seven files hold 7000 bytes, the current one included. Removing two brings the sum to
  // exactly 5000, which counts as fitting.
  cases.push_back(
      {"byte limit removes oldest until the sum fits",
       {{at(7), 1000}, {at(6), 1000}, {at(5), 1000}, {at(4), 1000}, {at(3), 1000}, {at(2), 1000}, {at(1), 1000}},
       at(1),
       {.maxFilesToKeep = 100, .maxTotalBytes = 5000},
       {at(7), at(6)}});
  // The sum of 8000 is far over 1000, but at(3) is the link's target and at(2) has the newest
  // name, so nothing may be removed and the limit stays exceeded.
  cases.push_back({"byte limit stops at protected files",
                   {{at(3), 4000}, {at(2), 4000}},
                   at(3),
                   {.maxFilesToKeep = 100, .maxTotalBytes = 1000},
                   {}});
  // The file at(48) goes because its successor started 30 hours ago, beyond the 24 allowed. The
  // file at(30) stays although its own stamp is older than the limit: its successor started one
  // hour ago, so it may hold lines that recent.
  cases.push_back({"age limit judges a file by the start of the next one",
                   {{at(72)}, {at(48)}, {at(30)}, {at(1)}},
                   at(1),
                   {.maxFilesToKeep = 100, .maxAge = 24h},
                   {at(72), at(48)}});
  // With no link to name a current file, the newest name alone is spared by a limit of zero.
  cases.push_back({"without a link the newest name is protected", {{at(3)}, {at(2)}, {at(1)}}, "", {}, {at(3), at(2)}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::vector<std::string> names;
    for (auto& f : c.files) {
      writeBytes(dir.path() + "/" + f.name, f.size);
      names.push_back(f.name);
    }
    std::string link = dir.path() + "/vornd.jsonl";
    if (!c.current.empty()) fs::create_symlink(c.current, link);
    auto s = c.s;
    s.logDir = dir.path();
    runCleanup(s, link, names, now);
    waitBackgroundIdle();
    std::set<std::string> want;
    for (auto& f : c.files)
      if (!c.removed.count(f.name)) want.insert(f.name);
    if (!c.current.empty()) want.insert("vornd.jsonl");
    EXPECT_EQ(filesIn(dir.path()), want);
  }
}

// Two of the five candidates must be compressed, a and b. The others cover the reasons to leave a
// file as it is: already compressed, empty, or current.
TEST(FileCleanup, GzipOfRotatedFiles) {
  auto now = SysClock::now();
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  std::string a = stampName(now - 4h), b = stampName(now - 3h), z = stampName(now - 2h, ".jsonl.gz"),
              e = stampName(now - 90min), cur = stampName(now - 1h);
  // The length is compared again after decompression, and the unusual mode 0640 shows whether the
  // compressed file takes over the permissions of its source.
  writeBytes(d + "/" + a, 5000);
  ::chmod((d + "/" + a).c_str(), 0640);
  writeBytes(d + "/" + b, 10);
  writeGzip(d + "/" + z, "{}\n");
  writeBytes(d + "/" + e, 0);
  writeBytes(d + "/" + cur, 10);
  // This file shares the name prefix but is not among the candidates, so it has to remain
  // untouched.
  writeBytes(d + "/vornd.error.jsonl", 10);
  fs::create_symlink(cur, d + "/vornd.jsonl");
  RetentionSettings s{.logDir = d, .maxFilesToKeep = 100, .gzip = true};
  runCleanup(s, d + "/vornd.jsonl", {a, b, z, e, cur}, now);
  // The second run gets the same list, although a and b may by now be compressed, deleted or still
  // in work. It must neither lose a file nor produce an extra one.
  runCleanup(s, d + "/vornd.jsonl", {a, b, z, e, cur}, now);  // an overlapping second run
  waitBackgroundIdle();
  EXPECT_EQ(filesIn(d), (std::set<std::string>{a + ".gz", b + ".gz", z, e, cur, "vornd.error.jsonl", "vornd.jsonl"}));
  struct stat st {};
  ASSERT_EQ(::stat((d + "/" + a + ".gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  LOGLIB_REQUIRE_TOOL("/usr/bin/gzip");
  for (auto& n : {a, b}) {
    std::string cmd = "/usr/bin/gzip -t '" + d + "/" + n + ".gz'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The output goes into the same folder, which is possible here because the listing has already
  // been compared.
  std::string out = d + "/check";
  std::string cmd = "/usr/bin/gzip -dc '" + d + "/" + a + ".gz' > '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testing::readFile(out), std::string(5000, 'x'));
}

// The first write opens a file and, at 151 bytes against a limit of 100, rotates it at once. As
// the clock has not moved, the new file has the same name and is continued, not truncated, which
// the content check on the older file proves.
TEST(FileSink, SizeRotationAndTheLink) {
  testsupport::TempDir dir;
  // The sink's clock stands still until the test moves it on.
  const SysClock::time_point start(1700000000s);
  // Test and clock function share the time through the pointer, so it lives as long as either
  // needs it.
  auto now = std::make_shared<std::atomic<SysClock::time_point>>(start);
  auto sink = std::make_shared<FileSink>(
      FileSinkConfig{.path = dir.path() + "/logs/vornd.jsonl", .maxSize = 100, .clock = [now] { return now->load(); }});
  std::string big(150, 'a');
  ASSERT_FALSE(sink->Write(big + "\n"));  // past the limit: rotates, within the second to the same file
  waitBackgroundIdle();
  auto first = filesIn(dir.path() + "/logs");
  EXPECT_EQ(first.size(), 2u) << "one file and the link";
  // The second at which the file was started passes, so the next rotation gets a new name.
  now->store(now->load() + 1s);
  // This line still lands in the first file, which the earlier rotation reopened. It is over the
  // limit again, and the rotation that follows uses the later second, so "c" is the first line
  // under the new name.
  ASSERT_FALSE(sink->Write(std::string(150, 'b') + "\n"));
  ASSERT_FALSE(sink->Write("c\n"));
  ASSERT_FALSE(sink->Close());
  waitBackgroundIdle();
  auto files = filesIn(dir.path() + "/logs");
  ASSERT_EQ(files.size(), 3u);
  std::string target = fs::read_symlink(dir.path() + "/logs/vornd.jsonl").string();
  EXPECT_EQ(testing::readFile(dir.path() + "/logs/" + target), "c\n");
  std::string older;
  for (auto& f : files)
    if (f != target && f != "vornd.jsonl") older = f;
  EXPECT_EQ(testing::readFile(dir.path() + "/logs/" + older), big + "\n" + std::string(150, 'b') + "\n");
  // The three starts are the first open, the rotation after the first long line into the same
  // name, and the rotation after the second long line.
  EXPECT_EQ(sink->rotations(), 3u);
  // The files are named after the sink's clock, not the machine's.
  EXPECT_EQ(older, sink->fileNameFor(start));
  EXPECT_EQ(target, sink->fileNameFor(start + 1s));
}

// Lines written as one batch rotate the file after the same line as when written one by one, and
// reach the files whole and in order.
TEST(FileSink, BatchRotatesAfterTheSameLineAsSingleWrites) {
  // For example, lengths 60, 60, 5 with a limit of 100 reach 120 at the second line, so the file
  // rotates there and the last line goes to the next one: two starts. In "crosses twice" this
  // happens after the second and fourth line, giving three.
  struct Case {
    const char* name;
    std::vector<size_t> lines;  // lengths, line feed included
    int64_t maxSize;
  } cases[] = {
      {"no limit", {60, 60, 5}, 0},
      {"under the limit", {10, 10, 10}, 100},
      {"second line crosses", {60, 60, 5}, 100},
      {"first line alone crosses", {150, 5, 5}, 100},
      {"every line crosses", {120, 130, 140}, 100},
      {"crosses twice", {60, 60, 60, 60, 5}, 100},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    // Both sinks run on the system clock, so rotations within one second reuse a name. That is why
    // the test compares rotation counts and not the number of files.
    auto one =
        std::make_shared<FileSink>(FileSinkConfig{.path = dir.path() + "/one/vornd.jsonl", .maxSize = c.maxSize});
    auto batch =
        std::make_shared<FileSink>(FileSinkConfig{.path = dir.path() + "/batch/vornd.jsonl", .maxSize = c.maxSize});
    std::string bytes;
    std::vector<LineRef> refs;
    for (size_t k = 0; k < c.lines.size(); ++k) {
      // Each line repeats a letter of its own, so a lost, split or swapped line shows up in the
      // comparison of contents.
      std::string line(c.lines[k] - 1, static_cast<char>('a' + k));
      line += '\n';
      ASSERT_FALSE(one->Write(line)) << c.name;
      bytes += line;
      refs.push_back({SeverityInfo, line.size()});
    }
    ASSERT_FALSE(batch->WriteLines(bytes, refs)) << c.name;
    EXPECT_EQ(batch->rotations(), one->rotations()) << c.name;
    ASSERT_FALSE(one->Close());
    ASSERT_FALSE(batch->Close());
    waitBackgroundIdle();
    // The sorted listing gives the files in order of their stamps, so joining them restores the
    // order of writing even if several rotations shared a file.
    std::string all;
    for (const auto& f : filesIn(dir.path() + "/batch"))
      if (f != "vornd.jsonl") all += testing::readFile(dir.path() + "/batch/" + f);
    EXPECT_EQ(all, bytes) << c.name;
  }
}

TEST(FileSink, DailyRotationHappensOncePerDayChange) {
  testsupport::TempDir dir;
  auto log = New("vornd", {OptDestination(DstFile), OptFileOptions({.LogDir = dir.path(), .RotateDaily = true})});
  ASSERT_TRUE(log.has_value());
  auto l = *log;
  auto daily = dailyRotationOf(l);
  ASSERT_TRUE(daily);
  auto sink = daily->fileWriterRef.load();
  ASSERT_TRUE(sink);
  l->Inf().Write();
  ASSERT_TRUE(l->Reconfigure({}).ok());  // nothing changed, but a new sink (and a new file) anyway
  // Reconfigure replaced the sink, so the reference must be loaded again; the counts below are
  // those of the new sink, which starts at zero.
  sink = daily->fileWriterRef.load();
  l->Inf().Write();
  // The hand-over ends when the writer task takes the line; wait for the write itself.
  EXPECT_TRUE(testsupport::Eventually([&] { return sink->rotations() != 0; }, "the line was written"));
  EXPECT_EQ(sink->rotations(), 1u);
  // The key is year*10000 + month*100 + day, so this value stands for 1 January 2000 and differs
  // from today's.
  daily->currentDay.store(20000101);  // as if the last line was written on another day
  // The 160 lines from eight threads compete to notice the change of day. Just one of them may
  // rotate, taking the count from one to two.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) l->Inf().Write();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sink->rotations(), 2u) << "the day's rotation runs in the logging task, before its hand-over";
  EXPECT_EQ(daily->currentDay.load(), dailyRotateKey(false));
  // Leaving the file clears the reference: older entries never rotate it again.
  ASSERT_FALSE(l->Reconfigure({OptDestination(DstDiscard)}));
  EXPECT_FALSE(daily->fileWriterRef.load());
  l->Close();
  waitBackgroundIdle();
}

// Opening the first file counts as a rotation and so starts the clean-up, without any size or day
// limit being reached.
TEST(FileSink, ReconfigureStartsANewFileAndRunsTheCleanup) {
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  std::string old = stampName(SysClock::now() - 48h);
  writeBytes(d + "/" + old, 10);
  writeBytes(d + "/vornd.error.jsonl", 10);
  auto log = New("vornd",
                 {OptDestination(DstFile), OptFileOptions({.LogDir = d, .MaxFilesToKeep = 0, .GzipOnRotation = true})});
  ASSERT_TRUE(log.has_value());
  (*log)->Inf().Str("k", "v").Write();
  (*log)->Close();
  // The clean-up runs in the background after the file is opened, so the folder can be judged only
  // once it has finished.
  waitBackgroundIdle();
  auto files = filesIn(d);
  EXPECT_EQ(files.count(old), 0u) << "removed by the count limit";
  EXPECT_EQ(files.count("vornd.error.jsonl"), 1u);
  // What remains is the link, the file just written and vornd.error.jsonl; the current file is not
  // compressed although gzip is on.
  EXPECT_EQ(files.size(), 3u);
  // Negative settings take their defaults; the retention settings of the clean-up are the latest.
  ASSERT_FALSE((*log)->Reconfigure({OptFileOptions({.LogDir = d, .MaxFilesToKeep = -1, .MaxSizeInBytes = -1})}));
  (*log)->Inf().Write();
  (*log)->Close();
  waitBackgroundIdle();
  // The new file has the current second in its name: the same file again within the same second,
  // a second one beside the first (kept: the default count limit is far above two) after it.
  std::set<std::string> stamped;
  for (const auto& f : filesIn(d))
    if (f != "vornd.jsonl" && f != "vornd.error.jsonl") stamped.insert(f);
  EXPECT_GE(stamped.size(), 1u);
  EXPECT_LE(stamped.size(), 2u);
  // The digit after the name is the first of the year, so this checks that a stamp follows the
  // logger name directly.
  for (const auto& f : stamped) EXPECT_TRUE(f.starts_with("vornd.2")) << f;
  EXPECT_EQ(filesIn(d).count("vornd.error.jsonl"), 1u);
}

}  // namespace
}  // namespace vorn::loglib
