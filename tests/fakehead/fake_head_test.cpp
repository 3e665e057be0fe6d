// The fake head's LinkService, called through the node's LinkService client on loopback.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "tests/fakehead/fake_head.h"
#include "vorn-lib/proto/link_client.h"

namespace {

using namespace vorn;
using namespace vorn::fakehead;

TEST(FakeHeadLink, RecordsRequestsAndMetadataAndAnswersAsTold) {
  auto head = FakeHead::Start().value();
  head->OnLink([](const vpb::LinkRequest& req, const Metadata& md, Metadata& out) -> Result<vpb::LinkResponse> {
    if (req.link_index() == 7) return Unexpected(proto::StatusError(proto::Code::FailedPrecondition, "later"));
    out.emplace("id-key-binding-confirm", "proof:" + md.find("node_id")->second);
    vpb::LinkResponse r;
    r.set_max_parallel_links(2);
    return r;
  });
  auto channel = grpc::CreateChannel(head->Address(), grpc::InsecureChannelCredentials());
  proto::LinkServiceClient client(channel);

  Context ctx = AppendMetadata(AppendMetadata(Background(), "node_id", "n1"), "vfs_name", "v1");
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  vpb::LinkRequest req;
  req.set_client_id("n1");
  req.set_agent_version("1.2.3");
  Metadata respHeaders;
  auto r = client.Link(tctx, req, {&respHeaders});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->max_parallel_links(), 2u);
  EXPECT_EQ(respHeaders.find("id-key-binding-confirm")->second, "proof:n1");

  req.set_link_index(7);
  auto deferred = client.Link(tctx, req);
  ASSERT_FALSE(deferred);
  EXPECT_EQ(proto::CodeOf(deferred.error()), proto::Code::FailedPrecondition);
  EXPECT_EQ(deferred.error().Message(), "later");

  // Without a handler ReportVFSHealth answers an empty response; a transfer call without its
  // handler answers status 12.
  EXPECT_TRUE(client.ReportVFSHealth(tctx, vpb::ReportVFSHealthRequest()));
  auto sub = client.SubmitTransfer(tctx, vpb::SubmitTransferRequest());
  ASSERT_FALSE(sub);
  EXPECT_EQ(proto::CodeOf(sub.error()), proto::Code::Unimplemented);
  cancel();

  auto calls = head->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "Link");
  EXPECT_EQ(calls[0].metadata.find("vfs_name")->second, "v1");
  vpb::LinkRequest got;
  ASSERT_TRUE(got.ParseFromString(calls[0].request));
  EXPECT_EQ(got.agent_version(), "1.2.3");
  EXPECT_EQ(calls[2].method, "ReportVFSHealth");
  EXPECT_EQ(calls[3].method, "SubmitTransfer");
}

}  // namespace
