// Queries over 1,000,000 documents (VORN_QUERY_BENCH_DOCS sets another number) beside SQLite
// with the same documents as JSON text and an expression index on each queried field
// (CREATE INDEX ... ON docs(json_extract(body, '$.f'))): Find with an indexed equality that
// matches 10 documents and one that matches a tenth of the collection (limit 1,000), a range with
// Limit(100), and a count of the 100,000 matches of an equality; paging those 100,000 results by
// continuation token against paging by skip; a query of ten conditions against the same query with
// its one indexed condition alone. SQLite returns each match's JSON text, Find its decoded
// document. The summary at the end prints every ratio to its baseline, measured in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "orvel/cursor.h"
#include "orvel/database.h"
#include "orvel/query.h"
#include "tests/support/temp_dir.h"

namespace {

using vorn::Context;
using namespace vorn::orvel;

int docCount() {
  const char* n = std::getenv("VORN_QUERY_BENCH_DOCS");
  int v = n != nullptr ? std::atoi(n) : 0;
  return v > 0 ? v : 1000000;
}

// tempDir: a new folder on disk (what is measured is the store on a disk), removed by its user.
std::string tempDir() { return vorn::testsupport::MakeScratchDir("orvel-query-bench", vorn::testsupport::DiskBase()); }

std::string idOf(int i) { return "doc" + std::to_string(10000000 + i); }

// k: 10 documents per value; g: a tenth of the collection per value; r: the position; f1..f9
// small counters that every document has.
std::string bodyOf(const std::string& id, int i) {
  std::string b = R"({"_id":")" + id + "\",\"k\":" + std::to_string(i % (docCount() / 10 > 0 ? docCount() / 10 : 1)) +
                  ",\"g\":" + std::to_string(i % 10) + ",\"r\":" + std::to_string(i);
  for (int f = 1; f <= 9; ++f) b += ",\"f" + std::to_string(f) + "\":" + std::to_string(i % (f + 6));
  return b + R"(,"name":"user )" + std::to_string(i) + R"("})";
}

// Both stores, loaded once for every benchmark.
struct Stores {
  std::string dir = tempDir();
  std::shared_ptr<Database> db;
  std::shared_ptr<Collection> coll;
  sqlite3* lite = nullptr;

  Stores() {
    auto limits = [](Options& o) { o.resultSetHardLimit = 1000000; };
    db = *OpenOrCreate(dir + "/orvel", "bench", {WithLogger(NewDiscardLogger()), limits});
    coll = *db->Collection("bench");
    IgnoreError(coll->EnsureIndices({IndexDescription{"by_k", "k", {}, IndexType::General},
                                     IndexDescription{"by_g", "g", {}, IndexType::General},
                                     IndexDescription{"by_r", "r", {}, IndexType::General}}),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
    sqlite3_open((dir + "/bench.db").c_str(), &lite);
    sqlite3_exec(lite, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(lite, "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL)", nullptr, nullptr, nullptr);
    for (const char* f : {"k", "g", "r"}) {
      std::string sql = std::string("CREATE INDEX ix_") + f + " ON docs(json_extract(body, '$." + f + "'))";
      sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO docs (id, body) VALUES (?1, json(?2))", -1, &insert, nullptr);
    const int n = docCount();
    for (int from = 0; from < n; from += 1000) {
      auto b = *coll->Batch(Context(), 0);
      sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
      for (int i = from; i < from + 1000 && i < n; ++i) {
        std::string id = idOf(i), body = bodyOf(id, i);
        IgnoreError(b->InsertJSON(body), "benchmark set-up: the tests check this call; a failure shows in the figures");
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      IgnoreError(b->Commit(), "benchmark set-up: the tests check this call; a failure shows in the figures");
      sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(lite, "ANALYZE", nullptr, nullptr, nullptr);
  }
  ~Stores() {
    sqlite3_close(lite);
    IgnoreError(db->Close(Context()), "benchmark clean-up: nothing is measured after it");
    std::filesystem::remove_all(dir);
  }
};

Stores& stores() {
  static Stores s;
  return s;
}

// Seconds per iteration of each benchmark, for the summary.
std::map<std::string, double> seconds;

void record(benchmark::State& st, const std::string& name, double totalSecs, int64_t found) {
  seconds[name] = totalSecs / static_cast<double>(st.iterations());
  st.counters["matches/op"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(st.iterations()));
}

// The summary's figures are the thread's CPU time: both stores answer on the calling thread, and
// CPU time stays comparable on a machine that other work shares.
struct Clock {
  using time_point = double;
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};
double since(double t0) { return Clock::now() - t0; }

// runFind runs a query and touches every document of the result.
int64_t runFind(Finder& q) {
  auto r = q.Run(Context());
  if (r.Err || !r.Cursor) return -1;
  int64_t n = 0;
  IgnoreError(r.Cursor->ForEach([&](const DocumentPtr& d) {
    n += d->JSON().empty() ? 0 : 1;
    return vorn::Error();
  }),
              "the benchmark measures the call; the tests check its outcome");
  return n;
}

// runSQL steps a prepared statement bound to one integer or two, reading id and body.
int64_t runSQL(sqlite3_stmt* st, int64_t a, int64_t b = -1) {
  sqlite3_bind_int64(st, 1, a);
  if (b >= 0) sqlite3_bind_int64(st, 2, b);
  int64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string id(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    std::string body(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    n += id.empty() || body.empty() ? 0 : 1;
  }
  sqlite3_reset(st);
  return n;
}

int keyValues() { return docCount() / 10 > 0 ? docCount() / 10 : 1; }

void BM_FindEqSelective(benchmark::State& st) {
  auto& s = stores();
  std::mt19937 rng(1);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    auto q = s.coll->Find();
    q->Where("k", OpEq, static_cast<int64_t>(rng() % keyValues()));
    found += runFind(*q);
  }
  record(st, "eq10", since(t0), found);
}

void BM_SQLiteEqSelective(benchmark::State& st) {
  auto& s = stores();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(s.lite, "SELECT id, body FROM docs WHERE json_extract(body, '$.k') = ?1", -1, &q, nullptr);
  std::mt19937 rng(1);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) found += runSQL(q, static_cast<int64_t>(rng() % keyValues()));
  record(st, "sqlite_eq10", since(t0), found);
  sqlite3_finalize(q);
}

void BM_FindEqWide(benchmark::State& st) {
  auto& s = stores();
  std::mt19937 rng(2);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    auto q = s.coll->Find();
    q->Where("g", OpEq, static_cast<int64_t>(rng() % 10)).Limit(1000);
    found += runFind(*q);
  }
  record(st, "eq_wide", since(t0), found);
}

void BM_SQLiteEqWide(benchmark::State& st) {
  auto& s = stores();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(s.lite, "SELECT id, body FROM docs WHERE json_extract(body, '$.g') = ?1 LIMIT 1000", -1, &q,
                     nullptr);
  std::mt19937 rng(2);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) found += runSQL(q, static_cast<int64_t>(rng() % 10));
  record(st, "sqlite_eq_wide", since(t0), found);
  sqlite3_finalize(q);
}

void BM_FindRangeLimit100(benchmark::State& st) {
  auto& s = stores();
  std::mt19937 rng(3);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    int64_t from = rng() % static_cast<unsigned>(docCount() / 2);
    auto q = s.coll->Find();
    q->Where("r", OpGte, from).And("r", OpLt, from + docCount() / 4).Limit(100);
    found += runFind(*q);
  }
  record(st, "range100", since(t0), found);
}

void BM_SQLiteRangeLimit100(benchmark::State& st) {
  auto& s = stores();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(
      s.lite,
      "SELECT id, body FROM docs WHERE json_extract(body, '$.r') >= ?1 AND json_extract(body, '$.r') < ?2 "
      "LIMIT 100",
      -1, &q, nullptr);
  std::mt19937 rng(3);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    int64_t from = rng() % static_cast<unsigned>(docCount() / 2);
    found += runSQL(q, from, from + docCount() / 4);
  }
  record(st, "sqlite_range100", since(t0), found);
  sqlite3_finalize(q);
}

void BM_FindCount(benchmark::State& st) {
  auto& s = stores();
  std::mt19937 rng(4);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    auto q = s.coll->Find();
    q->Where("g", OpEq, static_cast<int64_t>(rng() % 10)).Limit(docCount());
    auto r = q->Run(Context());
    if (r.Cursor) found += *r.Cursor->Count();
  }
  record(st, "count", since(t0), found);
}

void BM_SQLiteCount(benchmark::State& st) {
  auto& s = stores();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(s.lite, "SELECT count(*) FROM docs WHERE json_extract(body, '$.g') = ?1", -1, &q, nullptr);
  std::mt19937 rng(4);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    sqlite3_bind_int64(q, 1, static_cast<int64_t>(rng() % 10));
    if (sqlite3_step(q) == SQLITE_ROW) found += sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
  }
  record(st, "sqlite_count", since(t0), found);
  sqlite3_finalize(q);
}

// Paging the matches of one "g" value (a tenth of the collection) in pages of 1,000.
void BM_PageByToken(benchmark::State& st) {
  auto& s = stores();
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    std::string token;
    while (true) {
      auto q = s.coll->Find();
      q->Where("g", OpEq, 3).Limit(1000);
      if (!token.empty()) q->ResumeAfter(token);
      auto r = q->Run(Context());
      if (r.Err || !r.Cursor) break;
      found += *r.Cursor->Count();
      token = r.Stats->Continuation;
      if (!r.Stats->HasMore || token.empty()) break;
    }
  }
  record(st, "page_token", since(t0), found);
}

void BM_PageBySkip(benchmark::State& st) {
  auto& s = stores();
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    for (int64_t skip = 0;; skip += 1000) {
      auto q = s.coll->Find();
      q->Where("g", OpEq, 3).Skip(skip).Limit(1000);
      auto r = q->Run(Context());
      if (r.Err || !r.Cursor) break;
      int64_t n = *r.Cursor->Count();
      found += n;
      if (n < 1000) break;
    }
  }
  record(st, "page_skip", since(t0), found);
}

// The planner's and the residual filter's share: nine further conditions that every document of
// the indexed one meets.
void BM_TenConditions(benchmark::State& st) {
  auto& s = stores();
  std::mt19937 rng(5);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    auto q = s.coll->Find();
    q->Where("k", OpEq, static_cast<int64_t>(rng() % keyValues()));
    for (int f = 1; f <= 9; ++f) q->And("f" + std::to_string(f), OpGte, 0);
    found += runFind(*q);
  }
  record(st, "ten", since(t0), found);
}

void BM_OneCondition(benchmark::State& st) {
  auto& s = stores();
  std::mt19937 rng(5);
  int64_t found = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    auto q = s.coll->Find();
    q->Where("k", OpEq, static_cast<int64_t>(rng() % keyValues()));
    found += runFind(*q);
  }
  record(st, "one", since(t0), found);
}

BENCHMARK(BM_FindEqSelective)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteEqSelective)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindEqWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteEqWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRangeLimit100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteRangeLimit100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindCount)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCount)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageByToken)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageBySkip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenConditions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneCondition)->Unit(benchmark::kMicrosecond);

void ratio(const char* what, const char* mine, const char* base, const char* baseName) {
  auto a = seconds.find(mine), b = seconds.find(base);
  if (a == seconds.end() || b == seconds.end() || a->second <= 0) return;
  std::printf("%s: %.1f us CPU against %s %.1f us, ratio %.2f\n", what, a->second * 1e6, baseName, b->second * 1e6,
              b->second / a->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("over %d documents (ratio above 1: faster than the baseline)\n", docCount());
  ratio("indexed equality, 10 matches", "eq10", "sqlite_eq10", "SQLite");
  ratio("indexed equality, a tenth of the collection, limit 1000", "eq_wide", "sqlite_eq_wide", "SQLite");
  ratio("indexed range, limit 100", "range100", "sqlite_range100", "SQLite");
  ratio("count of the matches of an indexed equality", "count", "sqlite_count", "SQLite");
  ratio("paging the matches of an equality by token", "page_token", "page_skip", "paging by skip");
  ratio("ten conditions, one indexed", "ten", "one", "the indexed condition alone");
  benchmark::Shutdown();
  return 0;
}
