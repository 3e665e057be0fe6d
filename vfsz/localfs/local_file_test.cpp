/*
 * Exercises the local-disk file system end to end: a test puts files on the host, acts on them
 * through the VFS, then looks at the host again, so a wrong answer from the VFS cannot hide a
 * wrong result on disk. Paths that start with "/" are VFS paths, while p(...) gives the host path
 * of the same file under the fixture's root. The fixture's rec holds the logged events, which
 * tests look up by function and tag to see which step succeeded or failed. An Error is true when
 * something went wrong, so EXPECT_FALSE around a call means that it succeeded. Tests that need
 * other permissions or a second root build their own file system beside the fixture's.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/localfs/test_util.h"
#include "vfsz/vfsz/helpers.h"

namespace vorn::localfs {
namespace {

using namespace vfsz;
using testutil::LocalFSTest;
using testutil::readFile;
using testutil::writeFile;

// Reads until the first error of any kind, so a real failure looks like a short string here and
// the caller's comparison has to catch it.
std::string readAll(File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    IOResult r = f.Read(std::span<char>(buf, sizeof buf));
    // The bytes are appended before the error is looked at, because a read may deliver its last
    // bytes together with the end-of-file error.
    out.append(buf, static_cast<size_t>(r.n));
    if (r.err) break;
  }
  return out;
}

// The letters repeat with a period of 26, so a read from a wrong offset shows unless it is off by
// a multiple of 26. Offset 100, for example, starts at 'w' (100 % 26 = 22).
std::string content1000() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(LocalFSTest, OpenAtOffsetsAndCloseLog) {
  const std::string data = content1000();
  writeFile(p("f"), data);
  auto f = fs->Open(ctx, "/f", 100);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(readAll(**f), data.substr(100));
  char b[10];
  // Only bytes 995 to 999 exist, so a request for ten gives a count of 5 and end-of-file in the
  // same result.
  IOResult at = (*f)->ReadAt(std::span<char>(b, 10), 995);
  EXPECT_EQ(at.n, 5);
  EXPECT_TRUE(Is(at.err, ErrEOF));
  auto st = (*f)->Stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)->Size(), 1000);
  EXPECT_EQ((*st)->Name(), "f");
  // The handle was opened for reading. The refused write must also leave the byte counter alone,
  // which the close record checks below.
  IOResult w = (*f)->Write("x");
  EXPECT_TRUE(w.err);
  EXPECT_NE(rec.find("file.Write", "fail"), nullptr);
  EXPECT_FALSE((*f)->Close());
  const auto* closed = rec.find("file.Close", "closed");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->sev, SevDebug);
  EXPECT_EQ(closed->kv("path"), p("f"));
  // Sequential and positional reads share one counter: 900 bytes from offset 100 to the end, plus
  // 5 from ReadAt.
  EXPECT_EQ(closed->kv("bytesRead"), "905");
  EXPECT_EQ(closed->kv("bytesWritten"), "0");
  // A second Close is reported as an error, not silently accepted.
  Error again = (*f)->Close();
  ASSERT_TRUE(again);
  EXPECT_NE(again.Message().find("file already closed"), std::string::npos);

  // A negative offset does not fail the open; reading then starts at the first byte.
  auto neg = fs->Open(ctx, "/f", -7);
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(readAll(**neg), data);
  IgnoreError((*neg)->Close(), "the file was only used to check the refused seek");
  ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
  EXPECT_TRUE(Is(fs->Open(ctx, "/d", 0).error(), ErrNotFile));
  EXPECT_TRUE(Is(fs->Open(ctx, "/nope", 0).error(), ErrNotExist));
}

TEST_F(LocalFSTest, OpenFileFlagsAndTheirCodes) {
  struct Case {
    int flags;
    // The order of the codes is part of the expectation, since vectors compare element by element:
    // flag value 2 gives FileGet first, 0x242 gives FilePut first.
    std::vector<int> codes;
  } cases[] = {
      {0, {FileGet}},          {0x241, {FilePut}},         {0x242, {FilePut, FileGet}},
      {2, {FileGet, FilePut}}, {0x40, {FilePut, FileGet}}, {0x441, {FilePut}},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenFlagCodes(c.flags), c.codes) << c.flags;

  auto f = fs->OpenFile(ctx, "/new.txt", OpenCopyTarget);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ((*f)->Write("hello ").n, 6);
  // Continues exactly where the six bytes of "hello " end, so the file is 11 bytes long and the
  // seek to the end below must answer 11.
  EXPECT_EQ((*f)->WriteAt("world", 6).n, 5);
  auto pos = (*f)->Seek(0, 2);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, 11);
  EXPECT_NE(rec.find("file.Seek", "success"), nullptr);
  char b[4];
  EXPECT_TRUE((*f)->Read(std::span<char>(b, 4)).err);  // write only
  EXPECT_NE(rec.find("file.Read", "fail"), nullptr);
  // A target before the start of the file is refused.
  EXPECT_FALSE((*f)->Seek(-50, 0).has_value());
  EXPECT_NE(rec.find("file.Seek", "fail"), nullptr);
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(readFile(p("new.txt")), "hello world");
  // Write and WriteAt feed the same counter: 6 + 5 = 11.
  EXPECT_EQ(rec.find("file.Close", "closed")->kv("bytesWritten"), "11");

  // Without truncation the open keeps the 11 bytes already there, and the write lands after them.
  auto app = fs->OpenFile(ctx, "/new.txt", OpenWriteOnly | OpenAppend);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ((*app)->Write("!").n, 1);
  IgnoreError((*app)->Close(), "the test checks the content read back, not this close");
  EXPECT_EQ(readFile(p("new.txt")), "hello world!");
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/missing", 0).error(), ErrNotExist));
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/new.txt", OpenCreate | OpenExclusive | OpenWriteOnly).error(), ErrExist));
  ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/d", OpenCopyTarget).error(), ErrNotFile));
  // Opening for writing makes the file but not its missing parent folder, unlike the imports and
  // copies tested further down.
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/no/parent", OpenCopyTarget).error(), ErrNotExist));

  // 0x242 asks FilePut and FileGet: refused without FileGet.
  auto putOnly = *NewLocalFS({WithRoot(dir), WithPermissionChecker(NewPermissionChecker({{"/", {DirList, FilePut}}}))});
  EXPECT_TRUE(Is(putOnly->OpenFile(ctx, "/x", OpenNewFile).error(), ErrPermFileGet));
  // The same path and checker now pass, because this flag set asks no FileGet; the refusal above
  // came from the flags alone.
  auto w = putOnly->OpenFile(ctx, "/x", OpenCopyTarget);
  ASSERT_TRUE(w.has_value());
  IgnoreError((*w)->Close(), "the test checks the content read back, not this close");
}

// A write with truncation stores the whole file or nothing: one that is cut (CloseWithError),
// loses bytes to a full disk or is dropped unclosed leaves an existing file byte for byte, with
// its permission bits, and makes no new one; the replacement of an existing file is written under
// a temporary name until its Close. A write in place (appending) keeps what it wrote.
TEST_F(LocalFSTest, WholeFileWritesAreStoredOnlyByACleanClose) {
  // Twice as long as the first write below, and of another letter, so even a partial overwrite
  // would change the content.
  const std::string old(100000, 'o');
  writeFile(p("keep"), old);
  // Set with chmod, which the umask does not alter, so the later checks can expect exactly these
  // bits.
  ASSERT_EQ(::chmod(p("keep").c_str(), 0640), 0);
  const Error cut = Error::New("link dropped");
  enum How { Cut, DiskFull, Dropped };
  // The three endings run against an existing and a missing target, six passes in all. No pass may
  // change anything, so each one starts from the same state as the first.
  for (How how : {Cut, DiskFull, Dropped}) {
    for (const char* path : {"/keep", "/new"}) {
      SCOPED_TRACE(std::string(path) + (how == Cut ? " cut" : how == DiskFull ? " on a full disk" : " dropped"));
      auto f = fs->OpenFile(ctx, path, OpenCopyTarget);
      ASSERT_TRUE(f.has_value()) << ErrorText(f.error());
      ASSERT_EQ((*f)->Write(std::string(50000, 'n')).n, 50000);
      if (std::string(path) == "/keep") {
        EXPECT_EQ(readFile(p("keep")), old) << "the file is replaced before its Close";
      }
      if (how == Cut) {
        // The caller gets its own reason back, so it can tell its deliberate cut from a failure of
        // the close itself.
        EXPECT_TRUE(Is((*f)->CloseWithError(cut), cut));
      } else if (how == DiskFull) {
        // The host refuses to grow a file past 60,000 bytes, as a full disk refuses any growth.
        std::signal(SIGXFSZ, SIG_IGN);
        // Growing a file past this limit raises SIGXFSZ, which by default ends the process; with
        // the signal ignored, the write fails with an error instead.
        rlimit was{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
        rlimit lim = was;
        // The file already holds 50,000 bytes, so at most 10,000 of the next 50,000 fit. Only the
        // soft limit is lowered, which lets the process raise it again without privileges.
        lim.rlim_cur = 60000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
        // The result is kept and checked only after the limit is restored, because the limit holds
        // for the whole process, including a test log written to a file.
        IOResult w = (*f)->Write(std::string(50000, 'n'));
        ::setrlimit(RLIMIT_FSIZE, &was);
        EXPECT_TRUE(w.err);
        Error c = (*f)->Close();
        EXPECT_TRUE(c) << "Close stored a file that lost bytes";
        // Close has to repeat the error of the failed write, so a caller that checks only Close
        // still learns why the file was not stored.
        EXPECT_EQ(ErrorText(c), ErrorText(w.err));
      }
      // Releases the test's handle. In the dropped case nothing has closed the file, so this is
      // the step that ends the write; in the other two it is already closed.
      f->reset();
      EXPECT_EQ(readFile(p("keep")), old);
      struct stat st {};
      ASSERT_EQ(::stat(p("keep").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
      EXPECT_NE(::stat(p("new").c_str(), &st), 0) << "a cut write left a new file";
      // Looks for leftovers after each pass, so a stray temporary file is blamed on the ending
      // that made it.
      for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_FALSE(IsOwnTempName(e.path().filename().string())) << e.path();
    }
  }
  // A clean Close replaces the file (keeping its bits) or makes it.
  auto f = fs->OpenFile(ctx, "/keep", OpenCopyTarget);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ((*f)->Write("fresh").n, 5);
  ASSERT_FALSE((*f)->Close());
  // Five bytes in place of 100,000: nothing of the longer old content may remain behind the new.
  EXPECT_EQ(readFile(p("keep")), "fresh");
  struct stat st {};
  ASSERT_EQ(::stat(p("keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Appending in place: a cut keeps the bytes written before it.
  auto app = fs->OpenFile(ctx, "/keep", OpenWriteOnly | OpenAppend);
  ASSERT_TRUE(app.has_value());
  ASSERT_EQ((*app)->Write(" tail").n, 5);
  // The cut still reports its error, but an append has no old version to fall back to: "fresh" and
  // " tail" both stay.
  EXPECT_TRUE(Is((*app)->CloseWithError(cut), cut));
  EXPECT_EQ(readFile(p("keep")), "fresh tail");
}

TEST_F(LocalFSTest, TruncateSetsTheLength) {
  writeFile(p("f"), "0123456789");
  EXPECT_FALSE(fs->Truncate(ctx, "/f", 4));
  EXPECT_EQ(readFile(p("f")), "0123");
  EXPECT_FALSE(fs->Truncate(ctx, "/f", 6));
  // The length is given because the literal contains null bytes; without it the string would end
  // after "0123". Growing from 4 to 6 bytes fills the gap with zeros.
  EXPECT_EQ(readFile(p("f")), std::string("0123\0\0", 6));
  EXPECT_NE(rec.find("Truncate", "truncated"), nullptr);
  ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
  EXPECT_TRUE(Is(fs->Truncate(ctx, "/d", 0), ErrNotFile));
  // Only Truncate asks FileModify.
  auto noModify =
      *NewLocalFS({WithRoot(dir), WithPermissionChecker(NewPermissionChecker({{"/", {DirList, FilePut, FileGet}}}))});
  // The file exists and FilePut is granted, so the refusal shows that the right to write does not
  // include the right to truncate.
  EXPECT_TRUE(Is(noModify->Truncate(ctx, "/f", 0), ErrPermFileModify));
}

// Takes its expected digests from command-line tools run on the same host file, so these tools
// must be installed where the test runs.
TEST_F(LocalFSTest, HashesMatchTheStandardTools) {
  std::string data;
  // Yields the values 0 to 250 in a cycle of 251 bytes, starting 0, 7, 14, so the data includes
  // null bytes and values above 127.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 % 251);
  writeFile(p("h.bin"), data);
  // substr takes a start and a length, while Hash takes a start and an exclusive end: (1, 2) here
  // and (1, 3) below both mean the bytes 7 and 14.
  writeFile(p("range.bin"), data.substr(1, 2));
  auto tool = [&](const std::string& cmd) {
    std::string out = testsupport::RunShell(cmd).out;
    // Keeps the digest and drops the file name. A newline also ends it, for a tool that prints the
    // digest alone.
    auto k = out.find_first_of(" \n");
    return out.substr(0, k);
  };
  auto opensslHex = [&](const std::string& algo, const std::string& file) {
    // The -r option prints the digest first, followed by a space and the file name, so the same
    // kind of cut works.
    std::string out = testsupport::RunShell("openssl dgst -" + algo + " -r " + file).out;
    return out.substr(0, out.find(' '));
  };
  struct Case {
    std::string algo, want;
  } cases[] = {
      {"md5", tool("md5sum " + p("h.bin"))},
      {"sha1", tool("sha1sum " + p("h.bin"))},
      {"sha256", tool("sha256sum " + p("h.bin"))},
      {"sha384", tool("sha384sum " + p("h.bin"))},
      {"sha512", tool("sha512sum " + p("h.bin"))},
      {"sha3-256", opensslHex("sha3-256", p("h.bin"))},
      {"sha3-384", opensslHex("sha3-384", p("h.bin"))},
      {"sha3-512", opensslHex("sha3-512", p("h.bin"))},
      {"crc32", tool("crc32 " + p("h.bin"))},
  };
  for (const auto& c : cases) {
    // A missing tool leaves an empty string; stopping here names the tool as the cause instead of
    // a wrong digest.
    ASSERT_FALSE(c.want.empty()) << c.algo << ": the comparison tool gave nothing";
    // A range of 0, 0 stands for the whole file, not for an empty range.
    auto h = fs->Hash(ctx, "/h.bin", c.algo, 0, 0);
    ASSERT_TRUE(h.has_value()) << c.algo;
    EXPECT_EQ(*h, c.want) << c.algo;
  }
  // Several hashes have been logged by now and the md5 digest is expected, so this relies on find
  // returning the earliest match.
  EXPECT_EQ(rec.find("Hash", "hashed")->kv("hashcode"), cases[0].want);
  // Bytes [1, 3): the second and third byte.
  EXPECT_EQ(*fs->Hash(ctx, "/h.bin", "sha256", 1, 3), tool("sha256sum " + p("range.bin")));
  // A negative start counts from 0.
  EXPECT_EQ(*fs->Hash(ctx, "/range.bin", "md5", -5, 2), tool("md5sum " + p("range.bin")));
  // Start after end: the digest of nothing.
  EXPECT_EQ(*fs->Hash(ctx, "/h.bin", "md5", 5, 2), "d41d8cd98f00b204e9800998ecf8427e");
  // The file has 2 bytes, so an end of 10 cannot be reached. The call fails instead of giving the
  // digest of what is there.
  auto past = fs->Hash(ctx, "/range.bin", "md5", 0, 10);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().Message(), "EOF");
  // Algorithm names are case-sensitive, and the error repeats the name as it was given.
  auto upper = fs->Hash(ctx, "/h.bin", "MD5", 0, 0);
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().Message(), "unsupported hash type: MD5");
  EXPECT_NE(rec.find("Hash", "getHashForLocalFS"), nullptr);
  ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
  EXPECT_TRUE(Is(fs->Hash(ctx, "/d", "md5", 0, 0).error(), ErrNotFile));
}

TEST_F(LocalFSTest, ImportsAndExports) {
  StringReader src("imported bytes");
  // Neither /deep nor /deep/er exists yet; the import makes both.
  EXPECT_FALSE(fs->ImportFromReader(ctx, src, "/deep/er/in.txt"));
  EXPECT_EQ(readFile(p("deep/er/in.txt")), "imported bytes");
  const auto* imp = rec.find("ImportFromReader", "imported");
  ASSERT_NE(imp, nullptr);
  // An import counts its bytes as sent, 14 here, while the export below counts its 13 as received.
  EXPECT_EQ(imp->sent, 14);
  StringReader again("x");
  // The first import left /deep as a folder, and a folder is never replaced by a file.
  EXPECT_TRUE(Is(fs->ImportFromReader(ctx, again, "/deep"), ErrNotFile));
  EXPECT_NE(rec.find("ImportFromReader", "destinfo.IsDir"), nullptr);
  StringReader toRoot("x");
  EXPECT_TRUE(Is(fs->ImportFromReader(ctx, toRoot, "/"), ErrNotFile));

  // A folder of its own plays the host side, so host paths and VFS paths cannot be mixed up
  // unnoticed.
  const testsupport::TempDir localDir("vorn-localfs");
  const std::string& local = localDir.path();
  writeFile(local + "/src.txt", "from the host");
  EXPECT_FALSE(fs->ImportFile(ctx, local + "/src.txt", "/imp.txt"));
  EXPECT_EQ(readFile(p("imp.txt")), "from the host");
  EXPECT_NE(rec.find("ImportFile", "vfs.ImportFromReader"), nullptr);
  EXPECT_TRUE(Is(fs->ImportFile(ctx, local, "/x"), ErrNotFile));
  EXPECT_TRUE(Is(fs->ImportFile(ctx, local + "/none", "/x"), ErrNotExist));

  StringWriter sink;
  EXPECT_FALSE(fs->ExportToWriter(ctx, "/imp.txt", sink));
  EXPECT_EQ(sink.out, "from the host");
  EXPECT_EQ(rec.find("ExportToWriter", "exported")->recv, 13);
  EXPECT_TRUE(Is(fs->ExportToWriter(ctx, "/deep", sink), ErrNotFile));

  // Backslashes separate folders of the local path; missing folders are made.
  EXPECT_FALSE(fs->ExportFile(ctx, "/imp.txt", local + "\\out\\sub\\e.txt"));
  EXPECT_EQ(readFile(local + "/out/sub/e.txt"), "from the host");
  EXPECT_NE(rec.find("ExportFile", "vfs.ExportToWriter"), nullptr);
  // A failed export leaves the existing local file as it was, and no temporary file.
  writeFile(local + "/keep.txt", "precious");
  EXPECT_TRUE(Is(fs->ExportFile(ctx, "/missing", local + "/keep.txt"), ErrNotExist));
  EXPECT_EQ(readFile(local + "/keep.txt"), "precious");
  // ls prints only the names of the entries, so "vorn-" in the path of the folder does not count.
  // grep -c prints 0 when nothing matches.
  EXPECT_EQ(testsupport::RunShell("ls -A " + local + " | grep -c vorn-").out, "0\n");
}

// A back end whose files fail at close, like a streamed upload that is refused at its end.
class failingCloseFile final : public File {
 public:
  IOResult Read(std::span<char>) override { return {0, ErrEOF}; }
  // Claims every byte as written, so a copy gets as far as Close with no earlier error to hide the
  // one under test.
  IOResult Write(std::string_view d) override { return {static_cast<int64_t>(d.size()), {}}; }
  Error Close() override { return Error::New("upload refused"); }
  IOResult ReadAt(std::span<char>, int64_t) override { return {0, ErrEOF}; }
  Result<int64_t> Seek(int64_t, int) override { return Unexpected(ErrOpNotSupported); }
  Result<FileInfoPtr> Stat() override { return Unexpected(ErrOpNotSupported); }
  IOResult WriteAt(std::string_view, int64_t) override { return {0, ErrOpNotSupported}; }
};

// Supplies just enough for a copy to run: making folders succeeds, and any path opens as a file
// that fails at its close.
class failingTarget final : public BaseFS {
 public:
  Error MkdirAll(const Context&, const std::string&) override { return {}; }
  Result<FilePtr> OpenFile(const Context&, const std::string&, int) override {
    return FilePtr(std::make_shared<failingCloseFile>());
  }
  Result<DirReaderPtr> ReadDir(const Context&, const std::string&) override { return Unexpected(ErrNotDir); }
  Error RemoveAll(const Context&, const std::string&) override { return ErrNotDir; }
  Result<int64_t> TreeSize(const Context&, const std::string&) override { return 0; }
};

TEST_F(LocalFSTest, CopyAndMoveBetweenVFSs) {
  writeFile(p("src.txt"), "copy me");
  const testsupport::TempDir otherDir("vorn-localfs");
  const std::string& other = otherDir.path();
  auto target = *NewLocalFS({WithRoot(other), WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}}))});
  EXPECT_FALSE(fs->CopyToVFS(ctx, "/src.txt", *target, "/a/b/copy.txt"));
  EXPECT_EQ(readFile(other + "/a/b/copy.txt"), "copy me");
  const auto* copied = rec.find("CopyToVFS", "copied");
  ASSERT_NE(copied, nullptr);
  // A copy reads and writes the same 7 bytes, so both counters show them.
  EXPECT_EQ(copied->recv, 7);
  EXPECT_EQ(copied->sent, 7);
  // The copy logs VFS paths, unlike the close record of a file, which carries the host path.
  EXPECT_EQ(copied->kv("localFile"), "/src.txt");
  EXPECT_EQ(copied->kv("targetVfsPath"), "/a/b/copy.txt");
  // Within the same VFS.
  EXPECT_FALSE(fs->CopyToVFS(ctx, "/src.txt", *fs, "/dup.txt"));
  EXPECT_EQ(readFile(p("dup.txt")), "copy me");

  // A move is a copy followed by removal of the source, so both ends are checked.
  EXPECT_FALSE(fs->MoveToVFS(ctx, "/dup.txt", *target, "/moved.txt"));
  EXPECT_EQ(readFile(other + "/moved.txt"), "copy me");
  EXPECT_NE(::access(p("dup.txt").c_str(), F_OK), 0);

  EXPECT_TRUE(Is(fs->CopyToVFS(ctx, "/none", *target, "/x"), ErrNotExist));
  // The tag names the step that failed: here the open of the source, further down the making of
  // the target's folder.
  EXPECT_NE(rec.find("CopyToVFS", "vfs.Open"), nullptr);
  // The target asks its own codes.
  auto readOnly = *NewLocalFS({WithRoot(other)});
  // With no checker given, the file system grants only DirList, so making /y is refused before a
  // file is opened.
  EXPECT_TRUE(Is(fs->CopyToVFS(ctx, "/src.txt", *readOnly, "/y/z.txt"), ErrPermDirMake));
  EXPECT_NE(rec.find("CopyToVFS", "targetVfs.MkdirAll"), nullptr);

  // A target whose close fails: the copy fails and a move keeps its source.
  failingTarget ft;
  Error e = fs->MoveToVFS(ctx, "/src.txt", ft, "/t");
  ASSERT_TRUE(e);
  // The error of the target's close comes through with its text unchanged.
  EXPECT_EQ(e.Message(), "upload refused");
  EXPECT_EQ(readFile(p("src.txt")), "copy me");

  // A move whose removal of the source is refused reports it; the copy stays at the target.
  auto noDelete =
      *NewLocalFS({WithRoot(dir), WithPermissionChecker(NewPermissionChecker({{"/", {DirList, FileGet}}}))});
  // The source may be read but not deleted. Since the copy comes before the removal, a refusal
  // leaves the file in both places, never in neither.
  Error nd = noDelete->MoveToVFS(ctx, "/src.txt", *target, "/kept.txt");
  EXPECT_TRUE(Is(nd, ErrPermFileDelete));
  EXPECT_EQ(readFile(other + "/kept.txt"), "copy me");
  EXPECT_EQ(readFile(p("src.txt")), "copy me");
}

// A source that counts the reads that reach it.
class countedReader final : public Reader {
 public:
  explicit countedReader(std::string data) : inner_(std::move(data)) {}
  IOResult Read(std::span<char> buf) override {
    // Counted before the read is passed on, so a call that yields nothing counts too.
    ++reads;
    return inner_.Read(buf);
  }
  int reads = 0;

 private:
  StringReader inner_;
};

// Once the context has ended the whole-file operations stop at their copy with its error: the
// source is not read, the sink gets nothing, an exported host file keeps its content and a move
// keeps its source.
TEST_F(LocalFSTest, WholeFileOperationsStopOnceTheContextEnds) {
  writeFile(p("src.txt"), "copy me");
  const testsupport::TempDir localDir("vorn-localfs");
  const std::string& local = localDir.path();
  writeFile(local + "/host.txt", "from the host");
  writeFile(local + "/keep.txt", "precious");
  const testsupport::TempDir otherDir("vorn-localfs");
  const std::string& other = otherDir.path();
  auto target = *NewLocalFS({WithRoot(other), WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}}))});
  // Cancelled before the first operation starts, so this covers a context that has already ended,
  // not one that ends in the middle of a copy.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  countedReader source("imported bytes");
  StringWriter sink;
  // The lambdas put off the calls until the loop, where a failure can be reported under the name
  // of its operation.
  const std::pair<const char*, std::function<Error()>> cases[] = {
      {"ImportFromReader", [&] { return fs->ImportFromReader(ended, source, "/in.txt"); }},
      {"ImportFile", [&] { return fs->ImportFile(ended, local + "/host.txt", "/in2.txt"); }},
      {"ExportToWriter", [&] { return fs->ExportToWriter(ended, "/src.txt", sink); }},
      {"ExportFile", [&] { return fs->ExportFile(ended, "/src.txt", local + "/keep.txt"); }},
      {"CopyToVFS", [&] { return fs->CopyToVFS(ended, "/src.txt", *target, "/copy.txt"); }},
      {"MoveToVFS", [&] { return fs->MoveToVFS(ended, "/src.txt", *target, "/moved.txt"); }},
  };
  for (const auto& [name, op] : cases) {
    Error e = op();
    EXPECT_TRUE(Is(e, ErrCanceled)) << name << ": " << ErrorText(e);
  }
  EXPECT_EQ(source.reads, 0);
  EXPECT_EQ(sink.out, "");
  EXPECT_EQ(readFile(local + "/keep.txt"), "precious");
  EXPECT_EQ(testsupport::RunShell("ls -A " + local + " | grep -c vorn-").out, "0\n");
  EXPECT_EQ(readFile(p("src.txt")), "copy me");
}

// An import that fails part-way leaves the file it would replace as it was and no temporary file;
// one that succeeds replaces it whole, keeps its permission bits and writes through a link.
TEST_F(LocalFSTest, ImportsReplaceTheirTargetOnlyWhenComplete) {
  class failingReader final : public Reader {
   public:
    IOResult Read(std::span<char> buf) override {
      // Calls one and two fill the buffer and the third fails. The counter moves on, so the
      // failure comes once: a further call would deliver data again.
      if (reads_++ == 2) return {0, Error::New("the source went away")};
      std::fill(buf.begin(), buf.end(), 'n');
      return {static_cast<int64_t>(buf.size()), {}};
    }

   private:
    int reads_ = 0;
  };
  writeFile(p("keep.bin"), "precious");
  ASSERT_EQ(::chmod(p("keep.bin").c_str(), 0640), 0);
  failingReader cut;
  Error e = fs->ImportFromReader(ctx, cut, "/keep.bin");
  EXPECT_EQ(ErrorText(e), "the source went away");
  EXPECT_EQ(readFile(p("keep.bin")), "precious");
  // A new reader is needed, because the first has passed its failing call and would go on
  // delivering data without end.
  failingReader cutNew;
  EXPECT_TRUE(fs->ImportFromReader(ctx, cutNew, "/new.bin"));
  EXPECT_NE(::access(p("new.bin").c_str(), F_OK), 0);
  EXPECT_EQ(testsupport::RunShell("ls -A " + dir + " | grep -c vorn-").out, "0\n");

  StringReader whole("replaced");
  ASSERT_FALSE(fs->ImportFromReader(ctx, whole, "/keep.bin"));
  EXPECT_EQ(readFile(p("keep.bin")), "replaced");
  struct stat st {};
  ASSERT_EQ(::stat(p("keep.bin").c_str(), &st), 0);
  // This mask also covers the set-user-ID, set-group-ID and sticky bits, so a replacement that
  // gained one of them would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A relative link target is resolved from the folder of the link, so this points to the keep.bin
  // beside it.
  ASSERT_EQ(::symlink("keep.bin", p("link.bin").c_str()), 0);
  StringReader through("through the link");
  ASSERT_FALSE(fs->ImportFromReader(ctx, through, "/link.bin"));
  EXPECT_EQ(readFile(p("keep.bin")), "through the link");
  // lstat describes the link itself, where stat would follow it. An import that put its new file
  // in place of the link would fail here.
  ASSERT_EQ(::lstat(p("link.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Four threads read separate quarters of one open file by position, which shows that ReadAt needs
// no shared file position and that the byte counter loses no updates.
TEST_F(LocalFSTest, ConcurrentReadsShareOneFile) {
  std::string data(1 << 20, 'q');
  writeFile(p("big"), data);
  auto f = *fs->Open(ctx, "/big", 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; f is shared by
    // reference and outlives them through the join below.
    ts.emplace_back([&, t] {
      std::vector<char> buf(1 << 16);
      // Each quarter is 262,144 bytes, read in 4 steps of 65,536. Thread 1, for example, covers
      // the offsets from 262,144 up to 524,288.
      for (int64_t off = t * (1 << 18); off < (t + 1) * (1 << 18); off += 1 << 16)
        EXPECT_EQ(f->ReadAt(std::span<char>(buf), off).n, 1 << 16);
    });
  }
  // The handle may be closed only once all reads are over, and only then is the count final.
  for (auto& t : ts) t.join();
  EXPECT_FALSE(f->Close());
  // 4 threads with 4 reads of 65,536 bytes make 1,048,576; an unsynchronised counter could come
  // out lower.
  EXPECT_EQ(rec.find("file.Close", "closed")->kv("bytesRead"), std::to_string(1 << 20));
}

}  // namespace
}  // namespace vorn::localfs
