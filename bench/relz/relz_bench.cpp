// relz_bench.cpp — fetching and staging a release against a bare download of the same package.
//
// A 50 MiB random (incompressible) program is published as a signed package on the loopback
// HTTPS release channel of the tests. One round of the node's path is FetchReleaseChecked (index
// and signature, download through the size cap, SHA-512 of the package, open, manifest signature,
// SHA-512 of the program, manifest match) followed by StagePackageFile (the same checks again,
// then the staged copy with its sync and rename). The baseline is `curl -s -o` of the package from
// the same server in the same run. Every figure is the best of a few rounds; the summary gives
// the ratio curl time / staging time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/relchannel/release_channel.h"
#include "tests/support/temp_dir.h"
#include "utilz/crypto.h"
#include "vornd/update/ops.h"
#include "vornd/update/relz/package.h"

namespace {

using namespace vorn;
using Steady = std::chrono::steady_clock;

constexpr size_t kProgramBytes = size_t{50} << 20;
constexpr int kRounds = 3;

struct Fixture {
  std::unique_ptr<relchannel::ReleaseChannel> ch;
  testsupport::TempDir work;
  std::string key;
  double stageBest = 1e9, curlBest = 1e9;
};

std::unique_ptr<Fixture>& holder() {
  static std::unique_ptr<Fixture> f;
  return f;
}

Fixture& fixture() {
  static Fixture* made = [] {
    holder() = std::make_unique<Fixture>();  // released at the end of main (stops the server)
    Fixture* p = holder().get();
    Fixture& x = *p;
    std::string why;
    x.ch = relchannel::StartReleaseChannel(&why);
    if (!x.ch) {
      std::fprintf(stderr, "release channel: %s\n", why.c_str());
      std::exit(1);
    }
    const std::string program = x.work.path() + "/vornd.bin";
    relchannel::WriteAll(program, utilz::RandomBytes(kProgramBytes));
    relchannel::Release r;
    r.binary = program;
    const std::string entry = x.ch->Publish(r);
    x.ch->WriteIndex(relchannel::ReleaseChannel::IndexText(relchannel::RFC3339Ago(60), {entry}));
    x.key = "vornd/3.2.0/vornd-3.2.0-windows-amd64.tar.gz";
    return p;
  }();
  return *made;
}

double secs(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

void BM_FetchAndStage(benchmark::State& state) {
  Fixture& f = fixture();
  relchannel::EnvGuard ca("SSL_CERT_FILE", &f.ch->caFile);
  relchannel::EnvGuard pub("VORN_RELEASE_PUBKEY", &f.ch->pubKey);
  const std::string folder = f.work.path() + "/cfg";
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto fetched = relz::FetchReleaseChecked(f.ch->base(), "vornd", "stable", "windows", "amd64", "",
                                             update::kMaxPackageBytes, update::ReleaseKeys(folder));
    if (!fetched) {
      state.SkipWithError(fetched.error().Message().c_str());
      return;
    }
    auto staged = update::StagePackageFile(folder, fetched->packagePath, "", false);
    fetched->Cleanup();
    if (!staged) {
      state.SkipWithError(staged.error().Message().c_str());
      return;
    }
    const double s = secs(t0);
    state.SetIterationTime(s);
    f.stageBest = std::min(f.stageBest, s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kProgramBytes));
}
BENCHMARK(BM_FetchAndStage)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

void BM_CurlDownload(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out = f.work.path() + "/curl.pkg";
  const std::string cmd = "curl -s --cacert " + f.ch->caFile + " -o " + out + " " + f.ch->base() + "/" + f.key;
  for (auto _ : state) {
    auto t0 = Steady::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    const double s = secs(t0);
    state.SetIterationTime(s);
    f.curlBest = std::min(f.curlBest, s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kProgramBytes));
}
BENCHMARK(BM_CurlDownload)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Fixture& f = fixture();
  std::printf("\nfetch, verify and stage of a 50 MiB release: %.3f s (best of %d)\n", f.stageBest, kRounds);
  std::printf("curl -s -o of the same package:              %.3f s (best of %d)\n", f.curlBest, kRounds);
  std::printf("ratio curl / staging: %.2f (aim: at least 0.5)\n", f.curlBest / f.stageBest);
  holder().reset();
  benchmark::Shutdown();
  return 0;
}
