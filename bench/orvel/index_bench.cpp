// Indexed collections beside SQLite with the same documents as JSON text and the same expression
// indexes (CREATE INDEX ... ON docs(json_extract(body, '$.fN'))): inserts in batches of 1,000
// with 1 and with 5 single-field indices, equality lookups through Index::Find, and an
// EnsureIndices rebuild of 100,000 documents against CREATE INDEX over the same rows.
// SQLite runs with WAL and synchronous=NORMAL, one transaction per 1,000 rows.
#include <benchmark/benchmark.h>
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

// f0 takes 997 values, so each one matches 20 or 21 of these documents. Both document counts in
// this group are loaded in steps of 1,000 and should stay multiples of it.
constexpr int kLookupDocs = 20000;
constexpr int kRebuildDocs = 100000;

// tempDir: a new folder on disk (what is measured is the store on a disk), removed by its user.
std::string tempDir() { return vorn::testsupport::MakeScratchDir("orvel-index-bench", vorn::testsupport::DiskBase()); }

std::string idOf(int i) { return "doc" + std::to_string(1000000 + i); }

// bodyOf: five small fields f0..f4 with a spread of values, and some text.
std::string bodyOf(const std::string& id, int i) {
  std::string b = R"({"_id":")" + id + "\"";
  // Each field steps by its own stride through 0 to 996. For i = 1000, f0 is 7000 % 997 = 21 and
  // f1 is 8000 % 997 = 24. As 997 is prime, any 997 consecutive documents hold every value of a
  // field once.
  for (int f = 0; f < 5; ++f) b += ",\"f" + std::to_string(f) + "\":" + std::to_string((i * (f + 7)) % 997);
  return b + R"(,"name":"user )" + std::to_string(i) + R"(","note":"some text of a document"})";
}

// n may be 0 to 5, since documents have just f0 to f4. For n = 2 the result is by_f0 on f0 and
// by_f1 on f1; BM_IndexFind looks its index up by that name.
std::vector<IndexDescription> indexes(int n) {
  std::vector<IndexDescription> out;
  for (int f = 0; f < n; ++f)
    out.push_back({"by_f" + std::to_string(f), "f" + std::to_string(f), {}, IndexType::General});
  return out;
}

struct DB {
  std::string dir = tempDir();
  std::shared_ptr<Database> db;
  std::shared_ptr<Collection> coll;
  DB() {
    db = *OpenOrCreate(dir, "bench", {WithLogger(NewDiscardLogger())});
    coll = *db->Collection("bench");
  }
  // Close comes before the removal so that the store is not open when its files disappear.
  // BM_EnsureIndicesRebuild runs this with the timer paused.
  ~DB() {
    IgnoreError(db->Close(Context()), "benchmark clean-up: nothing is measured after it");
    std::filesystem::remove_all(dir);
  }
  // Inserts documents from to from + n - 1 with one commit, the counterpart of the single
  // transaction in Lite::batch. It serves both as untimed loading and as the timed work of
  // BM_IndexedBatchInsert1000.
  void batch(int from, int n) {
    auto b = *coll->Batch(Context(), 0);
    for (int i = from; i < from + n; ++i)
      IgnoreError(b->InsertJSON(bodyOf(idOf(i), i)),
                  "benchmark set-up: the tests check this call; a failure shows in the figures");
    IgnoreError(b->Commit(), "benchmark set-up: the tests check this call; a failure shows in the figures");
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
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO docs (id, body) VALUES (?1, json(?2))", -1, &insert, nullptr);
  }
  ~Lite() {
    // An unfinalized statement would keep sqlite3_close from closing the connection.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void createIndexes(int n) {
    for (int f = 0; f < n; ++f) {
      // SQLite uses an expression index just for queries that repeat the indexed expression, so
      // this json_extract call and the one in BM_SQLiteIndexFind must be changed together.
      std::string sql = "CREATE INDEX IF NOT EXISTS ix_f" + std::to_string(f) + " ON docs(json_extract(body, '$.f" +
                        std::to_string(f) + "'))";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
  }
  void batch(int from, int n) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = from; i < from + n; ++i) {
      std::string id = idOf(i), body = bodyOf(id, i);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not
      // depend on how long the local string lives.
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void BM_IndexedBatchInsert1000(benchmark::State& st) {
  DB d;
  // The indices are created while the collection is empty, so their upkeep falls into the timed
  // batches instead of a rebuild.
  IgnoreError(d.coll->EnsureIndices(indexes(static_cast<int>(st.range(0)))),
              "the benchmark measures the call; the tests check its outcome");
  int from = 0;
  for (auto _ : st) {
    d.batch(from, 1000);
    from += 1000;
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}

void BM_SQLiteIndexedInsert1000(benchmark::State& st) {
  Lite l;
  l.createIndexes(static_cast<int>(st.range(0)));
  int from = 0;
  for (auto _ : st) {
    l.batch(from, 1000);
    from += 1000;
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}

void BM_IndexFind(benchmark::State& st) {
  DB d;
  IgnoreError(d.coll->EnsureIndices(indexes(1)), "the benchmark measures the call; the tests check its outcome");
  for (int i = 0; i < kLookupDocs; i += 1000) d.batch(i, 1000);
  // The index is fetched once, which leaves the lookup itself as the timed work.
  IndexPtr idx = d.coll->GetIndex("by_f0");
  std::mt19937 rng(3);
  int64_t found = 0;
  for (auto _ : st) {
    // Integer division rounds the draw down to a multiple of 7: 500 becomes 71 * 7 = 497, and the
    // largest draw, 996, becomes 994. Every value from 0 to 996 occurs in f0, so each lookup has
    // matches.
    auto ids = idx->Find(Value(static_cast<int64_t>((rng() % 997 / 7) * 7)), 0);
    found += ids ? static_cast<int64_t>(ids->size()) : 0;
  }
  // The average number of IDs per lookup, about 20 here. The SQLite run reports the same counter,
  // so a difference shows that the two did not do equal work.
  st.counters["ids/lookup"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(st.iterations()));
}

void BM_SQLiteIndexFind(benchmark::State& st) {
  Lite l;
  l.createIndexes(1);
  for (int i = 0; i < kLookupDocs; i += 1000) l.batch(i, 1000);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(l.db, "SELECT id FROM docs WHERE json_extract(body, '$.f0') = ?1 ORDER BY id", -1, &q, nullptr);
  // The same seed and rounding as in BM_IndexFind produce the same sequence of looked-up values.
  std::mt19937 rng(3);
  int64_t found = 0;
  for (auto _ : st) {
    sqlite3_bind_int64(q, 1, static_cast<int64_t>((rng() % 997 / 7) * 7));
    while (sqlite3_step(q) == SQLITE_ROW) ++found;
    // Ends the finished query so that the next iteration may bind a new value.
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  st.counters["ids/lookup"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(st.iterations()));
}

void BM_EnsureIndicesRebuild(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    // Held by pointer so that the store can be destroyed at a chosen point, while the timer is
    // paused. Each iteration needs a fresh store, because the index exists after the first build.
    auto d = std::make_unique<DB>();
    for (int i = 0; i < kRebuildDocs; i += 1000) d->batch(i, 1000);
    st.ResumeTiming();
    benchmark::DoNotOptimize(d->coll->EnsureIndices(indexes(1)));
    st.PauseTiming();
    d.reset();
    // The timer must be running again when the iteration ends, as the next one begins by pausing
    // it.
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kRebuildDocs);
}

void BM_SQLiteCreateIndex(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto l = std::make_unique<Lite>();
    for (int i = 0; i < kRebuildDocs; i += 1000) l->batch(i, 1000);
    st.ResumeTiming();
    // The rows were loaded without an expression index, so this single statement has to build it
    // over all of them.
    l->createIndexes(1);
    st.PauseTiming();
    l.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kRebuildDocs);
}

}  // namespace

BENCHMARK(BM_IndexedBatchInsert1000)->Arg(1)->Arg(5)->ArgName("indices")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteIndexedInsert1000)->Arg(1)->Arg(5)->ArgName("indices")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexFind)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteIndexFind)->Unit(benchmark::kMicrosecond);
// The count is fixed because the library otherwise repeats until enough measured time has passed,
// and each repetition costs an untimed load of 100,000 documents.
BENCHMARK(BM_EnsureIndicesRebuild)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCreateIndex)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
