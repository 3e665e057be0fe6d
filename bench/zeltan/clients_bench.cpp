// clients_bench.cpp — the script SQL and HTTP clients against their C libraries alone, in the same
// run: a script Query of 10,000 SQLite rows against the same query through the SQLite C API, and a
// script Get of a 1 MiB body from the loopback HTTP peer against libcurl alone.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/servers/servers.h"
#include "zeltan/zeltan.h"

namespace {

using namespace vorn;

// Built on the first call and shared by both script benchmarks, so later iterations time a run and
// not the making of an engine.
std::shared_ptr<zeltan::ZeltanEngine> engine() {
  static auto e = zeltan::NewZeltanEngine(loglib::NewDiscard());
  return e;
}

// The initializer of the static runs once per process: the first call writes the database file and
// later calls only return its path. The process id in the name keeps benchmarks running side by
// side apart.
const std::string& dbPath() {
  static const std::string path = [] {
    std::string p = "/tmp/vorn-bench-clients-" + std::to_string(::getpid()) + ".db";
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    // BEGIN puts all the inserts in one transaction; without it SQLite would commit each of the
    // 10,000 rows on its own.
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL); BEGIN", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (name, amount) VALUES (?, ?)", -1, &st, nullptr);
    for (int i = 0; i < 10000; ++i) {
      std::string name = "row " + std::to_string(i);
      // SQLITE_TRANSIENT makes SQLite copy the text, as name is gone at the end of each pass.
      sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      // Ids start at 1, so the last pass (i = 9999) stores id 10000, "row 9999" and 4999.5.
      sqlite3_bind_double(st, 2, i * 0.5);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // atexit takes a plain function pointer, so the lambda can't capture p and builds the name
    // again; both spellings must stay the same.
    std::atexit([] { std::remove(("/tmp/vorn-bench-clients-" + std::to_string(::getpid()) + ".db").c_str()); });
    return p;
  }();
  return path;
}

void BM_ScriptQuery10k(benchmark::State& state) {
  // dbPath() is called here, ahead of the timed loop, so filling the table is not measured.
  std::string src = "const d = new SqlCli().Driver('sqlite').ConnString('" + dbPath() +
                    "'); d.Connect(); const r = d.Query('SELECT id, name, amount FROM t');"
                    "if (r.length !== 10000 || r[9999].name !== 'row 9999') throw Error('rows'); d.Close();";
  for (auto _ : state) {
    Error err = engine()->Run(Background(), zeltan::Script{"b", "b.js", src, std::chrono::seconds(60)});
    if (err) state.SkipWithError(ErrorText(err).c_str());
  }
}
BENCHMARK(BM_ScriptQuery10k)->Unit(benchmark::kMillisecond);

struct Row {
  int64_t id;
  std::string name;
  double amount;
};

// Opens and closes the database in each iteration, as the script does with Connect and Close, so
// both sides pay for it.
void BM_SqliteCQuery10k(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name, amount FROM t", -1, &st, nullptr);
    std::vector<Row> rows;
    // The text pointer holds only until the next step, so each Row copies it into its own string.
    while (sqlite3_step(st) == SQLITE_ROW)
      rows.push_back({sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                      sqlite3_column_double(st, 2)});
    sqlite3_finalize(st);
    sqlite3_close(db);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SqliteCQuery10k)->Unit(benchmark::kMillisecond);

// Started once; a failed start leaves a null that later calls return without another try, and both
// Get benchmarks then skip.
testservers::HttpEcho* peer() {
  static std::unique_ptr<testservers::HttpEcho> p = [] {
    std::string why;
    auto h = testservers::StartHttpEcho(false, &why);
    if (!h) std::fprintf(stderr, "the HTTP peer did not start: %s\n", why.c_str());
    return h;
  }();
  return p.get();
}

void BM_ScriptGet1MiB(benchmark::State& state) {
  if (!peer()) return state.SkipWithError("no HTTP peer");
  std::string src = "const b = new HttpCli().Url('" + peer()->url() +
                    "/big?n=1048576').Get().BodyAsString(); if (b.length !== 1048576) throw Error('size ' + b.length);";
  for (auto _ : state) {
    Error err = engine()->Run(Background(), zeltan::Script{"b", "b.js", src, std::chrono::seconds(60)});
    if (err) state.SkipWithError(ErrorText(err).c_str());
  }
}
BENCHMARK(BM_ScriptGet1MiB)->Unit(benchmark::kMillisecond);

// libcurl hands over the body in pieces; returning a count other than s * n would abort the
// transfer.
size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

void BM_CurlGet1MiB(benchmark::State& state) {
  if (!peer()) return state.SkipWithError("no HTTP peer");
  std::string url = peer()->url() + "/big?n=1048576";
  for (auto _ : state) {
    // A new handle per iteration means no connection is carried over from the one before.
    CURL* c = curl_easy_init();
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (body.size() != 1048576) state.SkipWithError("short body");
  }
}
BENCHMARK(BM_CurlGet1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
