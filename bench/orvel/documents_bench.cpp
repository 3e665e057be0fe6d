// Documents of 1 KiB: Insert, Get by ID and Update of a collection beside raw RocksDB Put and Get
// with the same options; inserts in batches of 1,000 through a collection batch, and exact and fast
// counts, beside SQLite (JSON1, WAL, synchronous=NORMAL, one transaction per 1,000 rows).
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "orvel/database.h"
#include "tests/support/temp_dir.h"

namespace {

using vorn::Context;
using namespace vorn::orvel;

// The benchmarks that read, update or count load this many documents first, then take indexes
// modulo kDocs so each ID they ask for exists. BM_SQLiteCount loads in steps of 1,000, so keep it
// a multiple of 1,000 or the two counts cover different totals.
constexpr int kDocs = 10000;

// tempDir: a new folder on disk (what is measured is the store on a disk), removed by its user.
std::string tempDir() { return vorn::testsupport::MakeScratchDir("orvel-bench", vorn::testsupport::DiskBase()); }

// The offset keeps the numeric part at six digits for i from 0 to 899,999, so IDs have one length
// and sort in numeric order: 42 gives doc100042.
std::string idOf(int i) { return "doc" + std::to_string(100000 + i); }

// bodyOf gives a compact document of 1 KiB with its ID.
std::string bodyOf(const std::string& id, int v = 0) {
  std::string b = R"({"_id":")" + id + R"(","v":)" + std::to_string(v) + R"(,"pad":")";
  // The padding takes up whatever the ID and v leave, with 2 bytes kept for the closing quote and
  // brace. For doc100000 and v 0 the prefix is 32 bytes, so 990 x's are added and the total is
  // 1024. The prefix must not exceed 1022 bytes, because the subtraction is unsigned.
  b.append(1024 - b.size() - 2, 'x');
  return b + "\"}";
}

struct DB {
  std::string dir = tempDir();
  std::shared_ptr<Database> db;
  std::shared_ptr<Collection> coll;
  DB() {
    db = *OpenOrCreate(dir, "bench", {WithLogger(NewDiscardLogger())});
    coll = *db->Collection("bench");
  }
  // The database is closed before its folder goes, so no open store loses its files underneath it.
  ~DB() {
    IgnoreError(db->Close(Context()), "benchmark clean-up: nothing is measured after it");
    std::filesystem::remove_all(dir);
  }
  // Loads IDs 0 to n-1 through one batch with a single commit. Callers run it ahead of their
  // timing loop, so the load is not in the figures.
  void fill(int n) {
    auto b = *coll->Batch(Context(), 0);
    for (int i = 0; i < n; ++i)
      IgnoreError(b->InsertJSON(bodyOf(idOf(i))),
                  "benchmark set-up: the tests check this call; a failure shows in the figures");
    IgnoreError(b->Commit(), "benchmark set-up: the tests check this call; a failure shows in the figures");
  }
};

struct Raw {
  std::string dir = tempDir();
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::WriteOptions wo;
  Raw() {
    rocksdb::Options o;
    // The folder is new and empty, and RocksDB refuses to open a missing database unless this is
    // set.
    o.create_if_missing = true;
    rocksdb::DB* p = nullptr;
    rocksdb::DB::Open(o, dir, &p);
    // Open hands back an owning raw pointer; the unique_ptr takes it over so that the destructor
    // can close the store before deleting the folder.
    db.reset(p);
    wo.sync = true;  // the engine's writes are synchronous
  }
  ~Raw() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

struct Lite {
  std::string dir = tempDir();
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  Lite() {
    sqlite3_open((dir + "/bench.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL)", nullptr, nullptr, nullptr);
    // The table must exist by now, since preparing resolves its name. json(?2) makes SQLite parse
    // and minify the text, so its inserts also pay for JSON handling.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO docs (id, body) VALUES (?1, json(?2))", -1, &insert, nullptr);
  }
  ~Lite() {
    // The statement is finalized first because sqlite3_close refuses to close a connection that
    // still has prepared statements.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void batch(int from, int n) {
    // Without the explicit transaction each insert would commit on its own, and the figure would
    // be mostly commit cost.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = from; i < from + n; ++i) {
      std::string id = idOf(i), body = bodyOf(id);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A stepped statement must be reset before new values can be bound to it in the next round.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void BM_RawPut(benchmark::State& st) {
  Raw r;
  int i = 0;
  for (auto _ : st) {
    // The literal is split after \x1f because a hex escape takes every hex digit that follows:
    // joined to "bench", it would swallow the b and the e.
    r.db->Put(r.wo,
              "d\x1f"
              "bench\x1f" +
                  idOf(i),
              bodyOf(idOf(i)));
    ++i;
  }
}

void BM_Insert(benchmark::State& st) {
  DB d;
  Context ctx;
  int i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(d.coll->InsertJSON(ctx, bodyOf(idOf(i++))));
}

void BM_Update(benchmark::State& st) {
  DB d;
  d.fill(kDocs);
  Context ctx;
  int i = 0;
  for (auto _ : st) {
    // IDs wrap while v keeps growing, so each update changes the body: i = 10003 rewrites
    // doc100003 with v 10003. The padding shrinks as v gets longer, which holds the size at 1 KiB.
    benchmark::DoNotOptimize(d.coll->UpdateJSON(ctx, bodyOf(idOf(i % kDocs), i)));
    ++i;
  }
}

void BM_RawGet(benchmark::State& st) {
  Raw r;
  for (int i = 0; i < kDocs; ++i)
    r.db->Put(r.wo,
              "d\x1f"
              "bench\x1f" +
                  idOf(i),
              bodyOf(idOf(i)));
  // The same seed as in BM_Get, so both benchmarks ask for the same sequence of IDs.
  std::mt19937 rng(1);
  std::string v;
  for (auto _ : st) {
    r.db->Get(rocksdb::ReadOptions(),
              "d\x1f"
              "bench\x1f" +
                  idOf(static_cast<int>(rng() % kDocs)),
              &v);
    benchmark::DoNotOptimize(v);
  }
}

void BM_Get(benchmark::State& st) {
  DB d;
  d.fill(kDocs);
  Context ctx;
  std::mt19937 rng(1);
  for (auto _ : st) benchmark::DoNotOptimize(d.coll->Get(ctx, idOf(static_cast<int>(rng() % kDocs))));
}

void BM_BatchInsert1000(benchmark::State& st) {
  DB d;
  int from = 0;
  for (auto _ : st) {
    auto b = *d.coll->Batch(Context(), 0);
    for (int i = from; i < from + 1000; ++i)
      IgnoreError(b->InsertJSON(bodyOf(idOf(i))), "the benchmark measures the call; the tests check its outcome");
    IgnoreError(b->Commit(), "the benchmark measures the call; the tests check its outcome");
    // Moving the range on makes each batch insert new IDs instead of meeting those of the batch
    // before.
    from += 1000;
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}

void BM_SQLiteInsert1000(benchmark::State& st) {
  Lite l;
  int from = 0;
  for (auto _ : st) {
    l.batch(from, 1000);
    from += 1000;
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}

void BM_Count(benchmark::State& st) {
  DB d;
  d.fill(kDocs);
  auto mode = static_cast<CountMode>(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(d.coll->Count(Context(), mode));
}

void BM_SQLiteCount(benchmark::State& st) {
  Lite l;
  for (int i = 0; i < kDocs; i += 1000) l.batch(i, 1000);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(l.db, "SELECT count(*) FROM docs", -1, &q, nullptr);
  for (auto _ : st) {
    // A count without GROUP BY yields exactly one row, so one step is enough. The column has to be
    // read before the reset, which ends the row.
    sqlite3_step(q);
    benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
    sqlite3_reset(q);
  }
  // Must happen before l is destroyed, as its connection cannot close while q is alive.
  sqlite3_finalize(q);
}

}  // namespace

BENCHMARK(BM_RawPut)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Insert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Update)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Get)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchInsert1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteInsert1000)->Unit(benchmark::kMillisecond);
// Each argument is cast to CountMode in BM_Count, giving one run per mode.
BENCHMARK(BM_Count)->Arg(1)->Arg(2)->ArgName("mode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCount)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
