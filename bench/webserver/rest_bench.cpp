// rest_bench.cpp — the REST resources under load against the lightest tokened route, on one
// server in one run.
//
// 8 client threads, each on one keep-alive connection, for a fixed span per route: GET
// /api/v1/vfsconfigs with 100 stored definitions (one store scan, every definition's payload
// opened and its pass phrase redacted, a 100-element answer), PATCH /api/v1/config (the stored
// settings read, merged, saved and read back under the settings lock, the allow lists refilled,
// the process logger reconfigured), and the baseline GET /api/v1/system/info (every layer and the
// token check, a constant answer). The summary prints each route's throughput and p99 latency
// ratios to the baseline; the aim is a list rate of at least a quarter of the baseline's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/format.h"
#include "bench/webserver/load.h"
#include "tests/webserver/launcher.h"
#include "vornd/cfg/vfs_config.h"

namespace {

using namespace vorn;

constexpr int kThreads = 8;
constexpr auto kSpan = std::chrono::seconds(4);

webtest::Launcher* server = nullptr;
std::string token;
webbench::Figures infoFig, listFig, patchFig;

// setUp starts the server: the first administrator, a token, 100 VFS definitions.
bool setUp(webtest::Launcher& l) {
  if (l.OpenError() || l.Start()) return false;
  auto cli = l.Client();
  cli->Post("/api/setup/firstadmin", {{"X-Setup-Code", l.SetupCode()}},
            R"({"_id":"bench","password":{"version":"Plain","payload":"bench-pass-1"}})", "application/json");
  auto r = cli->Get("/api/v1/login", {{"Authorization", "Basic YmVuY2g6YmVuY2gtcGFzcy0x"}});
  if (!r || r->status != 200) return false;
  const size_t a = r->body.find("\"token\":\"") + 9;
  token = r->body.substr(a, r->body.find('"', a) - a);
  for (int i = 0; i < 100; ++i) {
    cfg::VFSConfig d;
    d.ID = Sprintf("vfs-%03d", i);
    d.Name = "definition " + d.ID;
    d.Type = i % 2 ? "S3" : "Disk";
    d.Target = i % 2 ? "https://s3.example.test/bucket" : l.root() + "/disk/" + d.ID;
    if (i % 2)
      d.TargetPayload =
          R"({"region":"us-east-1","access_key_id":"AKIAEXAMPLE","secret_access_key":"not-a-real-secret"})";
    d.Encrypt = i % 4 == 0;
    if (d.Encrypt) d.PassPhrase = cfg::Secret{"Plain", "pass-phrase-" + d.ID};
    d.Permissions = {"DirList", "FileGet", "FilePut"};
    if (d.Save(true)) return false;
  }
  return true;
}

void run(benchmark::State& state, const webbench::request& rq, webbench::Figures& fig) {
  if (!server) {
    state.SkipWithError("the web server did not start");
    return;
  }
  webbench::request r = rq;
  r.token = token;
  for (auto _ : state) fig = webbench::load(server->port(), r, kThreads, kSpan);
  state.SetIterationTime(std::chrono::duration<double>(kSpan).count());
  state.counters["req_per_s"] = fig.rps;
  state.counters["p50_us"] = fig.p50us;
  state.counters["p99_us"] = fig.p99us;
  if (fig.rps == 0) state.SkipWithError("requests failed");
}

void BM_SystemInfo(benchmark::State& state) { run(state, {"GET", "/api/v1/system/info", "", {}, {}}, infoFig); }
void BM_ListVFSConfigs100(benchmark::State& state) { run(state, {"GET", "/api/v1/vfsconfigs", "", {}, {}}, listFig); }
void BM_PatchConfig(benchmark::State& state) {
  run(state,
      {"PATCH",
       "/api/v1/config",
       "",
       {},
       [](int t, long n) {
         return Sprintf(R"({"opLogKeepForDays":%d,"reconnectDelayMsec":%d})", 100 + t,
                        1000 + static_cast<int>(n % 100));
       }},
      patchFig);
}

BENCHMARK(BM_SystemInfo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListVFSConfigs100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchConfig)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  webtest::Launcher l;
  if (setUp(l)) server = &l;
  benchmark::RunSpecifiedBenchmarks();
  auto line = [](const char* name, const webbench::Figures& f) {
    std::printf("%s: %.0f req/s, median %.0f us, p99 %.0f us", name, f.rps, f.p50us, f.p99us);
    if (infoFig.rps > 0 && f.rps > 0 && &f != &infoFig)
      std::printf(" — throughput ratio %.2f, p99 latency ratio %.2f", f.rps / infoFig.rps, f.p99us / infoFig.p99us);
    std::printf("\n");
  };
  line("GET /api/v1/system/info (baseline)", infoFig);
  line("GET /api/v1/vfsconfigs, 100 definitions (aim: throughput ratio >= 0.25)", listFig);
  line("PATCH /api/v1/config", patchFig);
  benchmark::Shutdown();
  return 0;
}
