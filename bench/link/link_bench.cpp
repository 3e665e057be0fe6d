// Link set-up on loopback: New, dial (and TLS), the Link call, the tunnel opened and the head's
// first tunnelled call answered, in plaintext and with TLS; against a new plain gRPC channel's
// first Link call to the same fake head, insecure and with gRPC's own TLS credentials. The
// summary prints each link figure as a multiple of its baseline.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <map>
#include <thread>

#include "tests/fakehead/certs.h"
#include "tests/fakehead/fake_head.h"
#include "vorn-lib/proto/link_client.h"
#include "vorn-lib/server/protocol_server.h"

namespace {

using namespace vorn;
namespace vpb = ::com::quorvelle::vorn;
using Clock = std::chrono::steady_clock;

// The certificates are made on the first call and kept for the process. Both set-ups reach this
// before their timed loops when TLS is on, so making them never counts in a figure.
const fakehead::TestCerts& certs() {
  static fakehead::TestCerts c = fakehead::MakeTestCerts().value();
  return c;
}

// Without tls the certificate fields keep their defaults. The caller owns the head, and one head
// serves all iterations of a benchmark run.
std::unique_ptr<fakehead::FakeHead> startHead(bool tls) {
  fakehead::Options o;
  if (tls) {
    o.tls_cert_pem = certs().head.cert;
    o.tls_key_pem = certs().head.key;
  }
  return fakehead::FakeHead::Start(o).value();
}

// Each iteration builds a new link against the same head. The clock runs from just before New
// until the first tunnelled call has returned; the options are built before it and the shutdown
// comes after it.
void linkSetup(benchmark::State& state, bool tls) {
  auto head = startHead(tls);
  const auto& c = certs();
  for (auto _ : state) {
    std::vector<server::Option> opts = {server::WithNodeID("bench"), server::WithDialAddr(head->Address()),
                                        server::WithVFS("v", nullptr), server::WithIDKey("bench-key")};
    if (tls) opts.push_back(server::WithCert(c.node.cert, c.node.key, c.interPEM, c.caPEM));
    const auto t0 = Clock::now();
    auto link = server::New(opts).value();
    // The loop gets its own thread because this one has to wait for the tunnel at the head's end.
    // Capturing link by value gives the thread its own handle.
    std::thread loop([link] { link->ReConnectLoop(); });
    auto tunnel = head->WaitTunnel();
    // A failed wait is turned into the result type of the call, so the one check of r below covers
    // both failures.
    auto r = tunnel ? (*tunnel)->UnaryCall<vpb::EstablishSessionResponse>(
                          "/com.quorvelle.vorn.SessionService/EstablishSession", vpb::EstablishSessionRequest())
                    : Unexpected(tunnel.error());
    const auto t1 = Clock::now();
    // SkipWithError does not leave the function, so the shutdown and the join still run. They
    // must: destroying a thread that is still joinable ends the process.
    if (!r) state.SkipWithError("no tunnelled answer");
    // Shutdown comes before the join, which waits until ReConnectLoop has returned.
    IgnoreError(link->Shutdown(), "benchmark clean-up: nothing is measured after it");
    loop.join();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

// The baseline makes a new channel in every iteration. CreateChannel does not connect by itself;
// the first call does, so the time of Link includes the connection and, with tls, the handshake.
void plainSetup(benchmark::State& state, bool tls) {
  auto head = startHead(tls);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (tls) {
      grpc::SslCredentialsOptions so;
      so.pem_root_certs = certs().caPEM;
      creds = grpc::SslCredentials(so);
    }
    proto::LinkServiceClient client(grpc::CreateChannel(head->Address(), creds));
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    auto r = client.Link(ctx, vpb::LinkRequest());
    cancel();
    const auto t1 = Clock::now();
    if (!r) state.SkipWithError("no Link answer");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_LinkSetupPlaintext(benchmark::State& s) { linkSetup(s, false); }
void BM_LinkSetupTLS(benchmark::State& s) { linkSetup(s, true); }
void BM_GrpcFirstLinkInsecure(benchmark::State& s) { plainSetup(s, false); }
void BM_GrpcFirstLinkTLS(benchmark::State& s) { plainSetup(s, true); }

// UseManualTime makes the report use the span given to SetIterationTime, in seconds: 0.012 is
// shown as 12 ms. The clean-up of each iteration is thus left out.
BENCHMARK(BM_LinkSetupPlaintext)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcFirstLinkInsecure)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkSetupTLS)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcFirstLinkTLS)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// Keeps each run's time for the summary in main, then lets the console reporter print as usual.
// Times are in the unit of the benchmark, here milliseconds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Matches by prefix because the reported names carry suffixes, such as
  // "/iterations:50/manual_time". Gives 0 if the benchmark did not run, for example when a filter
  // left it out.
  auto find = [&](const std::string& prefix) -> double {
    for (const auto& [k, v] : rep.times)
      if (k.rfind(prefix, 0) == 0) return v;
    return 0;
  };
  const double lp = find("BM_LinkSetupPlaintext"), gp = find("BM_GrpcFirstLinkInsecure");
  const double lt = find("BM_LinkSetupTLS"), gt = find("BM_GrpcFirstLinkTLS");
  // Each line needs both of its figures, which also keeps the division from a zero baseline. A
  // link of 6 ms against 4 ms prints ratio 1.50.
  if (lp > 0 && gp > 0)
    std::printf("plaintext: link up and first tunnelled call %.2f ms, gRPC first Link %.2f ms, ratio %.2f\n", lp, gp,
                lp / gp);
  if (lt > 0 && gt > 0)
    std::printf("TLS: link up and first tunnelled call %.2f ms, gRPC TLS first Link %.2f ms, ratio %.2f\n", lt, gt,
                lt / gt);
  benchmark::Shutdown();
  return 0;
}
