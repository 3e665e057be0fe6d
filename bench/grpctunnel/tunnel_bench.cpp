// The reverse tunnel against plain gRPC on loopback: one large server stream (1 GiB in 1 MiB
// messages) and the rate of small unary calls. Each pair moves the same messages over the same
// kind of connection; the summary prints the tunnel's share of the plain figure for each of three
// runs, and their median. Both run with the
// fake head's HTTP/2 window settings on both ends (fixed window, no probing), so the comparison
// measures the tunnel and not gRPC's window probing.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/grpctunnel/tunnel_setup.h"

namespace {

using namespace vorn;
using bench::kMessages;
using bench::kMessageSize;
using bench::PlainSetup;
using bench::TunnelSetup;
namespace vpb = ::com::quorvelle::vorn;

// The handler side of the tunnel: ReadStream sends kMessages of 1 MiB; Stat echoes.
using BenchVorn = bench::PayloadVorn;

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

// range(0): the head's receive window for the stream, 0 for the tunnel's default (4 MiB); the
// plain stream's window is the HTTP/2 one, kHttp2Window.
void BM_TunnelServerStream(benchmark::State& state) {
  TunnelSetup t(std::make_shared<BenchVorn>());
  uint64_t bytes = 0;
  fakehead::StreamOptions opts;
  if (state.range(0) > 0) opts.initial_window = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto s = t.tunnel->OpenStream("/com.quorvelle.vorn.VornService/ReadStream", opts);
    IgnoreError(s->SendMessage(vpb::ReadStreamRequest()),
                "a stream that fails to send ends with a status the caller reads");
    IgnoreError(s->HalfClose(), "a stream that fails to send ends with a status the caller reads");
    bytes += bench::DrainStream(*s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PlainServerStream(benchmark::State& state) {
  PlainService svc;
  PlainSetup p(svc);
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
  static TunnelSetup* t = new TunnelSetup(std::make_shared<BenchVorn>());
  return *t;
}
PlainSetup& sharedPlain() {
  static PlainService* svc = new PlainService;
  static PlainSetup* p = new PlainSetup(*svc);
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
      IgnoreError(s->SendMessage(req), "a stream that fails to send ends with a status the caller reads");
      IgnoreError(s->HalfClose(), "a stream that fails to send ends with a status the caller reads");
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

BENCHMARK(BM_TunnelServerStream)
    ->Arg(0)
    ->Arg(fakehead::kHttp2Window)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainServerStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TunnelUnary)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_TunnelUnaryBatchingHead)
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(16);
BENCHMARK(BM_PlainUnary)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(16);

// Collects the real time and the call rate of every repetition of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.str();
      times[name].push_back(r.GetAdjustedRealTime());
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rates[name].push_back(it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> times, rates;
};

using Series = std::vector<double>;

// The values of the first benchmark whose name starts with prefix and ends with suffix.
Series find(const std::map<std::string, Series>& m, const std::string& prefix, const std::string& suffix) {
  for (const auto& [k, v] : m)
    if (k.rfind(prefix, 0) == 0 && k.size() >= suffix.size() &&
        k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0)
      return v;
  return {};
}

double median(Series v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The ratio of each run, num[i] / den[i], then their median.
std::string ratios(const Series& num, const Series& den) {
  const size_t n = std::min(num.size(), den.size());
  Series r;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    r.push_back(den[i] > 0 ? num[i] / den[i] : 0);
    char b[32];
    std::snprintf(b, sizeof b, "%s%.2f", i ? " " : "", r.back());
    out += b;
  }
  if (r.empty()) return "n/a";
  char b[48];
  std::snprintf(b, sizeof b, ", median %.2f", median(r));
  return out + b;
}

Series inverse(Series v) {
  for (double& x : v) x = x > 0 ? 1 / x : 0;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // Three runs of every benchmark unless the command line says otherwise: each ratio is printed
  // per run, with the median of the three.
  std::vector<char*> args(argv, argv + argc);
  bool reps = false;
  for (int i = 1; i < argc; ++i) reps |= std::string_view(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  static char kReps[] = "--benchmark_repetitions=3";
  if (!reps) args.insert(args.begin() + 1, kReps);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Stream rows: the rate of each run is 1 / its time, so the ratio is plain time / tunnel time.
  const Series ps = inverse(find(rep.times, "BM_PlainServerStream", ""));
  const Series ts = inverse(find(rep.times, "BM_TunnelServerStream/0/", ""));
  const Series tw =
      inverse(find(rep.times, "BM_TunnelServerStream/" + std::to_string(fakehead::kHttp2Window) + "/", ""));
  if (!ps.empty() && !ts.empty())
    std::printf("tunnelled 1 GiB stream vs plain gRPC stream (plain %.0f MiB/s, tunnel %.0f MiB/s): %s\n",
                1024.0 * 1e3 * median(ps), 1024.0 * 1e3 * median(ts), ratios(ts, ps).c_str());
  if (!ps.empty() && !tw.empty())
    std::printf("  the same with the plain stream's window (%.0f MiB/s): %s\n", 1024.0 * 1e3 * median(tw),
                ratios(tw, ps).c_str());
  for (const char* threads : {"threads:1", "threads:16"}) {
    const Series pu = find(rep.rates, "BM_PlainUnary/", threads);
    const Series tu = find(rep.rates, "BM_TunnelUnary/", threads);
    const Series tb = find(rep.rates, "BM_TunnelUnaryBatchingHead/", threads);
    if (pu.empty() || tu.empty()) continue;
    std::printf("tunnelled unary call vs plain gRPC unary, %s (plain %.0f calls/s, tunnel %.0f calls/s): %s\n", threads,
                median(pu), median(tu), ratios(tu, pu).c_str());
    if (!tb.empty())
      std::printf("  the same with a batching head (%.0f calls/s): %s\n", median(tb), ratios(tb, pu).c_str());
  }
  benchmark::Shutdown();
  return 0;
}
