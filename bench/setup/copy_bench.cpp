// copy_bench.cpp — the installer's file copies against cp of the same 256 MiB file in the same run.
//
// copyLocalFile (disk to disk, temporary name and rename), the console copy out of the carried
// files (progress bar drawn to standard output) and the window copy (one progress report) are
// each timed over a daemon-sized file (best of three runs, like cp); every rate is printed with its
// ratio to `cp`'s rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vorn-setup/installer/internal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = size_t{256} << 20;

// The first call makes the folder and its source file, and later calls only return the path. The
// process id in the name keeps two runs at the same time apart. Callers reach it before they start
// a clock, so writing the source is never timed.
const fs::path& folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("setup-copy-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::ofstream f(d / "src", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // The byte pattern repeats every 256 bytes: index 0 gives 7, 1 gives 138, and 2 gives 269,
    // which narrows to 13.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    // Whole chunks are written, 256 of 1 MiB here, so the file is exactly kSize long only while
    // kSize is a multiple of the chunk.
    for (size_t n = 0; n < kSize; n += chunk.size()) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return d;
  }();
  return dir;
}

// Measured once, when the first report asks for it, then kept, so every ratio in the run has the
// same divisor.
double cpRate() {
  static const double rate = [] {
    double best = 0;
    std::string cmd = "cp '" + (folder() / "src").string() + "' '" + (folder() / "cp-dst").string() + "'";
    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      if (std::system(cmd.c_str()) != 0) return 0.0;
      // These are rates, so the best is the largest; the copy benchmarks keep times and take the
      // smallest.
      best = std::max(best, static_cast<double>(kSize) / std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
  }();
  return rate;
}

// A best time of 0.5 s gives 512 MiB/s; with cp at 1024 MiB/s the ratio is 0.5, so above 1 means
// faster than cp.
void report(benchmark::State& state, double secs) {
  double rate = static_cast<double>(kSize) / secs;
  state.counters["MiB/s"] = rate / (1 << 20);
  state.counters["cp_MiB/s"] = cpRate() / (1 << 20);
  state.counters["ratio_to_cp"] = rate / cpRate();
}

void BM_CopyLocalFile(benchmark::State& state) {
  auto src = (folder() / "src").string(), dst = (folder() / "local-dst").string();
  double secs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (auto err = vorn::installer::copyLocalFile(src, dst)) state.SkipWithError(err.Message().c_str());
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    // Zero stands for "no run yet", so the first time replaces it instead of winning the minimum.
    secs = secs == 0 ? t : std::min(secs, t);
  }
  report(state, secs);
}

// The bytes are registered as a bare pointer and length, so they sit in a static that lasts until
// exit. The path must match the folder and name copyCarried opens.
void setCarried() {
  static const std::string data = [] {
    std::string s(kSize, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
  }();
  vorn::installer::SetEmbeddedFiles(
      {{"data/windows/vornd", reinterpret_cast<const unsigned char*>(data.data()), data.size()}}, "3.1.2");
}

void copyCarried(benchmark::State& state, bool window) {
  setCarried();
  auto tree = vorn::installer::openEmbeddedSubTree("data/windows");
  if (window) vorn::installer::SetProgressCallback([](const std::string&, float) {});
  auto dst = (folder() / "carried-dst").string();
  double secs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto err = window ? vorn::installer::copyFileForGUI(**tree, "vornd", dst)
                      : vorn::installer::copyFileForCLI(**tree, "vornd", dst);
    if (err) state.SkipWithError(err.Message().c_str());
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    secs = secs == 0 ? t : std::min(secs, t);
  }
  // The callback is process-wide state, so it is cleared before another benchmark can run with it.
  vorn::installer::SetProgressCallback(nullptr);
  report(state, secs);
}

void BM_CopyCarriedConsoleBar(benchmark::State& state) { copyCarried(state, false); }
void BM_CopyCarriedWindow(benchmark::State& state) { copyCarried(state, true); }

// The three iterations are the runs the minimum is taken from; the time column shows their mean,
// the counters the best.
BENCHMARK(BM_CopyLocalFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyCarriedConsoleBar)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyCarriedWindow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error code, a failed removal does not throw after the results are out.
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
