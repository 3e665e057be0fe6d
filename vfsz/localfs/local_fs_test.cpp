/*
 * Drives the local-disk back end against real scratch folders and checks the outcome from the host
 * side with plain system calls, so a wrong answer of the back end cannot confirm itself. An Error
 * is true when something failed, hence EXPECT_FALSE around an operation means that it succeeded.
 * The shared recorder gathers log events by function and tag, and tests clear it before a step
 * whose events they look at closely. Tests about rights build a second back end on the same folder
 * with a narrower checker. The table at the end repeats the permission question for a wide range
 * of operations, with one code withheld per row.
 */
#include "vfsz/localfs/local_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "tests/servers/peers.h"
#include "tests/support/temp_dir.h"
#include "vfsz/localfs/endpoint.h"
#include "vfsz/localfs/test_util.h"
#include "vfsz/vfsz/helpers.h"

namespace vorn::localfs {
namespace {

using namespace vfsz;
using testutil::LocalFSTest;
using testutil::readFile;
using testutil::Recorder;
using testutil::writeFile;

TEST(LocalFSNew, RootsOptionsAndDefaults) {
  const testsupport::TempDir scratch("vorn-localfs");
  const std::string& base = scratch.path();
  Recorder rec;
  // Auto-creation makes the missing parents; the root is cleaned and absolute.
  auto fs = NewLocalFS({WithRoot(base + "/a/b/"), WithRootAutoCreate(true), WithLogCallback(rec.cb())});
  ASSERT_TRUE(fs.has_value()) << fs.error().Message();
  // The trailing slash of the option is gone and both missing levels, a and b, were made. Later
  // path building appends to this text, so the root has to stay free of a closing slash.
  EXPECT_EQ((*fs)->Root(), base + "/a/b");
  EXPECT_EQ((*fs)->SvcName(), "vfs-localfs");
  EXPECT_TRUE((*fs)->SupportsAppend());
  EXPECT_TRUE((*fs)->SupportsCombine());
  const auto* created = rec.find("NewLocalFS", "created");
  // A lookup without a match gives null, so the pointer is asserted before its fields are read.
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->sev, SevInfo);
  EXPECT_EQ(created->kv("root"), base + "/a/b");

  // Without auto-creation the root must exist, and be a folder.
  auto missing = New({WithRoot(base + "/nope")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  writeFile(base + "/file", "x");
  Recorder rec2;
  auto onFile = New({WithRoot(base + "/file"), WithLogCallback(rec2.cb())});
  ASSERT_FALSE(onFile.has_value());
  // A root that is a file answers with the same text as a missing one. The log event under
  // TagIsDir is what tells the two cases apart, so both are checked.
  EXPECT_EQ(onFile.error().Message(), "file does not exist");
  EXPECT_NE(rec2.find("NewLocalFS", TagIsDir), nullptr);

  // No root: the current folder. A later option of the same kind wins.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto here = NewLocalFS({WithName("first"), WithName("vfs-cryptfs")});
  ASSERT_TRUE(here.has_value());
  // getcwd gives the absolute path of the working folder, so this also shows that a default root
  // ends up absolute rather than as a dot.
  EXPECT_EQ((*here)->Root(), std::string(cwd));
  EXPECT_EQ((*here)->SvcName(), "vfs-cryptfs");

  // Without a checker only listing and metadata are allowed.
  auto ro = NewLocalFS({WithRoot(base)});
  ASSERT_TRUE(ro.has_value());
  Context ctx;
  // The file left by the not-a-folder case above serves here as an object to describe. Stat passes
  // while Open and Mkdir are refused with the message of the code each one lacks.
  EXPECT_TRUE((*ro)->Stat(ctx, "/file").has_value());
  EXPECT_TRUE(Is((*ro)->Open(ctx, "/file", 0).error(), ErrPermFileGet));
  EXPECT_TRUE(Is((*ro)->Mkdir(ctx, "/d"), ErrPermDirMake));
}

// Decoding does not report errors: the key matches without regard to case, and broken JSON, a list
// or a value of the wrong type gives an empty pass. A caller therefore cannot tell bad settings
// from settings without a pass.
TEST(LocalFSNew, PayloadDecoding) {
  EXPECT_EQ(ValidLocalFsPayloadFromString(R"({"encryption_pass":"s3cret"})").encryption_pass, "s3cret");
  EXPECT_EQ(ValidLocalFsPayloadFromString(R"({"Encryption_Pass":"x"})").encryption_pass, "x");
  for (const char* bad : {"", "not json", "[1,2]", R"({"encryption_pass":5})", "{"})
    EXPECT_EQ(ValidLocalFsPayloadFromString(bad).encryption_pass, "") << bad;
}

TEST_F(LocalFSTest, ResolutionStaysInsideTheRoot) {
  ASSERT_EQ(::mkdir(p("docs").c_str(), 0755), 0);
  writeFile(p("docs/a.txt"), "hello");
  const testsupport::TempDir outsideDir("vorn-localfs");
  const std::string& outside = outsideDir.path();
  writeFile(outside + "/secret", "top secret");
  // The three links out have absolute targets and cover a folder, an existing file and a name not
  // yet there. The last one needs its own case because a check that only looks at existing objects
  // would let a create go through it.
  ASSERT_EQ(::symlink(outside.c_str(), p("docs/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), p("leak").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/new").c_str(), p("dangling-out").c_str()), 0);
  // A relative target is read from the folder that holds the link, here the root, so both of these
  // stay inside.
  ASSERT_EQ(::symlink("docs/a.txt", p("inside-link").c_str()), 0);
  ASSERT_EQ(::symlink("docs/new.txt", p("dangling-in").c_str()), 0);

  // Climbing above the top is not an error by itself: ".." at the root stays at the root, so
  // "/../../etc/passwd" becomes etc/passwd below it. Backslashes count as separators, so
  // "docs\..\..\x" goes into docs, back to the root, stays there and ends at x. Percent sequences
  // are not decoded and remain ordinary characters of a name. Refusal is kept for links that lead
  // out.
  struct Case {
    const char* path;
    const char* want;  // host path relative to the root, or "!" for a refusal
  } cases[] = {
      {"/../../etc/passwd", "etc/passwd"},
      {"..\\..\\etc\\passwd", "etc/passwd"},
      {"/a/../../b", "b"},
      {"docs\\..\\..\\x", "x"},
      {"%2e%2e/%2e%2e/etc", "%2e%2e/%2e%2e/etc"},
      {"//docs//a.txt/", "docs/a.txt"},
      {"/", ""},
      {"", ""},
      {".", ""},
      {"/docs/out/secret", "!"},  // a link to a folder outside the root
      {"/leak", "!"},             // a link to a file outside the root
      {"/dangling-out", "!"},     // a dangling link that would create outside the root
      {"/inside-link", "inside-link"},
      {"/docs/out/new", "!"},               // a file to be made in a folder outside, through a link
      {"/docs/out/none/new", "!"},          // ... below a folder there that does not exist
      {"/docs/none/new", "docs/none/new"},  // missing elements inside are taken as written
      {"/dangling-in", "dangling-in"},      // a dangling link to a place inside
  };
  for (const auto& c : cases) {
    // With no codes to ask, the checker plays no part and containment is tested alone. Passing
    // false for lstat makes the final link count as followed.
    Resolved r = fs->resolvePath(c.path, false, {});
    if (std::string(c.want) == "!") {
      EXPECT_TRUE(Is(r.err, ErrOutsideRoot)) << c.path;
      EXPECT_TRUE(r.osPath.empty()) << c.path;
    } else {
      // The result names the link and not what it points to: "/inside-link" gives inside-link
      // below the root. The error is left unchecked because several accepted paths name nothing on
      // the disk, and resolvePath then gives both a host path and a not-found error.
      EXPECT_EQ(r.osPath, c.want[0] ? p(c.want) : dir) << c.path;
    }
  }
  // Nothing acts on what lies outside.
  EXPECT_TRUE(Is(fs->Open(ctx, "/leak", 0).error(), ErrOutsideRoot));
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/dangling-out", OpenCopyTarget).error(), ErrOutsideRoot));
  // Reading a missing file gives an empty text here, but so would an empty file that was created
  // by mistake. The access call after it is what proves that nothing was made.
  EXPECT_FALSE(testutil::readFile(outside + "/new").size());
  EXPECT_NE(::access((outside + "/new").c_str(), F_OK), 0);
  EXPECT_TRUE(Is(fs->ReadDir(ctx, "/docs/out").error(), ErrOutsideRoot));
  EXPECT_TRUE(Is(fs->Remove(ctx, "/docs/out/secret"), ErrOutsideRoot));
  EXPECT_TRUE(Is(fs->Mkdir(ctx, "/docs/out/made"), ErrOutsideRoot));
  EXPECT_NE(::access((outside + "/made").c_str(), F_OK), 0);
  // A link itself may still be described.
  auto l = fs->Lstat(ctx, "/leak");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE((*l)->Mode() & ModeSymlink);
  // A listing shows a link out of the root as an empty file.
  auto rd = fs->ReadDir(ctx, "/");
  ASSERT_TRUE(rd.has_value());
  for (const auto& e : (*rd)->ListAll()) {
    if (e->Name() == "leak") {
      EXPECT_EQ(e->Size(), 0);
      EXPECT_FALSE(e->IsDir());
    }
    if (e->Name() == "inside-link") {
      // Five is the length of "hello", the content of docs/a.txt, so the listing describes the
      // target. The size of the link itself would be 10, the length of the text "docs/a.txt".
      EXPECT_EQ(e->Size(), 5);
    }
  }
  // A pattern element cannot lead out of its folder.
  auto pat = fs->ReadDir(ctx, "/docs/..\\..\\..\\x\\*");
  // Both answers are accepted, a refusal or an empty listing. What must not happen is that entries
  // of a folder above show up.
  if (pat.has_value()) {
    EXPECT_EQ((*pat)->Count(), 0);
  }
}

// A path the host could not take is "too long", never "outside the root", and its text is not
// echoed; a deep path within the host's limits still resolves below the root.
TEST_F(LocalFSTest, OverLongPathsAreTooLongAndDeepOnesResolve) {
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "d/";  // more levels than links are followed
  // This path breaks the limit on the whole length while its elements are one letter each;
  // hugeName below breaks the limit on a single element. The two limits are separate on the host,
  // so both need a case.
  std::string longPath;
  while (longPath.size() < 40000) longPath += "a/";
  const std::string hugeName(64 * 1024, 'x');
  // The edge is tested from both sides: a name of NAME_MAX characters resolves and one character
  // more is refused. The deep path has 150 levels but only 304 characters, so depth alone must not
  // count as too long or as leaving the root.
  struct Case {
    std::string path;
    bool tooLong;
  } cases[] = {
      {longPath, true},
      {"/" + hugeName, true},
      {"/docs/" + std::string(NAME_MAX + 1, 'n'), true},
      {"/" + std::string(NAME_MAX, 'n'), false},
      {"/" + deep + "new", false},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters and the length go into the label, otherwise a failure would
    // print tens of thousands of characters.
    const std::string label = c.path.substr(0, 40) + " (" + std::to_string(c.path.size()) + ")";
    Resolved r = fs->resolvePath(c.path, false, {});
    if (!c.tooLong) {
      // The leading slash is dropped because p takes a name relative to the root. None of these
      // objects exists, so only the host path is compared.
      EXPECT_EQ(r.osPath, p(c.path.substr(1))) << label;
      continue;
    }
    EXPECT_TRUE(Is(r.err, ErrPathTooLong)) << label << ": " << r.err.Message();
    EXPECT_FALSE(Is(r.err, ErrOutsideRoot)) << label;
    EXPECT_TRUE(r.osPath.empty()) << label;
  }
  // Every operation answers so, and no text carries the name.
  std::vector<Error> errs = {fs->Stat(ctx, "/" + hugeName).error(),
                             fs->OpenFile(ctx, "/" + hugeName, OpenCopyTarget).error(), fs->Mkdir(ctx, "/" + hugeName),
                             fs->Remove(ctx, longPath)};
  for (const Error& e : errs) {
    EXPECT_TRUE(Is(e, ErrPathTooLong)) << e.Message().substr(0, 200);
    // The names are 65536 and 40000 characters long, so a message below 512 cannot contain them,
    // whatever else its wording holds.
    EXPECT_LT(e.Message().size(), 512u);
  }
}

TEST_F(LocalFSTest, ResolutionLogsAndPermissions) {
  auto pc = NewPermissionChecker({{"/", {DirList}}});
  auto r0 = NewLocalFS({WithRoot(dir), WithPermissionChecker(pc), WithLogCallback(rec.cb())});
  ASSERT_TRUE(r0.has_value());
  auto lfs = *r0;
  // Construction logs into the same recorder, so its events are dropped before the resolution is
  // looked at.
  rec.clear();
  Resolved r = lfs->resolvePath("/x/../y", false, {FileGet, FilePut});
  // The path "/x/../y" is cleaned to "/y" and the codes are asked on that. Nothing exists at /y,
  // yet the answer is the refusal and not a not-found error: the checker comes before the disk, so
  // a caller without rights learns nothing about what is there.
  EXPECT_TRUE(Is(r.err, ErrPermFileGet));
  EXPECT_TRUE(r.osPath.empty());
  const auto* cleaned = rec.find("resolvePath", "cleaned");
  ASSERT_NE(cleaned, nullptr);
  EXPECT_EQ(cleaned->sev, SevTrace);
  EXPECT_EQ(cleaned->kv("name"), "/x/../y");
  EXPECT_EQ(cleaned->kv("result"), "/y");
  const auto* refused = rec.find("resolvePath", "CheckPerms");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->sev, SevError);
  // The event lists both codes that were asked for, although the first one already failed and gave
  // the error its message.
  EXPECT_EQ(refused->kv("requiredPerms"), "[5 6]");
  rec.clear();
  Resolved root = lfs->resolvePath("/", false, {DirList});
  ASSERT_FALSE(root.err);
  // The root is called "/" towards the caller, so the name of the host folder does not show.
  EXPECT_EQ(root.info->Name(), "/");
  EXPECT_NE(rec.find("resolvePath", "root.isDir"), nullptr);
  // A missing object is no failure of the resolution itself: it is not logged.
  rec.clear();
  Resolved missing = lfs->resolvePath("/nope", false, {});
  EXPECT_TRUE(Is(missing.err, ErrNotExist));
  // A missing object still has its host path, unlike a refused one. Operations that create
  // something depend on this difference, so an empty osPath must stay reserved for refusals.
  EXPECT_EQ(missing.osPath, p("nope"));
  EXPECT_EQ(rec.find("resolvePath", TagStat), nullptr);
}

TEST_F(LocalFSTest, PathMappingOperations) {
  writeFile(p("a.txt"), "abc");
  auto abs = fs->AbsPathInTargetFS("/a.txt");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, p("a.txt"));
  EXPECT_EQ(*fs->AbsPath("a.txt"), p("a.txt"));
  // This mapping asks the disk: a path without an object fails, even though its host path could be
  // worked out.
  auto miss = fs->AbsPathInTargetFS("/missing");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(Is(miss.error(), ErrNotExist));
  EXPECT_NE(rec.find("AbsPathInTargetFS", "resolvePath"), nullptr);
  // AbsPathInVFS works on the text alone, and none of these objects exists. Here a backslash stays
  // an ordinary character, whereas resolvePath takes it as a separator. Results of the two are
  // therefore not interchangeable for such names.
  EXPECT_EQ(*fs->AbsPathInVFS("a\\b"), "/a\\b");
  EXPECT_EQ(*fs->AbsPathInVFS(".."), "/");
  EXPECT_EQ(*fs->AbsPathInVFS("x/./y/"), "/x/y");
  // The local back end does not override these two. The inherited RelPath answers that it is not
  // supported, and the inherited Detach succeeds.
  EXPECT_TRUE(Is(fs->RelPath("/a").error(), ErrVfsNotSupported));
  EXPECT_FALSE(fs->Detach());
}

TEST_F(LocalFSTest, StatLstatAndPatterns) {
  ASSERT_EQ(::mkdir(p("dir").c_str(), 0755), 0);
  writeFile(p("dir/x.txt"), "12345");
  auto s = fs->Stat(ctx, "/dir/*.txt");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Name(), "dir");
  EXPECT_TRUE((*s)->IsDir());
  auto root = fs->Stat(ctx, "/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)->Name(), "/");
  EXPECT_EQ((*root)->Mode(), ModeNewDir);
  auto f = fs->Stat(ctx, "dir/x.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->Size(), 5);
  EXPECT_NE(rec.find("Stat", "stat"), nullptr);
  rec.clear();
  EXPECT_TRUE(Is(fs->Stat(ctx, "/nope").error(), ErrNotExist));
  // The same missing object is a debug event for Stat and an error event for Lstat. resolvePath
  // itself stays silent about it, which leaves the level to the operation.
  EXPECT_EQ(rec.find("Stat", "resolvePath")->sev, SevDebug);
  EXPECT_TRUE(Is(fs->Lstat(ctx, "/nope").error(), ErrNotExist));
  EXPECT_EQ(rec.find("Lstat", "resolvePath")->sev, SevError);
}

TEST_F(LocalFSTest, MkdirRmdirRemove) {
  EXPECT_FALSE(fs->Mkdir(ctx, "/d"));
  EXPECT_NE(rec.find("Mkdir", "created"), nullptr);
  rec.clear();
  EXPECT_FALSE(fs->Mkdir(ctx, "/d"));  // exists: success without an event
  EXPECT_TRUE(rec.events.empty() || rec.find("Mkdir", "created") == nullptr);
  writeFile(p("f"), "x");
  // An existing folder counts as success, but a file in the way does not: both Mkdir and MkdirAll
  // report it with an error of their own instead of the host's text.
  EXPECT_TRUE(Is(fs->Mkdir(ctx, "/f"), ErrMkdirNotDir));
  EXPECT_TRUE(Is(fs->MkdirAll(ctx, "/f"), ErrMkdirNotDir));
  EXPECT_TRUE(Is(fs->Mkdir(ctx, "/x/y"), ErrNotExist));  // parent missing
  EXPECT_FALSE(fs->MkdirAll(ctx, "/x/y/z"));
  struct stat st {};
  ASSERT_EQ(::stat(p("x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  writeFile(p("x/y/z/file"), "abc");
  // Rmdir takes empty folders only and passes on the host's reason. The file placed in z just
  // before is what makes it fail.
  Error notEmpty = fs->Rmdir(ctx, "/x/y/z");
  EXPECT_TRUE(notEmpty);
  EXPECT_NE(notEmpty.Message().find("directory not empty"), std::string::npos) << notEmpty.Message();
  // The removals are split by kind: Rmdir and RemoveAll refuse a file, and Remove refuses a
  // folder. Nothing may vanish in these refused calls, since /x and /f are still needed by the
  // steps below.
  EXPECT_TRUE(Is(fs->Rmdir(ctx, "/f"), ErrNotDir));
  EXPECT_TRUE(Is(fs->RemoveAll(ctx, "/f"), ErrNotDir));
  EXPECT_TRUE(Is(fs->Remove(ctx, "/x"), ErrNotFile));
  EXPECT_TRUE(Is(fs->Remove(ctx, "/nope"), ErrNotExist));
  EXPECT_FALSE(fs->RemoveAll(ctx, "/x"));
  EXPECT_NE(::access(p("x").c_str(), F_OK), 0);
  EXPECT_FALSE(fs->Remove(ctx, "/f"));
  EXPECT_NE(rec.find("Remove", "removed"), nullptr);
  EXPECT_FALSE(fs->Rmdir(ctx, "/d"));
  // The root folder itself is never removed.
  EXPECT_TRUE(fs->RemoveAll(ctx, "/"));
  EXPECT_EQ(::access(dir.c_str(), F_OK), 0);
}

TEST_F(LocalFSTest, ContainerPermissions) {
  ASSERT_EQ(::mkdir(p("a").c_str(), 0755), 0);
  writeFile(p("a/b.txt"), "x");
  // Rights for an object are looked up on the folder that holds it. /a has no entry of its own and
  // falls back to the one of "/", which grants listing alone, so the FileDelete entry on the file
  // itself does not help.
  auto pc = NewPermissionChecker({{"/", {DirList}}, {"/a/b.txt", {FileDelete}}, {"/ro", {DirList}}});
  auto lfs = *NewLocalFS({WithRoot(dir), WithPermissionChecker(pc), WithLogCallback(rec.cb())});
  rec.clear();
  // Remove of /a/b.txt asks FileDelete on /a: the entry of the file plays no part.
  EXPECT_TRUE(Is(lfs->Remove(ctx, "/a/b.txt"), ErrPermFileDelete));
  EXPECT_NE(rec.find("Remove", "checkContainerPerms"), nullptr);
  EXPECT_TRUE(Is(lfs->Mkdir(ctx, "/a/new"), ErrPermDirMake));
  EXPECT_TRUE(Is(lfs->RemoveAll(ctx, "/a"), ErrPermDirDelete));
  // The code asked depends on the kind of object, so Chmod on a folder needs DirEditMetadata while
  // Chtimes on a file needs FileEditMetadata.
  EXPECT_TRUE(Is(lfs->Chmod(ctx, "/a", 0700), ErrPermDirEditMetadata));
  EXPECT_TRUE(Is(lfs->Chtimes(ctx, "/a/b.txt", {}, {}), ErrPermFileEditMetadata));
  EXPECT_NE(rec.find("Chmod", "CheckPerms"), nullptr);
}

TEST_F(LocalFSTest, RenameChecksBothFolders) {
  ASSERT_EQ(::mkdir(p("in").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p("locked").c_str(), 0755), 0);
  writeFile(p("in/a.txt"), "A");
  writeFile(p("locked/keep.txt"), "K");
  auto pc = NewPermissionChecker(
      {{"/", {DirList}}, {"/in", {DirList, FileRename, FilePut, DirRename, DirMake}}, {"/locked", {DirList}}});
  auto lfs = *NewLocalFS({WithRoot(dir), WithPermissionChecker(pc), WithLogCallback(rec.cb())});
  // /in grants no delete code, and none is needed because the name b.txt is still free.
  EXPECT_FALSE(lfs->Rename(ctx, "/in/a.txt", "/in/b.txt"));
  EXPECT_EQ(readFile(p("in/b.txt")), "A");
  const auto* ok = rec.find("Rename", "renamed");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->kv("source"), "/in/a.txt");
  EXPECT_EQ(ok->kv("target"), "/in/b.txt");
  // Placing or replacing a file in a folder without the rename code is refused.
  EXPECT_TRUE(Is(lfs->Rename(ctx, "/in/b.txt", "/locked/keep.txt"), ErrPermFileRename));
  EXPECT_EQ(readFile(p("locked/keep.txt")), "K");
  // The same refusal in the other direction: the source folder lacks the rename code although the
  // destination grants it. A check on one side only would let files be taken out of a locked
  // folder.
  EXPECT_TRUE(Is(lfs->Rename(ctx, "/locked/keep.txt", "/in/k.txt"), ErrPermFileRename));
  ASSERT_EQ(::mkdir(p("in/sub").c_str(), 0755), 0);
  EXPECT_FALSE(lfs->Rename(ctx, "/in/sub", "/in/sub2"));
}

// A rename places an object at its destination and may replace one there: the destination's
// folder must grant the upload right (for a folder, the right to make one) besides the rename
// code, and the delete right of the kind replaced.
TEST_F(LocalFSTest, RenameAsksTheDestinationsUploadAndDeleteRights) {
  // The granted codes apply to /to alone. /from has both rename codes in every case, so a refusal
  // can only come from the destination.
  struct Case {
    const char* name;
    std::vector<int> granted;  // on /to
    const char* from;
    const char* to;
    Error want;  // none: the rename goes ahead
  };
  const std::vector<Case> cases = {
      {"file, new name, every right", {FileRename, FilePut}, "/from/f", "/to/new", {}},
      {"file, new name, no upload", {FileRename, FileDelete}, "/from/f", "/to/new", ErrPermFilePut},
      {"file, new name, no rename", {FilePut, FileDelete}, "/from/f", "/to/new", ErrPermFileRename},
      {"file replaced, every right", {FileRename, FilePut, FileDelete}, "/from/f", "/to/old", {}},
      {"file replaced, no delete", {FileRename, FilePut}, "/from/f", "/to/old", ErrPermFileDelete},
      {"file replaced, no upload", {FileRename, FileDelete}, "/from/f", "/to/old", ErrPermFilePut},
      {"folder, new name, every right", {DirRename, DirMake}, "/from/d", "/to/newd", {}},
      {"folder, new name, no make", {DirRename, DirDelete}, "/from/d", "/to/newd", ErrPermDirMake},
      {"empty folder replaced, no delete", {DirRename, DirMake}, "/from/d", "/to/oldd", ErrPermDirDelete},
      {"empty folder replaced, every right", {DirRename, DirMake, DirDelete}, "/from/d", "/to/oldd", {}},
  };
  // The tree is built anew for each case, since a rename that goes ahead uses up its source.
  // Traced for "file replaced, no delete": /to/old exists, so FileRename, FilePut and FileDelete
  // are asked; the first two are granted, the third is refused, and both files stay as they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::TempDir scratch("vorn-localfs");
    const std::string& root = scratch.path();
    for (const char* d : {"/from", "/from/d", "/to", "/to/oldd"}) ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
    writeFile(root + "/from/f", "F");
    writeFile(root + "/to/old", "O");
    std::vector<int> to = c.granted;
    to.push_back(DirList);
    auto pc = NewPermissionChecker({{"/", {DirList}}, {"/from", {DirList, FileRename, DirRename}}, {"/to", to}});
    auto lfs = *NewLocalFS({WithRoot(root), WithPermissionChecker(pc)});
    Error e = lfs->Rename(ctx, c.from, c.to);
    struct stat st {};
    if (!c.want) {
      EXPECT_FALSE(e) << ErrorText(e);
      EXPECT_EQ(::stat((root + c.from).c_str(), &st), -1);
      continue;
    }
    EXPECT_TRUE(Is(e, c.want)) << ErrorText(e);
    EXPECT_EQ(::stat((root + c.from).c_str(), &st), 0) << "the source moved";
    EXPECT_EQ(readFile(root + "/to/old"), "O");
    EXPECT_EQ(::stat((root + "/to/oldd").c_str(), &st), 0);
  }
  // With a free name the delete code is absent from the list; asking for it anyway would block
  // plain moves into folders that allow uploads but no deletion.
  EXPECT_EQ(RenameTargetCodes(false, false), (std::vector<int>{FileRename, FilePut}));
}

TEST_F(LocalFSTest, RenameReplacesAndMissingFails) {
  writeFile(p("a"), "new");
  writeFile(p("b"), "old");
  EXPECT_FALSE(fs->Rename(ctx, "/a", "/b"));
  EXPECT_EQ(readFile(p("b")), "new");
  // The first rename moved /a away, so the second finds no source. Its event still carries the VFS
  // path of the source for the log reader.
  EXPECT_TRUE(Is(fs->Rename(ctx, "/a", "/c"), ErrNotExist));
  EXPECT_EQ(rec.find("Rename", "resolvePath")->kv("source"), "/a");
}

// The host cannot rename across file systems, so this path has to copy the tree and remove the
// source afterwards. The test needs two folders on different volumes and proves nothing without
// them.
TEST(LocalFSRename, AcrossVolumesCopiesTheTreeWithItsTimes) {
  if (::access("/dev/shm", W_OK) != 0) {
    // Where the environment declares its helpers mandatory, a missing volume is a failure, so the
    // case cannot drop out unnoticed.
    if (vorn::testservers::PeersRequired()) FAIL() << "/dev/shm is needed for the cross-volume rename";
    GTEST_SKIP() << "no writable /dev/shm";
  }
  const testsupport::TempDir shmDir("vorn-localfs", "/dev/shm");
  const testsupport::TempDir diskDir("vorn-localfs",
                                     std::getenv("VORN_BINARY_DIR") ? std::getenv("VORN_BINARY_DIR") : "/var/tmp");
  const std::string& shm = shmDir.path();
  const std::string& disk = diskDir.path();
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(shm.c_str(), &a), 0);
  ASSERT_EQ(::stat(disk.c_str(), &b), 0);
  // On one device an ordinary rename would do the work and the copy would not run at all.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "the two folders share a volume";
  ASSERT_EQ(::mkdir((shm + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((shm + "/tree/sub").c_str(), 0755), 0);
  writeFile(shm + "/tree/sub/f.txt", "payload");
  // A time far in the past shows whether the copy carries it over; a file stamped at the moment of
  // copying would have a much later one. The first entry is the access time, the second the
  // modification time.
  timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (shm + "/tree/sub/f.txt").c_str(), old, 0), 0);
  Recorder rec;
  // The root is "/" so that both volumes lie inside one back end, which also makes the VFS paths
  // equal to the host paths.
  auto fs = *NewLocalFS({WithRoot("/"), WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}})),
                         WithLogCallback(rec.cb())});
  Context ctx;
  Error e = fs->Rename(ctx, shm + "/tree", disk + "/moved");
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(readFile(disk + "/moved/sub/f.txt"), "payload");
  struct stat st {};
  ASSERT_EQ(::stat((disk + "/moved/sub/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_NE(::access((shm + "/tree").c_str(), F_OK), 0);
}

TEST_F(LocalFSTest, SymlinkRules) {
  writeFile(p("t.txt"), "T");
  EXPECT_FALSE(fs->Symlink(ctx, "/t.txt", "/l"));
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p("l").c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The link stores the absolute host path of its target, not the VFS path "/t.txt", which the
  // host would look up from its own root.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), p("t.txt"));
  EXPECT_NE(rec.find("Symlink", "created"), nullptr);
  EXPECT_TRUE(Is(fs->Symlink(ctx, "/missing", "/l2"), ErrSymlinkTargetMissing));
  EXPECT_TRUE(Is(fs->Symlink(ctx, "/t.txt", "/l"), ErrSymlinkNameExists));
  EXPECT_EQ(fs->Symlink(ctx, "/missing", "/l2").Message(), "the target of a symbolic link must exist");
  // Both the target and the folder of the link must allow links.
  ASSERT_EQ(::mkdir(p("nolinks").c_str(), 0755), 0);
  auto pc = NewPermissionChecker({{"/", {DirList, vfsz::Symlink}}, {"/nolinks", {DirList}}});
  auto lfs = *NewLocalFS({WithRoot(dir), WithPermissionChecker(pc)});
  EXPECT_TRUE(Is(lfs->Symlink(ctx, "/t.txt", "/nolinks/l"), ErrPermSymlink));
  // Here the link would sit in "/", which grants the code, so the refusal comes from the entry of
  // /nolinks as the target. The line before tests the opposite side, where only the folder of the
  // link refuses.
  EXPECT_TRUE(Is(lfs->Symlink(ctx, "/nolinks", "/l3"), ErrPermSymlink));
  EXPECT_FALSE(lfs->Symlink(ctx, "/t.txt", "/l4"));
}

TEST_F(LocalFSTest, MetadataOperations) {
  writeFile(p("f"), "x");
  EXPECT_FALSE(fs->Chmod(ctx, "/f", 0444));
  struct stat st {};
  ASSERT_EQ(::stat(p("f").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_FALSE(fs->Chmod(ctx, "/f", 0644));
  ASSERT_EQ(::stat(p("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(rec.find("Chmod", "chmoded"), nullptr);

  Error ch = fs->Chown(ctx, "/f", 0, 0);
  ASSERT_TRUE(ch);
  // Every right is granted and the file exists, yet the call ends in the fixed not-supported
  // answer. The text holds the host path, so the path was resolved before that.
  EXPECT_EQ(ch.Message(), "chown " + p("f") + ": not supported by windows");
  EXPECT_NE(rec.find("Chown", TagChown), nullptr);

  TimePoint t = TimePoint{} + std::chrono::seconds(1'500'000'000);
  EXPECT_FALSE(fs->Chtimes(ctx, "/f", t, t));
  ASSERT_EQ(::stat(p("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_NE(rec.find("Chtimes", "chtimed"), nullptr);
  EXPECT_TRUE(Is(fs->Chmod(ctx, "/nope", 0644), ErrNotExist));
}

TEST_F(LocalFSTest, ReadDirListingsAndLinks) {
  ASSERT_EQ(::mkdir(p("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p("dir/sub").c_str(), 0755), 0);
  writeFile(p("dir/sub/inner"), "1234567");
  writeFile(p("dir/a.log"), "aa");
  writeFile(p("dir/b.txt"), "bbb");
  writeFile(p("dir/c.log"), "c");
  // Both targets are absolute host paths inside the root, so containment allows them; the second
  // one points to a name that does not exist.
  ASSERT_EQ(::symlink(p("dir/sub").c_str(), p("dir/tosub").c_str()), 0);
  ASSERT_EQ(::symlink(p("dir/gone").c_str(), p("dir/dangling").c_str()), 0);

  auto all = fs->ReadDir(ctx, "/dir");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ((*all)->SvcName(), "vfs-localfs-dir");
  EXPECT_EQ((*all)->Count(), 6);
  (*all)->Sort(DirSortByNameDirsFirst, Ascending);
  std::vector<std::string> names;
  for (const auto& e : (*all)->ListAll()) names.push_back(e->Name());
  // A link is sorted as what it leads to: tosub joins the folders, while dangling has no target,
  // is shown as an empty file and lands among the files by name.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "tosub", "a.log", "b.txt", "c.log", "dangling"}));
  for (const auto& e : (*all)->ListAll()) {
    EXPECT_FALSE(e->Mode() & ModeSymlink) << e->Name();
    if (e->Name() == "tosub") {
      EXPECT_EQ(e->Mode(), ModeNewDir);
    }
    if (e->Name() == "dangling") {
      EXPECT_EQ(e->Size(), 0);
      EXPECT_EQ(e->Mode(), ModeNewFile);
    }
  }
  const auto* done = rec.find("ReadDir", "done");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->kv("count"), "6");
  EXPECT_NE(rec.find("NewLocalFsDirReader", "read"), nullptr);
  EXPECT_EQ(rec.find("NewLocalFsDirReader", "read")->svc, "vfs-localfs-dir");
  // A negative offset is taken as 0 and a limit of 0 as no limit, so all six entries come back. An
  // offset equal to the count, as in the next call, is past the end and gives an empty list, not
  // an error.
  EXPECT_EQ((*all)->List(-5, 0)->size(), 6u);
  EXPECT_TRUE((*all)->List(6, 10)->empty());
  EXPECT_NE(rec.find("List", "skip"), nullptr);

  auto logs = fs->ReadDir(ctx, "/dir/*.log");
  ASSERT_TRUE(logs.has_value());
  names.clear();
  for (const auto& e : (*logs)->ListAll()) names.push_back(e->Name());
  // Sort is not called here, so the filtered listing has to deliver its names in order on its own.
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "c.log"}));
  auto top = fs->ReadDir(ctx, "*");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ((*top)->Count(), 1);

  // "[" alone names a plain folder, file or nothing.
  ASSERT_EQ(::mkdir(p("dir/[x]").c_str(), 0755), 0);
  writeFile(p("dir/[x]/in"), "");
  writeFile(p("dir/[f]"), "");
  auto br = fs->ReadDir(ctx, "/dir/[x]");
  ASSERT_TRUE(br.has_value());
  // Read as a pattern, "[x]" would match a name of one letter x and miss this folder. Getting the
  // one entry of the folder shows that the brackets were taken literally.
  EXPECT_EQ((*br)->Count(), 1);
  auto bf = fs->ReadDir(ctx, "/dir/[f]");
  ASSERT_FALSE(bf.has_value());
  EXPECT_EQ(bf.error().Message(), "not a directory: " + p("dir/[f]"));
  EXPECT_TRUE(Is(fs->ReadDir(ctx, "/dir/[none]").error(), ErrNotExist));

  EXPECT_TRUE(Is(fs->ReadDir(ctx, "/dir/b.txt").error(), ErrNotDir));
  EXPECT_TRUE(Is(fs->ReadDir(ctx, "/nope").error(), ErrNotExist));
}

TEST_F(LocalFSTest, TreeSizeFreeSpaceAndStatVFS) {
  ASSERT_EQ(::mkdir(p("t").c_str(), 0755), 0);
  EXPECT_EQ(*fs->TreeSize(ctx, "/t"), 0);
  ASSERT_EQ(::mkdir(p("t/s").c_str(), 0755), 0);
  writeFile(p("t/a"), "12345");
  writeFile(p("t/s/b"), "123");
  rec.clear();
  // The 5 bytes of a and the 3 bytes of s/b add up to 8; the folders themselves add nothing, as
  // the empty tree above gave 0.
  EXPECT_EQ(*fs->TreeSize(ctx, "/t"), 8);
  const auto* ev = rec.find("TreeSize", "size calculated");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->kv("size"), "8");
  EXPECT_TRUE(Is(fs->TreeSize(ctx, "/t/a").error(), ErrNotDir));
  // The superuser can read a folder with mode 0, so the failure cannot be provoked for it. For
  // others an unreadable subfolder must fail the whole call, since a total without it would look
  // complete. The mode is put back afterwards so that the tree can be walked again.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(p("t/s").c_str(), 0), 0);
    EXPECT_FALSE(fs->TreeSize(ctx, "/t").has_value());
    ASSERT_EQ(::chmod(p("t/s").c_str(), 0755), 0);
  }

  auto free = fs->GetFreeSpace(ctx, "/t");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0);
  EXPECT_NE(rec.find("GetFreeSpace", "free"), nullptr);
  EXPECT_TRUE(Is(fs->GetFreeSpace(ctx, "/missing").error(), ErrNotExist));
  auto sv = fs->StatVFS(ctx, "/");
  ASSERT_TRUE(sv.has_value());
  EXPECT_EQ(sv->Bsize, 4096u);
  EXPECT_EQ(sv->Namemax, 255u);
  EXPECT_NE(rec.find("StatVFS", "statvfs"), nullptr);
}

TEST_F(LocalFSTest, ProbeReportsTheRoot) {
  EXPECT_FALSE(fs->Probe(ctx));
  EXPECT_EQ(rec.find("Probe", TagStat)->sev, SevDebug);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  EXPECT_TRUE(Is(fs->Probe(ctx), ErrNotExist));
  // The last event is taken instead of a lookup by tag, because the recorder still holds the debug
  // event of the successful probe.
  EXPECT_EQ(rec.events.back().sev, SevError);
  // The folder is made again so that the fixture finds its root in place when the test ends.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
}

}  // namespace
}  // namespace vorn::localfs

namespace vorn::localfs {
namespace {

using namespace vfsz;

// Every operation asks its codes: with everything granted but the code it needs, it is refused
// with that code's message, and the disk is left as it was.
TEST(LocalFSPermissions, OperationTable) {
  // Each row names one code that its call cannot do without. The lambdas read the error directly
  // from the result, so a row only fits a call that is expected to be refused.
  struct Case {
    const char* name;
    int missing;
    std::function<Error(localFS&, Context&)> op;
  };
  std::vector<Case> cases = {
      {"Stat", DirList, [](localFS& fs, Context& c) { return fs.Stat(c, "/d/f").error(); }},
      {"Lstat", DirList, [](localFS& fs, Context& c) { return fs.Lstat(c, "/d/f").error(); }},
      {"ReadDir", DirList, [](localFS& fs, Context& c) { return fs.ReadDir(c, "/d").error(); }},
      {"ReadDir pattern", DirList, [](localFS& fs, Context& c) { return fs.ReadDir(c, "/d/*.txt").error(); }},
      {"TreeSize", DirList, [](localFS& fs, Context& c) { return fs.TreeSize(c, "/d").error(); }},
      {"Mkdir", DirMake, [](localFS& fs, Context& c) { return fs.Mkdir(c, "/d/new"); }},
      {"MkdirAll", DirMake, [](localFS& fs, Context& c) { return fs.MkdirAll(c, "/d/new/er"); }},
      {"Rmdir", DirDelete, [](localFS& fs, Context& c) { return fs.Rmdir(c, "/d/empty"); }},
      {"RemoveAll", DirDelete, [](localFS& fs, Context& c) { return fs.RemoveAll(c, "/d/empty"); }},
      {"Remove", FileDelete, [](localFS& fs, Context& c) { return fs.Remove(c, "/d/f"); }},
      {"Rename file", FileRename, [](localFS& fs, Context& c) { return fs.Rename(c, "/d/f", "/d/g"); }},
      {"Rename dir", DirRename, [](localFS& fs, Context& c) { return fs.Rename(c, "/d/empty", "/d/e2"); }},
      {"Chmod file", FileEditMetadata, [](localFS& fs, Context& c) { return fs.Chmod(c, "/d/f", 0600); }},
      {"Chmod dir", DirEditMetadata, [](localFS& fs, Context& c) { return fs.Chmod(c, "/d/empty", 0700); }},
      {"Chown", FileEditMetadata, [](localFS& fs, Context& c) { return fs.Chown(c, "/d/f", 0, 0); }},
      {"Chtimes", FileEditMetadata, [](localFS& fs, Context& c) { return fs.Chtimes(c, "/d/f", {}, {}); }},
      {"Symlink", vfsz::Symlink, [](localFS& fs, Context& c) { return fs.Symlink(c, "/d/f", "/d/l"); }},
      {"Truncate", FileModify, [](localFS& fs, Context& c) { return fs.Truncate(c, "/d/f", 0); }},
      {"Open", FileGet, [](localFS& fs, Context& c) { return fs.Open(c, "/d/f", 0).error(); }},
      {"Hash", FileGet, [](localFS& fs, Context& c) { return fs.Hash(c, "/d/f", "md5", 0, 0).error(); }},
      {"ExportToWriter", FileGet,
       [](localFS& fs, Context& c) {
         StringWriter w;
         return fs.ExportToWriter(c, "/d/f", w);
       }},
      {"ImportFromReader", FilePut,
       [](localFS& fs, Context& c) {
         // The source text differs from "content", so an import that got through would be noticed
         // by the comparison after the call.
         StringReader r("x");
         return fs.ImportFromReader(c, r, "/d/f");
       }},
      {"OpenFile read", FileGet, [](localFS& fs, Context& c) { return fs.OpenFile(c, "/d/f", 0).error(); }},
      {"OpenFile write", FilePut, [](localFS& fs, Context& c) { return fs.OpenFile(c, "/d/f", 1).error(); }},
      {"OpenFile append", FilePut, [](localFS& fs, Context& c) { return fs.OpenFile(c, "/d/f", 0x401).error(); }},
      {"CopyToVFS", FileGet, [](localFS& fs, Context& c) { return fs.CopyToVFS(c, "/d/f", fs, "/d/copy"); }},
      {"MoveToVFS", FileDelete, [](localFS& fs, Context& c) { return fs.MoveToVFS(c, "/d/f", fs, "/d/moved"); }},
  };
  for (const auto& c : cases) {
    const testsupport::TempDir scratch("vorn-localfs");
    const std::string& dir = scratch.path();
    ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/d/empty").c_str(), 0755), 0);
    testutil::writeFile(dir + "/d/f", "content");
    std::vector<int> granted;
    // Codes are numbered from 0 up to PermCodeCount, so a newly added code is granted here without
    // a change. With everything else allowed, a refusal can only come from the code left out.
    for (int code = 0; code < PermCodeCount; ++code)
      if (code != c.missing) granted.push_back(code);
    auto fs = *NewLocalFS({WithRoot(dir), WithPermissionChecker(NewPermissionChecker({{"/", granted}}))});
    Context ctx;
    Error e = c.op(*fs, ctx);
    EXPECT_TRUE(Is(e, PermError(c.missing))) << c.name << ": " << ErrorText(e);
    // A right error is not enough, as an operation could act first and ask later. The file must
    // keep its content and the empty folder below must still stand, which covers truncation,
    // removal, renaming and overwriting.
    EXPECT_EQ(testutil::readFile(dir + "/d/f"), "content") << c.name;
    struct stat st {};
    EXPECT_EQ(::stat((dir + "/d/empty").c_str(), &st), 0) << c.name;
  }
}

}  // namespace
}  // namespace vorn::localfs
