// cryptfs_bench.cpp — throughput of the encrypted folder against raw AES-256-GCM of OpenSSL.
//
// Writes and reads a 256 MiB file through the encrypted folder's open files (pipe, task, DARE
// packages, host file) and reports each rate together with its ratio to the rate of sealing the
// same bytes with AES-256-GCM in 64 KiB packages on one core, measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdlib>

#include <chrono>
#include <string>

#include "vfsz/localfs/crypt_fs.h"
#include "vfsz/vfsz/perms.h"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = size_t{256} << 20;
constexpr size_t kChunk = size_t{1} << 20;

std::string chunkData() {
  std::string s(kChunk, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

// Bytes per second of AES-256-GCM sealing 256 MiB in 64 KiB packages, one nonce each.
double rawAesGcmRate() {
  static const double rate = [] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char key[32] = {1}, iv[12] = {2}, tag[16], aad[4] = {0x20, 0, 0xff, 0xff};
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    const std::string in = chunkData();
    std::string out(65536 + 16, '\0');
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      for (size_t done = 0; done < kFileSize; done += 65536) {
        iv[0] = static_cast<unsigned char>(done >> 16);
        int len = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, nullptr, &len, aad, 4);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()),
                          &len, reinterpret_cast<const unsigned char*>(in.data() + done % kChunk), 65536);
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(out.data());
      }
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      best = std::max(best, static_cast<double>(kFileSize) / secs);
    }
    EVP_CIPHER_CTX_free(ctx);
    return best;
  }();
  return rate;
}

struct Folder {
  std::string dir;
  vfsz::VirtualFSPtr fs;
  Folder() {
    // VORN_BENCH_DIR chooses the volume (the folder and the pipe buffers both live there).
    const char* base = std::getenv("VORN_BENCH_DIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/vorn-bench-cryptfs-XXXXXX";
    dir = ::mkdtemp(t.data());
    ::setenv("TMPDIR", (base && *base ? base : "/tmp"), 1);
    fs = *localfs::NewCryptFS("bench pass phrase",
                              {localfs::WithRoot(dir),
                               localfs::WithPermissionChecker(vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}}))});
  }
  ~Folder() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Folder& folder() {
  static Folder f;
  return f;
}

void writeFile(const std::string& path) {
  static const std::string data = chunkData();
  auto f = folder().fs->OpenFile(Background(), path, vfsz::OpenCopyTarget);
  for (size_t done = 0; done < kFileSize; done += kChunk) (void)(*f)->Write(data);
  if (Error e = (*f)->Close()) fprintf(stderr, "close: %s\n", e.Message().c_str());
}

void report(benchmark::State& state, double secs) {
  const double rate = static_cast<double>(kFileSize) * static_cast<double>(state.iterations()) / secs;
  state.SetBytesProcessed(static_cast<int64_t>(kFileSize) * state.iterations());
  state.counters["MiB/s"] = rate / (1 << 20);
  state.counters["raw_aes_gcm_MiB/s"] = rawAesGcmRate() / (1 << 20);
  state.counters["ratio"] = rate / rawAesGcmRate();
}

void BM_RawAesGcm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rawAesGcmRate());
  state.counters["MiB/s"] = rawAesGcmRate() / (1 << 20);
}

void BM_CryptFSEncrypt(benchmark::State& state) {
  double secs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    writeFile("/enc.bin");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    secs += s;
    state.SetIterationTime(s);
  }
  report(state, secs);
}

void BM_CryptFSDecrypt(benchmark::State& state) {
  writeFile("/dec.bin");
  std::string buf(kChunk, '\0');
  double secs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto f = folder().fs->Open(Background(), "/dec.bin", 0);
    size_t total = 0;
    for (;;) {
      auto r = (*f)->Read(buf);
      total += static_cast<size_t>(r.n);
      if (r.err) break;
    }
    (void)(*f)->Close();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (total != kFileSize) state.SkipWithError("short read");
    secs += s;
    state.SetIterationTime(s);
  }
  report(state, secs);
}

BENCHMARK(BM_RawAesGcm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptFSEncrypt)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptFSDecrypt)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
