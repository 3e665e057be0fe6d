/*
 * Exercises the path cleaners, root containment, existence tests, file copy, folder listing and
 * name patterns through their public functions. The path tests are tables of text pairs that need
 * no disk, so Windows rules run on any host by passing PathStyle::Windows. The file tests build a
 * small tree in a TempDir, then check both results and the exact error kind or message. Within the
 * listing test the later checks depend on the names and link created earlier.
 */
#include "utilz/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"

namespace vorn::utilz {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// The temporary stream is closed at the end of the statement, so the data is written out before
// the next call reads the file. An existing file is truncated first.
void writeFile(const std::string& p, std::string_view data) { std::ofstream(p) << data; }

TEST(Paths, VirtualCleaner) {
  // Rooting happens before ".." is resolved, so "../../x" is treated as "/../../x" and the surplus
  // ".." elements fall away at the root, leaving "/x".
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},         {"a\\b\\..\\c", "/a/c"}, {"../../x", "/x"}, {"//a//b/", "/a/b"},
      {"/./a/./", "/a"}, {"a/b/../../..", "/"},   {"/..", "/"},      {"x", "/x"},
  };
  for (const auto& [in, want] : cases) {
    auto got = BetterPathCleaner(in);
    // A fatal assertion is needed here because the next line dereferences the result.
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_EQ(ToVirtualSeparators("a\\b/c"), "a/b/c");
}

TEST(Paths, WindowsFilepathCleaner) {
  // Both separators are accepted on input, but output has only "\". The server and share form one
  // volume name, so ".." cannot climb above it, and the drive letter keeps its case.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"C:/data/../x", "C:\\x"},
      {"\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b"},
      {"a\\..\\..\\b", "\\b"},
      {"C:\\", "C:\\"},
      {"c:\\a\\\\b\\.\\", "c:\\a\\b"},
      {"//srv/share/x", "\\\\srv\\share\\x"},
      {"", "\\"},
  };
  for (const auto& [in, want] : cases) {
    auto got = BetterFilepathCleaner(in, PathStyle::Windows);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // A bare drive has an empty path after its volume name, and an empty path cleans to ".", hence
  // "C:.".
  EXPECT_EQ(CleanPath("C:", PathStyle::Windows), "C:.");
  // A relative path never cleans into a volume name, and cleaning stays stable.
  for (const char* in : {"C\\..\\K:", ".\\K:", "a/../b:c\\d"}) {
    // Plain cleaning of "C\..\K:" would leave "K:", which reads as a drive. The leading ".\" keeps
    // the result relative, and a second cleaning must not strip it again.
    std::string once = CleanPath(in, PathStyle::Windows);
    EXPECT_EQ(once.substr(0, 2), ".\\") << in;
    EXPECT_EQ(CleanPath(once, PathStyle::Windows), once) << in;
  }
  // A volume is one letter and a colon, so "ab:c" needs no such prefix.
  EXPECT_EQ(CleanPath("ab:c", PathStyle::Windows), "ab:c");
  EXPECT_EQ(CleanPath("../a/..", PathStyle::Posix), "..");
  EXPECT_EQ(*BetterFilepathCleaner("a/../../b"), "/b");
  EXPECT_EQ(*BetterFilepathCleaner("/srv//data/"), "/srv/data");
}

TEST(Paths, InsideRoot) {
  struct Case {
    std::string root, path;
    PathStyle style;
    bool want;
  };
  // The database rows show that a shared text prefix is not enough: the match must end at a
  // separator. The "..\Other" row shows that cleaning comes before comparing.
  std::vector<Case> cases = {
      {"C:\\Data", "c:\\data\\x", PathStyle::Windows, true},
      {"C:\\Data", "C:\\data", PathStyle::Windows, true},
      {"C:\\Data", "C:\\database", PathStyle::Windows, false},
      {"C:\\", "C:\\any\\thing", PathStyle::Windows, true},
      {"C:\\Data", "C:\\Data\\..\\Other", PathStyle::Windows, false},
      {"", "C:\\x", PathStyle::Windows, false},
      {"C:\\x", "", PathStyle::Windows, false},
      {"/srv/data", "/srv/data/a", PathStyle::Posix, true},
      {"/srv/data", "/srv/database", PathStyle::Posix, false},
      {"/srv/data", "/srv/DATA/a", PathStyle::Posix, false},  // case matters on this host
      {"/", "/etc", PathStyle::Posix, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathInsideRoot(c.root, c.path, c.style), c.want) << c.root << " " << c.path;
}

TEST(Files, ExistsAndCopy) {
  TempDir d;
  writeFile(d / "src", "hello");
  EXPECT_TRUE(FileExists(d / "src"));
  EXPECT_FALSE(FileExists(d.path()));
  EXPECT_TRUE(DirExists(d.path()));
  EXPECT_FALSE(DirExists(d / "src"));
  EXPECT_FALSE(FileExists(d / "missing"));

  ASSERT_TRUE(CopyFile(d / "src", d / "dst", 0640).ok());
  EXPECT_EQ(platform::ReadFile(d / "dst").value_or(std::string()), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((d / "dst").c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 077 the expected mode is 0640 & ~077 = 0600.
  EXPECT_EQ(
      st.st_mode & 0777, 0640u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // Copying over an existing file replaces it whole and leaves no temporary file behind.
  writeFile(d / "src", "second, longer content");
  ASSERT_TRUE(CopyFile(d / "src", d / "dst", 0644).ok());
  EXPECT_EQ(platform::ReadFile(d / "dst").value_or(std::string()), "second, longer content");
  // Only src and dst may remain; a leftover temporary file would make the count 3.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 2);

  Error missing = CopyFile(d / "nope", d / "dst2", 0644);
  EXPECT_TRUE(Is(missing, platform::ErrNotExist));
  EXPECT_FALSE(FileExists(d / "dst2"));
  EXPECT_FALSE(CopyFile(d / "src", d / "no/such/dir/dst", 0644).ok());
}

TEST(Files, BufferedReadDir) {
  TempDir d;
  fs::create_directory(d / "big");
  // With pages of 1000 entries, 2500 files need two full pages and one of 500, so the joining of
  // pages is covered.
  for (int i = 0; i < 2500; ++i) writeFile(d / ("big/f" + std::to_string(i)), "");
  auto all = BufferedReadDir(d / "big");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 2500u);

  fs::create_directory(d / "logs");
  writeFile(d / "logs/b.log", "bb");
  writeFile(d / "logs/a.log", "a");
  writeFile(d / "logs/c.txt", "");
  // A folder whose name fits "*.log" shows that matches are not limited to files; it sorts after
  // a.log and b.log.
  fs::create_directory(d / "logs/sub.log");
  fs::create_symlink(d / "logs/b.log", d / "logs/link");
  auto logs = BufferedReadDir(d / "logs/*.log");
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 3u);
  EXPECT_EQ((*logs)[0].name, "a.log");
  EXPECT_EQ((*logs)[1].name, "b.log");
  EXPECT_EQ((*logs)[1].size, 2);
  EXPECT_TRUE((*logs)[2].is_dir);
  EXPECT_NE((*logs)[2].mode & kModeDir, 0u);

  // Pattern elements in the middle of the path, classes and negation.
  auto deep = BufferedReadDir(d / "l?gs/[^ab]*");
  ASSERT_TRUE(deep);
  // "l?gs" selects logs and "[^ab]*" drops a.log and b.log by their first character, leaving three
  // names in sorted order.
  std::vector<std::string> names;
  for (auto& e : *deep) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c.txt", "link", "sub.log"}));
  EXPECT_EQ((*deep)[1].size, 2);  // a matched link is described by its target
  EXPECT_EQ((*deep)[1].mode & kModeSymlink, 0u);

  // A plain listing describes links themselves.
  auto plain = BufferedReadDir(d / "logs/");
  ASSERT_TRUE(plain);
  bool sawLink = false;
  for (auto& e : *plain)
    if (e.name == "link") sawLink = (e.mode & kModeSymlink) != 0;
  EXPECT_TRUE(sawLink);

  auto none = BufferedReadDir(d / "logs/*.zip");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The "*" sends this path to pattern expansion, where the unclosed class is an error and not an
  // empty list.
  auto bad = BufferedReadDir(d / "logs/[*");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrBadPattern));

  // The doubled slash is gone from the expected message, so the error reports the cleaned path.
  auto file = BufferedReadDir(d / "logs//a.log");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "not a directory: " + d / "logs/a.log");
  auto missing = BufferedReadDir(d / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));
  // Brackets alone do not make a path a pattern, so this name is opened as it stands.
  fs::create_directory(d / "br[x]");
  EXPECT_TRUE(BufferedReadDir(d / "br[x]").has_value());

  auto reader = BufferedDirReader::Open(d / "logs");
  ASSERT_TRUE(reader);
  auto zero = (*reader)->Next(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "limit must be greater than 0");
}

TEST(Files, MatchPattern) {
  struct Case {
    std::string pat, name;
    bool want;
  };
  // "?" takes a whole character, so it matches the three UTF-8 bytes of "€". The row of repeated
  // "*a" against 80 letters can never match its final "b" and would take extremely long with naive
  // backtracking.
  std::vector<Case> cases = {
      {"*.log", "a.log", true}, {"*.log", "a.txt", false}, {"a?c", "abc", true},
      {"a?c", "a€c", true},     {"[a-c]x", "bx", true},    {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},  {"\\*", "*", true},        {"*", "", true},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},  {"*a*a*a*a*a*a*a*a*a*a*a*b", std::string(80, 'a'), false},
      {"a*", "a", true},        {"*[x-z]", "abz", true},
  };
  for (const auto& c : cases) {
    auto m = MatchPattern(c.pat, c.name);
    ASSERT_TRUE(m) << c.pat;
    EXPECT_EQ(*m, c.want) << c.pat << " " << c.name;
  }
  // These are an unclosed class, an empty class, a range without an end, a trailing escape and a
  // range without a start. EXPECT_FALSE tests that the Result holds an error, not that the name
  // failed to match.
  for (std::string bad : {"[", "[]", "[a-]", "a\\", "[-a]"}) EXPECT_FALSE(MatchPattern(bad, "a")) << bad;
}

}  // namespace
}  // namespace vorn::utilz
