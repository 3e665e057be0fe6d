// file_io_bench.cpp — the cost of the atomic file replacement against a bare one.
//
// WriteFileAtomic (unique temporary name from the system random source, O_EXCL, write, fsync,
// rename, fsync of the folder) is compared, in the same run and on the same folder, with the bare
// sequence it replaces: open a fixed temporary name, write, fsync, close, rename; and with that
// bare sequence followed by the folder's fsync, which has the same durability as the atomic write
// (the rename survives a power cut), so that ratio shows the layer's own cost. All are timed for
// 4 KiB and 1 MiB files. Rounds alternate so that all see the same disk; every figure is the best
// round's time per replacement, and the summary prints baseline / atomic (1.0 means the same speed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

struct Folder {
  std::string dir;
  Folder() {
    // VORN_BENCH_DIR chooses the volume.
    const char* base = std::getenv("VORN_BENCH_DIR");
    dir = testsupport::MakeScratchDir("vorn-bench-fileio", base && *base ? base : "/tmp");
  }
  ~Folder() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Folder& folder() {
  static Folder f;
  return f;
}

// The bare replacement: a fixed temporary name, truncated, written, flushed and renamed.
void bareReplace(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  must(fd >= 0, "open");
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    must(n > 0, "write");
    off += static_cast<size_t>(n);
  }
  must(::fsync(fd) == 0, "fsync");
  must(::close(fd) == 0, "close");
  must(::rename(tmp.c_str(), path.c_str()) == 0, "rename");
}

void bareReplaceSyncDir(const std::string& path, const std::string& data) {
  bareReplace(path, data);
  int dfd = ::open(folder().dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  must(dfd >= 0 && ::fsync(dfd) == 0, "fsync of the folder");
  ::close(dfd);
}

void atomicReplace(const std::string& path, const std::string& data) {
  must(!platform::WriteFileAtomic(path, data, 0600), "WriteFileAtomic");
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Figures {
  double bare = 0, bareSynced = 0, atomic = 0;  // best seconds per replacement
};

// Runs kRounds alternating rounds of both replacements for one size; computed once per size.
const Figures& figures(size_t size) {
  static std::map<size_t, Figures> done;
  if (auto it = done.find(size); it != done.end()) return it->second;
  const int perRound = size <= 4096 ? 200 : 40;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
  using Op = void (*)(const std::string&, const std::string&);
  struct Timed {
    Op op;
    std::string path;
    double* best;
  };
  Figures f{1e9, 1e9, 1e9};
  const std::string tag = std::to_string(size);
  std::vector<Timed> ops = {{bareReplace, folder().dir + "/bare-" + tag, &f.bare},
                            {bareReplaceSyncDir, folder().dir + "/synced-" + tag, &f.bareSynced},
                            {atomicReplace, folder().dir + "/atomic-" + tag, &f.atomic}};
  for (const Timed& t : ops) t.op(t.path, data);  // every one starts from an existing file
  for (int r = 0; r < kRounds; ++r) {
    std::rotate(ops.begin(), ops.begin() + 1, ops.end());  // each takes each place in turn
    for (const Timed& t : ops) {
      ::sync();
      auto t0 = Clock::now();
      for (int i = 0; i < perRound; ++i) t.op(t.path, data);
      *t.best = std::min(*t.best, seconds(t0) / perRound);
    }
  }
  return done[size] = f;
}

void BM_BareReplace(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) state.SetIterationTime(figures(size).bare);
  state.SetBytesProcessed(static_cast<int64_t>(size));
}

void BM_BareReplaceSyncDir(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) state.SetIterationTime(figures(size).bareSynced);
  state.SetBytesProcessed(static_cast<int64_t>(size));
}

void BM_WriteFileAtomic(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) state.SetIterationTime(figures(size).atomic);
  state.SetBytesProcessed(static_cast<int64_t>(size));
  state.counters["vs_bare"] = figures(size).bare / figures(size).atomic;
  state.counters["vs_bare_syncdir"] = figures(size).bareSynced / figures(size).atomic;
}

BENCHMARK(BM_BareReplace)->Arg(4 << 10)->Arg(1 << 20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareReplaceSyncDir)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFileAtomic)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void summary(const char* what, size_t size) {
  const Figures& f = figures(size);
  std::printf(
      "WriteFileAtomic %s: %.0f us per file; bare open+write+fsync+rename %.0f us, ratio %.2f; "
      "bare + fsync of the folder %.0f us, ratio %.2f\n",
      what, f.atomic * 1e6, f.bare * 1e6, f.bare / f.atomic, f.bareSynced * 1e6, f.bareSynced / f.atomic);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  summary("4 KiB", 4 << 10);
  summary("1 MiB", 1 << 20);
  benchmark::Shutdown();
  return 0;
}
