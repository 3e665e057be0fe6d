// containment_test.cpp — a link swapped in while the back end works never lets it read or write
// outside its root.
//
// A thread of the test swaps root/sw, over and over, between a folder and a link to a folder
// outside the root (an atomic exchange of two names), while the back end reads, writes, makes
// folders, removes and imports below /sw, 1,500 rounds of each. Every call either acts inside the
// root or is refused; nothing outside is read, made, changed or removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "tests/support/temp_dir.h"
#include "vfsz/localfs/crypt_fs.h"
#include "vfsz/localfs/test_util.h"
#include "vfsz/vfsz/helpers.h"

namespace vorn::localfs {
namespace {

using namespace vfsz;
namespace stdfs = std::filesystem;

constexpr int kRounds = 1500;

std::string readAll(VirtualFS& fs, const std::string& path) {
  Context ctx;
  auto f = fs.Open(ctx, path, 0);
  if (!f) return "<" + f.error().Message() + ">";
  std::string out, buf(4096, '\0');
  for (;;) {
    IOResult r = (*f)->Read(std::span<char>(buf));
    out.append(buf.data(), static_cast<size_t>(r.n));
    if (r.err) break;
  }
  IgnoreError((*f)->Close(), "a file that was only read");
  return out;
}

Error writeOne(VirtualFS& fs, const std::string& path, const std::string& data) {
  Context ctx;
  auto f = fs.OpenFile(ctx, path, OpenWriteOnly | OpenCreate | OpenTruncate);
  if (!f) return f.error();
  IOResult w = (*f)->Write(data);
  Error c = (*f)->Close();
  return w.err ? w.err : c;
}

class Containment : public ::testing::TestWithParam<bool> {
 protected:
  Result<VirtualFSPtr> make(const std::string& root) {
    std::vector<Option> opts = {WithRoot(root), WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}}))};
    if (GetParam()) return NewCryptFS("swap pass phrase", opts);
    return New(opts);
  }

  testsupport::TempDir scratch{"vorn-swap"};
  std::string root = scratch.path() + "/root", outside = scratch.path() + "/outside";
};

TEST_P(Containment, ALinkSwappedInDuringTheCallsIsNeverFollowedOutOfTheRoot) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sw").c_str(), 0755), 0);
  auto fs = make(root);
  ASSERT_TRUE(fs) << fs.error().Message();
  auto out = make(outside);
  ASSERT_TRUE(out) << out.error().Message();
  // The same names on both sides, stored by each back end in its own form.
  ASSERT_FALSE(writeOne(**fs, "/sw/f", "inside"));
  ASSERT_FALSE(writeOne(**out, "/f", "outside"));
  ASSERT_FALSE(writeOne(**out, "/victim", "keep me"));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/alt").c_str()), 0);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, (root + "/sw").c_str(), AT_FDCWD, (root + "/alt").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  Context ctx;
  int outsideReads = 0, insideReads = 0, writes = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string got = readAll(**fs, "/sw/f");
    outsideReads += got == "outside";
    insideReads += got == "inside";
    writes += !writeOne(**fs, Sprintf("/sw/w%d", i), "written");
    IgnoreError((*fs)->Mkdir(ctx, Sprintf("/sw/m%d", i)), "a refused call is fine; what it touched is checked");
    IgnoreError((*fs)->Remove(ctx, "/sw/victim"), "refused or not there inside the root");
    StringReader src("imported");
    IgnoreError((*fs)->ImportFromReader(ctx, src, Sprintf("/sw/i%d", i)), "checked below");
  }
  stop = true;
  swapper.join();
  ASSERT_GT(swaps.load(), kRounds) << "the names were hardly swapped";

  EXPECT_EQ(outsideReads, 0) << insideReads << " reads of " << kRounds << " found the inside file";
  std::vector<std::string> strays;
  for (const auto& e : stdfs::directory_iterator(outside)) {
    const std::string n = e.path().filename().string();
    if (n != "f" && n != "victim") strays.push_back(n);
  }
  EXPECT_TRUE(strays.empty()) << strays.size() << " objects made outside the root, first " << strays.front();
  EXPECT_EQ(readAll(**out, "/victim"), "keep me");
  EXPECT_EQ(readAll(**out, "/f"), "outside");
  // The calls did their work inside the root whenever the folder stood there.
  EXPECT_GT(insideReads, 0);
  EXPECT_GT(writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Folders, Containment, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace vorn::localfs
