// Speed of the logger: an entry below the threshold, and a 10-field info line into a file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "loglib/file_sink.h"
#include "loglib/logger.h"
#include "tests/support/temp_dir.h"

namespace {

// Counts heap allocations, to show that an entry below the threshold allocates nothing.
std::atomic<uint64_t> gAllocs{0};

}  // namespace

// Replaces the global operator new for the whole program, so allocations of every thread that go
// through it are counted. malloc(0) may return null, which would look like exhausted memory here,
// hence at least 1 byte. Relaxed order is enough for a plain count.
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vorn::loglib;
using namespace std::chrono_literals;

void BM_EntryBelowThreshold(benchmark::State& state) {
  static LoggerPtr log = *New("bench", {OptSeverity(SeverityInfo), OptDestination(DstDiscard)});
  // Read after the logger exists, so the allocations of making it stay out. kAvgIterations divides
  // the difference by the iterations: 2000 allocations in 1000 iterations show as 2.
  uint64_t before = gAllocs.load();
  for (auto _ : state) {
    log->Dbg().Svc("bench").Fn("BM_EntryBelowThreshold").Str("key", "value").Num("n", 42).Dur("took", 3ms).Write();
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EntryBelowThreshold);

// The file logger of the benchmark, writing into a temporary folder removed at exit.
std::string gBenchDir;
LoggerPtr gFileLog;

// The static's initialiser runs once even when eight benchmark threads arrive together; the others
// wait for it. All threads and both runs then share one logger.
LoggerPtr fileLogger() {
  static bool made = [] {
    gBenchDir = vorn::testsupport::MakeScratchDir("loglib-bench", vorn::testsupport::DiskBase());
    gFileLog = *New("bench", {OptDestination(DstFile),
                              OptFileOptions({.LogDir = gBenchDir, .MaxFilesToKeep = 2, .MaxSizeInBytes = 64 << 20})});
    // The order matters: close the logger, wait for the background work, and only then remove the
    // folder it wrote into. The handler is registered after the two globals were constructed, so
    // it runs before they are destroyed.
    std::atexit([] {
      gFileLog->Close();
      waitBackgroundIdle();
      std::error_code ec;
      std::filesystem::remove_all(gBenchDir, ec);
    });
    return true;
  }();
  (void)made;
  return gFileLog;
}

void BM_InfoLine10FieldsToFile(benchmark::State& state) {
  LoggerPtr log = fileLogger();
  auto start = std::chrono::system_clock::now();
  for (auto _ : state) {
    log->Inf()
        .Svc("vorn-srv")
        .Fn("ReadFile")
        .Tag("read")
        .User("alice")
        .Str("path", "/data/reports/2026/q4.csv")
        .Num("offset", 1048576)
        .Num("size", 65536)
        .Dur("took", 1500us)
        .Bool("eof", false)
        .Latm(start)
        .Write();
  }
  state.SetItemsProcessed(state.iterations());
}
// With eight threads on one logger, wall-clock time shows the rate they reach together, including
// any waiting for each other.
BENCHMARK(BM_InfoLine10FieldsToFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
