// node_cuts_test.cpp — uploads cut part-way against the node program itself.
//
// `vornd serve` runs over a configuration folder of its own with one VFS (a local folder, an
// encrypted folder or a prefix on s3rver) linked to the fake head through the cutting proxy. A
// replacement of a stored file and a new file are each 2 MiB into their upload when the link is
// cut at the proxy or the head dies. The next link finds the old file (the bytes written so far
// on a local folder) and no new one; once the node has stopped, its operations log holds the
// failed close of each cut handle with the link-dropped error. Uploads to an encrypted folder cut
// by killing the node leave nothing the head can list, and nothing that grows with the kills.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/faults/node_fixture.h"
#include "utilz/json.h"
#include "vfsz/vfsz/helpers.h"
#include "vorn-lib/server/errors.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/oplog.h"

namespace vorn::faults {
namespace {

// The stored form of an operations-log record, as far as these rows read it.
struct storedClose {
  std::string handle;
  std::string err;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("handle", &storedClose::handle), Field("err", &storedClose::err));
  }
};

class NodeCuts : public ::testing::TestWithParam<std::tuple<Backend, CutBy>>, protected LinkedNode {
 protected:
  void SetUp() override { startNode(std::get<0>(GetParam())); }
  void TearDown() override { stopNode(); }

  // failedCloses: the handle and error text of every failed close in the stopped node's log.
  std::map<std::string, storedClose> failedCloses(std::map<std::string, cfg::OpLogEntry>& entries) {
    std::map<std::string, storedClose> out;
    Error read = node_.Read([&] {
      auto page = cfg::QueryOpLog({}, {}, "Close", "", "", true, 0, 500);
      auto coll = cfg::detail::opLogCollection();
      ASSERT_TRUE(page) << page.error().Message();
      ASSERT_TRUE(coll) << coll.error().Message();
      for (const auto& r : page->records) {
        auto raw = (*coll)->GetJSON(Context(), r.ID);
        storedClose s;
        ASSERT_TRUE(raw) << raw.error().Message();
        ASSERT_FALSE(utilz::DecodeJSON(*raw, s)) << *raw;
        entries[s.handle] = r;
        out[s.handle] = s;
      }
    });
    EXPECT_FALSE(read) << read.Message();
    return out;
  }
};

TEST_P(NodeCuts, TheCutUploadIsAFailedRecord) {
  const auto [b, by] = GetParam();
  const std::string old = pattern((2 << 20) + 333, 1), fresh = pattern(3 << 20, 2);
  ASSERT_NO_FATAL_FAILURE(put("/f.bin", old));
  ASSERT_TRUE(get("/f.bin") == old);

  std::vector<std::string> cutIds;
  for (const char* path : {"/f.bin", "/new.bin"}) {
    auto h = startUpload(path, fresh);
    ASSERT_TRUE(h) << ErrorText(h ? Error() : h.error());
    cutIds.push_back(*h);
  }
  ASSERT_NO_FATAL_FAILURE(cut(by)) << node_.output() << node_.logText();

  if (keepsOldFile(b)) {
    EXPECT_TRUE(get("/f.bin") == old) << "the stored file changed";
    EXPECT_EQ(missing("/new.bin"), "");
  } else {
    EXPECT_TRUE(get("/f.bin") == fresh.substr(0, 2 << 20)) << "the bytes written before the cut are not all kept";
  }

  EXPECT_EQ(node_.Stop(), 0) << node_.output();
  std::map<std::string, cfg::OpLogEntry> entries;
  const auto closes = failedCloses(entries);
  for (const auto& id : cutIds) {
    auto at = closes.find(id);
    ASSERT_NE(at, closes.end()) << "no failed close of " << id;
    EXPECT_EQ(at->second.err, server::ErrLinkDropped.Message());
    EXPECT_TRUE(entries[id].hasError);
    EXPECT_EQ(entries[id].vfsName, "files");
    EXPECT_EQ(entries[id].sess, "s1");
    EXPECT_EQ(entries[id].bytesRecv, int64_t{2} << 20);
  }
}

std::string nodeRowName(const ::testing::TestParamInfo<NodeCuts::ParamType>& p) {
  const auto [b, by] = p.param;
  return std::string(backendName(b)) + (by == ProxyCut ? "LinkCut" : "HeadKilled");
}

INSTANTIATE_TEST_SUITE_P(Node, NodeCuts,
                         ::testing::Combine(::testing::Values(Local, Encrypted, S3),
                                            ::testing::Values(ProxyCut, HeadKilled)),
                         nodeRowName);

// Uploads to an encrypted folder cut by kill -9, again and again: each restart sweeps the
// temporary files the killed node left, so none is ever listed to the head and none piles up
// with the number of kills; the stored file keeps its content.
class NodeKills : public ::testing::Test, protected LinkedNode {
 protected:
  void TearDown() override { stopNode(); }
};

TEST_F(NodeKills, CutEncryptedUploadsLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(startNode(Encrypted));
  const std::string folder = node_.root() + "/files", old = pattern((1 << 20) + 7, 3), fresh = pattern(3 << 20, 4);
  ASSERT_NO_FATAL_FAILURE(put("/f.bin", old));
  auto ownTemps = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      n += vfsz::IsOwnTempName(e.path().filename().string());
    return n;
  };
  constexpr int kKills = 4;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(Sprintf("kill %d", i + 1));
    const std::string paths[] = {"/f.bin", Sprintf("/new-%d.bin", i)};
    for (const auto& path : paths) {
      auto h = startUpload(path, fresh);
      ASSERT_TRUE(h) << ErrorText(h ? Error() : h.error());
    }
    ASSERT_GE(ownTemps(), 2) << "the uploads in flight write under temporary names";
    vpb::ReadDirRequest rd;
    rd.set_path("/");
    rd.set_sess("s1");
    auto listed = call<vpb::ReadDirResponse>("ReadDir", rd);
    ASSERT_TRUE(listed) << listed.error().Message();
    for (const auto& e : listed->entries()) EXPECT_EQ(e.name(), "f.bin") << "listed to the head";

    node_.Kill();
    Error started = node_.Start();
    ASSERT_FALSE(started) << started.Message();
    ASSERT_NO_FATAL_FAILURE(waitTunnel()) << node_.logText();
    EXPECT_EQ(ownTemps(), 0) << "the restart left the killed node's temporary files";
    EXPECT_TRUE(get("/f.bin") == old) << "the stored file changed";
    EXPECT_EQ(missing(Sprintf("/new-%d.bin", i)), "");
  }
}

}  // namespace
}  // namespace vorn::faults
