// The archive and gzip globals through ZeltanEngine::Run, with 7z, unzip and Python's zipfile as
// the peers that read what Zip writes and make the archives that Unzip must refuse.
#include "zeltan/jsapi/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "loglib/test_util.h"
#include "tests/support/command.h"
#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using testing::Engine;
using testing::Tree;
namespace fs = std::filesystem;

using testing::js;

// sh runs a command line and gives its standard output (with its errors, unless the command sends
// them elsewhere itself) and exit status.
std::pair<std::string, int> sh(const std::string& cmd) {
  // The check is a plain text search, so a "2>" at any place in the command counts, and the errors
  // then stay out of the returned text. Comparisons of exact output depend on that split.
  const bool own = cmd.find("2>") != std::string::npos;
  auto ran = testsupport::RunShell(cmd, {.err = own ? testsupport::Stderr::Capture : testsupport::Stderr::Merge});
  return {ran.out, ran.code};
}

// python runs a Python program with the folder as its working folder.
int python(const std::string& dir, const std::string& program) {
  // Each call writes over the same make.py, and the script stays in the folder beside the archives
  // it makes. The folder name goes into the shell line unquoted, so it must hold no spaces or
  // shell characters.
  std::string file = dir + "/make.py";
  utilz::testing::WriteFile(file, program);
  return sh("cd " + dir + " && python3 make.py").second;
}

// Gives one "name:method:encrypted" item per entry, joined by spaces and ended by print's newline,
// such as "report.txt:8:1" for a deflated entry with the encryption bit set. It reads the
// archive's directory and unpacks nothing, so it can also report methods that Python cannot
// decompress. A failing run returns Python's error text, which then shows up in the failed
// comparison.
std::string methodsOf(const std::string& zip) {
  return sh("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
            "print(' '.join('%s:%d:%d' % (i.filename, i.compress_type, i.flag_bits & 1) for i in z.infolist()))\" " +
            zip)
      .first;
}

TEST(ArchiveFuncs, EveryZipMethodIsReadBackByTheTools) {
  LOGLIB_REQUIRE_TOOL("/usr/bin/7z");
  Tree tree;
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i % 17) + " of the daily report\n";
  std::string src = tree.write("report.txt", body);
  // This holds the same repetitive text as report.txt, so when its entry comes out stored although
  // 'xz' was asked for, the cause is the file name and not the content. The upper-case extension
  // covers the case-insensitive match.
  tree.write("photo.JPG", body);
  Engine t;
  std::string d = js(tree.path());
  // The order of calls matters. The loop makes r-xz.zip, which a later call without a password
  // replaces, while a second call with a password on enc.zip must return false. A nullish path is
  // handed back as it came: undefined for the source, null for the target.
  EXPECT_SCRIPT_OK(t, "const d = " + d + R"(;
    for (const m of ['store', 'bzip2', 'zstd', 'xz', '', 'other']) {
      if (Zip(d + '/report.txt', d + '/r-' + (m || 'none') + '.zip', '', m) !== true) throw Error('zip ' + m);
    }
    if (Zip(d + '/photo.JPG', d + '/photo.zip', undefined, 'xz') !== true) throw Error('jpg');
    if (Zip(d + '/report.txt', d + '/enc.zip', 'pa55', 'xz') !== true) throw Error('encrypted');
    if (Zip(d + '/report.txt', d + '/enc.zip', 'pa55') !== false) throw Error('an existing archive is refused');
    if (Zip(d + '/report.txt', d + '/r-xz.zip', null, 'store') !== true) throw Error('overwrite');
    if (Zip(d, d + '/folder.zip') !== false) throw Error('a folder is no file');
    if (Zip(undefined, d + '/u.zip') !== undefined || Zip(d + '/report.txt', null) !== null) throw Error('nullish');
  )");
  // The expected values describe the archives after the whole script has run. An empty or unknown
  // method gives deflate (8), r-xz.zip is stored (0) because it was replaced, and enc.zip was
  // asked for xz but is deflated, with the encryption bit set.
  struct Case {
    std::string file, methods;
  } cases[] = {{"r-store.zip", "report.txt:0:0"}, {"r-bzip2.zip", "report.txt:12:0"}, {"r-zstd.zip", "report.txt:93:0"},
               {"r-none.zip", "report.txt:8:0"},  {"r-other.zip", "report.txt:8:0"},  {"r-xz.zip", "report.txt:0:0"},
               {"photo.zip", "photo.JPG:0:0"},    {"enc.zip", "report.txt:8:1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(methodsOf(tree / c.file), c.methods + "\n") << c.file;
    // 7z checks each entry's CRC while it extracts, and fails on a mismatch.
    auto [data, rc] = sh("7z x -so -ppa55 " + (tree / c.file) + " 2>/dev/null");
    EXPECT_EQ(rc, 0) << c.file;
    EXPECT_EQ(data, body) << c.file;
  }
  // An XZ entry before it was overwritten with a stored one: 7z reads that method too.
  ASSERT_EQ(sh("cd " + tree.path() + " && rm -f r-xz.zip").second, 0);
  // Calls the C++ function directly, without a script, under a fresh name. This is where method 95
  // gets checked, since the script leaves no xz entry behind.
  ASSERT_TRUE(jsapi::zip({}, src, tree / "x.zip", "xz"));
  EXPECT_EQ(methodsOf(tree / "x.zip"), "report.txt:95:0\n");
  EXPECT_EQ(sh("7z x -so " + (tree / "x.zip") + " 2>/dev/null").first, body);
  // unzip knows the traditional encryption.
  EXPECT_EQ(sh("unzip -P pa55 -p " + (tree / "enc.zip")).first, body);
  EXPECT_FALSE(fs::exists(tree / "u.zip"));
  // The folder passed as a source is reported as a file that was not found, at debug level, even
  // though the path exists.
  EXPECT_TRUE(t.has({"\"level\":\"debug\"", "\"fn\":\"Zip\"", "file not found: " + tree.path()}));
  EXPECT_TRUE(t.has({"\"fn\":\"Zip\"", "zip file already exists: " + (tree / "enc.zip")}));
  // No temporary name is left next to the archives.
  for (const auto& de : fs::directory_iterator(tree.path()))
    EXPECT_NE(de.path().filename().string().front(), '.') << de.path();
}

TEST(ArchiveFuncs, UnzipMethodsPasswordsAndOwnArchives) {
  Tree tree;
  const std::string& d = tree.path();
  // In bz.zip the stored entry comes before the bzip2 one, so the script can see that extraction
  // keeps what it wrote before the entry it refuses. plain.zip mixes a folder entry, a deflated
  // entry and a stored one.
  ASSERT_EQ(python(d, R"(
import zipfile
with zipfile.ZipFile('plain.zip', 'w') as z:
    z.writestr(zipfile.ZipInfo('docs/'), '')
    z.writestr('docs/a.txt', 'alpha' * 100, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('b.txt', 'beta', compress_type=zipfile.ZIP_STORED)
with zipfile.ZipFile('empty.zip', 'w') as z:
    pass
with zipfile.ZipFile('bz.zip', 'w') as z:
    z.writestr('first.txt', 'one', compress_type=zipfile.ZIP_STORED)
    z.writestr('second.txt', 'two' * 50, compress_type=zipfile.ZIP_BZIP2)
open('junk.zip', 'w').write('this is no archive')
)"),
            0);
  LOGLIB_REQUIRE_TOOL("/usr/bin/7z");
  // The AES archive holds plain.zip itself as its entry, so a correct extraction can be compared
  // with the original byte for byte.
  ASSERT_EQ(sh("cd " + d + " && 7z a -tzip -mem=AES256 -psecret aes.zip plain.zip >/dev/null").second, 0);
  Engine t;
  // Reading covers less than writing: Zip can produce zstd, but Unzip refuses it, as it does
  // bzip2. A password given for an archive without encrypted entries does no harm, and an empty
  // archive succeeds without creating the target folder.
  EXPECT_SCRIPT_OK(t, "const d = " + js(d) + R"(;
    if (Unzip(d + '/plain.zip', d + '/out1') !== true) throw Error('plain');
    if (ReadTextFile(d + '/out1/docs/a.txt') !== 'alpha'.repeat(100) || ReadTextFile(d + '/out1/b.txt') !== 'beta') throw Error('content');
    if (Unzip(d + '/plain.zip', d + '/out2', 'any password') !== true) throw Error('no encrypted entries');
    if (Unzip(d + '/empty.zip', d + '/none') !== true || DirExists(d + '/none')) throw Error('empty');
    if (Unzip(d + '/bz.zip', d + '/bz') !== false) throw Error('bzip2 is refused');
    if (!FileExists(d + '/bz/first.txt') || FileExists(d + '/bz/second.txt')) throw Error('up to the bad entry');
    if (Unzip(d + '/junk.zip', d + '/junk') !== false) throw Error('junk');
    if (Unzip(d + '/aes.zip', d + '/aes', 'secret') !== true) throw Error('aes');
    if (Unzip(d + '/aes.zip', d + '/aes-bad', 'wrong') !== false) throw Error('aes with a wrong password');
    if (Unzip(d + '/aes.zip', d + '/aes-none') !== false) throw Error('aes without a password');

    WriteTextToFile(d + '/s.txt', 'secret text');
    if (Zip(d + '/s.txt', d + '/s.zip', 'k3y') !== true) throw Error('zip encrypted');
    if (Unzip(d + '/s.zip', d + '/s-ok', 'k3y') !== true || ReadTextFile(d + '/s-ok/s.txt') !== 'secret text') throw Error('own encrypted');
    if (Unzip(d + '/s.zip', d + '/s-bad', 'nope') !== false) throw Error('own encrypted, wrong password');
    if (Zip(d + '/s.txt', d + '/z.zip', '', 'zstd') !== true) throw Error('zip zstd');
    if (Unzip(d + '/z.zip', d + '/z') !== false) throw Error('zstd is refused');
  )");
  EXPECT_EQ(utilz::testing::ReadFile(tree / "aes/plain.zip"), utilz::testing::ReadFile(tree / "plain.zip"));
  EXPECT_TRUE(t.has({"\"level\":\"error\"", "\"fn\":\"Unzip\"", "failed to open entry second.txt: "}));
  EXPECT_TRUE(t.has({"\"fn\":\"Unzip\"", "failed to open entry s.txt: "}));
  // Junk fails before any entry is reached, so this message names the archive, while the two
  // checks above name an entry.
  EXPECT_TRUE(t.has({"\"fn\":\"Unzip\"", "cannot open archive " + (tree / "junk.zip") + ": "}));
  EXPECT_TRUE(
      t.has({"\"fn\":\"Unzip\"", "unzipping (encrypted) " + (tree / "aes.zip") + " -> " + (tree / "aes") + " [done]"}));
  EXPECT_FALSE(fs::exists(tree / "aes-bad/plain.zip"));
  EXPECT_FALSE(fs::exists(tree / "s-bad/s.txt")) << "a wrong password leaves no half-written file";
}

TEST(ArchiveFuncs, ExtractionStaysInsideTheTarget) {
  Tree tree;
  const std::string& d = tree.path();
  // Each bad entry sits between two good ones, which shows that extraction stops there: ok1.txt is
  // written and ok2.txt is not. In link.zip the upper 16 bits of external_attr carry the Unix mode
  // that marks a symbolic link, and the next entry tries to write through that link.
  ASSERT_EQ(python(d, R"(
import zipfile, stat
def make(name, entries):
    with zipfile.ZipFile(name, 'w') as z:
        for n, data in entries:
            z.writestr(n, data)
make('slash.zip', [('ok1.txt', 'a'), ('../evil.txt', 'x'), ('ok2.txt', 'b')])
make('back.zip', [('ok1.txt', 'a'), ('sub\\..\\..\\evil.txt', 'x'), ('ok2.txt', 'b')])
make('abs.zip', [('/abs/x.txt', 'abs')])
link = zipfile.ZipInfo('link')
link.external_attr = (stat.S_IFLNK | 0o777) << 16
with zipfile.ZipFile('link.zip', 'w') as z:
    z.writestr(link, '/etc')
    z.writestr('link/passwd', 'planted')
)"),
            0);
  Engine t;
  // A leading slash does not escape: /abs/x.txt lands below the target, at abs/abs/x.txt. The
  // result of the link.zip call is left unchecked, because the state on disk afterwards is what
  // counts.
  EXPECT_SCRIPT_OK(t, "const d = " + js(d) + R"(;
    for (const n of ['slash', 'back']) {
      if (Unzip(d + '/' + n + '.zip', d + '/' + n) !== false) throw Error(n);
      if (!FileExists(d + '/' + n + '/ok1.txt') || FileExists(d + '/' + n + '/ok2.txt')) throw Error(n + ' order');
    }
    if (Unzip(d + '/abs.zip', d + '/abs') !== true || ReadTextFile(d + '/abs/abs/x.txt') !== 'abs') throw Error('absolute');
    Unzip(d + '/link.zip', d + '/link');
  )");
  // One check serves both archives, since ../evil.txt from slash/ and sub\..\..\evil.txt from
  // back/ would each land here.
  EXPECT_FALSE(fs::exists(tree / "evil.txt"));
  EXPECT_TRUE(t.has({"\"fn\":\"Unzip\"", "refusing to extract \\\"../evil.txt\\\": path traversal detected"}));
  // Each backslash of the entry name is doubled when the name is quoted and doubled again in the
  // JSON log line, so one becomes four, written as eight in this literal.
  EXPECT_TRUE(t.has({"\"fn\":\"Unzip\"",
                     "refusing to extract \\\"sub\\\\\\\\..\\\\\\\\..\\\\\\\\evil.txt\\\": path traversal detected"}));
  // The link entry became a plain file with the link's text; nothing was written through it.
  EXPECT_FALSE(fs::is_symlink(tree / "link/link"));
  EXPECT_EQ(utilz::testing::ReadFile(tree / "link/link"), "/etc");

  // The verdict depends on where the cleaned path ends, not on whether the entry contains "..".
  // From /data/in/, "../in/x" leaves and comes back, so it passes. "../inside" gives /data/inside,
  // which shares the text /data/in but is a sibling, so a bare prefix comparison would wrongly
  // accept it. Backslashes separate too: a\..\..\x becomes /data/x. Below "/" nothing can climb
  // higher, so "../../etc/x" is accepted as /etc/x.
  struct Case {
    std::string target, entry, path;
    bool ok;
  } cases[] = {
      {"/data/in", "a/b.txt", "/data/in/a/b.txt", true},
      {"/data/in/", "../in/x", "/data/in/x", true},
      {"/data/in", "../inside", "/data/inside", false},
      {"/data/in", "a\\..\\..\\x", "/data/x", false},
      {"/data/in", "/abs/x.txt", "/data/in/abs/x.txt", true},
      {"/", "../../etc/x", "/etc/x", true},
      {".", "sub/x", "sub/x", true},
      {".", "../x", "../x", false},
      {"", "x", "x", true},
      {"/data/in", "", "/data/in", true},
  };
  for (const auto& c : cases) {
    auto r = jsapi::SafeExtractPath(c.target, c.entry);
    // The path is filled in for refused entries as well, so callers must look at ok before using
    // it.
    EXPECT_EQ(r.path, c.path) << c.target << " + " << c.entry;
    EXPECT_EQ(r.ok, c.ok) << c.target << " + " << c.entry;
  }
}

TEST(ArchiveFuncs, GzipAndGunzip) {
  Tree tree;
  const std::string& d = tree.path();
  tree.write("a.txt", "hello gzip\n");
  tree.write("notgz.bin", "plain bytes, not a gzip stream");
  // multi.GZ is two gzip streams back to back, which must unpack as one text, "onetwo". b.bin is
  // valid gzip data without a .gz name, and cut.gz keeps the header but loses the end of the
  // stream.
  ASSERT_EQ(sh("cd " + d +
               " && printf one | gzip > multi.GZ && printf two | gzip >> multi.GZ && "
               "printf 'first\\n' | gzip > b.bin && cp b.bin b.gz && head -c 20 b.gz > cut.gz")
                .second,
            0);
  Engine t;
  // a.txt is deleted before GunzipFile runs, so reading it back proves that it was restored. The
  // output name drops a lower-case .gz; other names, multi.GZ included, get .out added. Failed
  // calls must leave no output file.
  EXPECT_SCRIPT_OK(t, "const d = " + js(d) + R"(;
    if (GzipFile(d + '/a.txt') !== true) throw Error('gzip');
    if (GzipFile(d + '/a.txt', d + '/named.gz') !== true) throw Error('gzip named');
    DelFile(d + '/a.txt');
    if (GunzipFile(d + '/a.txt.gz') !== true || ReadTextFile(d + '/a.txt') !== 'hello gzip\n') throw Error('gunzip');
    if (GunzipFile(d + '/multi.GZ') !== true || ReadTextFile(d + '/multi.GZ.out') !== 'onetwo') throw Error('members');
    if (GunzipFile(d + '/b.bin') !== true || ReadTextFile(d + '/b.bin.out') !== 'first\n') throw Error('bin');
    if (GunzipFile(d + '/notgz.bin') !== false || FileExists(d + '/notgz.bin.out')) throw Error('not gzip');
    if (GunzipFile(d + '/cut.gz') !== false || FileExists(d + '/cut')) throw Error('cut short');
    if (GzipFile(d + '/missing.txt') !== false) throw Error('missing');
  )");
  // The stored name is the source's base name; gzip itself reads the stream.
  EXPECT_EQ(sh("gzip -lN " + (tree / "named.gz") + " | tail -1 | awk '{print $4}'").first, tree / "a.txt\n");
  EXPECT_EQ(sh("gzip -dc " + (tree / "named.gz")).first, "hello gzip\n");
  // Plain bytes already fail at the header and get their own message, whereas the cut file passes
  // that step and is reported as a decompression failure.
  EXPECT_TRUE(
      t.has({"\"fn\":\"GunzipFile\"", "not a valid gzip file: " + (tree / "notgz.bin") + " [gzip: invalid header]"}));
  EXPECT_TRUE(t.has(
      {"\"level\":\"error\"", "\"fn\":\"GunzipFile\"", "failed to decompress file: " + (tree / "cut.gz") + " ["}));
  EXPECT_TRUE(t.has({"\"fn\":\"GzipFile\"", "cannot open source file: " + (tree / "missing.txt") + " ["}));
  // Without a second argument the target is the source path with .gz added.
  EXPECT_TRUE(t.has({"\"fn\":\"GzipFile\"", "gzip " + (tree / "a.txt") + " -> " + (tree / "a.txt.gz") + " [done]"}));
}

}  // namespace
}  // namespace vorn::zeltan
