/*
 * Exercises path checks, packing, whole replacement and merging against real files in a temporary
 * folder that each disk test makes for itself. Packing is tested first with expected lists written
 * out by hand, and the replacement test then uses packDirectory to read back what was written.
 * Refusals are checked twice: by the error returned, and by looking at the disk to see that
 * nothing changed.
 */
#include "vornd/cfg/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "vornd/cfg/archive_test_util.h"

namespace vorn::cfg::detail {
namespace {

namespace fs = std::filesystem;
using testutil::fileMode;
using testutil::readFile;
using testutil::TestFolder;
using testutil::writeFile;

// Mode 0 stands for an entry without a mode of its own; the replacement test expects such a file
// to end up as 0640.
ArchiveFile file(std::string path, uint32_t mode, std::string content) {
  return ArchiveFile{std::move(path), mode, std::vector<uint8_t>(content.begin(), content.end())};
}

std::vector<std::string> names(const std::vector<ArchiveFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST(FolderTrees, PathRulesParentsAndWithin) {
  // Dots matter only when they make up a whole segment: "..data" and "..b" are ordinary names,
  // while ".." alone is refused below.
  for (const char* ok : {"a/b.js", "x.txt", "..data", "a/..b/c", "deep/er/still.txt"})
    EXPECT_FALSE(checkTreePath(ok)) << ok;
  const std::string tooLong(513, 'a');
  // The entry with a NUL byte needs the explicit length 3; built from the literal alone it would
  // end at the NUL and become the valid path "a".
  for (const std::string& bad : {std::string("a\\b.js"), std::string("/a"), std::string("C:a"), std::string("c:\\x"),
                                 std::string("a/../b"), std::string("./a"), std::string("a/"), std::string("a//b"),
                                 std::string(".."), std::string("."), std::string(""), std::string("a\0b", 3), tooLong})
    EXPECT_EQ(checkTreePath(bad), ErrUnsafeArchivePath) << bad;
  // 512 bytes is the last accepted length, and the 513 of tooLong is the first refused one.
  EXPECT_FALSE(checkTreePath(std::string(512, 'a')));

  // "C:\\logs\\node\\" becomes "C:/logs/node/", loses its trailing slash and is cut at the last
  // one left, giving "C:/logs". "/logs" has only a leading slash, so it comes back whole.
  struct {
    const char *in, *want;
  } parents[] = {{"logs", "logs"},
                 {"/logs", "/logs"},
                 {"D:\\a\\b", "D:/a"},
                 {"C:\\logs\\node\\", "C:/logs"},
                 {"/var/log/vorn//", "/var/log"}};
  for (const auto& c : parents) EXPECT_EQ(fileParent(c.in), c.want) << c.in;

  EXPECT_TRUE(isWithin("/x/y", "/x/y/..data"));
  EXPECT_TRUE(isWithin("/x/y", "/x/y/a/b"));
  EXPECT_FALSE(isWithin("/x/y", "/x/y/../z"));
  EXPECT_FALSE(isWithin("/x/y", "/x"));
  // A relative path cannot be placed below an absolute base, so it counts as outside even though
  // its text resembles the base.
  EXPECT_FALSE(isWithin("/x/y", "x/y/a"));
}

TEST(FolderTrees, PackWalksInOrderWithoutLinks) {
  TestFolder t;
  std::string d = t.root() + "/modules";
  writeFile(d + "/b.js", "b");
  writeFile(d + "/a/z.js", "z");
  writeFile(d + "/a/y.js", "y");
  fs::create_directories(d + "/empty");
  ::chmod((d + "/b.js").c_str(), 0600);
  writeFile(t.root() + "/outside/secret.txt", "not to be packed");
  fs::create_symlink(t.root() + "/outside/secret.txt", d + "/link.txt");
  fs::create_directory_symlink(t.root() + "/outside", d + "/linkdir");
  // Opening a pipe for reading blocks until a writer appears, so a walk that opened it instead of
  // skipping it would hang here.
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  auto packed = packDirectory(d);
  ASSERT_TRUE(packed.has_value()) << packed.error().Message();
  // The order comes from the names and not from creation, since z.js was written before y.js. The
  // empty folder leaves no trace, because only files are listed.
  EXPECT_EQ(names(*packed), (std::vector<std::string>{"a/y.js", "a/z.js", "b.js"}));
  EXPECT_EQ((*packed)[2].mode, 0600u);
  EXPECT_EQ(std::string((*packed)[0].content.begin(), (*packed)[0].content.end()), "y");
  EXPECT_EQ(countTreeFiles(d), 3);

  EXPECT_TRUE(packDirectory(t.root() + "/missing")->empty());
  EXPECT_EQ(countTreeFiles(t.root() + "/missing"), 0);
  EXPECT_EQ(countTreeFiles(""), 0);
  // A path that exists but is a file is an error, unlike a missing folder, which packs as empty.
  EXPECT_EQ(packDirectory(d + "/b.js").error().Message(), d + "/b.js is not a directory");
}

TEST(FolderTrees, PackLimits) {
  TestFolder t;
  std::string many = t.root() + "/many";
  fs::create_directories(many);
  // The files are empty, so only the count limit is in play; each temporary stream closes its file
  // at the end of the statement.
  for (int i = 0; i < 5000; ++i) std::ofstream(many + "/f" + std::to_string(i));
  ASSERT_EQ(packDirectory(many)->size(), 5000u);
  ASSERT_TRUE(std::ofstream(many + "/one-more"));
  const std::string limit = " holds more than this archive format will carry (5000 files or 50331648 bytes)";
  EXPECT_EQ(packDirectory(many).error().Message(), many + limit);

  std::string big = t.root() + "/big";
  // Two halves of 25165824 bytes reach the limit exactly and still pass; the single byte of "c"
  // then exceeds it.
  writeFile(big + "/a", std::string(MaxTreeBytes / 2, 'a'));
  writeFile(big + "/b", std::string(MaxTreeBytes / 2, 'b'));
  ASSERT_TRUE(packDirectory(big).has_value());
  writeFile(big + "/c", "c");
  EXPECT_EQ(packDirectory(big).error().Message(), big + limit);
}

TEST(FolderTrees, UnpackReplacesWhole) {
  TestFolder t;
  std::string target = t.root() + "/ui";
  writeFile(target + "/old.html", "old");
  // A leftover ".replaced" folder must neither block the replacement nor survive it, which the
  // listing of the parent below confirms.
  writeFile(target + ".replaced/stale.txt", "from an earlier attempt");
  ASSERT_FALSE(unpackDirectory(target, {file("index.html", 0, "new"), file("js/app.js", 0644, "app")}));
  EXPECT_EQ(names(*packDirectory(target)), (std::vector<std::string>{"index.html", "js/app.js"}));
  EXPECT_EQ(fileMode(target + "/index.html"), 0640u);
  EXPECT_EQ(fileMode(target + "/js/app.js"), 0644u);
  EXPECT_EQ(fileMode(target + "/js"), 0750u);
  EXPECT_EQ(fileMode(target), 0700u);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(t.root())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, (std::vector<std::string>{"ui"}));

  // An unsafe path is refused before the disk is touched; the folder stays as it was.
  EXPECT_EQ(unpackDirectory(target, {file("ok.txt", 0, "x"), file("../escape.txt", 0, "x")}), ErrUnsafeArchivePath);
  EXPECT_EQ(names(*packDirectory(target)), (std::vector<std::string>{"index.html", "js/app.js"}));
  EXPECT_FALSE(fs::exists(t.root() + "/escape.txt"));
  // An empty list leaves an empty folder.
  ASSERT_FALSE(unpackDirectory(target, {}));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(packDirectory(target)->empty());
}

TEST(FolderTrees, MergeKeepsOthersAndNeverFollowsLinks) {
  TestFolder t;
  std::string target = t.root() + "/modules";
  writeFile(target + "/keep.js", "kept");
  ASSERT_FALSE(mergeDirectory(target, {file("keep.js", 0600, "replaced"), file("new/n.js", 0, "n")}));
  EXPECT_EQ(readFile(target + "/keep.js"), "replaced");
  EXPECT_EQ(fileMode(target + "/keep.js"), 0600u);
  EXPECT_EQ(readFile(target + "/new/n.js"), "n");
  ASSERT_FALSE(mergeDirectory(t.root() + "/fresh", {}));
  EXPECT_TRUE(fs::is_directory(t.root() + "/fresh"));

  // A link inside the folder to a folder outside it, and a link as the file: both refused before
  // anything is written, so neither the outside folder nor the other entries change.
  std::string outside = t.root() + "/system";
  writeFile(outside + "/passwd", "root:x:0:0");
  fs::create_directory_symlink(outside, target + "/x");
  fs::create_symlink(outside + "/passwd", target + "/p.js");
  // The harmless first.js precedes the bad entry on purpose: code that checked each entry just
  // before writing it would leave first.js behind.
  for (const auto& bad : {file("x/passwd", 0644, "owned"), file("p.js", 0644, "owned")}) {
    EXPECT_EQ(mergeDirectory(target, {file("first.js", 0, "1"), bad}), ErrUnsafeArchivePath) << bad.path;
    EXPECT_EQ(readFile(outside + "/passwd"), "root:x:0:0");
    EXPECT_FALSE(fs::exists(target + "/first.js"));
  }
}

}  // namespace
}  // namespace vorn::cfg::detail
