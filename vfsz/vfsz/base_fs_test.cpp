/*
 * Checks the defaults of BaseFS through a minimal concrete back end, and the file information that
 * NewFileInfo builds. One test gathers the error of each refused operation into a list and
 * compares them all with the same sentinel. Another sends a log entry before and after a callback
 * is set, and the last reads back the mode bits of a file and a directory.
 */
#include "vfsz/vfsz/base_fs.h"

#include <gtest/gtest.h>

#include "vfsz/vfsz/helpers.h"

namespace vorn::vfsz {
namespace {

// The smallest back end: only the three operations BaseFS leaves open.
class bareFS final : public BaseFS {
 public:
  // These three overrides make the class concrete. Their ErrNotDir differs from the base refusal,
  // so the two cannot be confused.
  Result<DirReaderPtr> ReadDir(const Context&, const std::string&) override { return Unexpected(ErrNotDir); }
  Error RemoveAll(const Context&, const std::string&) override { return ErrNotDir; }
  Result<int64_t> TreeSize(const Context&, const std::string&) override { return 0; }
};

TEST(BaseFS, AnswersEveryOperationItLeavesOpen) {
  bareFS fs;
  Context ctx;
  StringReader r("x");
  StringWriter w;
  // Holds only the operations that must fail; Detach and the capability and name queries succeed
  // and are checked after the loop.
  std::vector<Error> errs = {
      fs.AbsPath("/a").error(),
      fs.AbsPathInTargetFS("/a").error(),
      fs.AbsPathInVFS("/a").error(),
      fs.Chmod(ctx, "/a", 0644),
      fs.Chown(ctx, "/a", 1, 1),
      fs.Chtimes(ctx, "/a", {}, {}),
      fs.CopyToVFS(ctx, "/a", fs, "/b"),
      fs.ExportFile(ctx, "/a", "/tmp/x"),
      fs.ExportToWriter(ctx, "/a", w),
      fs.GetFreeSpace(ctx, "/a").error(),
      fs.Hash(ctx, "/a", "md5", 0, 0).error(),
      fs.ImportFile(ctx, "/tmp/x", "/a"),
      fs.ImportFromReader(ctx, r, "/a"),
      fs.Lstat(ctx, "/a").error(),
      fs.Mkdir(ctx, "/a"),
      fs.MkdirAll(ctx, "/a"),
      fs.MoveToVFS(ctx, "/a", fs, "/b"),
      fs.Open(ctx, "/a", 0).error(),
      fs.OpenFile(ctx, "/a", 0).error(),
      fs.RelPath("/a").error(),
      fs.Remove(ctx, "/a"),
      fs.Rename(ctx, "/a", "/b"),
      fs.Rmdir(ctx, "/a"),
      fs.Stat(ctx, "/a").error(),
      fs.StatVFS(ctx, "/a").error(),
      fs.Symlink(ctx, "/a", "/b"),
      fs.Truncate(ctx, "/a", 0),
  };
  EXPECT_EQ(errs.size(), 27u);
  for (size_t i = 0; i < errs.size(); ++i) {
    // The streamed index tells which call failed: 0 is AbsPath and 26 is Truncate.
    EXPECT_TRUE(Is(errs[i], ErrVfsNotSupported)) << i;
    EXPECT_EQ(errs[i].Message(), "this method is not supported by the current virtual file system");
  }
  // An Error tests false when it holds no failure, so this expects success.
  EXPECT_FALSE(fs.Detach());
  EXPECT_FALSE(fs.SupportsAppend());
  EXPECT_FALSE(fs.SupportsCombine());
  EXPECT_EQ(fs.SvcName(), "vfs-base");
}

TEST(BaseFS, LogForwardsOnlyWithACallback) {
  bareFS fs;
  fs.Log(SevError, "svc", "fn", "tag", ErrNotDir, {}, 1, 2, {LKV("path", "/a")});  // nothing set: no-op
  int calls = 0;
  fs.SetLogCB([&](Severity sev, std::string_view svc, std::string_view fn, std::string_view tag, const Error& err,
                  TimePoint, int64_t recv, int64_t sent, const LogKVs& kvs) {
    ++calls;
    EXPECT_EQ(sev, SevError);
    EXPECT_EQ(svc, "svc");
    EXPECT_EQ(fn, "fn");
    EXPECT_EQ(tag, "tag");
    EXPECT_TRUE(Is(err, ErrNotDir));
    EXPECT_EQ(recv, 1);
    EXPECT_EQ(sent, 2);
    // ASSERT rather than EXPECT: it leaves the callback on a wrong size, before the indexing below
    // could run past the end.
    ASSERT_EQ(kvs.size(), 2u);
    EXPECT_EQ(kvs[0].Key, "path");
    EXPECT_EQ(kvs[0].ValueText(), "/a");
    // A list value is rendered in brackets with spaces between its items, so {5, 6} reads "[5 6]".
    EXPECT_EQ(kvs[1].ValueText(), "[5 6]");
  });
  fs.Log(SevError, "svc", "fn", "tag", ErrNotDir, {}, 1, 2,
         {LKV("path", "/a"), LKV("requiredPerms", std::vector<int>{5, 6})});
  // The checks inside the callback prove nothing if it never runs, so the count matters. One call
  // also shows that the entry logged before SetLogCB was not kept and replayed.
  EXPECT_EQ(calls, 1);
}

TEST(FileInfo, NewFileInfoModes) {
  auto f = NewFileInfo("a.txt", false, 5, TimePoint{});
  EXPECT_EQ(f->Name(), "a.txt");
  EXPECT_EQ(f->Size(), 5);
  // 0x1A4 is octal 0644: read and write for the owner, read for the rest.
  EXPECT_EQ(f->Mode(), 0x1A4u);
  EXPECT_FALSE(f->IsDir());
  EXPECT_EQ(f->ModTime().time_since_epoch().count(), 0);
  EXPECT_EQ(f->Sys().inode, 0u);
  auto d = NewFileInfo("d", true, 0, TimePoint{});
  // The low bits 0x1ED are octal 0755, and the top bit 0x80000000 is what sets a directory's mode
  // apart from a file's.
  EXPECT_EQ(d->Mode(), 0x800001EDu);
  EXPECT_TRUE(d->IsDir());
}

}  // namespace
}  // namespace vorn::vfsz
