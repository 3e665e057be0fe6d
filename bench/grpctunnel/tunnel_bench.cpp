// The reverse tunnel against plain gRPC on loopback: one large server stream (1 GiB in 1 MiB
// messages) and the rate of small unary calls. Each pair moves the same messages over the same
// kind of connection; the summary prints the tunnel's share of the plain figure. Both run with the
// fake head's HTTP/2 window settings on both ends (fixed window, no probing), so the comparison
// measures the tunnel and not gRPC's window probing.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <future>
#include <map>

#include "tests/fakehead/fake_head.h"
#include "vorn-lib/internal/grpctunnel/reverse_tunnel_server.h"
#include "vorn-lib/proto/vorn.grpc.pb.h"
#include "vorn-lib/proto/vorn_service.h"

namespace {

using namespace vorn;
namespace vpb = ::com::quorvelle::vorn;

constexpr int kMessages = 1024;       // of 1 MiB: 1 GiB
constexpr size_t kMessageSize = 1 << 20;

// The handler side, shared by both transports: ReadStream sends kMessages of 1 MiB; Stat echoes.
struct BenchVorn : proto::UnimplementedVornServiceServer {
  std::string payload = std::string(kMessageSize, 'p');
  Result<vpb::StatResponse> Stat(const Context&, const vpb::StatRequest& req) override {
    vpb::StatResponse r;
    r.mutable_info()->set_name(req.path());
    return r;
  }
  Error ReadStream(const vpb::ReadStreamRequest&, proto::ServerWriter<vpb::ReadStreamResponse>& w) override {
    vpb::ReadStreamResponse r;
    r.set_data(payload);
    for (int i = 0; i < kMessages; ++i)
      if (Error err = w.Send(r)) return err;
    return {};
  }
};

grpc::ChannelArguments TransportArgs() {
  grpc::ChannelArguments a;
  a.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  a.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, fakehead::kHttp2Window);
  return a;
}

struct TunnelSetup {
  std::unique_ptr<fakehead::FakeHead> head = fakehead::FakeHead::Start().value();
  vorn::grpctunnel::ReverseTunnelServer server{
      grpc::CreateCustomChannel(head->Address(), grpc::InsecureChannelCredentials(), TransportArgs())};
  std::future<vorn::grpctunnel::ReverseTunnelServer::ServeResult> served;
  std::shared_ptr<fakehead::Tunnel> tunnel;
  TunnelSetup() {
    proto::RegisterVornServiceServer(server, std::make_shared<BenchVorn>());
    served = std::async(std::launch::async, [this] { return server.Serve(Background()); });
    tunnel = head->WaitTunnel().value();
  }
  ~TunnelSetup() {
    tunnel->End();
    served.wait();
  }
};

// Plain gRPC: the same service methods served directly by a gRPC server.
struct PlainService final : vpb::VornService::Service {
  std::string payload = std::string(kMessageSize, 'p');
  grpc::Status Stat(grpc::ServerContext*, const vpb::StatRequest* req, vpb::StatResponse* resp) override {
    resp->mutable_info()->set_name(req->path());
    return grpc::Status::OK;
  }
  grpc::Status ReadStream(grpc::ServerContext*, const vpb::ReadStreamRequest*,
                          grpc::ServerWriter<vpb::ReadStreamResponse>* w) override {
    vpb::ReadStreamResponse r;
    r.set_data(payload);
    for (int i = 0; i < kMessages; ++i)
      if (!w->Write(r)) break;
    return grpc::Status::OK;
  }
};

struct PlainSetup {
  PlainService svc;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<vpb::VornService::Stub> stub;
  PlainSetup() {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, fakehead::kHttp2Window);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&svc);
    server = b.BuildAndStart();
    stub = vpb::VornService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                  TransportArgs()));
  }
  ~PlainSetup() { server->Shutdown(); }
};

// range(0): the head's receive window for the stream, 0 for the tunnel's default (4 MiB); the
// plain stream's window is the HTTP/2 one, kHttp2Window.
void BM_TunnelServerStream(benchmark::State& state) {
  TunnelSetup t;
  uint64_t bytes = 0;
  fakehead::StreamOptions opts;
  if (state.range(0) > 0) opts.initial_window = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto s = t.tunnel->OpenStream("/com.quorvelle.vorn.VornService/ReadStream", opts);
    (void)s->SendMessage(vpb::ReadStreamRequest());
    (void)s->HalfClose();
    for (;;) {
      auto m = s->Recv(std::chrono::seconds(60));
      if (!m) break;
      bytes += m->size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PlainServerStream(benchmark::State& state) {
  PlainSetup p;
  uint64_t bytes = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto reader = p.stub->ReadStream(&ctx, vpb::ReadStreamRequest());
    vpb::ReadStreamResponse r;
    while (reader->Read(&r)) bytes += r.ByteSizeLong();
    (void)reader->Finish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The unary benchmarks share one tunnel and one plain server; with several threads the calls run
// at once on them. Set up before the timed loop (all threads start it together), kept to the end.
TunnelSetup& sharedTunnel() {
  static TunnelSetup* t = new TunnelSetup;
  return *t;
}
PlainSetup& sharedPlain() {
  static PlainSetup* p = new PlainSetup;
  return *p;
}

// A head that writes new_stream, the request and half_close one after another, or (batched) as
// one write.
void tunnelUnary(benchmark::State& state, bool batched) {
  TunnelSetup& t = sharedTunnel();
  vpb::StatRequest req;
  req.set_path("/some/file");
  const std::string method = "/com.quorvelle.vorn.VornService/Stat";
  for (auto _ : state) {
    std::shared_ptr<fakehead::Stream> s;
    if (batched) {
      s = t.tunnel->Call(method, req);
    } else {
      s = t.tunnel->OpenStream(method);
      (void)s->SendMessage(req);
      (void)s->HalfClose();
    }
    // The close comes last: once it is there, so is the answer.
    auto closed = s->WaitClosed();
    auto m = s->Recv();
    if (!closed || !m) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TunnelUnary(benchmark::State& state) { tunnelUnary(state, false); }
void BM_TunnelUnaryBatchingHead(benchmark::State& state) { tunnelUnary(state, true); }

void BM_PlainUnary(benchmark::State& state) {
  PlainSetup& p = sharedPlain();
  vpb::StatRequest req;
  req.set_path("/some/file");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    vpb::StatResponse resp;
    if (!p.stub->Stat(&ctx, req, &resp).ok()) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TunnelServerStream)->Arg(0)->Arg(fakehead::kHttp2Window)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainServerStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TunnelUnary)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_TunnelUnaryBatchingHead)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_PlainUnary)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(16);

// Collects the real time and the call rate per benchmark to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times, rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto find = [](const std::map<std::string, double>& m, const std::string& prefix, const std::string& suffix) {
    for (const auto& [k, v] : m)
      if (k.rfind(prefix, 0) == 0 && k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0)
        return v;
    return 0.0;
  };
  const double ps = find(rep.times, "BM_PlainServerStream", "");
  const double ts = find(rep.times, "BM_TunnelServerStream/0/", "");
  const double tw = find(rep.times, "BM_TunnelServerStream/" + std::to_string(fakehead::kHttp2Window) + "/", "");
  if (ts > 0 && tw > 0 && ps > 0)
    std::printf("large server stream: plain gRPC %.0f MiB/s; tunnel %.0f MiB/s (%.2f), with the plain stream's window "
                "%.0f MiB/s (%.2f)\n",
                1024.0 / (ps / 1e3), 1024.0 / (ts / 1e3), ps / ts, 1024.0 / (tw / 1e3), ps / tw);
  for (const char* threads : {"threads:1", "threads:16"}) {
    const double pu = find(rep.rates, "BM_PlainUnary/", threads);
    const double tu = find(rep.rates, "BM_TunnelUnary/", threads);
    const double tb = find(rep.rates, "BM_TunnelUnaryBatchingHead/", threads);
    if (pu > 0 && tu > 0 && tb > 0)
      std::printf("small unary calls, %s: plain gRPC %.0f calls/s; tunnel %.0f calls/s (%.2f), with a batching head "
                  "%.0f calls/s (%.2f)\n",
                  threads, pu, tu, tu / pu, tb, tb / pu);
  }
  benchmark::Shutdown();
  return 0;
}
