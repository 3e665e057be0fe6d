// The script VFS object through ZeltanEngine::Run: local folders (plain and encrypted), a host
// back end with short reads and a failing close, and the remote back ends on their loopback peers
// (s3rver, OpenSSH's sshd, azurite, the GCS fake).
#include "zeltan/jsapi/vfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "tests/servers/servers.h"
#include "utilz/json.h"
#include "utilz/url.h"
#include "vfsz/azurefs/azure_fs_impl.h"
#include "vfsz/gcsfs/gcs_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/sftpfs/sftp_fs_impl.h"
#include "vfsz/vfsz/perms.h"
#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using testing::Engine;
using testing::js;
using testing::Tree;
namespace fs = std::filesystem;
namespace ts = testservers;

// Both FAIL and GTEST_SKIP return from the enclosing function, so this works only directly in a
// test body or another function that returns void. The order matters: when the peers are required,
// FAIL returns first and a missing peer can't pass as a skip. The condition is tested for truth
// only, so a pointer or a smart pointer can be given, and the reason text is read after the start
// call has filled it in.
#define NEED(p, why)                          \
  if (!(p)) {                                 \
    if (ts::PeersRequired()) FAIL() << (why); \
    GTEST_SKIP() << (why);                    \
  }

std::string readFile(const std::string& p) { return utilz::testing::ReadFile(p); }

// binary gives n bytes counting up from 0 (modulo 256).
std::string binary(size_t n) {
  std::string s(n, '\0');
  // Each byte equals its own offset modulo 256, so a check can work out the expected byte without
  // holding the data. Offset 1000 holds 1000 - 3 * 256 = 232, or 0xe8.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
  return s;
}

// ---- construction ---------------------------------------------------------------------------

TEST(VfsBridge, ConstantsAndConstructionErrorsEndTheRun) {
  Engine t;
  // The comparison is strict, so the types are pinned with the values: the origins must be the
  // numbers 0, 1 and 2, not their text. A mismatch throws in the script, which ends the run with
  // an error that the macro prints.
  EXPECT_SCRIPT_OK(t, R"(
    const want = {VfsTypeDisk: 'Disk', VfsTypeS3: 'S3', VfsTypeAzure: 'Azure', VfsTypeGCS: 'GCP', VfsTypeSFTP: 'SFTP',
      VfsTypeVorn: 'VORN', SortByName: 'name', SortByNameDirsFirst: 'namedf', SortBySize: 'size', SortByTime: 'time',
      SortAsc: 'asc', SortDesc: 'desc', FromStart: 0, FromCurrent: 1, FromEnd: 2};
    for (const k in want) if (globalThis[k] !== want[k]) throw Error(k + ' is ' + globalThis[k]);
  )");

  // The call is pasted into a script as it stands, so it must be a single expression. The error is
  // only the part behind the engine's fixed prefix, which is added at the comparison.
  struct Case {
    std::string name, call, error;
  };
  // Where several arguments are bad at once, the expected text shows which check comes first: the
  // type is judged before the target. The VORN row has a usable target and still fails, with a
  // message of its own rather than the unknown-type one.
  for (const Case& c : std::vector<Case>{
           {"empty target", "new VirtualFS(VfsTypeDisk, '', '')", "vfsz: invalid argument: target"},
           {"empty type before target", "new VirtualFS('', '', '')", "vfsz: invalid argument: vfstype"},
           {"VORN whatever the target", "new VirtualFS(VfsTypeVorn, '/tmp', '{}')",
            "vfsz: VORN support not available (GetVornClient not configured)"},
           {"constructor error unchanged", "new VirtualFS(VfsTypeS3, 's3:///x', '{}')", "bucket name cannot be empty"},
           {"called without new", "VirtualFS(VfsTypeDisk, '', '')", "vfsz: invalid argument: target"},
           // Only the exact type words build: a wrong case or an unknown word is no local folder.
           {"lower-case disk", "new VirtualFS('disk', '/tmp', '')",
            "vfsz: unknown VFS type \"disk\" (known types: Disk, SFTP, S3, Azure, GCP)"},
           {"GCS for GCP", "new VirtualFS('GCS', '/tmp', '')",
            "vfsz: unknown VFS type \"GCS\" (known types: Disk, SFTP, S3, Azure, GCP)"},
           {"lower-case s3", "new VirtualFS('s3', 's3://b', '{}')",
            "vfsz: unknown VFS type \"s3\" (known types: Disk, SFTP, S3, Azure, GCP)"},
           {"unknown word", "new VirtualFS('whatever', '/tmp', '')",
            "vfsz: unknown VFS type \"whatever\" (known types: Disk, SFTP, S3, Azure, GCP)"},
       }) {
    // A new engine for each row starts with an empty capture, so a word logged by one row can't
    // spoil the check of the next.
    Engine e;
    // The three log words tell apart the ways out of a constructor: 'built' if it returned,
    // 'caught' if it threw a script exception, 'finally' if the script was unwound at all. None
    // may show up, because a construction error ends the whole run and a script can't handle it.
    Error err = e.run("try { " + c.call + "; Log('built'); } catch (x) { Log('caught'); } finally { Log('finally'); }");
    EXPECT_EQ(ErrorText(err), "scripting engine recovered from: " + c.error) << c.name;
    for (const char* word : {"built", "caught", "finally"}) EXPECT_FALSE(e.has({word})) << c.name << ": " << word;
  }
}

TEST(VfsBridge, TypeWordsAndDiskPayloads) {
  Tree tree;
  tree.write("plain/a.txt", "plain");
  fs::create_directories(tree / "crypt");
  // The folder paths become quoted script literals here because they are spliced into the source
  // below; a quote or backslash in a path would otherwise break the script.
  std::string plain = js(tree / "plain"), crypt = js(tree / "crypt");
  Engine t;
  // The encrypted object takes the 5 bytes of a.txt through ImportFile, reads them back as clear
  // text and reports size 5, the length before encryption. A second object over the same folder
  // without a pass phrase then reads the same name and must see something else, so the encryption
  // is shown to happen in storage and not only in the reading object.
  EXPECT_SCRIPT_OK(t, R"(
    // A Disk payload without a pass phrase builds a plain local folder rooted at the target.
    for (const payload of ['', '{}', 'not json', '{"encryption_pass": ""}']) {
      const r = new VirtualFS(VfsTypeDisk, )" +
                          plain + R"(, payload).ReadFileAsText('/a.txt', 0, 0, FromStart);
      if (!r.Ok() || r.Data() !== 'plain') throw Error(payload + ': ' + r.ErrorMsg());
    }
    const enc = new VirtualFS(VfsTypeDisk, )" +
                          crypt + R"(, '{"encryption_pass": "a pass phrase"}');
    if (!enc.ImportFile()" +
                          js(tree / "plain/a.txt") + R"(, '/e.txt').Ok()) throw Error('import');
    if (enc.ReadFileAsText('/e.txt', 0, 0, FromStart).Data() !== 'plain') throw Error('encrypted read');
    if (enc.Stat('/e.txt').Info().Size !== 5) throw Error('plain size');
    const raw = new VirtualFS(VfsTypeDisk, )" +
                          crypt + R"(, '').ReadFileAsText('/e.txt', 0, 0, FromStart);
    if (!raw.Ok() || raw.Data() === 'plain') throw Error('the plain view sees the stored bytes');
  )");
  // The stored file is read straight from the disk, past every VFS object. It must be longer than
  // the 5 bytes of clear text and must not contain them.
  std::string stored = readFile(tree / "crypt/e.txt");
  EXPECT_GT(stored.size(), 5u);
  EXPECT_EQ(stored.find("plain"), std::string::npos);
  // The back ends log through the run: their lines carry the run's fields.
  EXPECT_TRUE(t.has({"\"subsystem\":\"scripting\"", "\"originator\":\"vfs-localfs\"", "\"scriptId\":\"id-1\""}));
  // This originator differs from the plain folder's, which confirms that the pass phrase chose
  // another back end and not just another setting.
  EXPECT_TRUE(t.has({"\"originator\":\"vfs-cryptfs\""}));
}

// ---- reading and writing ----------------------------------------------------------------------

TEST(VfsBridge, ReadFileOffsetsLengthsAndErrors) {
  Tree tree;
  tree.write("h", binary(100));
  tree.write("big", binary(100000));
  tree.write("empty", "");
  // The length must be given: the text starts with a zero byte, and without the 2 the string would
  // be built as a C string and come out empty.
  tree.write("two", std::string("\x00\xab", 2));
  // The two escaped bytes are one character in UTF-8, so the file has 6 bytes and the text read
  // back has 5 characters.
  tree.write("t", "h\xc3\xa9llo");
  fs::create_directories(tree / "sub");
  Engine t;
  // A maximum of 0 or below reads up to 32768 bytes. In the 100-byte file, offset 100 is a good
  // read of nothing while 101 is an error, and 1000 bytes asked for at 95 give the 5 that are
  // left. The FromEnd rows pin that a read at -20 starts at byte 0, not at 80, and that one at +5
  // is empty. Rows for empty results leave out the first byte, as the loop over the data then
  // never runs.
  EXPECT_SCRIPT_OK(t, "const v = new VirtualFS(VfsTypeDisk, " + js(tree.path()) + R"(, '');
    // path, maximum length, offset, origin -> length read, first byte
    const rows = [
      ['/big', 0, 0, FromStart, 32768, 0], ['/big', -4, 0, FromStart, 32768, 0], ['/empty', 0, 0, FromStart, 0],
      ['/h', 10, 5, FromStart, 10, 5], ['/h', 10, 100, FromStart, 0], ['/h', 3, 50, FromStart, 3, 50],
      ['/h', 10, -20, FromEnd, 10, 0], ['/h', 10, 5, FromEnd, 0], ['/h', 10, 7, FromCurrent, 10, 7],
      ['/h', 1000, 95, FromStart, 5, 95],
    ];
    for (const [p, max, off, origin, n, first] of rows) {
      const r = v.ReadFileAsBytes(p, max, off, origin);
      const what = JSON.stringify([p, max, off, origin]);
      if (!r.Ok() || r.ErrorMsg() !== '' || r.Error() !== null) throw Error(what + ': ' + r.ErrorMsg());
      const d = r.Data();
      if (!Array.isArray(d) || d.length !== n) throw Error(what + ' gave ' + d.length + ' bytes');
      for (let i = 0; i < d.length; i++) if (d[i] !== (first + i) % 256) throw Error(what + ' byte ' + i);
    }
    const fails = [
      [v.ReadFileAsBytes('/h', 10, 101, FromStart), 'offset 101 cannot be larger than file size 100'],
      [v.ReadFileAsText('/sub', 0, 0, FromStart), 'vfsz: cannot read a directory'],
      [v.ReadFileAsHex('/missing', 0, 0, FromStart), null],
    ];
    for (const [r, msg] of fails) {
      if (r.Ok() || r.Error() === null || r.Error().message !== r.ErrorMsg()) throw Error('failure record');
      if (msg !== null && r.ErrorMsg() !== msg) throw Error(r.ErrorMsg());
      if (r.Data().length !== 0) throw Error('data on failure');
    }
    if (v.ReadFileAsBytes('/missing', 0, 0, 0).Data().length !== 0) throw Error('bytes on failure');
    if (v.ReadFileAsHex('/two', 0, 0, FromStart).Data() !== '00ab') throw Error('hex');
    if (v.ReadFileAsText('/t', 0, 0, FromStart).Data() !== 'h\u00e9llo') throw Error('text');
  )");
}

TEST(VfsBridge, WriteFileOverwritesInPlaceAndNeverCreates) {
  Tree tree;
  std::string ten = tree.write("ten", "0123456789");
  Engine t;
  // The three writes build on each other. 'ab' at 0 turns 0123456789 into ab23456789; the bytes at
  // 4 give ab23ABC789, with 256 + 0x43 cut down to 0x43; the hex 5859 is XY and lands at 10 - 2 =
  // 8, giving ab23ABC7XY. The failing calls come last and aim at offset 0, so damage from them
  // would show in the file's first bytes.
  EXPECT_SCRIPT_OK(t, "const v = new VirtualFS(VfsTypeDisk, " + js(tree.path()) + R"(, '');
    const ok = (r, what) => { if (!r.Ok()) throw Error(what + ': ' + r.ErrorMsg()); };
    ok(v.WriteFileAsText('/ten', 'ab', 0, FromStart), 'text');
    ok(v.WriteFileAsBytes('/ten', [0x41, 0x42, 256 + 0x43], 4, FromStart), 'bytes');
    ok(v.WriteFileAsHex('/ten', '5859', -2, FromEnd), 'hex from the end');
    const fails = [
      [v.WriteFileAsText('/missing', 'ab', 0, FromStart), /no such file/],
      [v.WriteFileAsHex('/ten', 'abc', 0, FromStart), /^encoding\/hex: odd length hex string$/],
      [v.WriteFileAsHex('/ten', 'zz', 0, FromStart), /^encoding\/hex: invalid byte: U\+007A 'z'$/],
      [v.WriteFileAsBytes('/ten', 'text', 0, FromStart), /^vfsz: the data must be an array of byte values$/],
    ];
    for (const [r, re] of fails) if (r.Ok() || !re.test(r.ErrorMsg())) throw Error(r.ErrorMsg());
  )");
  EXPECT_EQ(readFile(ten), "ab23ABC7XY");
  // A write to a missing path must fail without leaving an empty file behind; the script sees only
  // the error, so the folder is checked here.
  EXPECT_FALSE(fs::exists(tree / "missing"));
}

// A host back end over a local folder whose files answer reads a few bytes at a time and whose
// closes of written files fail, as a network back end's upload at close can.
class shortReadFS final : public vfsz::BaseFS {
 public:
  explicit shortReadFS(vfsz::VirtualFSPtr inner) : in_(std::move(inner)) {}
  class file final : public vfsz::File {
   public:
    // The flag is fixed when the file is opened and decides one thing only: what Close answers.
    file(vfsz::FilePtr f, bool written) : f_(std::move(f)), written_(written) {}
    // The inner file is closed in both cases, so the data reaches the folder and the handle is
    // released even when a failure is reported. For a written file the made-up error replaces
    // whatever the inner close gave.
    Error Close() override {
      Error e = f_->Close();
      return written_ ? Error::New("upload failed: the store went away") : e;
    }
    // At most 7 bytes come back per call, whatever the buffer holds. The 50-byte read of the test
    // therefore needs at least eight calls, as seven give only 49; a caller that stops after one
    // read gets 7.
    vfsz::IOResult Read(std::span<char> buf) override { return f_->Read(buf.first(std::min<size_t>(buf.size(), 7))); }
    vfsz::IOResult ReadAt(std::span<char> buf, int64_t off) override { return f_->ReadAt(buf, off); }
    Result<int64_t> Seek(int64_t off, int whence) override { return f_->Seek(off, whence); }
    Result<vfsz::FileInfoPtr> Stat() override { return f_->Stat(); }
    vfsz::IOResult Write(std::string_view d) override { return f_->Write(d); }
    vfsz::IOResult WriteAt(std::string_view d, int64_t off) override { return f_->WriteAt(d, off); }

   private:
    vfsz::FilePtr f_;
    bool written_;
  };
  Result<vfsz::FileInfoPtr> Stat(const Context& ctx, const std::string& p) override {
    // The flag is set here and nowhere else, so it tells only about calls that reach Stat. It is
    // never cleared, which lets the test look at it once after the runs.
    if (ctx.Deadline()) sawDeadline = true;
    return in_->Stat(ctx, p);
  }
  bool sawDeadline = false;
  Result<vfsz::FilePtr> Open(const Context& ctx, const std::string& p, int64_t off) override {
    auto f = in_->Open(ctx, p, off);
    if (!f) return f;
    // Files opened this way are marked as not written, so their Close passes the inner result on.
    // An open error is returned before any wrapping.
    return vfsz::FilePtr(std::make_shared<file>(*f, false));
  }
  Result<vfsz::FilePtr> OpenFile(const Context& ctx, const std::string& p, int flags) override {
    auto f = in_->OpenFile(ctx, p, flags);
    if (!f) return f;
    // Every file from OpenFile counts as written, whatever its flags, so closing it always reports
    // the upload failure.
    return vfsz::FilePtr(std::make_shared<file>(*f, true));
  }
  // This and the next two calls go straight through. An operation that is not overridden in this
  // class gets what BaseFS does and never reaches the inner folder.
  Result<vfsz::DirReaderPtr> ReadDir(const Context& ctx, const std::string& p) override { return in_->ReadDir(ctx, p); }
  Error RemoveAll(const Context& ctx, const std::string& p) override { return in_->RemoveAll(ctx, p); }
  Result<int64_t> TreeSize(const Context& ctx, const std::string& p) override { return in_->TreeSize(ctx, p); }

 private:
  vfsz::VirtualFSPtr in_;
};

TEST(VfsBridge, ShortReadsAreCompletedAndAFailedCloseIsReported) {
  Tree tree;
  tree.write("h", binary(100));
  // The checker grants every permission from the root down, so a failure in this test comes from
  // the wrapper's behaviour and not from a refused access.
  auto local =
      localfs::New({localfs::WithRoot(tree.path()),
                    localfs::WithPermissionChecker(vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}}))});
  ASSERT_TRUE(local);
  auto host = std::make_shared<shortReadFS>(*local);
  Engine t;
  vfsz::VirtualFSPtr current;
  // The getter holds a reference to the variable, not a copy of its value. One registration
  // therefore serves both runs: the first sees the null pointer and the script gets null, the
  // second sees the back end assigned in between.
  t.eng->AddExtension(GetCurrentVFSExtension([&current] { return current; }));
  EXPECT_SCRIPT_OK(t, "if (GetCurrentVFS() !== null) throw Error('no VFS gives null');");
  current = host;
  // The read starts at offset 10, so the last of its 50 bytes is 10 + 49 = 59; checking it shows
  // that the pieces were joined in order. For the write, the data itself goes through and only the
  // close fails, and that failure must still become the result of the call.
  EXPECT_SCRIPT_OK(t, R"(
    const v = GetCurrentVFS();
    const r = v.ReadFileAsBytes('/h', 50, 10, FromStart);
    if (!r.Ok() || r.Data().length !== 50 || r.Data()[49] !== 59) throw Error('short read: ' + r.Data().length);
    const w = v.WriteFileAsText('/h', 'xy', 0, FromStart);
    if (w.Ok() || w.ErrorMsg() !== 'upload failed: the store went away') throw Error('close: ' + w.ErrorMsg());
  )");
  EXPECT_FALSE(host->sawDeadline) << "calls on a borrowed back end carry no deadline";
  // A borrowed back end stays usable after the run.
  auto st = host->Stat(Background(), "/h");
  ASSERT_TRUE(st);
  // The two bytes overwrote the start of the file in place, so its size stays 100.
  EXPECT_EQ((*st)->Size(), 100);
}

// ---- listings and the other operations ------------------------------------------------------

void setMtime(const std::string& p, time_t secs) {
  // Access and modification time get the same value, with no nanoseconds, so a listing gives back
  // exact whole seconds.
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  // A failed assertion leaves only this helper; the test that called it goes on with the wrong
  // time and is marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(VfsBridge, ReadDirSortKeysAreExact) {
  Tree tree;
  // The three files are made so that each key gives another order: by name a, b, c; by size c, b,
  // a with 1, 3 and 10 bytes; by time b, c, a. A sort by the wrong key can't pass by chance.
  setMtime(tree.write("b.txt", "bbb"), 1'600'000'000);
  setMtime(tree.write("a.txt", "aaaaaaaaaa"), 1'700'000'000);
  setMtime(tree.write("c.txt", "c"), 1'650'000'000);
  fs::create_directories(tree / "z");
  fs::create_directories(tree / "d");
  Engine t;
  // Folders are filtered out for the size and time orders, since their sizes and times are not set
  // by the test. 'NAME' with 'DESC' gives the same list as the default, folders first and
  // ascending, because the key words must match in case. The time stamp of a.txt is 1700000000
  // seconds, which a script date gives as 1700000000000 milliseconds.
  EXPECT_SCRIPT_OK(t, "const v = new VirtualFS(VfsTypeDisk, " + js(tree.path()) + R"(, '');
    const names = (k, d) => v.ReadDir('/', k, d).Infos().filter(i => k !== 'size' || i.Type === 'FILE').map(i => i.Name).join(',');
    const rows = [
      [SortByNameDirsFirst, SortAsc, 'd,z,a.txt,b.txt,c.txt'], ['', '', 'd,z,a.txt,b.txt,c.txt'],
      ['NAME', 'DESC', 'd,z,a.txt,b.txt,c.txt'], [SortByName, SortAsc, 'a.txt,b.txt,c.txt,d,z'],
      [SortByName, SortDesc, 'z,d,c.txt,b.txt,a.txt'], [SortBySize, SortAsc, 'c.txt,b.txt,a.txt'],
      [SortBySize, SortDesc, 'a.txt,b.txt,c.txt'],
    ];
    for (const [k, d, want] of rows) if (names(k, d) !== want) throw Error(k + ' ' + d + ': ' + names(k, d));
    const byTime = v.ReadDir('/', SortByTime, SortAsc).Infos().filter(i => i.Type === 'FILE');
    if (byTime.map(i => i.Name).join(',') !== 'b.txt,c.txt,a.txt') throw Error('time');
    const a = byTime[2];
    if (a.Size !== 10 || !(a.TimeStamp instanceof Date) || a.TimeStamp.getTime() !== 1700000000000) throw Error('item');
    const dirs = v.ReadDir('/', SortByName, SortAsc).Infos().filter(i => i.Type === 'DIR').map(i => i.Name);
    if (dirs.join(',') !== 'd,z') throw Error('types');
    const missing = v.ReadDir('/nope', SortByName, SortAsc);
    if (missing.Ok() || missing.Infos().length !== 0) throw Error('missing folder');
  )");
}

TEST(VfsBridge, FolderFileAndMetadataOperations) {
  Tree tree;
  std::string src = tree.write("root/a.txt", "0123456789");
  tree.write("other/keep.txt", "k");
  Engine t;
  // These are the ids the file already has, so the system itself would allow the change; the
  // refusal expected from Chown can then come only from the back end.
  std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  // The steps depend on each other: the renamed file is cut to 4 bytes, and the later sizes, the
  // link target and the copy all rely on that. Lstat must name the link itself while Stat follows
  // it to the 4-byte file. A destination that is no VFS object must give an error record and not
  // throw, for the copy as well as for the move.
  EXPECT_SCRIPT_OK(t, "const v = new VirtualFS(VfsTypeDisk, " + js(tree / "root") + ", '');\n" +
                          "const o = new VirtualFS(VfsTypeDisk, " + js(tree / "other") + R"(, '');
    const ok = (r, what) => { if (!r.Ok()) throw Error(what + ': ' + r.ErrorMsg()); return r; };
    ok(v.Mkdir('/m'), 'Mkdir');
    ok(v.MkdirAll('/p/q/r'), 'MkdirAll');
    ok(v.Rmdir('/p/q/r'), 'Rmdir');
    ok(v.Rename('/a.txt', '/m/b.txt'), 'Rename');
    ok(v.Truncate('/m/b.txt', 4), 'Truncate');
    ok(v.Chmod('/m/b.txt', 0o600), 'Chmod');
    ok(v.Chtimes('/m/b.txt', new Date(1500000000000), new Date(1600000000000)), 'Chtimes');
    // The local back end keeps the node's platform rule: no owner changes.
    if (!/not supported/.test(v.Chown('/m/b.txt', )" +
                          uid + ", " + gid + R"().ErrorMsg())) throw Error('Chown');
    ok(v.Symlink('/m/b.txt', '/link'), 'Symlink');
    if (v.Lstat('/link').Info().Name !== 'link' || v.Stat('/link').Info().Size !== 4) throw Error('Lstat/Stat');
    const st = ok(v.Stat('/m/b.txt'), 'Stat').Info();
    if (st.Type !== 'FILE' || st.TimeStamp.getTime() !== 1600000000000) throw Error('Stat info');
    if (v.Stat('/m').Info().Type !== 'DIR') throw Error('Stat dir');
    if (ok(v.TreeSize('/m'), 'TreeSize').Size() !== 4) throw Error('TreeSize');
    if (v.TreeSize('/none').Size() !== 0 || v.Stat('/none').Info().Name !== '') throw Error('zero values');
    ok(v.CopyToVFS('/m/b.txt', o, '/copy.txt'), 'CopyToVFS');
    ok(o.MoveToVFS('/keep.txt', v, '/moved.txt'), 'MoveToVFS');
    ok(v.ExportFile('/moved.txt', )" +
                          js(tree / "exported.txt") + R"(), 'ExportFile');
    for (const dest of [null, undefined, {}, 'x']) {
      const r = v.CopyToVFS('/m/b.txt', dest, '/x');
      if (r.Ok() || r.ErrorMsg() !== 'vfsz: the destination is not a VFS object') throw Error('dest ' + r.ErrorMsg());
      if (v.MoveToVFS('/m/b.txt', dest, '/x').Ok()) throw Error('move dest');
    }
    ok(v.Remove('/link'), 'Remove');
    ok(v.RemoveAll('/p'), 'RemoveAll');
  )");
  struct stat sb {};
  ASSERT_EQ(::stat((tree / "root/m/b.txt").c_str(), &sb), 0);
  // The mask drops the file type bits, leaving only the permissions that Chmod set.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Removing the link must leave its target alone, so the truncated content is still here at the
  // end.
  EXPECT_EQ(readFile(tree / "root/m/b.txt"), "0123");
  EXPECT_EQ(readFile(tree / "other/copy.txt"), "0123");
  // The 'k' went from the other folder through the move into the first one and out by the export,
  // so this one check covers both steps.
  EXPECT_EQ(readFile(tree / "exported.txt"), "k");
  // A move must take the source away, unlike the copy.
  EXPECT_FALSE(fs::exists(tree / "other/keep.txt"));
  EXPECT_FALSE(fs::exists(tree / "root/p"));
  EXPECT_FALSE(fs::exists(tree / "root/link"));
  EXPECT_FALSE(fs::exists(tree / "root/x"));
}

TEST(VfsBridge, ByNameThroughTheHostGetter) {
  Tree tree;
  tree.write("docs/a.txt", "from docs");
  Engine t;
  std::vector<std::string> asked;
  // The three answers stand for the three outcomes: settings that build, settings that are found
  // but have no target, and a name the host does not know. Each asked name is noted first, so
  // failed lookups are recorded too.
  t.eng->OnVFSByNameNeeded = [&](const std::string& name) -> Result<VFSByName> {
    asked.push_back(name);
    if (name == "docs") return VFSByName{"Disk", tree / "docs", "{}"};
    if (name == "broken") return VFSByName{"Disk", "", ""};
    return Unexpected(Error::New("document not found"));
  };
  EXPECT_SCRIPT_OK(t, R"(
    const r = new VirtualFSByName('docs').ReadFileAsText('/a.txt', 0, 0, FromStart);
    if (r.Data() !== 'from docs') throw Error(r.ErrorMsg());
  )");
  // The name comes back in the error quoted and with its inner quotes escaped. As with the plain
  // constructor, the script's catch block must not see the failure.
  EXPECT_EQ(ErrorText(t.run("try { new VirtualFSByName('no \"such\"'); } catch (e) { Log('caught'); }")),
            "scripting engine recovered from: new VirtualFSByName(\"no \\\"such\\\"\"): document not found");
  // Here the getter succeeded and the construction failed, so the message carries one more part
  // that tells the two cases apart.
  EXPECT_EQ(ErrorText(t.run("new VirtualFSByName('broken')")),
            "scripting engine recovered from: new VirtualFSByName(\"broken\"): could not construct VFS: vfsz: "
            "invalid argument: target");
  EXPECT_FALSE(t.has({"caught"}));
  // One entry per construction, in order, shows that the getter is asked each time and receives
  // the name without quoting or escaping. It also shows that the engine can be used again after a
  // run that failed.
  EXPECT_EQ(asked, (std::vector<std::string>{"docs", "no \"such\"", "broken"}));
  // The getter is looked at for each run, so clearing it takes the constructor away from the next
  // script on the same engine. The typeof test is needed since reading an undeclared name would
  // throw.
  t.eng->OnVFSByNameNeeded = nullptr;
  EXPECT_SCRIPT_OK(t, "if (typeof VirtualFSByName !== 'undefined') throw Error('installed without a getter');");
}

// ---- remote back ends on their peers --------------------------------------------------------

TEST(VfsBridgePeers, S3OnS3rver) {
  std::string why;
  auto s3 = ts::StartS3rver({"bkt"}, &why);
  NEED(s3, "s3rver unavailable: " + why);
  Tree tree;
  // The size, 3145728 bytes, is a multiple of 256, so the last byte is 255, which the script
  // checks for.
  const std::string body = binary(3 << 20);
  tree.write("big.bin", body);
  std::string payload =
      Sprintf(R"({"access_key":"S3RVER","access_secret":"S3RVER","endpoint":"%s","legacy_path_style":true,)"
              R"("region":"eu-west-1","upload_concurrency":2})",
              s3->endpoint());
  Engine t;
  // Offset 1000 holds 1000 modulo 256 = 232, hence e8e9ea, and FromCurrent gives the same because
  // a newly opened file stands at 0. A read at exactly the size is good and empty. From the end, 4
  // gives nothing and 0 gives the first bytes of the file. The move comes last because it removes
  // the object that the other calls need.
  EXPECT_SCRIPT_OK(t, "const s3 = new VirtualFS(VfsTypeS3, 's3://bkt/run', " + js(payload) + ");\n" +
                          "const local = new VirtualFS(VfsTypeDisk, " + js(tree.path()) + R"(, '');
    const ok = (r, what) => { if (!r.Ok()) throw Error(what + ': ' + r.ErrorMsg()); return r; };
    ok(local.CopyToVFS('/big.bin', s3, '/in/big.bin'), 'CopyToVFS');
    if (ok(s3.Stat('/in/big.bin'), 'Stat').Info().Size !== 3 << 20) throw Error('size');
    // One read of 3 MiB: the streamed download answers in pieces, all of them are taken.
    const d = ok(s3.ReadFileAsBytes('/in/big.bin', 3 << 20, 0, FromStart), 'read').Data();
    if (d.length !== 3 << 20 || d[(3 << 20) - 1] !== 255) throw Error('read ' + d.length);
    // Offsets on a streamed file: the file is opened at the position, which it cannot seek to.
    for (const [off, origin, want] of [[1000, FromStart, 'e8e9ea'], [1000, FromCurrent, 'e8e9ea'], [3 << 20, FromStart, ''],
                                       [4, FromEnd, ''], [0, FromEnd, '000102']]) {
      const hx = s3.ReadFileAsHex('/in/big.bin', 3, off, origin);
      if (!hx.Ok() || hx.Data() !== want) throw Error('at ' + off + '/' + origin + ': ' + hx.Data() + ' ' + hx.ErrorMsg());
    }
    const infos = ok(s3.ReadDir('/in', SortByName, SortAsc), 'ReadDir').Infos();
    if (infos.length !== 1 || infos[0].Name !== 'big.bin' || infos[0].Type !== 'FILE') throw Error('listing');
    if (ok(s3.TreeSize('/'), 'TreeSize').Size() !== 3 << 20) throw Error('tree size');
    ok(s3.MoveToVFS('/in/big.bin', local, '/back.bin'), 'MoveToVFS');
    if (s3.Stat('/in/big.bin').Ok()) throw Error('moved away');
  )");
  // The comparison is made inside the check so that a mismatch does not print two 3 MiB strings of
  // binary data.
  EXPECT_TRUE(readFile(tree / "back.bin") == body);
  EXPECT_TRUE(t.has({"\"originator\":\"vfs-s3\"", "\"scriptId\":\"id-1\""}));
}

// openConnsTo counts this process's established TCP connections to a loopback port.
int openConnsTo(int port) {
  std::set<std::string> inodes;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // The error code keeps the walk from throwing when a descriptor is already gone by the time
    // its link is read.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    // A socket's link reads like socket:[12345], 14 characters long. Skipping 8 and keeping 14 - 9
    // = 5 leaves the inode number without its brackets.
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  // The table writes ports as four upper-case hex digits, so port 2222 is looked for as :08AE at
  // the end of the remote address.
  const std::string want = Sprintf(":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    ls >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 01 is an established connection. The table covers other processes too, so the inode
    // must be among this process's own sockets, and matching the remote column counts the client's
    // end only.
    if (state == "01" && remote.size() >= want.size() &&
        remote.compare(remote.size() - want.size(), want.size(), want) == 0 && inodes.count(inode))
      ++n;
  }
  return n;
}

TEST(VfsBridgePeers, SftpOnSshdIsDetachedWhenTheRunEnds) {
  std::string why;
  auto sshd = ts::StartSshd(&why);
  NEED(sshd, "sshd unavailable: " + why);
  std::string base = sshd->root + "/bridge";
  fs::create_directories(base);
  // The test process made the folder, so it must be handed to the account that logs in over SSH;
  // otherwise that account might not be able to write there.
  ASSERT_EQ(std::system(("chown -R " + sshd->user + " " + base).c_str()), 0);
  Tree tree;
  std::string local = tree.write("up.txt", "over sftp");
  // The base path starts with a slash and so follows the port directly. The fingerprint is escaped
  // because it stands in the query part of the target.
  std::string target = Sprintf("sftp://%s@127.0.0.1:%d%s?hostKeyFingerprint=%s", sshd->user, sshd->port, base,
                               utilz::URIEscape(sshd->hostKeySHA256));
  std::string payload = Sprintf(R"({"password":"%s","max_retries":0})", sshd->password);
  Engine t;
  int during = -1;
  // The function lets the script count connections in the middle of the run, while its back end is
  // still attached. The starting value -1 stays if the script never gets that far, and then the
  // check for at least 1 fails.
  t.eng->AddExtension([&](Runtime& rt) {
    rt.SetFunction("Conns", [&](zeltan::Args&) -> zeltan::Value {
      during = openConnsTo(sshd->port);
      return during;
    });
  });
  // The imported text has 9 bytes. 'OVER' replaces the first 4 in place, so the size stays 9 and a
  // read from offset 5 gives the untouched 'sftp'.
  EXPECT_SCRIPT_OK(t, "const v = new VirtualFS(VfsTypeSFTP, " + js(target) + ", " + js(payload) + R"();
    const ok = (r, what) => { if (!r.Ok()) throw Error(what + ': ' + r.ErrorMsg()); return r; };
    ok(v.ImportFile()" + js(local) +
                          R"(, '/d/up.txt'), 'ImportFile');
    ok(v.WriteFileAsText('/d/up.txt', 'OVER', 0, FromStart), 'WriteFileAsText');
    if (v.ReadFileAsText('/d/up.txt', 0, 5, FromStart).Data() !== 'sftp') throw Error('read');
    const infos = ok(v.ReadDir('/d', SortByName, SortAsc), 'ReadDir').Infos();
    if (infos.length !== 1 || infos[0].Size !== 9) throw Error('listing');
    if (Conns() < 1) throw Error('no connection during the run');
  )");
  EXPECT_GE(during, 1);
  EXPECT_EQ(readFile(base + "/d/up.txt"), "OVER sftp");
  // The run's back end was detached at its end: its SSH connection is gone.
  EXPECT_EQ(openConnsTo(sshd->port), 0);
  // The capture keeps lines down to trace, so this covers even the most detailed log output of the
  // SFTP back end.
  EXPECT_FALSE(t.has({sshd->password}));

  // The payload's retry settings: "max_retries" 0 passes nothing (the back end's 3 stays), and a
  // "retry_interval" that is missing or no duration is 1 s.
  struct Case {
    // The text is pasted right behind the password value inside the JSON object, so it must be
    // empty or start with a comma.
    std::string extra;
    int64_t retries;
    std::chrono::nanoseconds interval;
  };
  for (const Case& c :
       std::vector<Case>{{"", 3, std::chrono::seconds(1)},
                         {R"(,"max_retries":5,"retry_interval":"250ms")", 5, std::chrono::milliseconds(250)},
                         {R"(,"max_retries":0,"retry_interval":"soon")", 3, std::chrono::seconds(1)}}) {
    auto built =
        jsapi::NewScriptVFS("SFTP", target, Sprintf(R"({"password":"%s"%s})", sshd->password, c.extra), nullptr);
    ASSERT_TRUE(built) << built.error().Message();
    // The cast is unchecked and holds only because the type word given above is SFTP; with another
    // word this would read the wrong object.
    auto* sftp = static_cast<sftpfs::sftpFS*>(built->get());
    EXPECT_EQ(sftp->maxRetries, c.retries) << c.extra;
    EXPECT_EQ(sftp->retryInterval, c.interval) << c.extra;
    // No script run owns this back end, so nothing else detaches it at the end of the row. A false
    // result means that there was no error.
    EXPECT_FALSE((*built)->Detach());
  }
}

// roundTrip takes a file through a built back end with the wrapper's calls: import, a read at an
// offset, the listing, the tree size, export and removal.
void roundTrip(const vfsz::VirtualFSPtr& fs, Tree& tree, const std::string& text) {
  std::string local = tree.write("up.txt", text);
  // One deadline, 60 seconds from now, covers all the calls below together and not each one.
  jsapi::VfsWrapper v(fs, Clock::now() + std::chrono::seconds(60));
  ASSERT_FALSE(v.ImportFile(local, "/x/a.txt").err);
  // At most 4 bytes from offset 3 are asked for: 'in a blob' gives 'a bl', while 'in gcs' ends
  // early and gives 'gcs'. The substr below shortens in the same way.
  auto r = v.ReadFile("/x/a.txt", 4, 3, 0);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.data, text.substr(3, 4));
  auto d = v.ReadDir("/x", "name", "asc");
  ASSERT_FALSE(d.err);
  ASSERT_EQ(d.infos.size(), 1u);
  EXPECT_EQ(d.infos[0].Name, "a.txt");
  // The size is taken over the whole root of the back end, so the check needs a base folder that
  // holds nothing but this one file.
  EXPECT_EQ(v.TreeSize("/").size, static_cast<int64_t>(text.size()));
  EXPECT_FALSE(v.ExportFile("/x/a.txt", tree / "back.txt").err);
  EXPECT_EQ(readFile(tree / "back.txt"), text);
  EXPECT_FALSE(v.RemoveAll("/x").err);
  // The removal named the folder, so the file in it must be gone too: here an error is the
  // expected result.
  EXPECT_TRUE(v.Stat("/x/a.txt").err);
}

TEST(VfsBridgePeers, AzureOnAzurite) {
  std::string why;
  auto az = ts::StartAzurite(&why);
  NEED(az, "azurite unavailable: " + why);
  {
    // This first back end serves only to create the container that the target below names, and the
    // block ends its life before the real test starts.
    auto mk = azurefs::New({azurefs::WithPermissionChecker(vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}})),
                            azurefs::WithAccountName(ts::AzuriteAccount), azurefs::WithAccountKey(ts::AzuriteKey),
                            azurefs::WithContainerName("bridge"), azurefs::WithEndpoint(az->endpoint()),
                            azurefs::WithCABundle(az->caFile)});
    ASSERT_TRUE(mk) << mk.error().Message();
    // The container call is not part of the VFS interface, so the concrete type is needed; the
    // cast is valid because the object was just built by azurefs.
    Error e = static_cast<azurefs::azureFS*>(mk->get())->azClient->CreateContainer(Background());
    ASSERT_FALSE(e) << e.Message();
  }
  Tree tree;
  // The target's user part gives the container and its host the endpoint; the emulator's
  // certificate is made for the run and reaches the back end through the build's test seam.
  std::string payload = Sprintf(R"({"account_name":"%s","account_key":"%s"})", ts::AzuriteAccount, ts::AzuriteKey);
  jsapi::VFSBuildSeams seams;
  seams.caBundle = az->caFile;
  auto built = jsapi::NewScriptVFS("Azure", "azblob://bridge@" + az->endpoint() + "/base", payload, nullptr, &seams);
  ASSERT_TRUE(built) << built.error().Message();
  roundTrip(*built, tree, "in a blob");
  // Without the account key the back end refuses to be built, with its own error.
  auto noKey = jsapi::NewScriptVFS("Azure", "azblob://bridge@" + az->endpoint() + "/base",
                                   Sprintf(R"({"account_name":"%s"})", ts::AzuriteAccount), nullptr, &seams);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Message(), "account key cannot be empty");
}

// The GCS back end has no endpoint in its settings: the emulator is reached through the build's
// test seam, so this one goes through the construction and the wrapper directly.
TEST(VfsBridgePeers, GcsOnTheFake) {
  std::string why;
  auto gcs = ts::StartGCSFake({"bucket1"}, &why);
  NEED(gcs, "GCS fake unavailable: " + why);
  Tree tree;
  // The credentials are themselves a JSON document, but the payload carries them as a string.
  // Encoding them escapes their quotes and adds the outer ones, which is why the format has none
  // around that value.
  std::string payload =
      R"({"project_id":"p","credentials_json":)" + utilz::EncodeJSON(gcs->credentialsJSON).value() + "}";
  gcsfs::BuildSeams seams;
  seams.endpoint = gcs->endpoint();
  auto built = jsapi::NewScriptVFS("GCP", "gs://bucket1/base", payload, nullptr, &seams);
  ASSERT_TRUE(built) << built.error().Message();
  roundTrip(*built, tree, "in gcs");
  // A bucket-less target is the back end's own refusal, unchanged.
  auto none = jsapi::NewScriptVFS("GCP", "gs://", "{}", nullptr, &seams);
  ASSERT_FALSE(none);
  // The back end was built without a script run, so the test detaches it itself, after the last
  // call that uses it.
  EXPECT_FALSE((*built)->Detach());
}

}  // namespace
}  // namespace vorn::zeltan
