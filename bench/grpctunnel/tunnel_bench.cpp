// The reverse tunnel against plain gRPC on loopback: one large server stream (1 GiB in 1 MiB
// messages) and the rate of small unary calls. Each pair moves the same messages over the same
// kind of connection; the summary prints the tunnel's share of the plain figure for each of three
// runs, and their median. Both run with the
// fake head's HTTP/2 window settings on both ends (fixed window, no probing), so the comparison
// measures the tunnel and not gRPC's window probing. The unary rows run with three heads (lean:
// the caller woken once a call, at its close; today's: woken at each answer frame; batching), with
// TLS on both sides (the tunnel over gRPC's TLS, and over the link's own connection and TLS), and
// at a 1 ms round trip through a relay that holds each chunk 0.5 ms each way.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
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

// The unary benchmarks share one tunnel and one plain server per transport; with several threads
// the calls run at once on them. Set up before the timed loop (all threads start it together),
// kept to the end.
enum class Kind { kLoopback, kTls, kLinkTls, kDelayed };

// 0.5 ms each way through the relay: a 1 ms round trip.
constexpr auto kHalfRoundTrip = std::chrono::microseconds(500);

bench::Transport transportOf(Kind k) {
  bench::Transport tr;
  tr.tls = k == Kind::kTls;
  tr.linkTLS = k == Kind::kLinkTls;
  if (k == Kind::kDelayed) tr.delay = kHalfRoundTrip;
  return tr;
}

TunnelSetup& sharedTunnel(Kind k = Kind::kLoopback) {
  static std::map<Kind, TunnelSetup*> all;
  static std::mutex mu;
  std::scoped_lock lk(mu);
  auto& t = all[k];
  if (!t) t = new TunnelSetup(std::make_shared<BenchVorn>(), transportOf(k));
  return *t;
}
PlainSetup& sharedPlain(Kind k = Kind::kLoopback) {
  static PlainService* svc = new PlainService;
  static std::map<Kind, PlainSetup*> all;
  static std::mutex mu;
  std::scoped_lock lk(mu);
  auto& p = all[k];
  if (!p) p = new PlainSetup(*svc, transportOf(k));
  return *p;
}

// How the head makes a call. kToday: new_stream, the request and half_close written one after
// another, the caller woken at the answer's headers, message and close (the fake head as the tests
// use it). kBatched: the three frames in one write. kLean: one write, and the caller woken once, at
// the close; the head's own completion-queue thread reads the answer frames without waking it.
enum class Head { kToday, kBatched, kLean };

void tunnelUnary(benchmark::State& state, Head head, Kind kind = Kind::kLoopback) {
  TunnelSetup& t = sharedTunnel(kind);
  vpb::StatRequest req;
  req.set_path("/some/file");
  const std::string method = "/com.quorvelle.vorn.VornService/Stat";
  fakehead::StreamOptions lean;
  lean.wake_at_close_only = true;
  for (auto _ : state) {
    std::shared_ptr<fakehead::Stream> s;
    if (head == Head::kLean) {
      s = t.tunnel->Call(method, req, lean);
    } else if (head == Head::kBatched) {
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

void BM_TunnelUnary(benchmark::State& state) { tunnelUnary(state, Head::kToday); }
void BM_TunnelUnaryBatchingHead(benchmark::State& state) { tunnelUnary(state, Head::kBatched); }
void BM_TunnelUnaryLeanHead(benchmark::State& state) { tunnelUnary(state, Head::kLean); }
void BM_TunnelUnaryLeanHeadTls(benchmark::State& state) { tunnelUnary(state, Head::kLean, Kind::kTls); }
void BM_TunnelUnaryLeanHeadLinkTls(benchmark::State& state) { tunnelUnary(state, Head::kLean, Kind::kLinkTls); }
void BM_TunnelUnaryLeanHead1msRtt(benchmark::State& state) { tunnelUnary(state, Head::kLean, Kind::kDelayed); }
void BM_TunnelUnary1msRtt(benchmark::State& state) { tunnelUnary(state, Head::kToday, Kind::kDelayed); }

void plainUnary(benchmark::State& state, Kind kind) {
  PlainSetup& p = sharedPlain(kind);
  vpb::StatRequest req;
  req.set_path("/some/file");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    vpb::StatResponse resp;
    if (!p.stub->Stat(&ctx, req, &resp).ok()) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainUnary(benchmark::State& state) { plainUnary(state, Kind::kLoopback); }
void BM_PlainUnaryTls(benchmark::State& state) { plainUnary(state, Kind::kTls); }
void BM_PlainUnary1msRtt(benchmark::State& state) { plainUnary(state, Kind::kDelayed); }

BENCHMARK(BM_TunnelServerStream)
    ->Arg(0)
    ->Arg(fakehead::kHttp2Window)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainServerStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#define UNARY_ROW(f) BENCHMARK(f)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(16)
UNARY_ROW(BM_TunnelUnaryLeanHead);
UNARY_ROW(BM_TunnelUnary);
UNARY_ROW(BM_TunnelUnaryBatchingHead);
UNARY_ROW(BM_PlainUnary);
UNARY_ROW(BM_TunnelUnaryLeanHeadTls);
UNARY_ROW(BM_PlainUnaryTls);
UNARY_ROW(BM_TunnelUnaryLeanHeadLinkTls);
UNARY_ROW(BM_TunnelUnaryLeanHead1msRtt);
UNARY_ROW(BM_TunnelUnary1msRtt);
UNARY_ROW(BM_PlainUnary1msRtt);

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
    // Each tunnel row against the plain row of the same transport, in the same run.
    auto row = [&](const char* what, const char* tunnelRow, const char* plainRow) {
      const Series pu = find(rep.rates, std::string(plainRow) + "/", threads);
      const Series tu = find(rep.rates, std::string(tunnelRow) + "/", threads);
      if (pu.empty() || tu.empty()) return;
      std::printf("tunnelled unary vs plain gRPC unary, %s, %s (plain %.0f calls/s, tunnel %.0f calls/s): %s\n", what,
                  threads, median(pu), median(tu), ratios(tu, pu).c_str());
    };
    row("lean head", "BM_TunnelUnaryLeanHead", "BM_PlainUnary");
    row("today's head", "BM_TunnelUnary", "BM_PlainUnary");
    row("batching head", "BM_TunnelUnaryBatchingHead", "BM_PlainUnary");
    row("TLS on both, lean head", "BM_TunnelUnaryLeanHeadTls", "BM_PlainUnaryTls");
    row("TLS on both, the link's own TLS, lean head", "BM_TunnelUnaryLeanHeadLinkTls", "BM_PlainUnaryTls");
    row("1 ms round trip, lean head", "BM_TunnelUnaryLeanHead1msRtt", "BM_PlainUnary1msRtt");
    row("1 ms round trip, today's head", "BM_TunnelUnary1msRtt", "BM_PlainUnary1msRtt");
  }
  benchmark::Shutdown();
  return 0;
}
