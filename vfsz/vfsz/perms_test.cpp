/*
 * Checks the permission table through the checker interface: codes and messages, which entry
 * decides for a path, changes to entries, and use from two threads. An Error converts to true when
 * it holds a refusal, so EXPECT_FALSE on a check means that access was granted. Most cases depend
 * on the order of lookup, with glob keys first and then the nearest exact key upwards.
 */
#include "vfsz/vfsz/perms.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorn::vfsz {
namespace {

TEST(Perms, CodesNamesAndMessages) {
  const char* msgs[] = {
      "permission denied: cannot list the contents of the directory",
      "permission denied: cannot make a new directory",
      "permission denied: cannot edit the directory metadata",
      "permission denied: cannot rename the directory",
      "permission denied: cannot delete the directory",
      "permission denied: cannot get/download the file",
      "permission denied: cannot put/upload the file",
      "permission denied: cannot overwrite/append to the file",
      "permission denied: cannot edit the file metadata",
      "permission denied: cannot rename the file",
      "permission denied: cannot delete the file",
      "permission denied: cannot create symbolic links",
  };
  // With no entries even the walk up to "/" finds nothing, so each code is refused with its own
  // error.
  auto none = NewPermissionChecker({});
  for (int c = 0; c < 12; ++c) {
    EXPECT_EQ(PermError(c).Message(), msgs[c]);
    Error e = none->CheckPerms("/x", {c});
    EXPECT_TRUE(Is(e, PermError(c))) << c;
    EXPECT_TRUE(IsPermissionDenied(e));
  }
  EXPECT_EQ(PermError(12).Message(), "permission denied: unknown permission");
  EXPECT_EQ(PermError(-1).Message(), "permission denied: unknown permission");
  // The result follows the order of the names, not of the codes: "bogus" drops out and the second
  // "FileGet" stays.
  EXPECT_EQ(PermCodesFromNames({"FileGet", "bogus", "DirList", "FileGet"}), (std::vector<int>{5, 0, 5}));
}

TEST(Perms, CheckTable) {
  // "/data/x.csv" is both an exact key and a match for the glob key, with different codes, so the
  // rows below can tell which of them decides.
  auto pc = NewPermissionChecker({
      {"/", {DirList, FileGet}},
      {"/in", {DirList, FilePut}},
      {"/data/*.csv", {FileGet}},
      {"/data/x.csv", {FileGet, FilePut}},
      {"/a/b.txt", {FileDelete}},
  });
  struct Case {
    const char* path;
    std::vector<int> codes;
    const char* want;  // "" for success
  } cases[] = {
      {"/in/a.txt", {FilePut}, ""},
      {"/in/a.txt", {FileGet}, "permission denied: cannot get/download the file"},  // nothing inherited
      {"/other/deep/x", {FileGet}, ""},
      {"/data/x.csv", {FilePut}, "permission denied: cannot put/upload the file"},  // the glob decides
      {"/data/sub/x.csv", {FileGet}, ""},                                           // the walk decides
      {"/in/a", {DirList, FilePut}, ""},
      {"/", {FilePut, DirList}, "permission denied: cannot put/upload the file"},
      {"/x", {12}, "permission denied: unknown permission"},
      {"/x", {}, ""},
  };
  for (const auto& c : cases) {
    Error e = pc->CheckPerms(c.path, c.codes);
    // A granted check is turned into "" here so that one column of the table serves both outcomes.
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.path;
  }
  // The first missing code in the order asked decides.
  auto putOnly = NewPermissionChecker({{"/", {FilePut}}});
  EXPECT_TRUE(Is(putOnly->CheckPerms("/f", {DirList, FilePut}), ErrPermDirList));
  // The container of /a/b.txt is /a, so its own entry plays no part.
  EXPECT_TRUE(Is(pc->CheckPermsForContainer("/a/b.txt", {FileDelete}), ErrPermFileDelete));
}

TEST(Perms, OnlyDirListAtRoot) {
  auto pc = NewPermissionChecker({{"/", {DirList}}});
  // No entry exists for "/any/where" or "/any", so the walk ends at "/" and its DirList applies.
  EXPECT_FALSE(pc->CheckPerms("/any/where", {DirList}));
  EXPECT_TRUE(Is(pc->CheckPerms("/f.txt", {FileGet}), ErrPermFileGet));
}

TEST(Perms, AddRemoveAndContainer) {
  auto pc = NewPermissionChecker({{"/", {DirList}}});
  pc->RemovePath("/");
  EXPECT_FALSE(pc->CheckPerms("/x", {DirList}));
  pc->AddPath("", {FileGet});
  // The ignored empty key must not act as a grant for everything: "/x" still falls back to "/",
  // which lacks FileGet.
  EXPECT_TRUE(pc->CheckPerms("/x", {FileGet}));
  pc->AddPath("/x", {FileGet});
  EXPECT_FALSE(pc->CheckPerms("/x/y", {FileGet}));
  pc->AddPath("/x", {DirList});  // replaces
  // The walk from "/x/y" stops at "/x", whose new list no longer holds FileGet.
  EXPECT_TRUE(pc->CheckPerms("/x/y", {FileGet}));
  pc->RemovePath("/x");
  EXPECT_FALSE(pc->CheckPerms("/x/y", {DirList}));

  // The last pair shows that cleaning comes before the cut: "/a/../b/c" becomes "/b/c", whose
  // folder is "/b".
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"}, {".", "/"}, {"/", "/"}, {"/top", "/"}, {"a/b", "/a"}, {"/a/../b/c", "/b"}}) {
    EXPECT_EQ(containerOf(in), want) << in;
  }
}

TEST(Perms, ConcurrentChecksAndChanges) {
  auto pc = NewPermissionChecker({{"/", {DirList}}});
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      pc->AddPath("/w/" + std::to_string(i % 10), {FileGet});
      // The removed key is five places away from the one just added, so the table keeps growing
      // and shrinking while the other thread reads it.
      pc->RemovePath("/w/" + std::to_string((i + 5) % 10));
    }
  });
  // The keys under "/w" are neither globs nor folders above "/r/x", so each check must reach "/"
  // and succeed whatever the writer is doing.
  for (int i = 0; i < 2000; ++i) EXPECT_FALSE(pc->CheckPerms("/r/x", {DirList}));
  // The thread must be joined before it is destroyed, and it uses pc by reference until it ends.
  writer.join();
}

}  // namespace
}  // namespace vorn::vfsz
