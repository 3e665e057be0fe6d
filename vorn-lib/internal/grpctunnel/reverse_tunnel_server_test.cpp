// The reverse tunnel over real gRPC on loopback: the node's tunnel server against the fake head.
#include "vorn-lib/internal/grpctunnel/reverse_tunnel_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task_group.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "tests/fakehead/fake_head.h"
#include "tests/support/wait.h"
#include "vorn-lib/internal/grpctunnel/tunnel_server.h"
#include "vorn-lib/proto/vorn_service.h"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using fakehead::Stream;
using fakehead::StreamOptions;
using fakehead::Tunnel;
using proto::Code;
namespace vpb = ::com::quorvelle::vorn;
namespace tpb = ::grpctunnel::v1;

constexpr const char* kSvc = "/com.quorvelle.vorn.VornService/";

// What a handler saw of its call.
struct Seen {
  std::mutex mu;
  Metadata md;
  std::optional<TimePoint> deadline;
  std::string method;
  std::promise<Error> ended;  // the context error of a stalled handler
  std::atomic<bool> endedSet{false};
  std::atomic<int> reading{0};            // Read handlers running
  std::promise<void> sendGate;            // lets a ReadStream of "after-end" send once its stream ended
  std::atomic<int> writes{0};             // Write handlers that ran
  std::atomic<int> runnerCalls{0};        // calls handed to the service's own runner
  std::atomic<bool> statOnRunner{false};  // the last Stat ran on a thread of that runner
  bool waitReading() {
    return testsupport::WaitFor([&] { return reading.load() > 0; });
  }
  void end(Error e) {
    if (!endedSet.exchange(true)) ended.set_value(e);
  }
};

// Set on the threads of TestVorn's runner.
thread_local bool onTestRunner = false;

struct TestVorn : proto::UnimplementedVornServiceServer {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // The service's own runner: each call on a thread of its own. The one for "/wn" paths takes none,
  // so those go to the tunnel's workers after all.
  std::shared_ptr<TaskGroup> runs = std::make_shared<TaskGroup>();
  proto::CallRunner runner = [s = seen, runs = runs](std::function<void()>& work) {
    ++s->runnerCalls;
    runs->Go([work = std::move(work)] {
      onTestRunner = true;
      work();
    });
    return true;
  };
  proto::CallRunner busyRunner = [](std::function<void()>&) { return false; };

  // A Stat of a path under "/wr" that does not answer at once goes to the service's runner.
  const proto::CallRunner* RunnerFor(std::string_view method, const proto::Message& req) const override {
    if (method != "Stat") return nullptr;
    const std::string& p = static_cast<const vpb::StatRequest&>(req).path();
    if (p.rfind("/wr", 0) == 0) return &runner;
    if (p.rfind("/wn", 0) == 0) return &busyRunner;
    return nullptr;
  }

  // Stat (unless its path starts with "/w"), Chmod, Remove and small writes are answered on the
  // tunnel's own thread; Read stalls and so must go to a worker, and so does every other call.
  bool AnswersAtOnce(std::string_view method, const proto::Message& req) const override {
    if (method == "Stat") return static_cast<const vpb::StatRequest&>(req).path().rfind("/w", 0) != 0;
    if (method == "Write") return static_cast<const vpb::WriteRequest&>(req).data().size() < 65536;
    return method == "Chmod" || method == "Remove";
  }

  Result<vpb::StatResponse> Stat(const Context& ctx, const vpb::StatRequest& req) override {
    {
      std::scoped_lock lk(seen->mu);
      seen->md = ctx.Metadata();
      seen->deadline = ctx.Deadline();
      seen->method = proto::MethodFromContext(ctx);
    }
    seen->statOnRunner = onTestRunner;
    vpb::StatResponse r;
    r.mutable_info()->set_name(req.path());
    r.mutable_info()->set_size(static_cast<int64_t>(req.path().size()));
    return r;
  }
  // Read stalls until its call ends, then reports how.
  Result<vpb::ReadResponse> Read(const Context& ctx, const vpb::ReadRequest&) override {
    ++seen->reading;
    ctx.Wait();
    seen->end(ctx.Err());
    return Unexpected(ctx.Err());
  }
  // Chmod sets headers and trailers, then fails.
  Result<vpb::ChmodResponse> Chmod(const Context& ctx, const vpb::ChmodRequest&) override {
    EXPECT_FALSE(proto::SetHeader(ctx, {{"x-head", "h1"}}));
    EXPECT_FALSE(proto::SetTrailer(ctx, {{"x-trail", "t1"}}));
    return Unexpected(proto::StatusError(Code::NotFound, "no such object"));
  }
  // Write answers how many of its bytes are the first character of its handle: a request that
  // lost or changed bytes on its way answers fewer.
  Result<vpb::WriteResponse> Write(const Context&, const vpb::WriteRequest& req) override {
    ++seen->writes;
    vpb::WriteResponse r;
    const char want = req.file_handle().empty() ? '\0' : req.file_handle()[0];
    r.set_bytes_written(static_cast<uint32_t>(std::count(req.data().begin(), req.data().end(), want)));
    return r;
  }
  Result<vpb::RemoveResponse> Remove(const Context&, const vpb::RemoveRequest&) override {
    throw std::runtime_error("handler fault");
  }
  // ReadStream sends file_handle-many messages of chunk_size bytes. With "after-end" it waits for
  // its call to end and for the test's gate, then sends one message and reports the send's error.
  Error ReadStream(const vpb::ReadStreamRequest& req, proto::ServerWriter<vpb::ReadStreamResponse>& w) override {
    if (req.file_handle() == "after-end") {
      ++seen->reading;
      w.Ctx().Wait();
      seen->sendGate.get_future().wait();
      vpb::ReadStreamResponse r;
      r.set_data("late");
      Error err = w.Send(r);
      seen->end(err ? err : Error::New("the late message was sent"));
      return err;
    }
    const int n = std::stoi(req.file_handle());
    for (int i = 0; i < n; ++i) {
      vpb::ReadStreamResponse r;
      r.set_data(std::string(req.chunk_size(), static_cast<char>('a' + i % 26)));
      if (Error err = w.Send(r)) return err;
    }
    return {};
  }
  // WriteStream: "ready" for the header, then the total of all chunks at the end. With the
  // header "mode" = "stall" it reads nothing and waits for its call to end.
  Error WriteStream(proto::ServerReaderWriter<vpb::WriteStreamResponse, vpb::WriteStreamRequest>& rw) override {
    if (rw.Ctx().MetadataValue("mode") == "stall") {
      rw.Ctx().Wait();
      seen->end(rw.Ctx().Err());
      return rw.Ctx().Err();
    }
    vpb::WriteStreamRequest req;
    if (Error err = rw.Recv(req)) return err;
    vpb::WriteStreamResponse ready;
    ready.set_ready(true);
    if (Error err = rw.Send(ready)) return err;
    int64_t total = 0;
    for (;;) {
      Error err = rw.Recv(req);
      if (Is(err, proto::ErrEOF)) break;
      if (err) return err;
      total += static_cast<int64_t>(req.data().size());
    }
    vpb::WriteStreamResponse last;
    last.set_bytes_written(total);
    return rw.Send(last);
  }
};

struct Node {
  std::unique_ptr<fakehead::FakeHead> head;
  std::unique_ptr<vorn::grpctunnel::ReverseTunnelServer> server;
  std::shared_ptr<TestVorn> impl = std::make_shared<TestVorn>();
  std::future<vorn::grpctunnel::ReverseTunnelServer::ServeResult> served;
  std::shared_ptr<Tunnel> tunnel;

  explicit Node(fakehead::Options opts = {}, vorn::grpctunnel::TunnelLimits limits = {}) {
    head = fakehead::FakeHead::Start(opts).value();
    server = std::make_unique<vorn::grpctunnel::ReverseTunnelServer>(
        grpc::CreateChannel(head->Address(), grpc::InsecureChannelCredentials()));
    server->SetLimits(limits);
    proto::RegisterVornServiceServer(*server, impl);
    proto::RegisterSessionServiceServer(*server, std::make_shared<proto::UnimplementedSessionServiceServer>());
    Context ctx = AppendMetadata(Background(), "node_id", "node-1");
    served = std::async(std::launch::async, [this, ctx] { return server->Serve(ctx); });
    tunnel = head->WaitTunnel().value();
  }
  ~Node() {
    tunnel->End();
    if (served.valid()) served.wait();
    server->Stop();
  }
  vorn::grpctunnel::ReverseTunnelServer::ServeResult result() {
    EXPECT_EQ(served.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
    return served.get();
  }
};

// A sanitizer build keeps freed memory in quarantine, so its peak says nothing about what is kept.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakCounts = false;
#else
constexpr bool kPeakCounts = true;
#endif

// The peak resident size of this process in KiB (VmHWM), and its reset to the present size.
long peakKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
bool resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

vpb::StatRequest StatReq(const std::string& path) {
  vpb::StatRequest r;
  r.set_path(path);
  r.set_sess("s1");
  return r;
}

// Data frames leave the node as bytes written by hand, the chunk sent from the message's buffer:
// they must be exactly what the protobuf encoder writes for the same frame.
TEST(ReverseTunnel, HandWrittenDataFramesMatchTheEncoder) {
  for (int64_t id : {int64_t{0}, int64_t{1}, int64_t{300}, int64_t{1} << 40, int64_t{-1}})
    for (size_t len : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{262144}})
      for (uint32_t total : {0u, 5u, 600000u, 4294967295u})
        for (bool first : {true, false}) {
          const std::string chunk(len, 'c');
          tpb::ServerToClient f;
          f.set_stream_id(id);
          if (first) {
            f.mutable_response_message()->set_size(total);
            f.mutable_response_message()->set_data(chunk);
          } else {
            f.set_more_response_data(chunk);
          }
          EXPECT_EQ(vorn::grpctunnel::DataFrameHead(id, len, total, first) + chunk, f.SerializeAsString())
              << "id " << id << " chunk " << len << " total " << total << " first " << first;
        }
}

TEST(ReverseTunnel, NegotiatesSettingsAndCarriesTheNodesHeaders) {
  Node n;
  auto settings = n.tunnel->WaitSettings();
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->supported_protocol_revisions_size(), 2);
  EXPECT_EQ(settings->supported_protocol_revisions(0), tpb::REVISION_ZERO);
  EXPECT_EQ(settings->supported_protocol_revisions(1), tpb::REVISION_ONE);
  EXPECT_EQ(settings->initial_window_size(), 4194304u);
  Metadata md = n.tunnel->RequestHeaders();
  EXPECT_EQ(md.find("grpctunnel-negotiate")->second, "on");
  EXPECT_EQ(md.find("node_id")->second, "node-1");

  // The head ends the tunnel normally: Serve reports no error.
  n.tunnel->End();
  auto r = n.result();
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.err) << r.err.Message();
}

TEST(ReverseTunnel, HeadWithoutNegotiationGetsNoSettingsButStreamsWork) {
  Node n(fakehead::Options{.echo_negotiate = false});
  auto s = n.tunnel->OpenStream(std::string(kSvc) + "Stat");
  ASSERT_FALSE(s->SendMessage(StatReq("/x")));
  ASSERT_FALSE(s->HalfClose());
  auto resp = s->RecvAs<vpb::StatResponse>();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->info().name(), "/x");
  EXPECT_FALSE(n.tunnel->WaitSettings(100ms));
}

// A call that does not answer at once runs where its service's runner puts it, when the service
// names one for it, and on the tunnel's workers otherwise.
TEST(ReverseTunnel, CallGoesToTheRunnerItsServiceNames) {
  Node n;
  struct Case {
    const char* path;
    bool onRunner;
  } cases[] = {{"/wr1", true}, {"/w1", false}, {"/x", false}, {"/wn1", false}, {"/wr2", true}};
  int handed = 0;
  for (const auto& c : cases) {
    auto s = n.tunnel->OpenStream(std::string(kSvc) + "Stat");
    ASSERT_FALSE(s->SendMessage(StatReq(c.path)));
    ASSERT_FALSE(s->HalfClose());
    auto resp = s->RecvAs<vpb::StatResponse>();
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().Message();
    EXPECT_EQ(resp->info().name(), c.path);
    EXPECT_EQ(n.impl->seen->statOnRunner.load(), c.onRunner) << c.path;
    if (c.onRunner) ++handed;
    EXPECT_EQ(n.impl->seen->runnerCalls.load(), handed) << c.path;
  }
}

// Unary answers go out as headers, message and close together; heads that batch their own
// frames and heads that do not, calling at once from many threads, each get exactly that.
TEST(ReverseTunnel, ConcurrentUnaryCallsFromBatchingAndPlainHeads) {
  Node n;
  constexpr int kCallers = 8, kCalls = 10;
  const std::vector<tpb::ServerToClient::FrameCase> want = {
      tpb::ServerToClient::kResponseHeaders, tpb::ServerToClient::kResponseMessage, tpb::ServerToClient::kCloseStream};
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        // Half the callers' calls are answered on the tunnel's thread, the others on workers.
        const std::string path = (c % 2 ? "/w" : "/c") + std::to_string(c) + "/" + std::to_string(i);
        std::shared_ptr<fakehead::Stream> s;
        if ((c + i) % 2 == 0) {
          s = n.tunnel->Call(std::string(kSvc) + "Stat", StatReq(path));
        } else {
          s = n.tunnel->OpenStream(std::string(kSvc) + "Stat");
          IgnoreError(s->SendMessage(StatReq(path)), "the stream's status is what the test reads");
          IgnoreError(s->HalfClose(), "the stream's status is what the test reads");
        }
        auto resp = s->RecvAs<vpb::StatResponse>();
        auto closed = s->WaitClosed();
        if (resp && resp->info().name() == path && closed && !closed->has_status && s->FrameKinds() == want) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers * kCalls);
  EXPECT_TRUE(n.tunnel->StrayFrames().empty());
}

TEST(ReverseTunnel, UnaryRequestInChunksWithMetadataAndDeadline) {
  Node n;
  StreamOptions o;
  o.headers = {{"x-req", "r1"}, {"grpc-timeout", "100S"}};
  auto s = n.tunnel->OpenStream(std::string(kSvc) + "Stat", o);
  ASSERT_FALSE(s->SendMessage(StatReq("/dir/a-rather-long-file-name"), 3));
  // Without the half-close the handler has not answered yet.
  EXPECT_FALSE(s->Recv(100ms));
  ASSERT_FALSE(s->HalfClose());
  auto resp = s->RecvAs<vpb::StatResponse>();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->info().name(), "/dir/a-rather-long-file-name");
  auto closed = s->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->has_status);
  EXPECT_TRUE(closed->has_trailers);
  using K = tpb::ServerToClient;
  EXPECT_EQ(s->FrameKinds(), (std::vector<K::FrameCase>{K::kResponseHeaders, K::kResponseMessage, K::kCloseStream}));

  std::scoped_lock lk(n.impl->seen->mu);
  EXPECT_EQ(n.impl->seen->md.find("x-req")->second, "r1");
  ASSERT_TRUE(n.impl->seen->deadline);
  EXPECT_GT(*n.impl->seen->deadline, Clock::now() + 90s);
  EXPECT_EQ(n.impl->seen->method, "com.quorvelle.vorn.VornService/Stat");
}

// A unary handler starts once its request is complete and half-closed; a call that ends before
// that ends with its own status, and the implementation never sees a request.
TEST(ReverseTunnel, UnaryCallEndingBeforeItsHalfCloseAnswersWithItsEnd) {
  struct Case {
    const char* name;
    bool sendRequest;
    bool cancel;  // else the deadline passes
    std::string message;
  } cases[] = {
      {"whole request, deadline", true, false, "context deadline exceeded"},
      {"no request, deadline", false, false, "context deadline exceeded"},
      {"whole request, cancel", true, true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    StreamOptions o;
    if (!c.cancel) o.headers = {{"grpc-timeout", "100m"}};
    auto s = n.tunnel->OpenStream(std::string(kSvc) + "Stat", o);
    if (c.sendRequest) {
      ASSERT_FALSE(s->SendMessage(StatReq("/a")));
    }
    if (c.cancel) {
      EXPECT_FALSE(s->Recv(50ms));
      ASSERT_FALSE(s->Cancel());
    }
    auto closed = s->WaitClosed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status.code, Code::Unknown);
    EXPECT_EQ(closed->status.message, c.message);
    using K = tpb::ServerToClient;
    EXPECT_EQ(s->FrameKinds(), (std::vector<K::FrameCase>{K::kResponseHeaders, K::kCloseStream}));
    std::scoped_lock lk(n.impl->seen->mu);
    EXPECT_EQ(n.impl->seen->method, "");
  }
}

TEST(ReverseTunnel, ServerStreamAndBidirectionalStream) {
  Node n;
  // Server stream: three 300,000-byte messages, each in two data frames.
  auto rs = n.tunnel->OpenStream(std::string(kSvc) + "ReadStream");
  vpb::ReadStreamRequest rq;
  rq.set_file_handle("3");
  rq.set_chunk_size(300000);
  ASSERT_FALSE(rs->SendMessage(rq));
  ASSERT_FALSE(rs->HalfClose());
  for (int i = 0; i < 3; ++i) {
    auto m = rs->RecvAs<vpb::ReadStreamResponse>();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->data(), std::string(300000, static_cast<char>('a' + i)));
  }
  EXPECT_TRUE(Is(rs->Recv().error(), proto::ErrEOF));
  EXPECT_FALSE(rs->WaitClosed()->has_status);
  for (size_t sz : rs->DataFrameSizes()) EXPECT_LE(sz, 262144u);

  // Bidirectional: header, chunks of 3, 0 and 4 bytes, half-close.
  auto ws = n.tunnel->OpenStream(std::string(kSvc) + "WriteStream");
  vpb::WriteStreamRequest hdr;
  hdr.set_file_handle("h");
  ASSERT_FALSE(ws->SendMessage(hdr));
  auto ready = ws->RecvAs<vpb::WriteStreamResponse>();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ready());
  for (const char* chunk : {"abc", "", "defg"}) {
    vpb::WriteStreamRequest c;
    c.set_data(chunk);
    ASSERT_FALSE(ws->SendMessage(c));
  }
  ASSERT_FALSE(ws->HalfClose());
  auto last = ws->RecvAs<vpb::WriteStreamResponse>();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes_written(), 7);
  EXPECT_FALSE(last->ready());
  EXPECT_FALSE(ws->WaitClosed()->has_status);
}

TEST(ReverseTunnel, RefusalsAnswerWithTheirStatus) {
  Node n;
  struct Case {
    std::string method;
    int revision;
    Code code;
    std::string message;
  } cases[] = {
      {std::string(kSvc) + "Nope", 1, Code::Unimplemented, "com.quorvelle.vorn.VornService/Nope not implemented"},
      {"/grpctunnel.v1.TunnelService/OpenTunnel", 1, Code::Unimplemented,
       "grpctunnel.v1.TunnelService/OpenTunnel not implemented"},
      {"/com.quorvelle.vorn.VornService/readdir", 0, Code::Unimplemented,
       "com.quorvelle.vorn.VornService/readdir not implemented"},
      {"nomethod", 1, Code::InvalidArgument, "nomethod is not a well-formed method name"},
      {"", 1, Code::InvalidArgument, " is not a well-formed method name"},
      {std::string(kSvc) + "Stat", 2, Code::Unavailable, "server does not support protocol revision 2"},
  };
  for (const auto& c : cases) {
    StreamOptions o;
    o.revision = c.revision;
    auto s = n.tunnel->OpenStream(c.method, o);
    auto closed = s->WaitClosed();
    ASSERT_TRUE(closed) << c.method;
    EXPECT_EQ(closed->status.code, c.code) << c.method;
    EXPECT_EQ(closed->status.message, c.message);
    EXPECT_FALSE(closed->has_trailers);
    EXPECT_EQ(s->FrameKinds().size(), 1u);  // close_stream only
  }
  // A refused stream's id is used: a frame for it is dropped and the tunnel goes on.
  auto refused = n.tunnel->OpenStream(std::string(kSvc) + "Nope");
  ASSERT_TRUE(refused->WaitClosed());
  ASSERT_FALSE(refused->SendMessage(StatReq("/dropped")));
  auto ok = n.tunnel->OpenStream(std::string(kSvc) + "Stat");
  ASSERT_FALSE(ok->SendMessage(StatReq("/y")));
  ASSERT_FALSE(ok->HalfClose());
  EXPECT_TRUE(ok->RecvAs<vpb::StatResponse>());
  EXPECT_EQ(n.served.wait_for(0s), std::future_status::timeout);
}

TEST(ReverseTunnel, RevisionTwoLeavesTheIdUnusedSoALaterFrameEndsTheTunnel) {
  Node n;
  StreamOptions o;
  o.revision = 2;
  auto s = n.tunnel->OpenStream(std::string(kSvc) + "Stat", o);
  ASSERT_EQ(s->WaitClosed()->status.code, Code::Unavailable);
  ASSERT_FALSE(s->SendMessage(StatReq("/z")));
  auto r = n.result();
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.err.Message(), "received frame for stream ID " + std::to_string(s->id()) + ": stream never created");
}

TEST(ReverseTunnel, ReusedOrDecreasingStreamIdsEndTheTunnel) {
  struct Case {
    int64_t first, second;
    bool keepFirstOpen;
    std::string message;
  } cases[] = {
      {5, 3, false, "cannot create stream ID 3: that ID has already been used"},
      {5, 5, false, "cannot create stream ID 5: that ID has already been used"},
      {5, 5, true, "cannot create stream ID 5: already exists"},
  };
  for (const auto& c : cases) {
    Node n;
    StreamOptions a;
    a.id = c.first;
    auto s1 = n.tunnel->OpenStream(std::string(kSvc) + (c.keepFirstOpen ? "Read" : "Nope"), a);
    if (c.keepFirstOpen) {
      ASSERT_FALSE(s1->SendMessage(vpb::ReadRequest()));
      ASSERT_FALSE(s1->HalfClose());
      ASSERT_TRUE(n.impl->seen->waitReading());
    } else {
      ASSERT_TRUE(s1->WaitClosed());
    }
    StreamOptions b;
    b.id = c.second;
    n.tunnel->OpenStream(std::string(kSvc) + "Stat", b);
    auto r = n.result();
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.err.Message(), c.message);
    EXPECT_TRUE(n.tunnel->WaitDone());
    if (c.keepFirstOpen) {
      // The end of the tunnel cancels the running handler.
      auto f = n.impl->seen->ended.get_future();
      ASSERT_EQ(f.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
      EXPECT_TRUE(Is(f.get(), ErrCanceled));
    }
  }
}

TEST(ReverseTunnel, MessageRuleViolationsAndHandlerFaults) {
  Node n;
  // A second request on a unary method.
  auto two = n.tunnel->OpenStream(std::string(kSvc) + "Stat");
  ASSERT_FALSE(two->SendMessage(StatReq("/1")));
  ASSERT_FALSE(two->SendMessage(StatReq("/2")));
  auto c1 = two->WaitClosed();
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->status.code, Code::InvalidArgument);
  EXPECT_EQ(c1->status.message,
            "Already received request for non-client-stream method com.quorvelle.vorn.VornService/Stat");
  EXPECT_FALSE(two->Recv(100ms));

  // More data than the envelope announced.
  auto over = n.tunnel->OpenStream(std::string(kSvc) + "Stat");
  tpb::ClientToServer f;
  f.mutable_request_message()->set_size(2);
  f.mutable_request_message()->set_data("abc");
  ASSERT_FALSE(over->SendFrame(f));
  auto c2 = over->WaitClosed();
  EXPECT_EQ(c2->status.code, Code::InvalidArgument);
  EXPECT_EQ(c2->status.message, "received more data than indicated by request message envelope");

  // Data without an envelope.
  auto bare = n.tunnel->OpenStream(std::string(kSvc) + "Stat");
  tpb::ClientToServer more;
  more.set_more_request_data("xyz");
  ASSERT_FALSE(bare->SendFrame(more));
  EXPECT_EQ(bare->WaitClosed()->status.message, "never received envelope for request message");

  // A frame with no member set.
  auto empty = n.tunnel->OpenStream(std::string(kSvc) + "Read");
  ASSERT_FALSE(empty->SendFrame(tpb::ClientToServer()));
  auto c3 = empty->WaitClosed();
  EXPECT_EQ(c3->status.code, Code::Unknown);
  EXPECT_EQ(c3->status.message, "protocol error: unrecognized frame type");

  // A handler error keeps the headers and trailers it set.
  auto chmod = n.tunnel->OpenStream(std::string(kSvc) + "Chmod");
  ASSERT_FALSE(chmod->SendMessage(vpb::ChmodRequest()));
  ASSERT_FALSE(chmod->HalfClose());
  auto c4 = chmod->WaitClosed();
  ASSERT_TRUE(c4);
  EXPECT_EQ(c4->status.code, Code::NotFound);
  EXPECT_EQ(c4->status.message, "no such object");
  EXPECT_EQ(c4->trailers.find("x-trail")->second, "t1");
  EXPECT_EQ(chmod->Headers()->find("x-head")->second, "h1");

  // A handler fault ends its call with 13 "panic"; the tunnel goes on.
  auto fault = n.tunnel->OpenStream(std::string(kSvc) + "Remove");
  ASSERT_FALSE(fault->SendMessage(vpb::RemoveRequest()));
  ASSERT_FALSE(fault->HalfClose());
  auto c5 = fault->WaitClosed();
  EXPECT_EQ(c5->status.code, Code::Internal);
  EXPECT_EQ(c5->status.message, "panic");

  // A method left to the base answers 12 through the tunnel too.
  auto base = n.tunnel->OpenStream(std::string(kSvc) + "TransferToVFS");
  ASSERT_FALSE(base->SendMessage(vpb::TransferToVFSRequest()));
  ASSERT_FALSE(base->HalfClose());
  auto c6 = base->WaitClosed();
  EXPECT_EQ(c6->status.code, Code::Unimplemented);
  EXPECT_EQ(c6->status.message, "method TransferToVFS not implemented");
  EXPECT_EQ(base->DataBytes(), 0u);
}

TEST(ReverseTunnel, LargeResponseWaitsForWindowGrants) {
  Node n;
  StreamOptions o;
  o.initial_window = 300000;
  auto s = n.tunnel->OpenStream(std::string(kSvc) + "ReadStream", o);
  s->SetAutoGrant(false);
  vpb::ReadStreamRequest rq;
  rq.set_file_handle("1");
  rq.set_chunk_size(600000);
  ASSERT_FALSE(s->SendMessage(rq));
  ASSERT_FALSE(s->HalfClose());
  ASSERT_TRUE(s->WaitDataBytes(300000));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s->DataBytes(), 300000u);
  EXPECT_EQ(s->DataFrameSizes(), (std::vector<size_t>{262144, 37856}));
  const uint64_t whole = vpb::ReadStreamResponse().ByteSizeLong() + 600000 + 4;  // tag and length
  ASSERT_FALSE(s->GrantWindow(static_cast<uint32_t>(whole - 300000)));
  auto m = s->RecvAs<vpb::ReadStreamResponse>();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data().size(), 600000u);
  EXPECT_FALSE(s->WaitClosed()->has_status);
}

// A call answered at once whose answer must wait for window waits for it on a worker: the
// tunnel's threads go on answering other calls meanwhile, and the grant lets the answer out.
TEST(ReverseTunnel, AnswerWaitingForWindowLeavesTheTunnelAnswering) {
  Node n;
  StreamOptions shut;
  shut.initial_window = 0;
  std::vector<std::shared_ptr<fakehead::Stream>> waiting;
  // More than the carrier has threads, so waits on them would leave none to read.
  for (int i = 0; i < 32; ++i) {
    auto s = n.tunnel->OpenStream(std::string(kSvc) + "Stat", shut);
    s->SetAutoGrant(false);
    ASSERT_FALSE(s->SendMessage(StatReq("/shut" + std::to_string(i))));
    ASSERT_FALSE(s->HalfClose());
    waiting.push_back(std::move(s));
  }
  auto other = n.tunnel->Call(std::string(kSvc) + "Stat", StatReq("/open"));
  auto resp = other->RecvAs<vpb::StatResponse>();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->info().name(), "/open");
  EXPECT_EQ(waiting[0]->DataBytes(), 0u);
  for (size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_FALSE(waiting[i]->GrantWindow(1 << 20));
    auto r = waiting[i]->RecvAs<vpb::StatResponse>();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->info().name(), "/shut" + std::to_string(i));
  }
}

TEST(ReverseTunnel, NodeGrantsRequestWindowAfterEachMebibyteConsumed) {
  Node n;
  auto s = n.tunnel->OpenStream(std::string(kSvc) + "WriteStream");
  vpb::WriteStreamRequest hdr;
  hdr.set_file_handle("h");
  ASSERT_FALSE(s->SendMessage(hdr));
  ASSERT_TRUE(s->RecvAs<vpb::WriteStreamResponse>());
  // Six messages of a little over 512 KiB each, sent in 256 KiB frames: 3 MiB and a bit.
  vpb::WriteStreamRequest chunk;
  chunk.set_data(std::string(524288, 'q'));
  const size_t frameTotal = chunk.ByteSizeLong();
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(s->SendMessage(chunk, 262144));
  // The window updates are sent as the handler consumes, before any half-close.
  (void)testsupport::WaitFor([&] { return s->WindowUpdates().size() >= 3; });
  auto updates = s->WindowUpdates();
  ASSERT_EQ(updates.size(), 3u);
  uint64_t granted = 0;
  for (uint32_t u : updates) {
    EXPECT_GE(u, 1048576u);
    granted += u;
  }
  EXPECT_LE(granted, 6 * frameTotal);
  ASSERT_FALSE(s->HalfClose());
  auto last = s->RecvAs<vpb::WriteStreamResponse>();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes_written(), 6 * 524288);
  ASSERT_TRUE(s->WaitClosed());
  EXPECT_EQ(s->WindowUpdates().size(), 3u);  // none after the half-close
}

TEST(ReverseTunnel, ReceiveWindowOverrunFinishesTheStream) {
  Node n;
  StreamOptions o;
  o.headers = {{"mode", "stall"}};
  auto s = n.tunnel->OpenStream(std::string(kSvc) + "WriteStream", o);
  // Exactly 4 MiB of unread request data is accepted.
  tpb::ClientToServer first;
  first.mutable_request_message()->set_size(4194305);
  first.mutable_request_message()->set_data(std::string(262144, 'w'));
  ASSERT_FALSE(s->SendFrame(first));
  for (int i = 1; i < 16; ++i) {
    tpb::ClientToServer more;
    more.set_more_request_data(std::string(262144, 'w'));
    ASSERT_FALSE(s->SendFrame(more));
  }
  EXPECT_FALSE(s->WaitClosed(200ms));
  tpb::ClientToServer one;
  one.set_more_request_data("w");
  ASSERT_FALSE(s->SendFrame(one));
  auto closed = s->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status.code, Code::ResourceExhausted);
  EXPECT_EQ(closed->status.message, "flow control window exceeded");
  auto f = n.impl->seen->ended.get_future();
  ASSERT_EQ(f.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(Is(f.get(), ErrCanceled));
}

// A request announced over the cap is refused from its envelope, on either revision: the head
// gets code 8 at once, the data it sends after is dropped as it comes, so the node's peak memory
// stays far below the message, and the tunnel goes on serving calls, up to a request of exactly
// the cap.
TEST(ReverseTunnel, RequestOverTheCapIsRefusedFromItsEnvelope) {
  Node n;
  constexpr uint32_t kCap = vorn::grpctunnel::kMaxRequestMessageSize;
  const std::string piece(262144, 'w');
  struct Case {
    int revision;
    uint32_t size;
  } cases[] = {{tpb::REVISION_ONE, 100 << 20}, {tpb::REVISION_ZERO, kCap + 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(resetPeak());
    const long before = peakKiB();
    StreamOptions o;
    o.revision = c.revision;
    auto s = n.tunnel->OpenStream(std::string(kSvc) + "Write", o);
    tpb::ClientToServer first;
    first.mutable_request_message()->set_size(c.size);
    first.mutable_request_message()->set_data(piece);
    ASSERT_FALSE(s->SendFrame(first));
    auto closed = s->WaitClosed();
    ASSERT_TRUE(closed) << c.size;
    EXPECT_EQ(closed->status.code, Code::ResourceExhausted);
    EXPECT_EQ(closed->status.message, Sprintf("received message larger than max (%d vs. %d bytes)", c.size, kCap));
    // A head that sends the whole message anyway, a MiB at a time so that it holds little itself.
    for (uint64_t sent = piece.size(), frames = 1; sent < c.size; sent += piece.size(), ++frames) {
      tpb::ClientToServer more;
      more.set_more_request_data(piece.substr(0, std::min<uint64_t>(piece.size(), c.size - sent)));
      ASSERT_FALSE(s->SendFrame(std::move(more)));
      if (frames % 4 == 0) {
        ASSERT_TRUE(n.tunnel->WaitSent());
      }
    }
    ASSERT_FALSE(s->HalfClose());
    // The node has read all of it once it answers a call opened after it.
    auto st = n.tunnel->UnaryCall<vpb::StatResponse>(std::string(kSvc) + "Stat", StatReq("/after"));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->info().name(), "/after");
    if (kPeakCounts) {
      EXPECT_LT(peakKiB() - before, 64 << 10) << "KiB more at the peak for a request of " << c.size << " bytes";
    }
    EXPECT_EQ(s->FrameKinds(), (std::vector{tpb::ServerToClient::kResponseHeaders, tpb::ServerToClient::kCloseStream}));
  }
  EXPECT_EQ(n.impl->seen->writes.load(), 0);

  // The file service's largest write, and a request of exactly the cap, still go through.
  vpb::WriteRequest atCap;
  atCap.set_file_handle("w");
  atCap.set_data(std::string(kCap - 8, 'w'));
  ASSERT_EQ(atCap.ByteSizeLong(), kCap);
  for (size_t data : {size_t{8} << 20, atCap.data().size()}) {
    vpb::WriteRequest w;
    w.set_file_handle("w");
    w.set_data(std::string(data, 'w'));
    auto s = n.tunnel->OpenStream(std::string(kSvc) + "Write");
    ASSERT_FALSE(s->SendInWindow(w));
    ASSERT_FALSE(s->HalfClose());
    auto resp = s->RecvAs<vpb::WriteResponse>();
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->bytes_written(), data);
    auto closed = s->WaitClosed();
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->has_status);
  }
  EXPECT_EQ(n.impl->seen->writes.load(), 2);
  EXPECT_TRUE(n.tunnel->StrayFrames().empty());
  EXPECT_EQ(n.served.wait_for(0s), std::future_status::timeout);
}

// One tunnel keeps to its limits: streams beyond the limit are refused with code 8 (their ids
// used up), half-sent requests take no handler and end at the request deadline, and request data
// beyond the budget ends the stream that brought it while the others keep theirs; the tunnel
// serves calls throughout.
TEST(ReverseTunnel, OneTunnelKeepsToItsStreamLimitBudgetAndRequestDeadline) {
  vorn::grpctunnel::TunnelLimits lim;
  lim.maxStreams = 8;
  lim.bufferBudget = 6 << 20;
  lim.requestIdle = 300ms;
  Node n({}, lim);
  auto stat = [&](const std::string& path) {
    auto st = n.tunnel->UnaryCall<vpb::StatResponse>(std::string(kSvc) + "Stat", StatReq(path));
    return st && st->info().name() == path;
  };

  // Eight Writes with 16 bytes of a 1,000-byte request each; the ninth stream is refused.
  std::vector<std::shared_ptr<Stream>> half;
  for (int i = 0; i < 9; ++i) {
    auto s = n.tunnel->OpenStream(std::string(kSvc) + "Write");
    tpb::ClientToServer f;
    f.mutable_request_message()->set_size(1000);
    f.mutable_request_message()->set_data(std::string(16, 'w'));
    ASSERT_FALSE(s->SendFrame(f));
    half.push_back(s);
  }
  auto refused = half.back()->WaitClosed();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status.code, Code::ResourceExhausted);
  EXPECT_EQ(refused->status.message, "too many streams are open on this tunnel at once (at most 8)");
  // Each ends at the deadline without its handler ever running; then the slots are free again.
  for (int i = 0; i < 8; ++i) {
    auto closed = half[i]->WaitClosed();
    ASSERT_TRUE(closed) << i;
    EXPECT_EQ(closed->status.code, Code::DeadlineExceeded) << i;
    EXPECT_EQ(closed->status.message, "the request's next frame did not come within 300 ms");
  }
  EXPECT_EQ(n.impl->seen->writes.load(), 0);
  EXPECT_TRUE(stat("/after-the-deadline"));

  // Whole 4 MiB messages to WriteStreams that read nothing: the first is held, the second is
  // ended once what both hold would pass 6 MiB, and the first keeps its stream.
  const std::string piece(262144, 'q');
  auto fill = [&](const std::shared_ptr<Stream>& s) {
    tpb::ClientToServer first;
    first.mutable_request_message()->set_size(4194304);
    first.mutable_request_message()->set_data(piece);
    Error err = s->SendFrame(first);
    for (int i = 1; i < 16 && !err; ++i) {
      tpb::ClientToServer more;
      more.set_more_request_data(piece);
      err = s->SendFrame(more);
    }
    return err;
  };
  StreamOptions stall;
  stall.headers = {{"mode", "stall"}};
  auto held = n.tunnel->OpenStream(std::string(kSvc) + "WriteStream", stall);
  ASSERT_FALSE(fill(held));
  EXPECT_TRUE(stat("/held"));  // the node has read the first stream's frames
  auto over = n.tunnel->OpenStream(std::string(kSvc) + "WriteStream", stall);
  ASSERT_FALSE(fill(over));
  auto closed = over->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status.code, Code::ResourceExhausted);
  EXPECT_EQ(closed->status.message, "the tunnel's streams hold more request data than its budget of 6291456 bytes");
  EXPECT_FALSE(held->WaitClosed(600ms)) << "a whole message waiting for its reader is past no deadline";
  // Its end gives the budget back: another stream takes 4 MiB.
  ASSERT_FALSE(held->Cancel());
  ASSERT_TRUE(held->WaitClosed());
  auto next = n.tunnel->OpenStream(std::string(kSvc) + "WriteStream", stall);
  ASSERT_FALSE(fill(next));
  EXPECT_TRUE(stat("/next"));
  EXPECT_FALSE(next->WaitClosed(200ms));
  ASSERT_FALSE(next->Cancel());
  EXPECT_TRUE(n.tunnel->StrayFrames().empty());
  EXPECT_EQ(n.served.wait_for(0s), std::future_status::timeout);
}

TEST(ReverseTunnel, CancelAndDeadlineEndTheHandlersContext) {
  struct Case {
    bool cancel;
    Metadata headers;
    Error want;
    std::string message;
  } cases[] = {
      {true, {}, ErrCanceled, "context canceled"},
      {false, {{"grpc-timeout", "100m"}}, ErrDeadlineExceeded, "context deadline exceeded"},
  };
  for (auto& c : cases) {
    Node n;
    StreamOptions o;
    o.headers = c.headers;
    auto s = n.tunnel->OpenStream(std::string(kSvc) + "Read", o);
    ASSERT_FALSE(s->SendMessage(vpb::ReadRequest()));
    ASSERT_FALSE(s->HalfClose());
    if (c.cancel) {
      ASSERT_TRUE(n.impl->seen->waitReading());
      ASSERT_FALSE(s->Cancel());
    }
    auto closed = s->WaitClosed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status.code, Code::Unknown);
    EXPECT_EQ(closed->status.message, c.message);
    auto f = n.impl->seen->ended.get_future();
    ASSERT_EQ(f.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
    EXPECT_TRUE(Is(f.get(), c.want));
    // The handler's later return sends nothing more.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s->FrameKinds().size(), 2u);  // response_headers, close_stream
  }
}

// A handler that sends after the head cancelled its stream gets an error, and the head sees
// nothing on the stream after its status.
TEST(ReverseTunnel, HandlerSendingAfterTheStatusSendsNothing) {
  Node n;
  vpb::ReadStreamRequest req;
  req.set_file_handle("after-end");
  auto s = n.tunnel->OpenStream(std::string(kSvc) + "ReadStream");
  ASSERT_FALSE(s->SendMessage(req));
  ASSERT_FALSE(s->HalfClose());
  ASSERT_TRUE(n.impl->seen->waitReading());
  ASSERT_FALSE(s->Cancel());
  ASSERT_TRUE(s->WaitClosed());
  n.impl->seen->sendGate.set_value();
  auto f = n.impl->seen->ended.get_future();
  ASSERT_EQ(f.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(Is(f.get(), ErrCanceled));
  // The carrier keeps its order: a later call's answer comes after anything the handler sent.
  ASSERT_TRUE(n.tunnel->UnaryCall<vpb::StatResponse>(std::string(kSvc) + "Stat", StatReq("/x")));
  auto kinds = s->FrameKinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), tpb::ServerToClient::kCloseStream);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), tpb::ServerToClient::kCloseStream), 1);
}

TEST(ReverseTunnel, HeadEndingTheTunnelCancelsRunningHandlers) {
  Node n;
  auto s = n.tunnel->OpenStream(std::string(kSvc) + "Read");
  ASSERT_FALSE(s->SendMessage(vpb::ReadRequest()));
  ASSERT_FALSE(s->HalfClose());
  ASSERT_TRUE(n.impl->seen->waitReading());
  n.tunnel->End();
  auto r = n.result();
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.err);
  auto f = n.impl->seen->ended.get_future();
  ASSERT_EQ(f.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(Is(f.get(), ErrCanceled));
}

TEST(ReverseTunnel, CancellingTheServeContextReleasesTheWaitingRead) {
  auto head = fakehead::FakeHead::Start({}).value();
  vorn::grpctunnel::ReverseTunnelServer server(
      grpc::CreateChannel(head->Address(), grpc::InsecureChannelCredentials()));
  proto::RegisterVornServiceServer(server, std::make_shared<TestVorn>());
  auto [ctx, cancel] = WithCancel(Background());
  auto served = std::async(std::launch::async, [&server, ctx = ctx] { return server.Serve(ctx); });
  auto tunnel = head->WaitTunnel().value();
  ASSERT_TRUE(tunnel->WaitSettings());
  ASSERT_TRUE(tunnel->UnaryCall<vpb::StatResponse>(std::string(kSvc) + "Stat", StatReq("/x")));
  // The head sends nothing more: the carrier's thread waits in its read until the cancel.
  cancel();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  auto r = served.get();
  EXPECT_TRUE(r.started);
  EXPECT_EQ(proto::CodeOf(r.err), Code::Canceled) << r.err.Message();
}

TEST(ReverseTunnel, StopEndsTunnelsAndRefusesNewOnes) {
  Node n;
  ASSERT_TRUE(n.tunnel->WaitSettings());  // Serve has taken the tunnel
  std::thread stopper([&] { n.server->Stop(); });
  auto r = n.result();
  stopper.join();
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.err) << r.err.Message();
  auto again = n.server->Serve(Background());
  EXPECT_FALSE(again.started);
  EXPECT_EQ(proto::CodeOf(again.err), Code::Unavailable);
  EXPECT_EQ(again.err.Message(), "server is shutting down");
}

TEST(ReverseTunnel, UnreadRevisionZeroStreamHoldsTheReceiveLoopUntilItEnds) {
  Node n;
  StreamOptions o;
  o.revision = tpb::REVISION_ZERO;
  o.headers = {{"mode", "stall"}, {"grpc-timeout", "500m"}};
  auto stalled = n.tunnel->OpenStream(std::string(kSvc) + "WriteStream", o);
  vpb::WriteStreamRequest hdr;
  hdr.set_file_handle("h");
  ASSERT_FALSE(stalled->SendMessage(hdr));  // takes the one slot
  ASSERT_FALSE(stalled->SendMessage(hdr));  // waits for the reader: the loop stops here
  auto other = n.tunnel->OpenStream(std::string(kSvc) + "Stat");
  ASSERT_FALSE(other->SendMessage(StatReq("/later")));
  ASSERT_FALSE(other->HalfClose());
  EXPECT_FALSE(other->Recv(150ms));
  // The stalled stream's deadline ends it, which releases the loop.
  auto closed = stalled->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status.message, "context deadline exceeded");
  auto resp = other->RecvAs<vpb::StatResponse>();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->info().name(), "/later");
}

// A head that opens one REVISION_ZERO ReadStream (no tunnel window holds the node back) and
// then reads nothing until the test lets it: either it reads the stream to its end, or it ends
// the tunnel call at once with frames of the node still waiting to go out.
struct StallingHead final : tpb::TunnelService::Service {
  static constexpr int kMessages = 1000;
  static constexpr int kChunk = 65536;  // 62.5 MiB in all
  std::promise<bool> go;                // true: read on; false: end the call
  std::atomic<int64_t> received{0};
  std::optional<tpb::CloseStream> closed;

  grpc::Status OpenReverseTunnel(grpc::ServerContext*,
                                 grpc::ServerReaderWriter<tpb::ClientToServer, tpb::ServerToClient>* rw) override {
    tpb::ClientToServer f;
    f.set_stream_id(1);
    f.mutable_new_stream()->set_method_name(std::string(kSvc) + "ReadStream");
    f.mutable_new_stream()->set_protocol_revision(tpb::REVISION_ZERO);
    if (!rw->Write(f)) return grpc::Status::CANCELLED;
    vpb::ReadStreamRequest req;
    req.set_file_handle(std::to_string(kMessages));
    req.set_chunk_size(kChunk);
    f.Clear();
    f.set_stream_id(1);
    f.mutable_request_message()->set_size(static_cast<uint32_t>(req.ByteSizeLong()));
    f.mutable_request_message()->set_data(req.SerializeAsString());
    if (!rw->Write(f)) return grpc::Status::CANCELLED;
    f.Clear();
    f.set_stream_id(1);
    f.mutable_half_close();
    if (!rw->Write(f)) return grpc::Status::CANCELLED;
    if (!go.get_future().get()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "head gone");
    tpb::ServerToClient in;
    while (rw->Read(&in)) {
      if (in.has_response_message()) received += static_cast<int64_t>(in.response_message().data().size());
      if (in.has_more_response_data()) received += static_cast<int64_t>(in.more_response_data().size());
      if (in.has_close_stream()) {
        closed = in.close_stream();
        break;
      }
    }
    return grpc::Status::OK;
  }
};

// Counts what the node's ReadStream handed to the tunnel: Send returned for it.
struct CountingVorn : TestVorn {
  std::atomic<int64_t> taken{0};
  std::promise<Error> ended;
  Error ReadStream(const vpb::ReadStreamRequest& req, proto::ServerWriter<vpb::ReadStreamResponse>& w) override {
    vpb::ReadStreamResponse r;
    r.set_data(std::string(req.chunk_size(), 'z'));
    Error err;
    for (int i = 0; i < std::stoi(req.file_handle()) && !err; ++i)
      if (!(err = w.Send(r))) taken += req.chunk_size();
    ended.set_value(err);
    return err;
  }
};

// While the head reads nothing, the node's sends wait: the frames held for the tunnel stay
// bounded instead of the handler's whole answer piling up. Then the head either reads on and gets
// every byte, or ends the call: the waiting send fails and the tunnel ends, nothing hangs.
TEST(ReverseTunnel, HeadThatStopsReadingHoldsBackTheSendsUntilItReadsOrGoes) {
  for (bool readOn : {true, false}) {
    SCOPED_TRACE(readOn ? "head reads on" : "head ends the call");
    StallingHead head;
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&head);
    auto server = b.BuildAndStart();
    auto impl = std::make_shared<CountingVorn>();
    vorn::grpctunnel::ReverseTunnelServer node(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    proto::RegisterVornServiceServer(node, impl);
    auto served = std::async(std::launch::async, [&] { return node.Serve(Background()); });

    // Wait until the handler has sent (a loaded machine may take a while to set the tunnel up),
    // then until its sends stop moving.
    EXPECT_TRUE(testsupport::Eventually([&] { return impl->taken.load() > 0; }, "the handler sends"));
    int64_t last = -1;
    for (int i = 0; i < 100 && impl->taken.load() != last; ++i) {
      last = impl->taken.load();
      std::this_thread::sleep_for(100ms);
    }
    const int64_t total = int64_t{StallingHead::kMessages} * StallingHead::kChunk;
    EXPECT_GT(last, 0);
    EXPECT_LT(last, 32 << 20) << "of " << total;

    head.go.set_value(readOn);
    auto ended = impl->ended.get_future();
    ASSERT_EQ(ended.wait_for(testsupport::Scaled(30s)), std::future_status::ready);
    ASSERT_EQ(served.wait_for(testsupport::Scaled(30s)), std::future_status::ready);
    auto r = served.get();
    EXPECT_TRUE(r.started);
    Error sendErr = ended.get();
    if (readOn) {
      EXPECT_FALSE(sendErr) << sendErr.Message();
      EXPECT_EQ(impl->taken.load(), total);
      vpb::ReadStreamResponse one;
      one.set_data(std::string(StallingHead::kChunk, 'z'));
      EXPECT_EQ(head.received.load(), int64_t{StallingHead::kMessages} * static_cast<int64_t>(one.ByteSizeLong()));
      ASSERT_TRUE(head.closed);
      EXPECT_FALSE(head.closed->has_status());
    } else {
      EXPECT_TRUE(sendErr);
      EXPECT_LT(impl->taken.load(), total);
      EXPECT_TRUE(r.err);
    }
    server->Shutdown();
  }
}

TEST(ReverseTunnelDeathTest, SecondRegistrationOfOneServiceStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // gRPC runs threads of its own
  EXPECT_DEATH(
      {
        vorn::grpctunnel::ReverseTunnelServer server(
            grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
        proto::RegisterVornServiceServer(server, std::make_shared<TestVorn>());
        proto::RegisterVornServiceServer(server, std::make_shared<TestVorn>());
      },
      "duplicate service registration for com.quorvelle.vorn.VornService");
}

TEST(ReverseTunnel, ServeFailsWithoutAHead) {
  vorn::grpctunnel::ReverseTunnelServer server(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto r = server.Serve(ctx);
  cancel();
  EXPECT_FALSE(r.started);
  EXPECT_EQ(proto::CodeOf(r.err), Code::Unavailable);
}

}  // namespace
