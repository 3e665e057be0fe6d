// export_import_bench.cpp — "vornd export" and "vornd import --yes" through a running node against
// the same requests made by curl to the same node in the same run.
//
// The node is a real `vornd serve` over a configuration of 1,000 records in each of the five
// record collections (the VFS definitions name no endpoint, so the node dials nothing while it
// is measured). One round of the command is the whole program run on a pseudo-terminal, the
// administrator's password typed at its prompt and the pass phrase read from a file: export signs
// in, posts the export and writes the decoded archive; import reads the archive, signs in, posts
// the preview and the import with its confirmation token. The baseline makes the same sign-in and
// POSTs with curl from a shell, jq taking the token and the archive out of the answers and base64
// decoding the archive into a file (export) or encoding it into the request body (import). The
// two take turns in every round; each figure is the best of its rounds (the benchmark's own time
// is the command's), and the summary gives the ratios command time / curl time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench/cfg/records.h"
#include "tests/webserver/node_process.h"
#include "vornd/cmd/cmd_test_util.h"

namespace {

using namespace vorn;
using Steady = std::chrono::steady_clock;

constexpr int kRecords = 1000;
constexpr int kRounds = 5;
const std::string kUser = "bench";
const std::string kPassword = "bench-password-1";
const std::string kPassphrase = "correct horse battery staple";

struct Fixture {
  webtest::NodeProcess node;
  std::string work, url, passFile, archive, curlArchive, exportBody;
  std::vector<std::pair<std::string, std::string>> env;
  double cmdExport = 1e9, curlExport = 1e9, cmdImport = 1e9, curlImport = 1e9;
  size_t archiveBytes = 0;
};

std::unique_ptr<Fixture>& holder() {
  static std::unique_ptr<Fixture> f;
  return f;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  holder().reset();
  std::exit(1);
}

Fixture& fixture() {
  static Fixture* made = [] {
    holder() = std::make_unique<Fixture>();  // released at the end of main (stops the node)
    Fixture& x = *holder();
    Error admin;
    Error staged = x.node.Stage({}, [&] {
      benchcfg::fillRecords(kRecords, false);
      admin = webtest::NodeProcess::SaveAdmin(kUser, kPassword);
    });
    if (!staged) staged = admin;
    if (staged) die("stage: " + staged.Message());
    if (Error err = x.node.Start()) die("start: " + err.Message());
    x.work = x.node.root() + "/work";
    std::filesystem::create_directories(x.work);
    x.url = "http://127.0.0.1:" + std::to_string(x.node.port());
    x.passFile = x.work + "/pass.txt";
    std::ofstream(x.passFile) << kPassphrase << "\n";
    x.archive = x.work + "/node.vornx";
    x.curlArchive = x.work + "/curl.vornx";
    x.exportBody = x.work + "/export.json";
    std::ofstream(x.exportBody) << R"({"passphrase":")" << kPassphrase << R"(","note":""})";
    x.env = {{"VORN_CONFIG_DIR", x.node.config()}, {"VORN_STANDIN_ROOT", x.node.standin()}};
    return holder().get();
  }();
  return *made;
}

double secs(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// vornd runs the command on a terminal, typing the password at its prompt; its run time.
double vornd(Fixture& f, std::vector<std::string> args, benchmark::State& state) {
  args.insert(args.begin(), vorn::cmd::testing::vorndPath());
  args.insert(args.end(), {"--url", f.url, "--user", kUser, "--passphrase-file", f.passFile});
  auto t0 = Steady::now();
  auto ran = vorn::cmd::testing::onTerminal(args, f.env, {{"Password: ", kPassword + "\n"}});
  const double s = secs(t0);
  if (ran.code != 0) state.SkipWithError(("vornd failed: " + ran.out).c_str());
  return s;
}

// shell runs a bash script; its run time.
double shell(const std::string& script, benchmark::State& state) {
  auto t0 = Steady::now();
  auto ran = vorn::cmd::testing::run({"/bin/bash", "-c", script});
  const double s = secs(t0);
  if (ran.code != 0) state.SkipWithError(("curl script failed: " + ran.err).c_str());
  return s;
}

std::string signInScript(const Fixture& f) {
  return "set -eo pipefail\n"
         "tok=$(curl -sSf -u '" +
         kUser + ":" + kPassword + "' " + f.url +
         "/api/v1/login | jq -er .token)\n"
         "auth=\"Authorization: Bearer $tok\"\n";
}

// alternate runs the command and the baseline once per round, in turns first (so a drift of the
// node over the run, such as its growing list of safety snapshots, weighs on both alike), and
// keeps the best time of each.
void alternate(benchmark::State& state, const std::function<double()>& cmd, const std::function<double()>& base,
               double& cmdBest, double& baseBest) {
  int round = 0;
  for (auto _ : state) {
    double c = 0, b = 0;
    if (round++ % 2 == 0) {
      c = cmd();
      b = base();
    } else {
      b = base();
      c = cmd();
    }
    state.SetIterationTime(c);
    cmdBest = std::min(cmdBest, c);
    baseBest = std::min(baseBest, b);
  }
  state.counters["curl_best_ms"] = baseBest * 1000;
  state.counters["vornd_best_ms"] = cmdBest * 1000;
  state.counters["ratio"] = cmdBest / baseBest;
}

void BM_Export(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string curl =
      signInScript(f) + "curl -sSf -H \"$auth\" -H 'Content-Type: application/json' --data-binary @" + f.exportBody +
      " " + f.url + "/api/v1/backup/export | jq -er .contentBase64 | base64 -d > " + f.curlArchive + "\n";
  alternate(
      state,
      [&] {
        return vornd(f, {"export", "--out", f.archive}, state);
      },
      [&] { return shell(curl, state); }, f.cmdExport, f.curlExport);
  f.archiveBytes = std::filesystem::file_size(f.archive);
}
BENCHMARK(BM_Export)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

void BM_ImportYes(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string body = f.work + "/import.json", confirmed = f.work + "/confirmed.json";
  const std::string post = "curl -sSf -H \"$auth\" -H 'Content-Type: application/json' --data-binary @";
  const std::string curl =
      signInScript(f) + "{ printf '{\"contentBase64\":\"'; base64 -w0 " + f.archive + "; printf '\",\"passphrase\":\"" +
      kPassphrase + "\",\"mode\":\"replace\",\"onConflict\":\"overwrite\"}'; } > " + body + "\n" + "ct=$(" + post +
      body + " " + f.url + "/api/v1/backup/preview | jq -er .confirmToken)\n" +
      "{ printf '{\"confirmToken\":\"%s\",' \"$ct\"; tail -c +2 " + body + "; } > " + confirmed + "\n" + post +
      confirmed + " " + f.url + "/api/v1/backup/import | jq -e .applied > /dev/null\n";
  alternate(
      state,
      [&] {
        return vornd(f, {"import", "--in", f.archive, "--yes"}, state);
      },
      [&] { return shell(curl, state); }, f.cmdImport, f.curlImport);
}
BENCHMARK(BM_ImportYes)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("VORN_BINARY_DIR")) ::setenv("VORN_BINARY_DIR", VORN_BENCH_BINARY_DIR, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Fixture& f = fixture();
  std::printf("\nthrough a running node, 1,000 records in each record collection (archive of %zu bytes), best of %d:\n",
              f.archiveBytes, kRounds);
  std::printf("vornd export:        %.3f s   curl sign-in and POST: %.3f s   ratio %.2f\n", f.cmdExport, f.curlExport,
              f.cmdExport / f.curlExport);
  std::printf("vornd import --yes:  %.3f s   curl sign-in and POSTs: %.3f s  ratio %.2f\n", f.cmdImport, f.curlImport,
              f.cmdImport / f.curlImport);
  std::printf("aim: each ratio command / curl at most 1.20\n");
  holder().reset();
  benchmark::Shutdown();
  return 0;
}
