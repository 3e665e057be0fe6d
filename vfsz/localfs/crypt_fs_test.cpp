// Tests of the encrypted folder back end: open files through their tasks, listings with plain
// sizes, imports and exports, copies, damage and the pipe's buffer.
#include "vfsz/localfs/crypt_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "tests/servers/peers.h"
#include "tests/support/temp_dir.h"
#include "vfsz/localfs/crypt_format.h"
#include "vfsz/localfs/test_util.h"
#include "vfsz/vfsz/helpers.h"

namespace vorn::localfs {
namespace {

using namespace vfsz;
using testutil::readFile;
using testutil::Recorder;
using testutil::writeFile;

std::string content(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2246822519u + 3;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

std::string sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += Sprintf("%02x", int{md[i]});
  return out;
}

class CryptFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs = make("correct horse");
    rec.clear();
  }

  VirtualFSPtr make(const std::string& pass, const std::string& root = "") {
    auto r = NewCryptFS(
        pass, {WithRoot(root.empty() ? dir : root), WithName("ignored"),
               WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}})), WithLogCallback(rec.cb())});
    EXPECT_TRUE(r.has_value()) << ErrorText(r.error());
    return r ? *r : nullptr;
  }

  // Writes through OpenFile in uneven chunks and closes.
  Error put(VirtualFS& v, const std::string& path, const std::string& data, int flags = OpenCopyTarget) {
    auto f = v.OpenFile(ctx, path, flags);
    if (!f) return f.error();
    for (size_t i = 0; i < data.size(); i += 7001) {
      IOResult w = (*f)->Write(std::string_view(data).substr(i, 7001));
      if (w.err) {
        IgnoreError((*f)->Close(), "the test checks the files written, not this close");
        return w.err;
      }
    }
    return (*f)->Close();
  }

  // Reads an Open file to its end; the error is the one that ended it (ErrEOF normally).
  std::string drain(File& f, Error* end, size_t chunk = 10000) {
    std::string out, buf(chunk, '\0');
    for (;;) {
      IOResult r = f.Read(buf);
      out.append(buf.data(), static_cast<size_t>(r.n));
      if (r.err) {
        *end = r.err;
        return out;
      }
    }
  }

  std::string p(const std::string& rel) const { return dir + "/" + rel; }

  testsupport::TempDir scratch{"vorn-localfs"};
  std::string dir = scratch.path();
  Recorder rec;
  VirtualFSPtr fs;
  Context ctx;
};

TEST_F(CryptFSTest, WriteThenReadBackWithPlainSizes) {
  EXPECT_EQ(fs->SvcName(), "vfs-cryptfs");
  EXPECT_FALSE(fs->SupportsAppend());
  EXPECT_FALSE(fs->SupportsCombine());
  const std::string data = content(70000);
  auto f = fs->OpenFile(ctx, "/a.bin", 0x241);
  ASSERT_TRUE(f.has_value()) << ErrorText(f.error());
  // The content is stored under a temporary name until Close.
  EXPECT_FALSE(std::filesystem::exists(p("a.bin")));
  EXPECT_EQ((*f)->Write(std::string_view(data).substr(0, 40000)).n, 40000);
  EXPECT_EQ((*f)->WriteAt(std::string_view(data).substr(40000), 40000).n, 30000);
  std::string buf(5, '\0');
  EXPECT_TRUE(Is((*f)->Read(buf).err, ErrUnableToReadEncrypted));
  EXPECT_FALSE((*f)->Seek(0, 0).has_value());
  EXPECT_FALSE((*f)->Close());
  EXPECT_FALSE((*f)->Close());  // a second close is harmless
  EXPECT_EQ(readFile(p("a.bin")).size(), 70100u);

  auto st = fs->Stat(ctx, "/a.bin");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)->Size(), 70000);
  EXPECT_EQ((*st)->Mode(), ModeNewFile);
  auto r = fs->Open(ctx, "/a.bin", 0);
  ASSERT_TRUE(r.has_value()) << ErrorText(r.error());
  Error end;
  EXPECT_EQ(drain(**r, &end), data);
  EXPECT_TRUE(Is(end, ErrEOF)) << ErrorText(end);
  auto fst = (*r)->Stat();  // the stored file itself
  ASSERT_TRUE(fst.has_value());
  EXPECT_EQ((*fst)->Size(), 70100);
  EXPECT_TRUE(Is((*r)->Write("x").err, ErrUnableToWriteEncrypted));
  EXPECT_FALSE((*r)->Close());
  const auto* closed = rec.find("file.Close", "closed");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->svc, "vfs-cryptfs");
  EXPECT_EQ(closed->kv("bytesWritten"), "70000");

  // An empty file is a bare header.
  ASSERT_FALSE(put(*fs, "/empty", ""));
  EXPECT_EQ(readFile(p("empty")).size(), 36u);
  auto e = fs->Open(ctx, "/empty", 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(drain(**e, &end), "");
  EXPECT_TRUE(Is(end, ErrEOF));
  EXPECT_FALSE((*e)->Close());

  // Same content twice: different stored bytes of the same size.
  ASSERT_FALSE(put(*fs, "/b.bin", data));
  EXPECT_NE(readFile(p("a.bin")), readFile(p("b.bin")));
  EXPECT_EQ(readFile(p("b.bin")).size(), 70100u);
}

TEST_F(CryptFSTest, OpenFileRequiresTruncation) {
  for (int flags : {0x41, 0x441, 0x1, 0x0, 0x200, 0x240}) {
    auto f = fs->OpenFile(ctx, "/x", flags);
    ASSERT_FALSE(f.has_value()) << flags;
    EXPECT_TRUE(Is(f.error(), ErrAppendNotSupported)) << flags;
  }
  EXPECT_EQ(rec.find("OpenFile", "O_TRUNC.check")->sev, SevError);
  EXPECT_FALSE(std::filesystem::exists(p("x")));
  // A missing file without the create flag is the host's not-found.
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/x", 0x201).error(), ErrNotExist));
  ASSERT_FALSE(fs->Mkdir(ctx, "/d"));
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/d", 0x241).error(), ErrNotFile));
  EXPECT_TRUE(Is(fs->Open(ctx, "/d", 0).error(), ErrNotFile));
  EXPECT_TRUE(Is(fs->Open(ctx, "/missing", 0).error(), ErrNotExist));
  Error t = fs->Truncate(ctx, "/x", 0);
  EXPECT_TRUE(Is(t, ErrOpNotSupported));
  EXPECT_EQ(rec.find("Truncate", "unsupported")->sev, SevError);
}

TEST_F(CryptFSTest, OpenAtAnOffsetAndSeek) {
  const std::string data = content(70000, 2);
  ASSERT_FALSE(put(*fs, "/f", data));
  Error end;
  {
    auto f = fs->Open(ctx, "/f", 70000);
    ASSERT_TRUE(f.has_value());
    std::string buf(10, '\0');
    IOResult r = (*f)->Read(buf);
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(Is(r.err, ErrEOF));
    EXPECT_FALSE((*f)->Close());
  }
  for (int64_t off : {int64_t{65535}, int64_t{65536}, int64_t{65537}, int64_t{1}}) {
    auto f = fs->Open(ctx, "/f", off);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(drain(**f, &end, 3000), data.substr(static_cast<size_t>(off))) << off;
    EXPECT_TRUE(Is(end, ErrEOF));
    // Positions of ReadAt count from the opening offset and may be read again.
    std::string buf(4, '\0');
    IOResult r = (*f)->ReadAt(buf, 0);
    EXPECT_EQ(r.n, 4);
    EXPECT_EQ(buf, data.substr(static_cast<size_t>(off), 4));
    EXPECT_FALSE((*f)->Close());
  }

  auto f = fs->Open(ctx, "/f", 65536);
  ASSERT_TRUE(f.has_value());
  struct Case {
    int64_t off;
    int whence;
    bool ok;
  };
  auto check = [&](std::vector<Case> cases) {
    for (auto c : cases) {
      auto s = (*f)->Seek(c.off, c.whence);
      EXPECT_EQ(s.has_value(), c.ok) << c.off << "/" << c.whence;
      if (!s) {
        EXPECT_TRUE(Is(s.error(), ErrOpNotSupported));
      }
    }
  };
  check({{65536, 0, true}, {0, 1, true}, {0, 0, false}, {65537, 0, false}, {0, 2, false}});
  std::string buf(100, '\0');
  ASSERT_EQ((*f)->Read(buf).n, 100);
  // The stream moved on: the opening offset is gone, the current position is still answered.
  check({{65536, 0, false}, {65636, 0, true}, {0, 1, true}});
  EXPECT_EQ(rec.find("file.Seek", "ok")->sev, SevDebug);
  EXPECT_EQ(rec.find("file.Seek", "fail")->sev, SevError);
  EXPECT_FALSE((*f)->Close());
}

TEST_F(CryptFSTest, DamageAndForeignFilesGiveClearErrors) {
  const std::string data = content(3 * 65536 + 10, 3);
  ASSERT_FALSE(put(*fs, "/f", data));
  Error end;

  // Wrong pass phrase: the open succeeds, the first read fails; so does an export.
  auto other = make("battery staple");
  auto f = other->Open(ctx, "/f", 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(drain(**f, &end), "");
  EXPECT_TRUE(Is(end, ErrDareAuthentication)) << ErrorText(end);
  EXPECT_FALSE((*f)->Close());
  StringWriter sink;
  EXPECT_TRUE(Is(other->ExportToWriter(ctx, "/f", sink), ErrDareAuthentication));
  EXPECT_TRUE(sink.out.empty());

  // A flipped byte in the third package: two packages arrive, then the failure.
  std::string stored = readFile(p("f"));
  stored[36 + 2 * 65568 + 100] ^= 0x20;
  writeFile(p("g"), stored);
  f = fs->Open(ctx, "/g", 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(drain(**f, &end), data.substr(0, 2 * 65536));
  EXPECT_TRUE(Is(end, ErrDareAuthentication));
  EXPECT_FALSE((*f)->Close());

  // Truncated stored file, read at an offset past the cut's package.
  writeFile(p("h"), readFile(p("f")).substr(0, 36 + 65568 + 1000));
  f = fs->Open(ctx, "/h", 65536);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(drain(**f, &end), "");
  EXPECT_TRUE(Is(end, ErrDareTruncated)) << ErrorText(end);
  EXPECT_FALSE((*f)->Close());

  // Files written without the header.
  struct Case {
    std::string name, bytes, want;
    int64_t listed;
  };
  for (const auto& c : std::vector<Case>{
           {"plain.txt", std::string(100, 'p'), "unrecognized file format", 32},
           {"tiny.txt", "hello", "unrecognized file format", 5},
           {"two", "\x15\x17", "unexpected EOF", 2},
           {"zero", "", "EOF", 0},
           {"v20", std::string("\x15\x17\x2A\x20") + std::string(40, 'n'), "unsupported crypt version 32", 8}}) {
    writeFile(p(c.name), c.bytes);
    auto o = fs->Open(ctx, "/" + c.name, 0);
    ASSERT_FALSE(o.has_value()) << c.name;
    EXPECT_EQ(o.error().Message(), c.want) << c.name;
    EXPECT_EQ(fs->Stat(ctx, "/" + c.name).value()->Size(), c.listed) << c.name;
  }
  EXPECT_TRUE(Is(fs->Open(ctx, "/zero", 0).error(), ErrEOF));
  EXPECT_EQ(rec.find("Open", "cryptHeader.read")->sev, SevError);
}

// Large positioned reads in order are decrypted straight from the stored file, several pieces at
// once, also two reads at once; their answers are those of the pipe's sequential decryption, at
// the end of the stream and at a damaged or missing package as well.
TEST_F(CryptFSTest, LargePositionedReadsInOrder) {
  const int64_t size = 5 * (1 << 20) + 1234;
  const std::string data = content(static_cast<size_t>(size), 9);
  ASSERT_FALSE(put(*fs, "/big", data));
  const std::string stored = readFile(p("big"));
  std::string bad = stored;
  bad[36 + 40 * 65568 + 100] ^= 0x20;  // package 40, at 2.5 MiB
  writeFile(p("bad"), bad);
  writeFile(p("cut"), stored.substr(0, 36 + 48 * 65568));  // ends after package 47, at 3 MiB
  struct Case {
    const char* name;
    int64_t openAt;
    int64_t good;  // the bytes the reads give before their end
    Error end;
  };
  for (const Case& c : std::vector<Case>{{"big", 0, size, ErrEOF},
                                         {"big", 3 * 65536 + 5, size, ErrEOF},
                                         {"bad", 0, 40 * 65536, ErrDareAuthentication},
                                         {"bad", 65536 + 1, 40 * 65536, ErrDareAuthentication},
                                         {"cut", 0, 48 * 65536, ErrDareTruncated}}) {
    // One read at a time, and two in flight: the second starts where the first will end, before
    // the first has answered, as a downloading head keeps them.
    for (bool twoInFlight : {false, true}) {
      SCOPED_TRACE(Sprintf("%s opened at %d%s", c.name, c.openAt, twoInFlight ? ", two in flight" : ""));
      auto f = fs->Open(ctx, std::string("/") + c.name, c.openAt);
      ASSERT_TRUE(f.has_value()) << ErrorText(f.error());
      std::string got;
      Error end;
      // Whole MiB and pieces that end inside a package, on one and on several threads.
      auto size = [](size_t i) -> size_t { return i % 2 ? (3 << 20) + 7 : 1 << 20; };
      for (size_t i = 0; !end && i < 20; i += twoInFlight ? 2 : 1) {
        std::string buf(size(i), '\0'), next(twoInFlight ? size(i + 1) : 0, '\0');
        const int64_t at = static_cast<int64_t>(got.size());
        IOResult r, rn;
        std::thread second;
        if (twoInFlight) second = std::thread([&] { rn = (*f)->ReadAt(next, at + static_cast<int64_t>(buf.size())); });
        r = (*f)->ReadAt(buf, at);
        if (second.joinable()) second.join();
        got.append(buf.data(), static_cast<size_t>(r.n));
        end = r.err;
        if (!end) {
          ASSERT_EQ(r.n, static_cast<int64_t>(buf.size()));
        }
        if (!twoInFlight) continue;
        if (end) {
          // Nothing lies after the first read's end: the second one meets it too.
          EXPECT_TRUE(Is(rn.err, c.end)) << ErrorText(rn.err);
          EXPECT_EQ(rn.n, 0);
          continue;
        }
        got.append(next.data(), static_cast<size_t>(rn.n));
        end = rn.err;
        if (!end) {
          ASSERT_EQ(rn.n, static_cast<int64_t>(next.size()));
        }
      }
      EXPECT_TRUE(Is(end, c.end)) << ErrorText(end);
      const std::string want = data.substr(static_cast<size_t>(c.openAt), static_cast<size_t>(c.good - c.openAt));
      size_t diff = 0;
      while (diff < std::min(got.size(), want.size()) && got[diff] == want[diff]) ++diff;
      EXPECT_TRUE(got == want) << got.size() << " bytes, " << want.size() << " wanted, first difference at " << diff;
      EXPECT_FALSE((*f)->Close());
    }
  }
}

TEST_F(CryptFSTest, ListingsShowPlainSizes) {
  ASSERT_FALSE(fs->MkdirAll(ctx, "/docs"));
  ASSERT_FALSE(put(*fs, "/docs/a.txt", content(100)));
  ASSERT_FALSE(put(*fs, "/docs/b.bin", content(65537)));
  ASSERT_FALSE(fs->MkdirAll(ctx, "/docs/sub"));
  ASSERT_EQ(::symlink(p("docs/none").c_str(), p("docs/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(p("docs/b.bin").c_str(), p("docs/link.bin").c_str()), 0);
  auto l = fs->ReadDir(ctx, "/docs");
  ASSERT_TRUE(l.has_value()) << ErrorText(l.error());
  EXPECT_EQ((*l)->SvcName(), "vfs-cryptfs-dir");
  std::map<std::string, std::pair<int64_t, bool>> got;
  for (const auto& e : (*l)->ListAll()) got[e->Name()] = {e->Size(), e->IsDir()};
  EXPECT_EQ(got["a.txt"], (std::pair<int64_t, bool>{100, false}));
  EXPECT_EQ(got["b.bin"], (std::pair<int64_t, bool>{65537, false}));
  EXPECT_EQ(got["link.bin"], (std::pair<int64_t, bool>{65537, false}));
  EXPECT_EQ(got["dangling"], (std::pair<int64_t, bool>{0, false}));
  EXPECT_TRUE(got["sub"].second);
  auto dirSt = fs->Stat(ctx, "/docs/sub");
  ASSERT_TRUE(dirSt.has_value());
  EXPECT_EQ((*dirSt)->Mode(), ModeNewDir);
  auto pattern = fs->ReadDir(ctx, "/docs/*.txt");
  ASSERT_TRUE(pattern.has_value());
  ASSERT_EQ((*pattern)->Count(), 1);
  EXPECT_EQ((*pattern)->ListAll()[0]->Size(), 100);
  EXPECT_TRUE(Is(fs->ReadDir(ctx, "/docs/a.txt").error(), ErrNotDir));
  // Hash and TreeSize see the stored bytes.
  auto h = fs->Hash(ctx, "/docs/a.txt", "sha256", 0, 0);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, sha256Hex(readFile(p("docs/a.txt"))));
  EXPECT_NE(*h, sha256Hex(content(100)));
}

TEST_F(CryptFSTest, ImportExportAndCopies) {
  const std::string data = content(200000, 4);
  ASSERT_FALSE(fs->ImportFromReader(ctx, *std::make_unique<StringReader>(data), "/in/deep/file"));
  EXPECT_EQ(fs->Stat(ctx, "/in/deep/file").value()->Size(), 200000);
  EXPECT_EQ(rec.find("ImportFromReader", "imported")->sent,
            static_cast<int64_t>(readFile(p("in/deep/file")).size()) - 36);
  StringWriter out;
  ASSERT_FALSE(fs->ExportToWriter(ctx, "/in/deep/file", out));
  EXPECT_EQ(out.out, data);
  EXPECT_EQ(rec.find("ExportToWriter", "exported")->recv, 200000);

  // Local files: import encrypts, export decrypts.
  const testsupport::TempDir localScratch("vorn-localfs"), plainScratch("vorn-localfs");
  const std::string& localDir = localScratch.path();
  writeFile(localDir + "/src", data);
  ASSERT_FALSE(fs->ImportFile(ctx, localDir + "/src", "/imported"));
  EXPECT_NE(readFile(p("imported")), data);
  ASSERT_FALSE(fs->ExportFile(ctx, "/imported", localDir + "/sub/out"));
  EXPECT_EQ(readFile(localDir + "/sub/out"), data);

  // A failed export (wrong pass phrase) leaves the existing local file as it was.
  writeFile(localDir + "/keep", "precious");
  auto other = make("wrong");
  EXPECT_TRUE(Is(other->ExportFile(ctx, "/imported", localDir + "/keep"), ErrDareAuthentication));
  EXPECT_EQ(readFile(localDir + "/keep"), "precious");
  // A failing source leaves the existing stored file as it was, and no temporary file behind.
  class failing final : public Reader {
   public:
    IOResult Read(std::span<char> buf) override {
      if (n_++ < 3) return {static_cast<int64_t>(std::min<size_t>(buf.size(), 1000)), {}};
      return {0, Error::New("source broke")};
    }
    int n_ = 0;
  } bad;
  const std::string before = readFile(p("imported"));
  EXPECT_EQ(fs->ImportFromReader(ctx, bad, "/imported").Message(), "source broke");
  EXPECT_EQ(readFile(p("imported")), before);
  auto all = fs->ReadDir(ctx, "/");
  ASSERT_TRUE(all.has_value());
  for (const auto& e : (*all)->ListAll()) EXPECT_EQ(e->Name().find(".vorn-"), std::string::npos) << e->Name();

  // Copies to a plain local folder carry the plain content; a move removes the source.
  const std::string& plainDir = plainScratch.path();
  auto plain = New({WithRoot(plainDir), WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}}))});
  ASSERT_TRUE(plain.has_value());
  ASSERT_FALSE(fs->CopyToVFS(ctx, "/imported", **plain, "/copies/c1"));
  EXPECT_EQ(readFile(plainDir + "/copies/c1"), data);
  EXPECT_NE(rec.find("CopyToVFS", "copied"), nullptr);
  ASSERT_FALSE(fs->MoveToVFS(ctx, "/imported", **plain, "/copies/c2"));
  EXPECT_EQ(readFile(plainDir + "/copies/c2"), data);
  EXPECT_FALSE(std::filesystem::exists(p("imported")));
  // And from the plain folder into the encrypted one, through its OpenFile.
  ASSERT_FALSE((*plain)->CopyToVFS(ctx, "/copies/c1", *fs, "/back"));
  out.out.clear();
  ASSERT_FALSE(fs->ExportToWriter(ctx, "/back", out));
  EXPECT_EQ(out.out, data);
}

// The cipher streams stop between chunks once the context has ended: an import keeps the stored
// file as it was, an export stops after the chunk during which the context ended.
TEST_F(CryptFSTest, ImportsAndExportsStopWhenTheContextEnds) {
  const std::string data = content(3 << 20, 6);  // more than one chunk of the cipher streams
  ASSERT_FALSE(fs->ImportFromReader(ctx, *std::make_unique<StringReader>(data), "/f"));
  const std::string stored = readFile(p("f"));

  auto [importCtx, endImport] = WithCancel(Background());
  class cancellingSource final : public Reader {
   public:
    explicit cancellingSource(CancelFunc cancel) : cancel_(std::move(cancel)) {}
    IOResult Read(std::span<char> buf) override {
      ++reads;
      cancel_();  // the context ends while this chunk is on its way
      return {static_cast<int64_t>(std::min<size_t>(buf.size(), 1000)), {}};
    }
    int reads = 0;

   private:
    CancelFunc cancel_;
  } source(endImport);
  EXPECT_TRUE(Is(fs->ImportFromReader(importCtx, source, "/f"), ErrCanceled));
  EXPECT_EQ(source.reads, 1);
  EXPECT_EQ(readFile(p("f")), stored);

  auto [exportCtx, endExport] = WithCancel(Background());
  class cancellingSink final : public Writer {
   public:
    explicit cancellingSink(CancelFunc cancel) : cancel_(std::move(cancel)) {}
    IOResult Write(std::string_view d) override {
      out.append(d);
      cancel_();
      return {static_cast<int64_t>(d.size()), {}};
    }
    std::string out;

   private:
    CancelFunc cancel_;
  } sink(endExport);
  EXPECT_TRUE(Is(fs->ExportToWriter(exportCtx, "/f", sink), ErrCanceled));
  EXPECT_FALSE(sink.out.empty());
  EXPECT_LT(sink.out.size(), data.size());
  EXPECT_EQ(sink.out, data.substr(0, sink.out.size()));
}

TEST_F(CryptFSTest, CloseReturnsTheEncryptionTaskFailure) {
  // The stored file may not grow past 150,000 bytes: the host refuses the last package.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit lim = old;
  lim.rlim_cur = 150000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  Error err = put(*fs, "/big", content(149990));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(err) << "Close reported success for a file that was not stored";
  EXPECT_NE(err.Message().find("too large"), std::string::npos) << err.Message();
  EXPECT_TRUE(rec.find("Encrypt", "done")->err.size() > 0);
}

// A write that is cut (CloseWithError), fails or is dropped unclosed never replaces the stored
// file, nor creates one; no temporary file stays behind.
TEST_F(CryptFSTest, OnlyACleanCloseStoresAWrite) {
  const std::string old = content(100000, 8);
  ASSERT_FALSE(put(*fs, "/keep", old));
  const Error cut = Error::New("link dropped");
  enum How { Cut, Dropped };
  for (How how : {Cut, Dropped}) {
    for (const char* path : {"/keep", "/new"}) {
      SCOPED_TRACE(std::string(path) + (how == Cut ? " cut" : " dropped"));
      auto f = fs->OpenFile(ctx, path, OpenCopyTarget);
      ASSERT_TRUE(f.has_value()) << ErrorText(f.error());
      ASSERT_EQ((*f)->Write(content(200000, 9)).n, 200000);
      if (how == Cut) {
        EXPECT_TRUE(Is((*f)->CloseWithError(cut), cut));
        // Whatever comes after the cut does not store the file either.
        EXPECT_TRUE(Is((*f)->Close(), cut));
      }
      f->reset();
    }
    StringWriter out;
    ASSERT_FALSE(fs->ExportToWriter(ctx, "/keep", out));
    EXPECT_EQ(out.out, old);
    EXPECT_FALSE(std::filesystem::exists(p("new")));
  }
  // The flags are checked against the file as it stands.
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/keep", OpenCopyTarget | OpenExclusive).error(), ErrExist));
  ASSERT_EQ(::chmod(p("keep").c_str(), 0444), 0);
  if (::geteuid() != 0) {
    EXPECT_TRUE(Is(fs->OpenFile(ctx, "/keep", OpenCopyTarget).error(), ErrPermission));
  }
  ASSERT_EQ(::chmod(p("keep").c_str(), 0640), 0);
  // A clean Close replaces the file and keeps its permissions.
  const std::string fresh = content(5000, 10);
  ASSERT_FALSE(put(*fs, "/keep", fresh));
  StringWriter out;
  ASSERT_FALSE(fs->ExportToWriter(ctx, "/keep", out));
  EXPECT_EQ(out.out, fresh);
  struct stat st {};
  ASSERT_EQ(::stat(p("keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".vorn-"), std::string::npos) << e.path();
  }
}

TEST_F(CryptFSTest, CloseDuringDecryptionAndBufferCleanup) {
  const std::string data = content(4 << 20, 5);
  ASSERT_FALSE(put(*fs, "/big", data));
  for (int i = 0; i < 20; ++i) {
    auto f = fs->Open(ctx, "/big", i * 1000);
    ASSERT_TRUE(f.has_value());
    std::string buf(1000, '\0');
    if (i % 2) {
      EXPECT_EQ((*f)->Read(buf).n, 1000);
    }
    // Close from another task while the decryption task runs, then close again.
    std::thread t([&] { EXPECT_FALSE((*f)->Close()); });
    t.join();
    EXPECT_FALSE((*f)->Close());
    IOResult r = (*f)->Read(buf);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(Is(r.err, ErrEOF));
  }
  // No pipe buffer of a closed file stays open.
  int buffers = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.find("vorn-pipe-") != std::string::npos) ++buffers;
  }
  EXPECT_EQ(buffers, 0);
}

TEST_F(CryptFSTest, ReferenceImplementationReadsAndWritesTheFolder) {
  if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "python3-cryptography is missing";
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  const char* src = std::getenv("VORN_SOURCE_DIR");
  const std::string ref = std::string(src ? src : "../..") + "/tests/dare/dare_ref.py";
  const std::string data = content(3 * 65536 + 99, 6);
  ASSERT_FALSE(put(*fs, "/ours", data));
  auto run = [&](const std::string& args) {
    return std::system(("/usr/bin/python3 '" + ref + "' " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(run("decrypt --pass 'correct horse' '" + p("ours") + "' '" + p("ours.plain") + "'"), 0);
  EXPECT_EQ(readFile(p("ours.plain")), data);
  writeFile(p("plain"), data);
  ASSERT_EQ(run("encrypt --pass 'correct horse' --suite chacha --version 1 '" + p("plain") + "' '" + p("theirs") + "'"),
            0);
  EXPECT_EQ(fs->Stat(ctx, "/theirs").value()->Size(), static_cast<int64_t>(data.size()));
  auto f = fs->Open(ctx, "/theirs", 65537);
  ASSERT_TRUE(f.has_value());
  Error end;
  EXPECT_EQ(drain(**f, &end), data.substr(65537));
  EXPECT_TRUE(Is(end, ErrEOF));
  EXPECT_FALSE((*f)->Close());
}

// Positioned reads of stored files written by the reference implementation, in both DARE versions
// and both ciphers, of a file one package and a byte long and of one of many packages: at package
// edges, the last byte and past the end; on a fresh handle (the bytes still to come from the
// decryption task) and after a sequential read (bytes already handed on).
TEST_F(CryptFSTest, PositionedReadsInEveryStreamVariant) {
  if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "python3-cryptography is missing";
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  const char* src = std::getenv("VORN_SOURCE_DIR");
  const std::string ref = std::string(src ? src : "../..") + "/tests/dare/dare_ref.py";
  struct Variant {
    const char* name;
    const char* args;  // empty: written by this back end
  };
  const std::vector<Variant> variants = {{"1.0 AES-GCM", "--version 1 --suite aes"},
                                         {"1.0 ChaCha20", "--version 1 --suite chacha"},
                                         {"2.0 AES-GCM", "--version 2 --suite aes"},
                                         {"2.0 ChaCha20", "--version 2 --suite chacha"},
                                         {"2.0 written here", ""}};
  // One package and a byte, and many packages with a short last one.
  for (const int64_t size : {int64_t{65537}, int64_t{(3 << 20) + 17}}) {
    SCOPED_TRACE(Sprintf("%d bytes", size));
    const std::string data = content(static_cast<size_t>(size), 7);
    writeFile(p("plain"), data);
    // The sequential read before the second pass: into the second package, or (one package and a
    // byte) up to just before the first package's end.
    const int64_t seqRead = size > 70010 ? 70000 : 65520;
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.name);
      const std::string name = Sprintf("v%d-%d", static_cast<int64_t>(&v - variants.data()), size);
      if (*v.args) {
        ASSERT_EQ(std::system(("/usr/bin/python3 '" + ref + "' encrypt --pass 'correct horse' " + v.args + " '" +
                               p("plain") + "' '" + p(name) + "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
      } else {
        ASSERT_FALSE(put(*fs, "/" + name, data));
        ASSERT_EQ(std::system(("/usr/bin/python3 '" + ref + "' decrypt --pass 'correct horse' '" + p(name) + "' '" +
                               p(name + ".check") + "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
        ASSERT_EQ(readFile(p(name + ".check")), data);
      }
      for (bool afterRead : {false, true}) {
        for (int64_t off : {int64_t{0}, int64_t{1}, int64_t{5000}, int64_t{65530}, int64_t{65535}, int64_t{65536},
                            int64_t{65537}, size - 1, size, size + 10}) {
          SCOPED_TRACE(Sprintf("offset %d, %s", off, afterRead ? "after a sequential read" : "fresh handle"));
          auto f = fs->Open(ctx, "/" + name, 0);
          ASSERT_TRUE(f.has_value()) << ErrorText(f.error());
          if (afterRead) {
            std::string head(static_cast<size_t>(seqRead), '\0');
            size_t got = 0;
            while (got < head.size()) {
              IOResult r = (*f)->Read(std::span<char>(head.data() + got, head.size() - got));
              ASSERT_FALSE(r.err) << ErrorText(r.err);
              got += static_cast<size_t>(r.n);
            }
            ASSERT_EQ(head, data.substr(0, head.size()));
          }
          std::string buf(5000, '\0');
          IOResult r = (*f)->ReadAt(buf, off);
          const int64_t want = std::clamp<int64_t>(size - off, 0, 5000);
          EXPECT_EQ(r.n, want);
          if (want < 5000) {
            EXPECT_TRUE(Is(r.err, ErrEOF)) << ErrorText(r.err);
          } else {
            EXPECT_FALSE(r.err) << ErrorText(r.err);
          }
          if (want > 0) {
            const size_t n = static_cast<size_t>(r.n);
            EXPECT_TRUE(buf.substr(0, n) == data.substr(static_cast<size_t>(off), n));
          }
          if (afterRead) {
            // The stream goes on where the sequential read stopped.
            std::string next(10, '\0');
            IOResult n = (*f)->Read(next);
            EXPECT_EQ(n.n, 10);
            EXPECT_EQ(next, data.substr(static_cast<size_t>(seqRead), 10));
          }
          EXPECT_FALSE((*f)->Close());
        }
      }
    }
  }
}

// The back ends' temporary files: the ones an earlier process left (written before this process
// started) are swept, at any depth, by the first build on their folder; one of this process (an
// open write's) is never listed and outlives another build on the same folder; names that only
// look alike are the owner's files, listed and kept.
TEST(OwnTemporaryFiles, HiddenFromListingsAndSweptAtTheFirstBuild) {
  const auto perms = NewPermissionChecker({{"/", AllPermissions()}});
  struct row {
    const char* name;
    std::function<Result<VirtualFSPtr>(const std::string&)> build;
  };
  const row rows[] = {
      {"local",
       [&](const std::string& root) {
         return New({WithRoot(root), WithPermissionChecker(perms)});
       }},
      {"encrypted",
       [&](const std::string& root) {
         return NewCryptFS("pass", {WithRoot(root), WithPermissionChecker(perms)});
       }},
  };
  const std::vector<std::string> stale = {"/.a.txt.vorn-0123456789abcdef", "/sub/.b.vorn-0123456789ab"};
  const std::vector<std::string> alike = {"/.c.txt.vorn-xyz", "/.vorn-0123456789abcdef", "/d.vorn-0123456789abcdef",
                                          "/.e.vorn-0123456789ABCDEF", "/.f.vorn-0123456789abcde"};
  const std::string fresh = "/.g.vorn-fedcba9876543210";
  const Context ctx;
  auto names = [&](VirtualFS& v, const std::string& folder) {
    std::set<std::string> out;
    auto l = v.ReadDir(ctx, folder);
    EXPECT_TRUE(l.has_value()) << ErrorText(l.error());
    if (l)
      for (const auto& e : (*l)->ListAll()) out.insert(e->Name());
    return out;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const testsupport::TempDir scratch("vorn-localfs");
    const std::string& root = scratch.path();
    ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
    const auto before = std::chrono::system_clock::to_time_t(ProcessStart()) - 3600;
    const struct timespec old[2] = {{before, 0}, {before, 0}};
    for (const auto& n : stale) writeFile(root + n, "left by a killed process");
    for (const auto& n : alike) writeFile(root + n, "the owner's");
    writeFile(root + fresh, "being written");
    for (const auto* group : {&stale, &alike})
      for (const auto& n : *group) ASSERT_EQ(::utimensat(AT_FDCWD, (root + n).c_str(), old, 0), 0);

    auto fs = r.build(root);
    ASSERT_TRUE(fs.has_value()) << ErrorText(fs.error());
    for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(root + n)) << n;
    for (const auto& n : alike) EXPECT_TRUE(std::filesystem::exists(root + n)) << n;
    EXPECT_TRUE(std::filesystem::exists(root + fresh));
    std::set<std::string> want = {"sub"};
    for (const auto& n : alike) want.insert(n.substr(1));
    EXPECT_EQ(names(**fs, "/"), want);
    EXPECT_TRUE(names(**fs, "/sub").empty());
    EXPECT_EQ(names(**fs, "/.*").size(), alike.size() - 1);  // a pattern leaves them out too

    // An open write of the encrypted folder has its content under such a name until it closes.
    if (std::string_view(r.name) == "encrypted") {
      auto f = (*fs)->OpenFile(ctx, "/h.bin", OpenCopyTarget);
      ASSERT_TRUE(f.has_value()) << ErrorText(f.error());
      ASSERT_FALSE((*f)->Write("written before a second build").err);
      EXPECT_EQ(names(**fs, "/").count("h.bin"), 0u);
      auto again = r.build(root);
      ASSERT_TRUE(again.has_value());
      ASSERT_FALSE((*f)->Close());
      EXPECT_EQ(names(**again, "/").count("h.bin"), 1u);
    }
    int left = 0;
    for (const auto& e : std::filesystem::directory_iterator(root)) left += IsOwnTempName(e.path().filename().string());
    EXPECT_EQ(left, 1) << "only the temporary file written in this process is left";
  }
}

TEST(CryptFS, ConstructionFailureIsReturnedUnchanged) {
  auto r = NewCryptFS("", {WithRoot("/nonexistent/vorn/crypt/root")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotExist)) << ErrorText(r.error());
  auto info = wrapFileInfo(NewFileInfo("d", true, 4096, {}));
  EXPECT_EQ(info->Size(), 4096);
  EXPECT_EQ(wrapFileInfo(NewFileInfo("f", false, 36 + 65568 + 20, {}))->Size(), 65588);
}

}  // namespace
}  // namespace vorn::localfs
