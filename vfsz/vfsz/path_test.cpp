/*
 * Checks path cleaning and pattern matching against tables of inputs and expected results. Each
 * path row runs through both cleaning functions, which shows where they part: a relative path can
 * keep its "..", a VFS path cannot. Malformed patterns have their own loop because they give an
 * error and not a yes or no.
 */
#include "vfsz/vfsz/path.h"

#include <gtest/gtest.h>

#include "vfsz/vfsz/errors.h"

namespace vorn::vfsz {
namespace {

TEST(Path, CleanAndVFSPaths) {
  struct Case {
    const char* in;
    const char* clean;
    const char* vfs;
  } cases[] = {
      {"", ".", "/"},
      {".", ".", "/"},
      {"..", "..", "/"},
      {"/", "/", "/"},
      {"a/b/", "a/b", "/a/b"},
      {"//a//b/", "/a/b", "/a/b"},
      {"/../../windows", "/windows", "/windows"},
      {"/a/../../b", "/b", "/b"},
      {"a/../../b", "../b", "/b"},
      {"a\\b", "a\\b", "/a\\b"},
      {"/a/./b/.", "/a/b", "/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(CleanVFSPath(c.in), c.vfs) << c.in;
  }
  EXPECT_EQ(DirOf("/a"), "/");
  EXPECT_EQ(DirOf("a"), ".");
  EXPECT_EQ(DirOf("/a/b/c"), "/a/b");
  EXPECT_EQ(BaseOf("/a/b/"), "b");
  EXPECT_EQ(BaseOf("/"), "/");
  // The joined text is "/a/../b", where ".." takes away "a".
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
}

TEST(Path, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "a.log", false},
      {"*", "", true},
      {"*", "a/b", false},  // a star never crosses a slash
      {"/data/*.csv", "/data/x.csv", true},
      {"/data/*.csv", "/data/sub/x.csv", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},   // nor does a question mark
      {"a[/]c", "a/c", true},  // a set may match a slash
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*[a/]*b", "a/ab", true},  // needs backtracking to the first star
      {"h?llo", "héllo", true},   // one character, not one byte
      {"[é]", "é", true},
      {"abc", "abcd", false},
      {"*a*", "xa/a", false},
  };
  for (const auto& c : cases) {
    auto m = Match(c.pattern, c.name);
    // This has to stop the test on failure, since *m below may be read only when there is a
    // result.
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(*m, c.want) << c.pattern << " ~ " << c.name;
  }
  // The reasons differ: "a\" has nothing left to escape, "[z-a]" runs backwards, and "[a-]" lacks
  // its upper end.
  for (const char* bad : {"[", "[]", "a\\", "[z-a]", "[a-]", "[-a]", "[abc"}) {
    auto m = Match(bad, "a");
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_TRUE(Is(m.error(), ErrBadPattern));
  }
}

}  // namespace
}  // namespace vorn::vfsz
