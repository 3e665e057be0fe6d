/*
 * Tests the shared helpers with in-memory streams, a file system that records its log events, and
 * real files in a temporary folder. Small readers and writers with set failures drive the copy
 * loop, and the size of the buffer pool shows whether each copy gave its buffer back. Table cases
 * cover sorting and ended contexts. The export test changes the umask of the whole process and
 * puts it back at its end, so it must not run beside other tests that create files in the same
 * process.
 */
#include "vfsz/vfsz/helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/file_io.h"
#include "tests/support/temp_dir.h"
#include "vfsz/vfsz/base_fs.h"

namespace vorn::vfsz {
namespace {

using namespace std::chrono_literals;

// Accepts at most take bytes of each write and returns err with that count. With no error set, a
// small take plays a sink that silently writes too little.
class failingWriter final : public Writer {
 public:
  explicit failingWriter(int64_t take, Error err = {}) : take_(take), err_(std::move(err)) {}
  IOResult Write(std::string_view d) override {
    ++calls;
    return {std::min<int64_t>(take_, static_cast<int64_t>(d.size())), err_};
  }
  int calls = 0;

 private:
  int64_t take_;
  Error err_;
};

// The copies run one after another, so once the first has put a buffer in the pool, each later one
// takes it and returns it. An unchanged pool size therefore proves the return, after failures too.
TEST(CopyContents, CopiesAndReturnsTheBufferToThePool) {
  const Context ctx;
  StringReader empty("");
  StringWriter w0;
  CopyResult r0 = CopyContents(ctx, w0, empty);
  EXPECT_EQ(r0.n, 0);
  EXPECT_FALSE(r0.err);
  const size_t pooled = CopyBufferPoolSize();
  EXPECT_GE(pooled, 1u);

  // Three full buffers and 17 bytes cannot pass in fewer than four reads, so this covers both the
  // loop and a partly filled last chunk.
  std::string big(3 * CopyBufferSize + 17, 'x');
  StringReader src(big);
  StringWriter w;
  CopyResult r = CopyContents(ctx, w, src);
  EXPECT_EQ(r.n, static_cast<int64_t>(big.size()));
  EXPECT_EQ(w.out, big);
  EXPECT_EQ(CopyBufferPoolSize(), pooled);

  Error disk = Error::Sentinel("disk full");
  StringReader s2("hello");
  failingWriter fw(0, disk);
  CopyResult r2 = CopyContents(ctx, fw, s2);
  EXPECT_EQ(r2.n, 0);
  EXPECT_TRUE(Is(r2.err, disk));
  EXPECT_EQ(CopyBufferPoolSize(), pooled);

  StringReader s3("hello");
  // Two of the five bytes are taken without an error; the copy itself has to notice the gap and
  // report ErrShortWrite, still counting the two.
  failingWriter shortW(2);
  CopyResult r3 = CopyContents(ctx, shortW, s3);
  EXPECT_EQ(r3.n, 2);
  EXPECT_TRUE(Is(r3.err, ErrShortWrite));
}

// A source of five 100-byte chunks that counts its reads and runs onRead after each one.
class countingSource final : public Reader {
 public:
  explicit countingSource(std::function<void()> onRead = nullptr) : onRead_(std::move(onRead)) {}
  IOResult Read(std::span<char> buf) override {
    // The end is not counted, so reads is the number of chunks delivered.
    if (reads == 5) return {0, ErrEOF};
    ++reads;
    // A smaller buffer gets a smaller chunk: the 10-byte buffer of the ContextStreams test
    // receives 10 bytes.
    const size_t n = std::min<size_t>(buf.size(), 100);
    std::fill_n(buf.begin(), n, 'x');
    if (onRead_) onRead_();
    return {static_cast<int64_t>(n), {}};
  }
  int reads = 0;

 private:
  std::function<void()> onRead_;
};

// A context that has ended stops the copy before its next chunk, with the context's error.
TEST(CopyContents, StopsBetweenChunksOnceTheContextEnds) {
  struct Case {
    const char* name;
    bool endsDuringCopy;  // else the context has ended before the copy starts
    bool deadline;        // ends by a passed deadline rather than a cancel
    Error want;
  };
  const Case cases[] = {
      {"cancelled before", false, false, ErrCanceled},
      {"deadline passed before", false, true, ErrDeadlineExceeded},
      {"cancelled after the first chunk", true, false, ErrCanceled},
  };
  for (const auto& c : cases) {
    // The deadline lies one second in the past, so that context has ended before cancel is called
    // below. Its case still expects ErrDeadlineExceeded: the first cause stays.
    auto [ctx, cancel] = c.deadline ? WithDeadline(Background(), Clock::now() - 1s) : WithCancel(Background());
    if (!c.endsDuringCopy) cancel();
    // With cancel as onRead the context ends inside the first read. That chunk is still written,
    // and the check before the second read stops the copy at 100 bytes. An empty CancelFunc is not
    // called.
    countingSource src(c.endsDuringCopy ? cancel : CancelFunc{});
    StringWriter sink;
    const size_t pooled = CopyBufferPoolSize();
    CopyResult r = CopyContents(ctx, sink, src);
    const int wantReads = c.endsDuringCopy ? 1 : 0;
    EXPECT_TRUE(Is(r.err, c.want)) << c.name << ": " << ErrorText(r.err);
    EXPECT_EQ(src.reads, wantReads) << c.name;
    EXPECT_EQ(r.n, 100 * wantReads) << c.name;
    EXPECT_EQ(sink.out.size(), static_cast<size_t>(r.n)) << c.name;
    // The pool is empty when this test runs alone; the first copy then adds one buffer, hence at
    // least 1. Otherwise the size stays as it was.
    EXPECT_EQ(CopyBufferPoolSize(), std::max<size_t>(pooled, 1)) << c.name << ": the buffer went back to the pool";
    // By now cancel has run once in each case, so this second call also needs it to bear
    // repetition.
    cancel();
  }
}

TEST(ContextStreams, PassOnUntilTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  countingSource src;
  StringWriter out;
  ContextReader r(ctx, src);
  ContextWriter w(ctx, out);
  // After the cancel both wrappers must return a count of 0 and leave the streams alone, which the
  // read count of 1 and the text "ab" show.
  char buf[10];
  EXPECT_EQ(r.Read(buf).n, 10);
  EXPECT_EQ(w.Write("ab").n, 2);
  cancel();
  IOResult rr = r.Read(buf);
  IOResult wr = w.Write("cd");
  EXPECT_EQ(rr.n, 0);
  EXPECT_TRUE(Is(rr.err, ErrCanceled));
  EXPECT_EQ(wr.n, 0);
  EXPECT_TRUE(Is(wr.err, ErrCanceled));
  EXPECT_EQ(src.reads, 1) << "the source is not read once the context has ended";
  EXPECT_EQ(out.out, "ab");
}

std::vector<std::string> names(const std::vector<FileInfoPtr>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e->Name());
  return out;
}

TEST(SortFileInfos, KeysAndDirections) {
  TimePoint t0 = TimePoint{} + 1000s;
  // Sizes and times all differ, so the unstable sort has just one right answer for each key. The
  // mixed case shows byte order: "B" comes before "a.txt".
  std::vector<FileInfoPtr> base = {NewFileInfo("b.txt", false, 3, t0 + 1s), NewFileInfo("B", true, 0, t0 + 4s),
                                   NewFileInfo("a.txt", false, 9, t0 + 2s), NewFileInfo("A", true, 1, t0 + 3s)};
  struct Case {
    int by, dir;
    std::vector<std::string> want;
  } cases[] = {
      {0, 0, {"A", "B", "a.txt", "b.txt"}}, {0, 1, {"B", "A", "b.txt", "a.txt"}}, {1, 0, {"A", "B", "a.txt", "b.txt"}},
      {1, 5, {"b.txt", "a.txt", "B", "A"}}, {2, 0, {"B", "A", "b.txt", "a.txt"}}, {3, 1, {"B", "A", "a.txt", "b.txt"}},
      {7, 0, {"b.txt", "B", "a.txt", "A"}},
  };
  for (const auto& c : cases) {
    auto v = base;
    // The casts let the table pass values outside the enumerations: direction 5 sorts descending,
    // and key 7 keeps the order of base.
    SortFileInfos(v, static_cast<DirSortBy>(c.by), static_cast<DirSortDirection>(c.dir));
    EXPECT_EQ(names(v), c.want) << c.by << "/" << c.dir;
  }
  EXPECT_EQ(DirSortByString(DirSortBySize), "DirSortBySize");
  EXPECT_EQ(DirSortByString(static_cast<DirSortBy>(9)), "Unknown");
  EXPECT_EQ(DirSortDirectionString(Descending), "Descending");
  EXPECT_EQ(DirSortDirectionString(static_cast<DirSortDirection>(2)), "Unknown");
}

// Keeps each log event as "service function tag", so a test can look for it by text.
class logFS final : public BaseFS {
 public:
  logFS() {
    SetLogCB([this](Severity, std::string_view svc, std::string_view fn, std::string_view tag, const Error&, TimePoint,
                    int64_t, int64_t, const LogKVs&) {
      events.push_back(std::string(svc) + " " + std::string(fn) + " " + std::string(tag));
    });
  }
  // The listing tests call none of these three overrides, so fixed results are enough.
  Result<DirReaderPtr> ReadDir(const Context&, const std::string&) override { return Unexpected(ErrNotDir); }
  Error RemoveAll(const Context&, const std::string&) override { return ErrNotDir; }
  Result<int64_t> TreeSize(const Context&, const std::string&) override { return 0; }
  std::vector<std::string> events;
};

TEST(CachedDirReader, PagingRemovalFilterAndLogs) {
  auto fs = std::make_shared<logFS>();
  CachedDirReader r(fs, "vfs-test-dir",
                    {NewFileInfo("a.tmp", false, 1, {}), NewFileInfo("a.txt", false, 2, {}),
                     NewFileInfo("b.tmp", false, 3, {}), NewFileInfo("c.txt", false, 4, {})});
  EXPECT_EQ(r.Count(), 4);
  // A negative skip counts as 0 and a limit of 0 as no limit, so all four entries come back.
  EXPECT_EQ(names(*r.List(-5, 0)).size(), 4u);
  // A skip equal to the count is a success with an empty page, not an error.
  EXPECT_TRUE(r.List(4, 10)->empty());
  EXPECT_EQ(names(*r.List(2, 3)), (std::vector<std::string>{"b.tmp", "c.txt"}));
  EXPECT_EQ(names(*r.List(1, 0)), (std::vector<std::string>{"a.txt", "b.tmp", "c.txt"}));
  r.RemoveFromList({"["});  // malformed: removes nothing
  EXPECT_EQ(r.Count(), 4);
  r.RemoveFromList({"*.tmp"});
  EXPECT_EQ(names(r.ListAll()), (std::vector<std::string>{"a.txt", "c.txt"}));
  r.AddToList({NewFileInfo("b.log", false, 0, {})});
  // This drops just the "b.log" added above; the two text files match and stay.
  FilterDirReaderByGlob(r, "*.txt");
  EXPECT_EQ(names(r.ListAll()), (std::vector<std::string>{"a.txt", "c.txt"}));
  FilterDirReaderByGlob(r, "");
  FilterDirReaderByGlob(r, "a.txt");  // no pattern characters: untouched
  EXPECT_EQ(r.Count(), 2);
  r.Sort(DirSortByName, Descending);
  EXPECT_EQ(names(r.ListAll()), (std::vector<std::string>{"c.txt", "a.txt"}));
  EXPECT_EQ(r.SvcName(), "vfs-test-dir");
  ASSERT_FALSE(fs->events.empty());
  // Count was called before List, yet List's event is the first: neither Count nor the constructor
  // logs.
  EXPECT_EQ(fs->events[0], "vfs-test-dir List skip");
  EXPECT_NE(std::find(fs->events.begin(), fs->events.end(), "vfs-test-dir Sort sorted"), fs->events.end());
  EXPECT_NE(std::find(fs->events.begin(), fs->events.end(), "vfs-test-dir RemoveFromList removed"), fs->events.end());
  EXPECT_NE(std::find(fs->events.begin(), fs->events.end(), "vfs-test-dir AddToList added"), fs->events.end());
  EXPECT_NE(std::find(fs->events.begin(), fs->events.end(), "vfs-test-dir ListAll cache"), fs->events.end());
  // Without a parent nothing is logged and nothing fails.
  CachedDirReader lone(nullptr, "x", {});
  EXPECT_TRUE(lone.ListAll().empty());
}

TEST(Helpers, NestedPathsKindsAndStatVFS) {
  EXPECT_EQ(NestedPaths("/"), (std::vector<std::string>{"/"}));
  // A trailing slash adds no path, and further down a relative path gives the same result as an
  // absolute one.
  EXPECT_EQ(NestedPaths("/a/b/"), (std::vector<std::string>{"/a", "/a/b"}));
  EXPECT_EQ(NestedPaths("/a/b/c"), (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
  EXPECT_EQ(NestedPaths("a/b"), (std::vector<std::string>{"/a", "/a/b"}));

  EXPECT_EQ(InfoTypeToStr(nullptr), "unknown");
  EXPECT_EQ(InfoTypeToStr(NewFileInfo("d", true, 0, {})), "dir");
  EXPECT_EQ(InfoTypeToStr(NewFileInfo("f", false, 0, {})), "file");
  EXPECT_EQ(InfoTypeToStr(std::make_shared<FileInfo>("l", 0, TimePoint{}, ModeSymlink | 0777)), "symlink");
  // A pipe has a type bit set but is neither a folder nor a symlink.
  EXPECT_EQ(InfoTypeToStr(std::make_shared<FileInfo>("p", 0, TimePoint{}, ModeNamedPipe | 0644)), "unknown");

  // With no file nodes reported they are estimated from the bytes: 10,000,000,000 / 16384 is
  // 610,351 and 4,096,000 / 16384 is 250, both rounded down.
  StatVFSRecord r = StatVFSFromFigures(10'000'000'000ULL, 4'096'000ULL, 0, 0);
  EXPECT_EQ(r.ID, 0u);
  EXPECT_EQ(r.Bsize, 4096u);
  EXPECT_EQ(r.Frsize, 4096u);
  EXPECT_EQ(r.Blocks, 2'441'406u);
  EXPECT_EQ(r.Bfree, 1000u);
  EXPECT_EQ(r.Bavail, 1000u);
  EXPECT_EQ(r.Files, 610'351u);
  EXPECT_EQ(r.Ffree, 250u);
  EXPECT_EQ(r.Favail, 250u);
  EXPECT_EQ(r.Namemax, 255u);
  // Reported node figures are taken as they are; an estimate from 8192 bytes would have been 0.
  StatVFSRecord withNodes = StatVFSFromFigures(8192, 4096, 100, 40);
  EXPECT_EQ(withNodes.Files, 100u);
  EXPECT_EQ(withNodes.Ffree, 40u);

  auto local = GetStatVFSforLocalFS("/");
  ASSERT_TRUE(local.has_value());
  EXPECT_GT(local->Blocks, 0u);
  auto missing = GetStatVFSforLocalFS("/no/such/folder/here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

// Returns the permission bits without the file type, or 0 when the file cannot be looked up, which
// no mode expected here equals.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Hidden names are included, so a temporary file left behind would show up. The order of
// directory_iterator is unspecified, hence the sort.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An export makes its folders (0755), and its file appears whole with 0666 less the umask; one
// whose writer fails midway leaves the earlier file as it was and no temporary file; the umask of
// the process is never changed, so files made beside an export by another thread keep it.
TEST(ExportToLocalFile, WholeFilesWithTheModeLessTheUmask) {
  testsupport::TempDir dir;
  std::vector<std::string> failedSteps;
  auto failed = [&](std::string_view step, const Error&, const LogKV&) { failedSteps.emplace_back(step); };
  auto writeText = [](std::string text) { return [text](Writer& w) -> Error { return w.Write(text).err; }; };
  // The umask belongs to the whole process, so the value found is kept and set again once the
  // creator thread has joined.
  const mode_t saved = ::umask(022);
  const std::string file = dir.path() + "/a/b/out.bin";
  ASSERT_FALSE(ExportToLocalFile(file, writeText("first"), failed));
  EXPECT_EQ(platform::ReadFile(file).value_or(""), "first");
  // 0666 less 022 is 0644. The folders are made with 0755, from which 022 takes nothing away.
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0755u);
  ::umask(077);
  ASSERT_FALSE(ExportToLocalFile(file, writeText("second"), failed));
  // The replaced file had 0644, but the export creates a new file under the present umask: 0666
  // less 077 is 0600.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(platform::ReadFile(file).value_or(""), "second");

  // A cut export: half written, then the source fails.
  Error cut = ExportToLocalFile(
      file,
      [](Writer& w) -> Error {
        // Real bytes reach the temporary file before the failure, so the checks below show that
        // partial content neither replaces "second" nor stays behind.
        if (Error e = w.Write(std::string(300000, 'h')).err) return e;
        return Error::New("the source ended early");
      },
      failed);
  EXPECT_EQ(ErrorText(cut), "the source ended early");
  EXPECT_EQ(platform::ReadFile(file).value_or(""), "second");
  EXPECT_EQ(namesIn(dir.path() + "/a/b"), std::vector<std::string>{"out.bin"});
  EXPECT_TRUE(failedSteps.empty());  // the writer's own failure is its to log

  // A folder that cannot be made, a file where the folder would be.
  ASSERT_FALSE(platform::WriteFileAtomic(dir.path() + "/plain", "x"));
  // mkdir finds "plain" already there as a file, so the export fails at the folder step and the
  // writer does not run.
  EXPECT_TRUE(ExportToLocalFile(dir.path() + "/plain/sub/f", writeText("x"), failed));
  EXPECT_EQ(failedSteps, std::vector<std::string>{"os.MkdirAll"});

  // Files another thread creates during many exports all get the umask.
  ::umask(027);
  std::atomic<bool> stop{false};
  // Only the creator thread appends to this, and it is read after the join, so it needs no lock.
  std::vector<mode_t> seen;
  std::thread creator([&] {
    // Runs until the exports are done, but for at least 200 rounds, so that a quick export loop
    // still leaves enough samples.
    for (int i = 0; !stop.load() || i < 200; ++i) {
      // Fifty names are used in turn. Each is unlinked first, so O_EXCL makes a new file whose
      // mode comes from the umask of that moment.
      const std::string p = dir.path() + "/c" + std::to_string(i % 50);
      ::unlink(p.c_str());
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st {};
      ::fstat(fd, &st);
      ::close(fd);
      seen.push_back(st.st_mode & 07777);
    }
  });
  // If an export changed the umask even briefly, a file created in that window would have a mode
  // other than 0666 less 027, which is 0640.
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(ExportToLocalFile(dir.path() + "/e/x.bin", writeText("x"), failed));
  stop = true;
  creator.join();
  ::umask(saved);
  EXPECT_EQ(modeOf(dir.path() + "/e/x.bin"), 0640u);
  ASSERT_GE(seen.size(), 200u);
  for (mode_t m : seen) ASSERT_EQ(m, 0640u);
}

}  // namespace
}  // namespace vorn::vfsz
