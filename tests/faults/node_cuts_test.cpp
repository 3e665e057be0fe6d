// node_cuts_test.cpp — uploads cut part-way against the node program itself.
//
// `vornd serve` runs over a configuration folder of its own with one VFS (a local folder, an
// encrypted folder or a prefix on s3rver) linked to the fake head through the cutting proxy. A
// replacement of a stored file and a new file are each 2 MiB into their upload when the link is
// cut at the proxy or the head dies. The next link finds the old file (the bytes written so far
// on a local folder) and no new one; once the node has stopped, its operations log holds the
// failed close of each cut handle with the link-dropped error.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/faults/node_fixture.h"
#include "utilz/json.h"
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

}  // namespace
}  // namespace vorn::faults
