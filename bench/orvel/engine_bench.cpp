// Point writes and reads of 1 KiB values and 1,000-put batches: the storage engine, plain and
// encrypted, beside raw RocksDB opened with the same options in the same run.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "orvel/engine/tavrine_engine.h"
#include "tests/support/temp_dir.h"

namespace {

using vorn::Context;
using namespace vorn::orvel;

// The put benchmarks wrap their index at this number, so after 10,000 puts they overwrite existing
// keys and the number of live keys stops growing.
constexpr int kKeys = 10000;
// Built once, so the loops do not pay for making a value. It is one repeated byte and compresses
// very well, unlike the random values BM_EngineOpen writes.
const std::string kValue(1024, 'v');

// tempDir: a new folder on disk (what is measured is the store on a disk), removed by its user.
std::string tempDir() { return vorn::testsupport::MakeScratchDir("orvel-bench", vorn::testsupport::DiskBase()); }

// Keys keep one length while i is below 900,000. The largest store of BM_EngineOpen, 256 MiB,
// needs 262,144 keys and ends at 362143.
std::string keyOf(int i) {
  return "d\x1f"
         "bench\x1f" +
         std::to_string(100000 + i);
}

struct Raw {
  std::string dir = tempDir();
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::WriteOptions wo;
  Raw() {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* p = nullptr;
    rocksdb::DB::Open(o, dir, &p);
    db.reset(p);
    // Each write reaches stable storage before the call returns; without this the raw figures
    // would leave out the cost of the sync.
    wo.sync = true;
  }
  ~Raw() {
    // Closes RocksDB while its files still exist; the folder is removed afterwards.
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

struct Eng {
  std::string dir = tempDir();
  std::shared_ptr<engine::TavrineEngine> e;
  explicit Eng(bool encrypted) {
    std::vector<engine::Option> opts;
    // Options are functions that edit the Options struct, so the passphrase has to be in the list
    // before New opens the store.
    if (encrypted) opts.push_back([](engine::Options& o) { o.EncryptionPassphrase = "bench pass phrase"; });
    e = *engine::New(dir, opts);
  }
  ~Eng() {
    IgnoreError(e->Close(), "benchmark clean-up: nothing is measured after it");
    std::filesystem::remove_all(dir);
  }
};

void BM_RawPut(benchmark::State& st) {
  Raw r;
  int i = 0;
  for (auto _ : st) r.db->Put(r.wo, keyOf(i++ % kKeys), kValue);
}

void BM_EnginePut(benchmark::State& st) {
  Eng e(st.range(0) != 0);
  Context ctx;
  int i = 0;
  for (auto _ : st)
    IgnoreError(e.e->Put(ctx, keyOf(i++ % kKeys), kValue),
                "the benchmark measures the call; the tests check its outcome");
}

void BM_RawGet(benchmark::State& st) {
  Raw r;
  rocksdb::WriteBatch b;
  // Loading through one batch costs a single synchronous write instead of 10,000.
  for (int i = 0; i < kKeys; ++i) b.Put(keyOf(i), kValue);
  r.db->Write(r.wo, &b);
  std::mt19937 rng(1);
  std::string v;
  for (auto _ : st) {
    r.db->Get(rocksdb::ReadOptions(), keyOf(static_cast<int>(rng() % kKeys)), &v);
    benchmark::DoNotOptimize(v);
  }
}

// range(0): encrypted; range(1): value cache on.
void BM_EngineGet(benchmark::State& st) {
  Eng e(st.range(0) != 0);
  // The cache size is set at open, so the engine made by Eng is dropped and a new one opened in
  // the same folder, which the destructor of Eng still cleans up. The new one gets no passphrase,
  // so cache 0 belongs with encrypted 0, as in the registered pairs.
  if (st.range(1) == 0) {
    e.e.reset();
    std::filesystem::remove_all(e.dir);
    e.e = *engine::New(e.dir, {[](engine::Options& o) { o.DocumentCacheSize = 0; }});
  }
  Context ctx;
  auto b = std::move(*e.e->NewBatch(0));
  for (int i = 0; i < kKeys; ++i)
    IgnoreError(b->Put(keyOf(i), kValue), "the benchmark measures the call; the tests check its outcome");
  IgnoreError(b->Commit(ctx), "the benchmark measures the call; the tests check its outcome");
  // Seeded as in BM_RawGet, so both read the keys in the same order.
  std::mt19937 rng(1);
  for (auto _ : st) {
    auto v = e.e->Get(ctx, keyOf(static_cast<int>(rng() % kKeys)));
    benchmark::DoNotOptimize(v);
  }
}

void BM_RawBatch1000(benchmark::State& st) {
  Raw r;
  for (auto _ : st) {
    rocksdb::WriteBatch b;
    // Every iteration rewrites the same 1,000 keys, about 1 MiB of values, so the live data does
    // not grow with the iteration count.
    for (int i = 0; i < 1000; ++i) b.Put(keyOf(i), kValue);
    r.db->Write(r.wo, &b);
  }
}

void BM_EngineBatch1000(benchmark::State& st) {
  Eng e(st.range(0) != 0);
  Context ctx;
  for (auto _ : st) {
    auto b = std::move(*e.e->NewBatch(0));
    for (int i = 0; i < 1000; ++i)
      IgnoreError(b->Put(keyOf(i), kValue), "the benchmark measures the call; the tests check its outcome");
    IgnoreError(b->Commit(ctx), "the benchmark measures the call; the tests check its outcome");
  }
}

// An open and close of a store holding range(1) MiB of values that do not compress, with the
// tables' checksums verified at the open (range(0) = 1) or not: what the verification adds to a
// start is the difference.
void BM_EngineOpen(benchmark::State& st) {
  const bool verify = st.range(0) != 0;
  const int64_t mib = st.range(1);
  const std::string dir = tempDir();
  {
    auto e = *engine::New(dir, {});
    std::mt19937_64 rng(7);
    std::string v(1024, '\0');
    Context ctx;
    // done counts values of 1 KiB, so mib * 1024 of them make the wanted size. For 16 MiB that is
    // 16 batches of 1,024 puts, 16,384 keys in all.
    for (int64_t done = 0; done < mib * 1024;) {
      auto b = std::move(*e->NewBatch(0));
      for (int i = 0; i < 1024; ++i, ++done) {
        // Fills the value 8 bytes at a time, 128 draws for 1,024 bytes. The size must stay a
        // multiple of 8, or the last copy would run past the end.
        for (size_t k = 0; k < v.size(); k += 8) {
          uint64_t r = rng();
          std::memcpy(v.data() + k, &r, 8);
        }
        IgnoreError(b->Put(keyOf(static_cast<int>(done)), v), "the benchmark fills its store");
      }
      IgnoreError(b->Commit(ctx), "the benchmark fills its store");
    }
    // The store is closed here so that the first timed open starts from a closed store, as the
    // later ones do.
    IgnoreError(e->Close(), "the benchmark fills its store");
  }
  for (auto _ : st) {
    auto e = engine::New(dir, {[verify](engine::Options& o) { o.VerifyTables = verify; }});
    if (!e) {
      // A failed open has no engine to close, so the run is marked as failed and the loop left
      // before the result is dereferenced.
      st.SkipWithError(e.error().Message().c_str());
      break;
    }
    // The close is inside the timed loop, and it also frees the folder for the next iteration's
    // open.
    IgnoreError((*e)->Close(), "the benchmark measures the open");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_RawPut);
BENCHMARK(BM_EnginePut)->Arg(0)->Arg(1)->ArgName("encrypted");
BENCHMARK(BM_RawGet);
BENCHMARK(BM_EngineGet)->Args({0, 1})->Args({0, 0})->Args({1, 1})->ArgNames({"encrypted", "cache"});
BENCHMARK(BM_RawBatch1000);
BENCHMARK(BM_EngineBatch1000)->Arg(0)->Arg(1)->ArgName("encrypted");
// The product gives four runs: each size with and without verification, to be compared in pairs of
// equal size.
BENCHMARK(BM_EngineOpen)
    ->ArgsProduct({{0, 1}, {16, 256}})
    ->ArgNames({"verify", "MiB"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_MAIN();
