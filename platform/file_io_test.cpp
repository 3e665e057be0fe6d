// Tests of the file layer: whole-file reads, atomic replacement and the descriptor owner.
#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/state_file.h"
#include "platform/sys_error.h"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::platform;

namespace {

// Gives each test an empty folder of its own, so names() can show whether a temporary file stayed
// behind. The process id and test name in the folder's name keep parallel runs apart, and SetUp
// clears what a killed run with the same id left.
class FileIO : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file-io-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string slurp(const std::string& p) {
    auto r = ReadFile(p);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : std::string();
  }

  fs::path dir_;
};

TEST_F(FileIO, RoundTripHonoursModeAndLeavesOnlyTheFile) {
  // The umask is process-wide, so it is pinned here for known results and put back after the loop:
  // 0666 with 022 taken off gives the 0644 the last case wants.
  const mode_t old = ::umask(022);
  struct Case {
    unsigned mode;
    std::string data;
    unsigned want;
  };
  const std::string big(3 << 20, 'q');  // more than one write or read call moves
  // The cases write the same path in turn, so each one after the first also shows that a
  // replacement takes the new mode, not that of the file it replaces.
  for (const Case& c : std::vector<Case>{{0600, "secret", 0600},
                                         {0644, "", 0644},
                                         {0640, big, 0640},
                                         {0666, "x", 0644}}) {  // the umask still applies
    const std::string p = path("state.json");
    ASSERT_FALSE(WriteFileAtomic(p, c.data, c.mode)) << c.mode;
    EXPECT_EQ(slurp(p), c.data) << c.mode;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << std::oct << c.mode;
    EXPECT_EQ(names(), std::set<std::string>{"state.json"}) << c.mode;
  }
  ::umask(old);

  auto missing = ReadFile(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
  EXPECT_EQ(missing.error().Message(), "open " + path("missing") + ": no such file or directory");
  // The state-file wrappers read and write through the same layer and make the folder.
  ASSERT_FALSE(WriteStateFile(path("sub/deeper/s.json"), "{}", 0600));
  EXPECT_EQ(*ReadStateFile(path("sub/deeper/s.json")), "{}");
  EXPECT_TRUE(Is(ReadStateFile(path("sub/none")).error(), ErrNotExist));
}

TEST_F(FileIO, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  std::ofstream(path("keep")) << "old content";
  fs::create_directory(path("folder"));
  std::ofstream(path("folder/inside")) << "x";
  AtomicOptions noReplace;
  noReplace.noReplace = true;
  struct Case {
    const char* what;
    std::function<Error()> write;
    Error want;  // a condition the error must wrap; empty for any error
  };
  // The folder case gets as far as the rename, which cannot put a file over a directory, so it
  // covers the removal of a finished temporary file. The missing folder already fails in Open,
  // before there is anything to remove.
  const std::vector<Case> cases = {
      {"destination is a folder", [&] { return WriteFileAtomic(path("folder"), "new", 0600); }, {}},
      {"folder missing", [&] { return WriteFileAtomic(path("nofolder/f"), "new"); }, ErrNotExist},
      {"producer fails half-way",
       [&] {
         // Part of the data is in the temporary file when the producer fails, yet the destination
         // must still hold its old text.
         return WriteFileAtomicWith(path("keep"), 0600, [&](int fd) -> Error {
           if (Error e = WriteAll(fd, "half of the new", path("keep"))) return e;
           return Error::New("producer gave up");
         });
       },
       {}},
      {"no replace of an existing file",
       [&] { return WriteFileAtomicWith(path("keep"), noReplace, [](int) { return Error(); }); }, ErrExist},
  };
  for (const Case& c : cases) {
    Error err = c.write();
    ASSERT_TRUE(err) << c.what;
    if (c.want) {
      EXPECT_TRUE(Is(err, c.want)) << c.what << ": " << err.Message();
    }
    EXPECT_EQ(names(), (std::set<std::string>{"keep", "folder"})) << c.what;
    EXPECT_EQ(slurp(path("keep")), "old content") << c.what;
    EXPECT_EQ(slurp(path("folder/inside")), "x") << c.what;
  }
  // The producer's own error comes back unchanged.
  Error err = WriteFileAtomicWith(path("keep"), 0600, [](int) { return Error::New("producer gave up"); });
  EXPECT_EQ(err.Message(), "producer gave up");
}

TEST_F(FileIO, TemporaryNamesAreUniqueAndAbandonedFilesGo) {
  const std::string p = path("floor.json");
  AtomicOptions opts;
  opts.tempTag = ".incoming";
  std::set<std::string> temps;
  {
    AtomicFile a, b;
    // Both are open for one destination at the same time with the same options; the random suffix
    // alone keeps their names apart.
    ASSERT_FALSE(a.Open(p, opts));
    ASSERT_FALSE(b.Open(p, opts));
    // The folder's path may hold characters with a meaning in a regex, such as a dot, so they are
    // escaped before the suffix pattern is added.
    const std::regex shape(std::regex_replace(p, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                           R"(\.incoming-[0-9a-f]{16})");
    for (const AtomicFile* f : {&a, &b}) {
      EXPECT_TRUE(std::regex_match(f->tempPath(), shape)) << f->tempPath();
      temps.insert(f->tempPath());
    }
    // A hidden temporary name starts with a dot, in the same folder.
    AtomicOptions hidden = opts;
    hidden.hidden = true;
    AtomicFile h;
    ASSERT_FALSE(h.Open(p, hidden));
    EXPECT_TRUE(std::regex_match(h.tempPath(), std::regex(R"(.*/\.floor\.json\.incoming-[0-9a-f]{16})")))
        << h.tempPath();
    EXPECT_EQ(fs::path(h.tempPath()).parent_path(), dir_);
    temps.insert(h.tempPath());
    // a, b and h each added a name; a repeat would leave the set smaller than 3.
    EXPECT_EQ(temps.size(), 3u);
    ASSERT_FALSE(WriteAll(a.fd(), "from a", a.tempPath()));
    ASSERT_FALSE(a.Commit());
    EXPECT_EQ(slurp(p), "from a");
    // b is dropped without a commit: its temporary file goes with it.
  }
  EXPECT_EQ(names(), std::set<std::string>{"floor.json"});
}

// Many writers replace one file while a reader reads it: every read sees one writer's whole data.
TEST_F(FileIO, ConcurrentWritersNeverMixTheirData) {
  const std::string p = path("shared");
  constexpr size_t kSize = 256 << 10;
  // The file has to exist before the reader starts, or an early read would fail with a missing
  // file.
  ASSERT_FALSE(WriteFileAtomic(p, std::string(kSize, '0')));
  // Counts the writers still at work. It must match the number of threads started below, as the
  // reader waits for it to reach 0.
  std::atomic<int> writing{8};
  std::vector<std::string> bad;
  std::thread reader([&] {
    for (int reads = 0; writing.load() > 0 || reads < 10; ++reads) {
      auto r = ReadFile(p);
      // The size test comes first, so (*r)[0] is not read from an empty file. Each write fills the
      // file with one repeated character, so a byte unlike the first means that two writes got
      // mixed.
      if (!r || r->size() != kSize || r->find_first_not_of((*r)[0]) != std::string::npos)
        bad.push_back(r ? "mixed or short file of " + std::to_string(r->size()) + " bytes" : r.error().Message());
    }
  });
  std::vector<std::thread> writers;
  // Sized before the writers start, so each of them touches just its own slot and needs no lock;
  // bad is the reader's alone until the join.
  std::vector<Error> errs(8);
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      const std::string data(kSize, static_cast<char>('a' + w));
      for (int i = 0; i < 25 && !errs[w]; ++i) errs[w] = WriteFileAtomic(p, data);
      --writing;
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Message();
  // The message is evaluated on failure alone, so bad.front() is not called on an empty vector.
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads, first: " << bad.front();
  EXPECT_EQ(names(), std::set<std::string>{"shared"});
}

TEST_F(FileIO, FdStreamsOwnOrBorrowTheirDescriptor) {
  // F_GETFD fails on a closed descriptor number, which tells whether it is open without changing
  // it.
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  const std::string p = path("data");
  int raw = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(raw, 0);
  {
    FdWriter w(UniqueFd(raw), p);
    const std::string data(100000, 'z');
    IOResult r = w.Write(data);
    EXPECT_EQ(r.n, static_cast<int64_t>(data.size()));
    EXPECT_FALSE(r.err);
  }
  EXPECT_FALSE(isOpen(raw));  // the owning writer closed it
  EXPECT_EQ(slurp(p), std::string(100000, 'z'));

  int borrowed = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(borrowed, 0);
  {
    FdReader r = FdReader::Borrow(borrowed, p);
    // The limit equals the file's size, which is still allowed; the 99999 below is one byte too
    // few and gives ErrTooLarge.
    auto all = ReadAll(r, 100000);
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(all->size(), 100000u);
    char b[4];
    EXPECT_TRUE(Is(r.Read(b).err, ErrEOF));
    EXPECT_FALSE(r.Close());
  }
  EXPECT_TRUE(isOpen(borrowed));  // still the caller's
  // The borrowed reader moved the descriptor's own offset to the end, so it is rewound before the
  // next read.
  ASSERT_EQ(::lseek(borrowed, 0, SEEK_SET), 0);
  FdReader r(UniqueFd(borrowed), p);
  auto over = ReadAll(r, 99999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrTooLarge));
  EXPECT_FALSE(r.Close());
  EXPECT_FALSE(isOpen(borrowed));
}

TEST_F(FileIO, FdStreamErrorsNameTheStepAndTheFile) {
  const std::string p = path("file");
  ASSERT_FALSE(WriteFileAtomic(p, "abc"));
  // A read of a write-only descriptor and a write of a read-only one fail with EBADF.
  FdReader r(UniqueFd(::open(p.c_str(), O_WRONLY | O_CLOEXEC)), p);
  char b[4];
  IOResult rr = r.Read(b);
  EXPECT_EQ(rr.n, 0);
  EXPECT_EQ(rr.err.Message(), "read " + p + ": " + ErrnoText(EBADF));
  EXPECT_EQ(r.Read(std::span<char>()).n, 0);  // an empty buffer reads nothing and is no error
  // No name is given here, so the message expected below starts with "write: " and has no path in
  // it.
  FdWriter w(UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)));
  IOResult wr = w.Write("x");
  EXPECT_EQ(wr.n, 0);
  EXPECT_EQ(wr.err.Message(), "write: " + ErrnoText(EBADF));
  EXPECT_TRUE(As<SysErrno>(wr.err) && As<SysErrno>(wr.err)->errnum == EBADF);
}

TEST(UniqueFdTest, OwnsAndClosesItsDescriptor) {
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // raw moves from a through b to c. Each move empties its source, so c alone closes the
    // descriptor at the end of the block.
    UniqueFd a(raw);
    EXPECT_TRUE(a && a.valid());
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from owner must hold nothing
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));  // closed by the last owner, once

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd d(kept);
  // release gives the descriptor back still open, so d can take it again; the bare reset then
  // closes it.
  EXPECT_EQ(d.release(), kept);
  EXPECT_FALSE(d);
  d.reset(kept);
  d.reset();
  EXPECT_FALSE(isOpen(kept));
}

}  // namespace
