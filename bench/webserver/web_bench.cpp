// web_bench.cpp — the admin web server under load against a bare listener, in the same run.
//
// 8 client threads, each on one keep-alive connection, send GET /api/v1/system/info with a valid
// token for a fixed span: every global layer, the guards, the token check and one request-log
// line written to a file. The baseline is the same listener library answering a static root
// route with no layers at all. Figures: requests per second, median and 99th-percentile latency;
// the summary at the end prints the two ratios (throughput and median latency).
//
// The asset case: the same clients fetch the web application's largest script (the code editor's
// chunk, about 500 KB) as a browser does, accepting Brotli and gzip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "bench/webserver/load.h"
#include "tests/webserver/launcher.h"

namespace {

using namespace vorn;

constexpr int kThreads = 8;
constexpr auto kSpan = std::chrono::seconds(4);

using webbench::Figures;
Figures webFig, staticFig, assetFig;
size_t assetBytes = 0, assetSentBytes = 0;
std::string assetEncoding;

Figures load(int port, const std::string& path, const std::string& token) {
  return webbench::load(port, webbench::request{"GET", path, token, {}, {}}, kThreads, kSpan);
}

void report(benchmark::State& state, const Figures& f) {
  state.SetIterationTime(std::chrono::duration<double>(kSpan).count());
  state.counters["req_per_s"] = f.rps;
  state.counters["p50_us"] = f.p50us;
  state.counters["p99_us"] = f.p99us;
  if (f.rps == 0) state.SkipWithError("requests failed");
}

void BM_StaticRoute(benchmark::State& state) {
  httplib::Server srv;
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  srv.set_tcp_nodelay(true);
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}\n", "application/json");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  for (auto _ : state) staticFig = load(port, "/", "");
  srv.stop();
  t.join();
  report(state, staticFig);
}

void BM_SystemInfoWithToken(benchmark::State& state) {
  webtest::Launcher l;
  if (l.OpenError() || l.Start()) {
    state.SkipWithError("the web server did not start");
    return;
  }
  auto cli = l.Client();
  cli->Post(
      "/api/setup/firstadmin", {{"X-Setup-Code", l.SetupCode()}},
      R"({"_id":"bench","password":{"version":"Plain","payload":"bench-pass-1"},"status":"Enabled","authenticatorType":"NoAuthenticator"})",
      "application/json");
  auto r = cli->Get("/api/v1/login", {{"Authorization", "Basic YmVuY2g6YmVuY2gtcGFzcy0x"}});
  if (!r || r->status != 200) {
    state.SkipWithError("no token");
    return;
  }
  const std::string body = r->body;
  const size_t a = body.find("\"token\":\"") + 9;
  const std::string token = body.substr(a, body.find('"', a) - a);
  for (auto _ : state) webFig = load(l.port(), "/api/v1/system/info", token);
  report(state, webFig);
}

void BM_EditorScript(benchmark::State& state) {
  webtest::Launcher l;
  if (l.OpenError() || l.Start()) {
    state.SkipWithError("the web server did not start");
    return;
  }
  auto cli = l.Client();
  // The chunk is loaded on demand, so the start page does not name it: the folder listing does.
  auto listing = cli->Get("/assets/");
  std::smatch m;
  if (!listing || !std::regex_search(listing->body, m, std::regex(R"re(href="(CodeEditor-[^"]+\.js)")re"))) {
    state.SkipWithError("no code editor chunk in the built-in application");
    return;
  }
  const std::string path = "/assets/" + m[1].str();
  const httplib::Headers accept = {{"Accept-Encoding", "gzip, deflate, br"}};
  auto plain = cli->Get(path);
  cli->set_decompress(false);
  auto sent = cli->Get(path, accept);
  if (!plain || !sent || plain->status != 200 || sent->status != 200) {
    state.SkipWithError("the chunk was not served");
    return;
  }
  assetBytes = plain->body.size();
  assetSentBytes = sent->body.size();
  assetEncoding = sent->get_header_value("Content-Encoding");
  for (auto _ : state)
    assetFig = webbench::load(l.port(), webbench::request{"GET", path, "", accept, {}}, kThreads, kSpan);
  report(state, assetFig);
}

BENCHMARK(BM_StaticRoute)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SystemInfoWithToken)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorScript)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (webFig.rps > 0 && staticFig.rps > 0)
    std::printf(
        "GET /api/v1/system/info (all layers, token, log line): %.0f req/s, median %.0f us, p99 %.0f us\n"
        "static root route, no layers: %.0f req/s, median %.0f us, p99 %.0f us\n"
        "throughput ratio %.2f (aim >= 0.50), median latency ratio %.2f, p99 latency ratio %.2f\n",
        webFig.rps, webFig.p50us, webFig.p99us, staticFig.rps, staticFig.p50us, staticFig.p99us,
        webFig.rps / staticFig.rps, webFig.p50us / staticFig.p50us, webFig.p99us / staticFig.p99us);
  if (assetFig.rps > 0)
    std::printf(
        "GET of the code editor chunk (%zu bytes, sent as %zu bytes, encoding \"%s\"): %.1f req/s, median %.0f us, p99 "
        "%.0f us\n",
        assetBytes, assetSentBytes, assetEncoding.c_str(), assetFig.rps, assetFig.p50us, assetFig.p99us);
  benchmark::Shutdown();
  return 0;
}
