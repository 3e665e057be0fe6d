// clientobjs_bench.cpp — what the remote client objects cost a run: one Run of a script that makes
// every client constructor's object and sets a field on each, against one Run of the same script
// with plain objects in their place, in the same program. Prints µs per run and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "zeltan/zeltan.h"

namespace {

using namespace vorn;

std::shared_ptr<zeltan::ZeltanEngine> engine() {
  static auto e = zeltan::NewZeltanEngine(loglib::NewDiscard());
  return e;
}

// The script: each client made and one field set on it (Options.DownloadPolicy on the storage
// clients, URL on the brokers); without clients, a plain object of the same shape in each place.
std::string script(bool clients) {
  std::string src;
  int i = 0;
  for (std::string name :
       {"SftpClient", "FtpsClient", "S3Client", "AzureClient", "GCSClient", "AmqpClient091", "AmqpClient10"}) {
    std::string v = "c" + std::to_string(i++);
    src += "const " + v + " = " + (clients ? "new " + name + "()" : std::string("{Options: {}, URL: ''}")) + ";\n";
    src += v + (name.rfind("Amqp", 0) == 0 ? ".URL = 'amqp://127.0.0.1/';\n" : ".Options.DownloadPolicy = 1;\n");
  }
  return src;
}

void runScript(benchmark::State& state, bool clients) {
  const std::string src = script(clients);
  for (auto _ : state) {
    Error err = engine()->Run(Background(), zeltan::Script{"b", "b.js", src, std::chrono::seconds(60)});
    if (err) state.SkipWithError(ErrorText(err).c_str());
  }
}
void BM_RunWithClients(benchmark::State& state) { runScript(state, true); }
void BM_RunWithoutClients(benchmark::State& state) { runScript(state, false); }
BENCHMARK(BM_RunWithClients)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunWithoutClients)->Unit(benchmark::kMicrosecond);

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) us[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> us;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double with = rep.us["BM_RunWithClients"], without = rep.us["BM_RunWithoutClients"];
  if (with > 0 && without > 0)
    std::printf("Run with the client objects %.0f us; with plain objects %.0f us; ratio (plain / clients) %.2f\n", with,
                without, without / with);
  benchmark::Shutdown();
  return 0;
}
