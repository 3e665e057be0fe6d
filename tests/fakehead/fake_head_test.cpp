// The fake head's LinkService, called through the node's LinkService client on loopback, and its
// reverse tunnel, served by the node's tunnel server in this process.
#include "tests/fakehead/fake_head.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "vorn-lib/internal/grpctunnel/reverse_tunnel_server.h"
#include "vorn-lib/proto/link_client.h"
#include "vorn-lib/proto/vorn_service.h"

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

// Stat echoes the path; ReadStream sends messages of the sizes in sizes, each of its own bytes.
struct EchoVorn : proto::UnimplementedVornServiceServer {
  std::vector<size_t> sizes;
  static std::string Fill(size_t i, size_t n) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>((i * 31 + k * 7 + k / 4096) % 251);
    return s;
  }
  Result<vpb::StatResponse> Stat(const Context&, const vpb::StatRequest& req) override {
    vpb::StatResponse r;
    r.mutable_info()->set_name(req.path());
    return r;
  }
  Error ReadStream(const vpb::ReadStreamRequest&, proto::ServerWriter<vpb::ReadStreamResponse>& w) override {
    for (size_t i = 0; i < sizes.size(); ++i) {
      vpb::ReadStreamResponse r;
      r.set_data(Fill(i, sizes[i]));
      if (Error err = w.Send(r)) return err;
    }
    return {};
  }
};

// A fake head with one reverse tunnel into the node's tunnel server, which serves svc.
struct TunnelFixture {
  std::unique_ptr<FakeHead> head = FakeHead::Start().value();
  vorn::grpctunnel::ReverseTunnelServer node{grpc::CreateChannel(head->Address(), grpc::InsecureChannelCredentials())};
  std::future<vorn::grpctunnel::ReverseTunnelServer::ServeResult> served;
  std::shared_ptr<Tunnel> tunnel;
  explicit TunnelFixture(std::shared_ptr<proto::VornServiceServer> svc) {
    proto::RegisterVornServiceServer(node, std::move(svc));
    served = std::async(std::launch::async, [this] { return node.Serve(Background()); });
    tunnel = head->WaitTunnel().value();
  }
  ~TunnelFixture() {
    tunnel->End();
    served.wait();
  }
};

// Response messages split over many data frames (a window smaller than one message, messages
// around the node's largest chunk) come out whole and in order, and the window the head grants
// back keeps the stream going to its end.
TEST(FakeHeadTunnel, ReassemblesResponsesSplitOverManyFrames) {
  auto svc = std::make_shared<EchoVorn>();
  svc->sizes = {0, 1, 100000, 262144, 262145, 3 * 262144 + 7, 5};
  TunnelFixture f(svc);
  StreamOptions opts;
  opts.initial_window = 100000;
  auto s = f.tunnel->OpenStream("/com.quorvelle.vorn.VornService/ReadStream", opts);
  ASSERT_FALSE(s->SendMessage(vpb::ReadStreamRequest()));
  ASSERT_FALSE(s->HalfClose());
  uint64_t total = 0;
  for (size_t i = 0; i < svc->sizes.size(); ++i) {
    auto m = s->RecvAs<vpb::ReadStreamResponse>();
    ASSERT_TRUE(m) << i << ": " << m.error().Message();
    EXPECT_EQ(m->data(), EchoVorn::Fill(i, svc->sizes[i])) << i;
    total += m->ByteSizeLong();
  }
  EXPECT_TRUE(Is(s->Recv().error(), proto::ErrEOF));
  auto closed = s->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->status.ok()) << closed->status.message;
  EXPECT_EQ(s->DataBytes(), total);
  uint64_t frames = 0;
  for (size_t n : s->DataFrameSizes()) {
    EXPECT_LE(n, opts.initial_window);
    frames += n;
  }
  EXPECT_EQ(frames, total);
}

// Frames sent from many threads at once, a call's frames together (Call) or one by one in small
// chunks (more than the head holds back for one transport write), reach the node whole and in
// their stream's order.
TEST(FakeHeadTunnel, FramesFromManyThreadsKeepTheirOrder) {
  TunnelFixture f(std::make_shared<EchoVorn>());
  const std::string method = "/com.quorvelle.vorn.VornService/Stat";
  constexpr int kThreads = 8, kCalls = 12;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        vpb::StatRequest req;
        std::string path(c % 2 ? 40000 : 300, ' ');
        for (size_t k = 0; k < path.size(); ++k) path[k] = static_cast<char>('a' + (t * kCalls + c + k / 7) % 26);
        req.set_path(path);
        std::shared_ptr<Stream> s;
        if (c % 3 == 0) {
          s = f.tunnel->Call(method, req);
        } else {
          s = f.tunnel->OpenStream(method);
          if (s->SendMessage(req, 512) || s->HalfClose()) return;
        }
        auto closed = s->WaitClosed();
        auto m = s->RecvAs<vpb::StatResponse>();
        if (closed && closed->status.ok() && m && m->info().name() == req.path()) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

}  // namespace
