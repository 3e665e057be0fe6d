// A store of 200,000 documents of about 256 bytes: the database's backup and restore beside a raw
// RocksDB snapshot walk writing the same stream and a raw WriteBatch load of the same records;
// plain and zip exports beside the same raw walk. Streams go to a file in the temporary folder.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "orvel/database.h"
#include "orvel/stream.h"
#include "tests/support/temp_dir.h"

namespace {

using vorn::Context;
using vorn::StringReader;
using vorn::StringWriter;
using namespace vorn::orvel;

constexpr int kDocs = 200000;

// tempDir: a new folder on disk (what is measured is the store on a disk), removed by its user.
std::string tempDir() { return vorn::testsupport::MakeScratchDir("orvel-bench", vorn::testsupport::DiskBase()); }

std::string bodyOf(int i) {
  std::string b = R"({"_id":"doc)" + std::to_string(1000000 + i) + R"(","v":)" + std::to_string(i) + R"(,"pad":")";
  // Pads to exactly 256 bytes, keeping 2 for the closing quote and brace. For i = 0 the prefix is
  // 33 bytes and 221 x's follow; for i = 199999 it is 38 and 216 follow.
  b.append(256 - b.size() - 2, 'x');
  return b + "\"}";
}

// Writes the lowest byte first, whatever the machine's byte order: 300 becomes 2c 01 00 00. The
// len lambda in loadRaw reads the same layout, so change both together.
std::string u32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

struct Fixture {
  std::string dir = tempDir();
  std::shared_ptr<Database> db;
  std::string stream;  // the backup of db, kept in memory for the restores
  std::unique_ptr<rocksdb::DB> raw;
  // Its initializer reads dir, so it has to stay declared after it. Being inside dir, the raw
  // store is deleted along with the rest.
  std::string rawDir = dir + "/raw";

  // The order matters: the documents are committed before the backup is taken, and the backup must
  // be in stream before loadRaw can copy its records into the raw store. Both stores thus start
  // from the same records.
  Fixture() {
    db = *OpenOrCreate(dir, "bench", {WithLogger(NewDiscardLogger())});
    auto coll = *db->Collection("bench");
    for (int done = 0; done < kDocs;) {
      auto b = *coll->Batch(Context(), 0);
      // The inner loop also checks done, so a kDocs that is not a multiple of 1,000 would end in a
      // shorter batch.
      for (int j = 0; j < 1000 && done < kDocs; ++j, ++done)
        IgnoreError(b->InsertJSON(bodyOf(done)),
                    "benchmark set-up: the tests check this call; a failure shows in the figures");
      IgnoreError(b->Commit(), "benchmark set-up: the tests check this call; a failure shows in the figures");
    }
    StringWriter sink;
    IgnoreError(db->Backup(Context(), sink),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
    stream = std::move(sink.out);
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* p = nullptr;
    rocksdb::DB::Open(o, rawDir, &p);
    raw.reset(p);
    loadRaw();
  }
  ~Fixture() {
    // Both stores are closed before the shared folder is removed.
    raw.reset();
    IgnoreError(db->Close(Context()), "benchmark clean-up: nothing is measured after it");
    std::filesystem::remove_all(dir);
  }
  // loadRaw puts the stream's records into the raw store with WriteBatches of 64 MiB.
  void loadRaw() {
    rocksdb::WriteBatch batch;
    rocksdb::WriteOptions async, sync;
    sync.sync = true;
    // Skips the single byte at the head of the stream; BM_RawSnapshotWalk writes one zero byte in
    // the same place.
    size_t p = 1;
    // Returns a view into stream without copying and moves p on. There is no bounds check, so the
    // stream must hold whole records of length, key, length, value.
    auto rd = [&](size_t n) {
      std::string_view s(stream.data() + p, n);
      p += n;
      return s;
    };
    auto len = [&] {
      // The casts to unsigned char stop bytes from 0x80 up being sign-extended and spoiling the
      // higher bits. The top byte is widened to uint32_t first, so its shift by 24 stays out of a
      // signed type's sign bit.
      auto s = rd(4);
      return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) | (static_cast<unsigned char>(s[1]) << 8) |
             (static_cast<unsigned char>(s[2]) << 16) | (static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24);
    };
    while (p < stream.size()) {
      auto k = rd(len());
      auto v = rd(len());
      batch.Put(rocksdb::Slice(k.data(), k.size()), rocksdb::Slice(v.data(), v.size()));
      // The size is tested after the put, so a batch can pass 64 MiB by up to one record before it
      // is written.
      if (batch.GetDataSize() > 64u << 20) {
        raw->Write(async, &batch);
        batch.Clear();
      }
    }
    // Writes what is left since the last full batch. This is the one synced write of the load;
    // those in the loop return without waiting for the disk.
    raw->Write(sync, &batch);
  }
  std::string out() const { return dir + "/out"; }
};

Fixture& fixture() {
  // Built on the first call and shared by every benchmark here. Each calls it ahead of its loop,
  // so the long set-up is not timed whichever runs first.
  static Fixture f;
  return f;
}

void BM_RawSnapshotWalk(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto sink = *CreateFileSink(f.out());
    BufferedWriter w(*sink, 4 << 20);
    // The snapshot fixes the view for the whole walk, so writes made meanwhile would not appear in
    // it.
    const rocksdb::Snapshot* snap = f.raw->GetSnapshot();
    rocksdb::ReadOptions ro;
    ro.snapshot = snap;
    std::unique_ptr<rocksdb::Iterator> it(f.raw->NewIterator(ro));
    IgnoreError(w.Write(std::string(1, '\0')),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      IgnoreError(w.Write(u32(static_cast<uint32_t>(it->key().size()))),
                  "benchmark set-up: the tests check this call; a failure shows in the figures");
      IgnoreError(w.Write(it->key().ToStringView()),
                  "benchmark set-up: the tests check this call; a failure shows in the figures");
      IgnoreError(w.Write(u32(static_cast<uint32_t>(it->value().size()))),
                  "benchmark set-up: the tests check this call; a failure shows in the figures");
      IgnoreError(w.Write(it->value().ToStringView()),
                  "benchmark set-up: the tests check this call; a failure shows in the figures");
    }
    // The iterator reads through the snapshot, so it has to go before the snapshot is released.
    it.reset();
    f.raw->ReleaseSnapshot(snap);
    // Up to 4 MiB can still sit in the buffer; flushing inside the loop counts that write and
    // completes the file.
    IgnoreError(w.Flush(), "benchmark set-up: the tests check this call; a failure shows in the figures");
  }
}

void BM_Backup(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto sink = *CreateFileSink(f.out());
    if (vorn::Error e = f.db->Backup(Context(), *sink)) state.SkipWithError(e.Message().c_str());
  }
}

void BM_RawWriteBatchLoad(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) f.loadRaw();
}

void BM_Restore(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // A new reader for each iteration starts again at the beginning of the stream, which itself
    // stays unchanged for the next restore.
    StringReader in(f.stream);
    if (vorn::Error e = f.db->Restore(Context(), in)) state.SkipWithError(e.Message().c_str());
  }
}

void BM_Export(benchmark::State& state) {
  auto& f = fixture();
  bool zip = state.range(0) != 0;
  for (auto _ : state)
    if (vorn::Error e = f.db->Export(Context(), f.out(), zip, "")) state.SkipWithError(e.Message().c_str());
}

// All of these run a fixed three iterations, since one pass already handles the full 200,000
// documents.
BENCHMARK(BM_RawSnapshotWalk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawWriteBatchLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->ArgName("zip")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
