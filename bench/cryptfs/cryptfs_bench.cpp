// cryptfs_bench.cpp — throughput of the encrypted folder against its baselines.
//
// Writes and reads a 256 MiB file through the encrypted folder's open files (pipe, task, DARE
// packages, host file). Each direction is compared, in the same run, with
//  - raw AES-256-GCM sealing the same bytes in 64 KiB packages on one core, and
//  - the serial limit of one core: the same write (or read) of plain bytes through the local-disk
//    back end plus the raw AES-256-GCM time of those bytes.
// Reading is also measured by positioned reads of 8 MiB in order, as a head's ReadAt calls read.
// A write over an existing file (kept until the new one is complete) is compared with the same
// write as a new file. Every figure is the best of a few rounds; the summary printed at the end
// gives the ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"
#include "vfsz/localfs/crypt_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/perms.h"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = size_t{256} << 20;
constexpr size_t kChunk = size_t{1} << 20;
constexpr int kRounds = 3;

std::string chunkData() {
  std::string s(kChunk, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds of AES-256-GCM sealing 256 MiB in 64 KiB packages, one nonce each (best round).
double rawAesGcmSecs() {
  static const double secs = [] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char key[32] = {1}, iv[12] = {2}, tag[16], aad[4] = {0x20, 0, 0xff, 0xff};
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    const std::string in = chunkData();
    std::string out(65536 + 16, '\0');
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      for (size_t done = 0; done < kFileSize; done += 65536) {
        iv[0] = static_cast<unsigned char>(done >> 16);
        int len = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, nullptr, &len, aad, 4);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data() + done % kChunk), 65536);
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(out.data());
      }
      best = std::min(best, seconds(t0));
    }
    EVP_CIPHER_CTX_free(ctx);
    return best;
  }();
  return secs;
}

struct Folder {
  std::string dir;
  vfsz::VirtualFSPtr crypt;
  vfsz::VirtualFSPtr plain;  // the local-disk back end on the same folder
  Folder() {
    // VORN_BENCH_DIR chooses the volume (the folder and the pipe buffers both live there).
    const char* base = std::getenv("VORN_BENCH_DIR");
    dir = testsupport::MakeScratchDir("vorn-bench-cryptfs", base && *base ? base : "/tmp");
    ::setenv("TMPDIR", (base && *base ? base : "/tmp"), 1);
    auto perms = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
    crypt = *localfs::NewCryptFS("bench pass phrase", {localfs::WithRoot(dir), localfs::WithPermissionChecker(perms)});
    plain = *localfs::NewLocalFS({localfs::WithRoot(dir), localfs::WithPermissionChecker(perms)});
  }
  ~Folder() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Folder& folder() {
  static Folder f;
  return f;
}

void writeFile(vfsz::VirtualFS& fs, const std::string& path) {
  static const std::string data = chunkData();
  auto f = fs.OpenFile(Background(), path, vfsz::OpenCopyTarget);
  if (!f) std::abort();
  for (size_t done = 0; done < kFileSize; done += kChunk)
    IgnoreError((*f)->Write(data), "the benchmark measures the call; the tests check its outcome");
  if (Error e = (*f)->Close()) fprintf(stderr, "close: %s\n", e.Message().c_str());
}

size_t readFile(vfsz::VirtualFS& fs, const std::string& path) {
  static std::string buf(kChunk, '\0');
  auto f = fs.Open(Background(), path, 0);
  if (!f) std::abort();
  size_t total = 0;
  for (;;) {
    auto r = (*f)->Read(buf);
    total += static_cast<size_t>(r.n);
    if (r.err) break;
  }
  IgnoreError((*f)->Close(), "the benchmark measures the call; the tests check its outcome");
  return total;
}

// Best seconds of kRounds runs of op, each timed alone (prepare runs before each, untimed). Every
// round starts with the page cache written back, so no round pays for the dirty pages of an
// earlier one.
double best(const std::function<void()>& op, const std::function<void()>& prepare = {}) {
  double b = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    if (prepare) prepare();
    ::sync();
    auto t0 = Clock::now();
    op();
    b = std::min(b, seconds(t0));
  }
  return b;
}

double plainWriteSecs() {
  static const double s = best([] { writeFile(*folder().plain, "/plain.bin"); });
  return s;
}
double plainReadSecs() {
  static const double s = [] {
    (void)plainWriteSecs();
    return best([] { (void)readFile(*folder().plain, "/plain.bin"); });
  }();
  return s;
}

struct Figures {
  double secs = 0, limitSecs = 0;
};
Figures encrypting, decrypting, positioned;

double mibps(double secs) { return static_cast<double>(kFileSize) / secs / (1 << 20); }

// One benchmark iteration is kRounds timed rounds; the counters carry the best of them.
void report(benchmark::State& state, Figures& fig, double bestSecs, double baseSecs) {
  fig.secs = bestSecs;
  fig.limitSecs = baseSecs + rawAesGcmSecs();
  state.SetIterationTime(bestSecs);
  state.counters["MiB/s"] = mibps(bestSecs);
  state.counters["vs_aes"] = rawAesGcmSecs() / bestSecs;
  state.counters["vs_limit"] = fig.limitSecs / bestSecs;
}

void BM_RawAesGcm(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(rawAesGcmSecs());
  state.counters["MiB/s"] = mibps(rawAesGcmSecs());
}

void BM_PlainWrite(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(plainWriteSecs());
  state.counters["MiB/s"] = mibps(plainWriteSecs());
}

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(plainReadSecs());
  state.counters["MiB/s"] = mibps(plainReadSecs());
}

void BM_CryptFSEncrypt(benchmark::State& state) {
  for (auto _ : state) {
    report(state, encrypting, best([] { writeFile(*folder().crypt, "/enc.bin"); }), plainWriteSecs());
  }
}

// A written file replaces the stored one only at Close (the old content stays until then), so a
// write over an existing file is compared with the same write where there is none.
double newFileSecs = 0, overOldSecs = 0;

void BM_CryptFSEncryptNewFile(benchmark::State& state) {
  for (auto _ : state) {
    newFileSecs = best([] { writeFile(*folder().crypt, "/new.bin"); },
                       [] {
                         IgnoreError(folder().crypt->Remove(Background(), "/new.bin"),
                                     "benchmark set-up: the tests check this call; a failure shows in the figures");
                       });
    state.SetIterationTime(newFileSecs);
    state.counters["MiB/s"] = mibps(newFileSecs);
  }
}

void BM_CryptFSEncryptOverOld(benchmark::State& state) {
  for (auto _ : state) {
    overOldSecs = best([] { writeFile(*folder().crypt, "/old.bin"); }, [] { writeFile(*folder().crypt, "/old.bin"); });
    state.SetIterationTime(overOldSecs);
    state.counters["MiB/s"] = mibps(overOldSecs);
    if (newFileSecs > 0) state.counters["vs_new_file"] = newFileSecs / overOldSecs;
  }
}

// decrypt reads the stored file back with read (the whole file) in every round.
void decrypt(benchmark::State& state, Figures& fig, size_t (*read)(vfsz::VirtualFS&, const std::string&)) {
  writeFile(*folder().crypt, "/dec.bin");
  for (auto _ : state) {
    bool shortRead = false;
    double s = best([&] { shortRead |= read(*folder().crypt, "/dec.bin") != kFileSize; });
    if (shortRead) state.SkipWithError("short read");
    report(state, fig, s, plainReadSecs());
  }
}

void BM_CryptFSDecrypt(benchmark::State& state) { decrypt(state, decrypting, readFile); }

// Positioned reads of 8 MiB in order, as a head's ReadAt calls make them.
size_t readFileAt(vfsz::VirtualFS& fs, const std::string& path) {
  static std::string buf(8 << 20, '\0');
  auto f = fs.Open(Background(), path, 0);
  if (!f) std::abort();
  size_t total = 0;
  for (;;) {
    auto r = (*f)->ReadAt(buf, static_cast<int64_t>(total));
    total += static_cast<size_t>(r.n);
    if (r.err) break;
  }
  IgnoreError((*f)->Close(), "the benchmark measures the call; the tests check its outcome");
  return total;
}

void BM_CryptFSReadAt8MiB(benchmark::State& state) { decrypt(state, positioned, readFileAt); }

BENCHMARK(BM_RawAesGcm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptFSEncrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptFSDecrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptFSReadAt8MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptFSEncryptNewFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptFSEncryptOverOld)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void summary(const char* what, const Figures& f, bool write) {
  if (f.secs <= 0) return;
  const double baseSecs = write ? plainWriteSecs() : plainReadSecs();
  const char* base = write ? "write" : "read";
  std::printf(
      "%s: %.0f MiB/s (%.0f ms); raw AES-256-GCM %.0f MiB/s, ratio %.2f; serial limit %.0f MiB/s "
      "(plain %s %.0f ms + AES %.0f ms), ratio %.2f\n",
      what, mibps(f.secs), f.secs * 1e3, mibps(rawAesGcmSecs()), rawAesGcmSecs() / f.secs, mibps(f.limitSecs), base,
      baseSecs * 1e3, rawAesGcmSecs() * 1e3, f.limitSecs / f.secs);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  summary("encrypting 256 MiB", encrypting, true);
  summary("decrypting 256 MiB", decrypting, false);
  summary("decrypting 256 MiB by 8 MiB positioned reads", positioned, false);
  if (newFileSecs > 0 && overOldSecs > 0)
    std::printf("encrypting 256 MiB over an existing file: %.0f MiB/s; as a new file %.0f MiB/s; ratio %.3f\n",
                mibps(overOldSecs), mibps(newFileSecs), newFileSecs / overOldSecs);
  benchmark::Shutdown();
  return 0;
}
