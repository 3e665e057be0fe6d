// piped_file_bench.cpp — 256 MiB through a piped file against a plain memory copy.
//
// Upload: the caller writes 1 MiB at a time into the file while a consuming task (as a back end's
// upload task does) reads the stream once and drops it. Download: a task writes the stream and
// the caller reads it; the caller may read positions again, so every byte stays in the buffer
// file. The baseline copies the same bytes from one 1 MiB buffer to another. Best of three rounds.
// The successful upload is also measured against the bare pipe under it (the same bytes written
// to the pipe's writer, closed and waited for, with no file around it), in the same run: the ratio
// is what the file, its abort path included, costs an upload that ends with Close.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "vfsz/pipedfile/piped_file.h"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr size_t kTotal = size_t{256} << 20;
constexpr size_t kChunk = size_t{1} << 20;

double best(const std::function<void()>& op) {
  double b = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    op();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return b;
}

const std::string& chunk() {
  static const std::string s(kChunk, 'u');
  return s;
}

double memcpySecs() {
  static const double s = best([] {
    std::string dst(kChunk, '\0');
    for (size_t done = 0; done < kTotal; done += kChunk) {
      std::memcpy(dst.data(), chunk().data(), kChunk);
      benchmark::DoNotOptimize(dst.data());
    }
  });
  return s;
}

// upload streams the bytes through a piped file, or (bare) straight into the pipe's writer, while a
// consuming task reads them once.
void upload(bool bare) {
  auto p = filepipe::New();
  if (!p) std::abort();
  p->reader->ReleaseConsumed();
  std::thread task([r = std::move(p->reader)] {
    std::string buf(kChunk, '\0');
    while (!r->Read(buf).err) {
    }
    IgnoreError(r->Close(), "closing a pipe end cannot fail");
  });
  Error closed;
  if (bare) {
    for (size_t done = 0; done < kTotal; done += kChunk)
      IgnoreError(p->writer->Write(chunk()), "the benchmark measures the call; the tests check its outcome");
    closed = p->writer->Close();
    IgnoreError(p->writer->WaitForReader(), "the benchmark measures the call; the tests check its outcome");
  } else {
    auto f = pipedfile::New("/bench", nullptr, std::move(p->writer), 0, nullptr);
    for (size_t done = 0; done < kTotal; done += kChunk)
      IgnoreError(f->Write(chunk()), "the benchmark measures the call; the tests check its outcome");
    closed = f->Close();
  }
  if (closed) std::fprintf(stderr, "close: %s\n", closed.Message().c_str());
  task.join();
}

void download() {
  auto p = filepipe::New();
  if (!p) std::abort();
  std::thread task([w = std::move(p->writer)] {
    for (size_t done = 0; done < kTotal; done += kChunk)
      if (w->Write(chunk()).err) break;
    IgnoreError(w->Close(), "closing a pipe end cannot fail");
  });
  auto f = pipedfile::New("/bench", std::move(p->reader), nullptr, 0, nullptr);
  std::string buf(kChunk, '\0');
  while (!f->Read(buf).err) {
  }
  IgnoreError(f->Close(), "the benchmark measures the call; the tests check its outcome");
  task.join();
}

double uploadSecs = 0, bareSecs = 0, downloadSecs = 0;

void BM_MemoryCopy(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(memcpySecs());
  state.SetBytesProcessed(static_cast<int64_t>(kTotal));
}

void BM_PipedUpload(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(uploadSecs = best([] { upload(false); }));
  state.SetBytesProcessed(static_cast<int64_t>(kTotal));
  state.counters["vs_memcpy"] = memcpySecs() / uploadSecs;
}

void BM_BarePipeUpload(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(bareSecs = best([] { upload(true); }));
  state.SetBytesProcessed(static_cast<int64_t>(kTotal));
  state.counters["vs_memcpy"] = memcpySecs() / bareSecs;
}

void BM_PipedDownload(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(downloadSecs = best(download));
  state.SetBytesProcessed(static_cast<int64_t>(kTotal));
  state.counters["vs_memcpy"] = memcpySecs() / downloadSecs;
}

BENCHMARK(BM_MemoryCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipedUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePipeUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipedDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  if (uploadSecs > 0)
    std::printf("piped upload 256 MiB: %.0f MiB/s; memory copy %.0f MiB/s; ratio %.3f\n", mib / uploadSecs,
                mib / memcpySecs(), memcpySecs() / uploadSecs);
  if (uploadSecs > 0 && bareSecs > 0)
    std::printf("piped upload closed by Close %.0f MiB/s; bare pipe %.0f MiB/s; ratio %.3f\n", mib / uploadSecs,
                mib / bareSecs, bareSecs / uploadSecs);
  if (downloadSecs > 0)
    std::printf("piped download 256 MiB: %.0f MiB/s; memory copy %.0f MiB/s; ratio %.3f\n", mib / downloadSecs,
                mib / memcpySecs(), memcpySecs() / downloadSecs);
  benchmark::Shutdown();
  return 0;
}
