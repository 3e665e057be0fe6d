// The database's standing against its anchors, every figure in one run: Insert of one 1 KiB
// document (CPU per call) beside a raw RocksDB Put; Get by ID beside a raw Get; batches of 1,000
// inserts, plain and with five single-field indices, beside SQLite (JSON text, WAL,
// synchronous=NORMAL, one transaction, the same expression indexes); an exact count of 10,000
// beside SQLite's count(*); Find with a selective indexed equality and with a range and Limit(100)
// beside SQLite with expression indexes and beside the raw store's own cost of the same walk and
// reads (index keys walked with one iterator, documents read with one MultiGet); an EnsureIndices
// rebuild of 100,000 documents beside CREATE INDEX. Then the operations log of a configuration
// opened as the node opens it: 16 concurrent StoreOpLogRecord writers for 10 s (until the log's
// writer has stored every record) beside 16 writers of raw synchronous store batches of the same
// shape, three runs each with their ratios and that of the medians, and QueryOpLog of a page of
// 100 with a user filter and with each of the operations-log screen's other filters, against the
// aim of 10 ms.
//
// VORN_SUMMARY_QUERY_DOCS sets the size of the query collection (default 100,000) and
// VORN_SUMMARY_OPLOG_DOCS that of the operations log that QueryOpLog reads (default 1,000,000)
// and VORN_SUMMARY_OPLOG_QUERIES the pages of each filter in one run (default 30), and
// VORN_SUMMARY_OPLOG_FILTER keeps only the filters whose name holds its text;
// VORN_SUMMARY_WRITERS_SECS the writers' run (default 10 s). The table at the end prints every
// figure with its ratio to the baseline measured in the same run (above 1: faster).
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvel/cursor.h"
#include "orvel/database.h"
#include "orvel/engine/store_options.h"
#include "orvel/query.h"
#include "tests/support/temp_dir.h"
#include "utilz/uid.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/oplog.h"
#include "vornd/cfg/state.h"

namespace {

using vorn::Context;
using namespace vorn::orvel;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : def;
}

// tempDir: a new folder on disk (what is measured is the store on a disk), removed by its user.
std::string tempDir(const char* what) {
  return vorn::testsupport::MakeScratchDir(std::string("orvel-summary-") + what, vorn::testsupport::DiskBase());
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double wallNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Per-operation figures of each measured leg, in seconds.
struct Figure {
  double cpu = 0, wall = 0;
};
std::map<std::string, Figure> figures;
std::map<std::string, std::string> notes;

// Span measures a leg: CPU of the calling thread and wall time, divided by the operations done.
struct Span {
  double c0 = threadCPU(), w0 = wallNow();
  void done(const std::string& name, int64_t ops) {
    double n = static_cast<double>(ops > 0 ? ops : 1);
    figures[name] = {(threadCPU() - c0) / n, (wallNow() - w0) / n};
  }
};

std::string docID(int i) { return "doc" + std::to_string(1000000 + i); }

std::string kib(const std::string& id, int v = 0) {
  std::string b = R"({"_id":")" + id + R"(","v":)" + std::to_string(v) + R"(,"pad":")";
  b.append(1024 - b.size() - 2, 'x');
  return b + "\"}";
}

// Five small fields f0..f4 with a spread of values, and some text.
std::string fields5(const std::string& id, int i) {
  std::string b = R"({"_id":")" + id + "\"";
  for (int f = 0; f < 5; ++f) b += ",\"f" + std::to_string(f) + "\":" + std::to_string((i * (f + 7)) % 997);
  return b + R"(,"name":"user )" + std::to_string(i) + R"(","note":"some text of a document"})";
}

// k: 10 documents per value; r: the position.
int queryDocs() { return envInt("VORN_SUMMARY_QUERY_DOCS", 100000); }
std::string queried(const std::string& id, int i) {
  return R"({"_id":")" + id + "\",\"k\":" + std::to_string(i % std::max(1, queryDocs() / 10)) +
         ",\"r\":" + std::to_string(i) + R"(,"name":"user )" + std::to_string(i) + R"(","note":"some text"})";
}

std::vector<IndexDescription> fieldIndices(int n) {
  std::vector<IndexDescription> out;
  for (int f = 0; f < n; ++f)
    out.push_back({"by_f" + std::to_string(f), "f" + std::to_string(f), {}, IndexType::General});
  return out;
}

// The store settings a leg runs with: the engine's defaults (every database that sets nothing,
// and the operations log's memory bounds) or the configuration store's (vornd/cfg/open.cpp).
// The raw store of the same leg opens with exactly the settings that the engine gives it.
enum class Settings { Defaults, MainStore };
engine::Options engineOptions(Settings which) {
  engine::Options e;
  if (which == Settings::MainStore) vorn::cfg::MainStoreSettings(e);
  return e;
}
const char* settingsName(Settings which) { return which == Settings::MainStore ? "_cfg" : ""; }

struct DB {
  std::string dir = tempDir("db");
  std::shared_ptr<Database> db;
  std::shared_ptr<Collection> coll;
  explicit DB(Settings which = Settings::Defaults) {
    auto limits = [which](Options& o) {
      o.resultSetHardLimit = 1000000;
      if (which == Settings::MainStore) o.engineOptions.push_back(vorn::cfg::MainStoreSettings);
    };
    db = *OpenOrCreate(dir, "bench", {WithLogger(NewDiscardLogger()), limits});
    coll = *db->Collection("bench");
  }
  ~DB() {
    IgnoreError(db->Close(Context()), "benchmark clean-up: nothing is measured after it");
    std::filesystem::remove_all(dir);
  }
  template <class Body>
  void load(int from, int n, Body body) {
    for (int at = from; at < from + n; at += 1000) {
      auto b = *coll->Batch(Context(), 0);
      for (int i = at; i < at + 1000 && i < from + n; ++i)
        IgnoreError(b->InsertJSON(body(docID(i), i)),
                    "benchmark set-up: the tests check this call; a failure shows in the figures");
      IgnoreError(b->Commit(), "benchmark set-up: the tests check this call; a failure shows in the figures");
    }
  }
};

struct Raw {
  std::string dir = tempDir("raw");
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::WriteOptions wo;
  // With no settings the store's own defaults; else the engine's store settings for them.
  explicit Raw(const engine::Options* settings = nullptr) {
    rocksdb::Options o = settings != nullptr ? engine::StoreOptions(*settings) : rocksdb::Options();
    o.create_if_missing = true;
    rocksdb::DB* p = nullptr;
    (void)rocksdb::DB::Open(o, dir, &p);
    db.reset(p);
    wo.sync = true;  // the database's writes are synchronous
  }
  ~Raw() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

struct Lite {
  std::string dir = tempDir("sqlite");
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  Lite() {
    sqlite3_open((dir + "/bench.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL)", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO docs (id, body) VALUES (?1, json(?2))", -1, &insert, nullptr);
  }
  ~Lite() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void index(const std::vector<std::string>& fields) {
    for (const auto& f : fields) {
      std::string sql = "CREATE INDEX IF NOT EXISTS ix_" + f + " ON docs(json_extract(body, '$." + f + "'))";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
  }
  template <class Body>
  void load(int from, int n, Body body) {
    for (int at = from; at < from + n; at += 1000) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (int i = at; i < at + 1000 && i < from + n; ++i) {
        std::string id = docID(i), text = body(id, i);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
};

std::vector<std::string> f5() { return {"f0", "f1", "f2", "f3", "f4"}; }

// ---- single documents ----------------------------------------------------------------------

void BM_Insert(benchmark::State& st) {
  DB d;
  Context ctx;
  int i = 0;
  Span s;
  for (auto _ : st) benchmark::DoNotOptimize(d.coll->InsertJSON(ctx, kib(docID(i++))));
  s.done("insert", i);
}

void BM_RawPut(benchmark::State& st) {
  Raw r;
  int i = 0;
  Span s;
  for (auto _ : st) {
    (void)r.db->Put(r.wo,
                    "d\x1f"
                    "bench\x1f" +
                        docID(i),
                    kib(docID(i)));
    ++i;
  }
  s.done("raw_put", i);
}

void BM_Get(benchmark::State& st) {
  const auto which = static_cast<Settings>(st.range(0));
  DB d(which);
  d.load(0, 10000, [](const std::string& id, int) { return kib(id); });
  Context ctx;
  std::mt19937 rng(1);
  int64_t n = 0;
  Span s;
  for (auto _ : st) {
    benchmark::DoNotOptimize(d.coll->Get(ctx, docID(static_cast<int>(rng() % 10000))));
    ++n;
  }
  s.done(std::string("get") + settingsName(which), n);
}

void BM_RawGet(benchmark::State& st) {
  const auto which = static_cast<Settings>(st.range(0));
  const engine::Options settings = engineOptions(which);
  Raw r(&settings);
  rocksdb::WriteBatch b;
  for (int i = 0; i < 10000; ++i)
    b.Put(
        "d\x1f"
        "bench\x1f" +
            docID(i),
        kib(docID(i)));
  (void)r.db->Write(r.wo, &b);
  std::mt19937 rng(1);
  std::string v;
  int64_t n = 0;
  Span s;
  for (auto _ : st) {
    (void)r.db->Get(rocksdb::ReadOptions(),
                    "d\x1f"
                    "bench\x1f" +
                        docID(static_cast<int>(rng() % 10000)),
                    &v);
    benchmark::DoNotOptimize(v);
    ++n;
  }
  s.done(std::string("raw_get") + settingsName(which), n);
}

// ---- batches -------------------------------------------------------------------------------

void BM_Batch1000(benchmark::State& st) {
  DB d;
  int indices = static_cast<int>(st.range(0));
  if (indices > 0)
    IgnoreError(d.coll->EnsureIndices(fieldIndices(indices)),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
  int from = 0;
  Span s;
  for (auto _ : st) {
    if (indices > 0)
      d.load(from, 1000, fields5);
    else
      d.load(from, 1000, [](const std::string& id, int) { return kib(id); });
    from += 1000;
  }
  s.done(indices > 0 ? "batch_indexed" : "batch", st.iterations());
}

void BM_SQLiteBatch1000(benchmark::State& st) {
  Lite l;
  int indices = static_cast<int>(st.range(0));
  if (indices > 0) l.index(f5());
  int from = 0;
  Span s;
  for (auto _ : st) {
    if (indices > 0)
      l.load(from, 1000, fields5);
    else
      l.load(from, 1000, [](const std::string& id, int) { return kib(id); });
    from += 1000;
  }
  s.done(indices > 0 ? "sqlite_batch_indexed" : "sqlite_batch", st.iterations());
}

// ---- counts --------------------------------------------------------------------------------

void BM_ExactCount(benchmark::State& st) {
  DB d;
  d.load(0, 10000, [](const std::string& id, int) { return kib(id); });
  int64_t n = 0, total = 0;
  Span s;
  for (auto _ : st) {
    auto c = d.coll->Count(Context(), CountMode::Exact);
    total += c ? *c : -1;
    ++n;
  }
  s.done("count", n);
  if (total != n * 10000) notes["count"] = "wrong count";
}

void BM_SQLiteCount(benchmark::State& st) {
  Lite l;
  l.load(0, 10000, [](const std::string& id, int) { return kib(id); });
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(l.db, "SELECT count(*) FROM docs", -1, &q, nullptr);
  int64_t n = 0;
  Span s;
  for (auto _ : st) {
    sqlite3_step(q);
    benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
    sqlite3_reset(q);
    ++n;
  }
  s.done("sqlite_count", n);
  sqlite3_finalize(q);
}

// ---- queries -------------------------------------------------------------------------------

struct QueriedLite {
  Lite l;
  QueriedLite() {
    l.index({"k", "r"});
    l.load(0, queryDocs(), queried);
    sqlite3_exec(l.db, "ANALYZE", nullptr, nullptr, nullptr);
  }
};
struct Queried {
  DB d;
  Lite& l;
  Queried(Settings which, Lite& lite) : d(which), l(lite) {
    IgnoreError(d.coll->EnsureIndices({IndexDescription{"by_k", "k", {}, IndexType::General},
                                       IndexDescription{"by_r", "r", {}, IndexType::General}}),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
    d.load(0, queryDocs(), queried);
  }
};
Queried& queriedStores(Settings which = Settings::Defaults) {
  static QueriedLite lite;
  static Queried defaults(Settings::Defaults, lite.l);
  if (which == Settings::Defaults) return defaults;
  static Queried mainStore(Settings::MainStore, lite.l);
  return mainStore;
}

int64_t runFind(Finder& q) {
  auto r = q.Run(Context());
  if (r.Err || !r.Cursor) return -1;
  int64_t n = 0;
  IgnoreError(r.Cursor->ForEach([&](const DocumentPtr& doc) {
    n += doc->JSON().empty() ? 0 : 1;
    return vorn::Error();
  }),
              "the benchmark measures the call; the tests check its outcome");
  return n;
}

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

void BM_FindEq(benchmark::State& st) {
  const auto which = static_cast<Settings>(st.range(0));
  auto& s = queriedStores(which);
  std::mt19937 rng(1);
  int64_t n = 0;
  Span sp;
  for (auto _ : st) {
    auto q = s.d.coll->Find();
    q->Where("k", OpEq, static_cast<int64_t>(rng() % static_cast<unsigned>(std::max(1, queryDocs() / 10))));
    benchmark::DoNotOptimize(runFind(*q));
    ++n;
  }
  sp.done(std::string("find_eq") + settingsName(which), n);
}

void BM_SQLiteFindEq(benchmark::State& st) {
  auto& s = queriedStores();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(s.l.db, "SELECT id, body FROM docs WHERE json_extract(body, '$.k') = ?1", -1, &q, nullptr);
  std::mt19937 rng(1);
  int64_t n = 0;
  Span sp;
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        runSQL(q, static_cast<int64_t>(rng() % static_cast<unsigned>(std::max(1, queryDocs() / 10)))));
    ++n;
  }
  sp.done("sqlite_find_eq", n);
  sqlite3_finalize(q);
}

void BM_FindRange(benchmark::State& st) {
  auto& s = queriedStores();
  std::mt19937 rng(3);
  int64_t n = 0;
  Span sp;
  for (auto _ : st) {
    int64_t from = rng() % static_cast<unsigned>(queryDocs() / 2);
    auto q = s.d.coll->Find();
    q->Where("r", OpGte, from).And("r", OpLt, from + queryDocs() / 4).Limit(100);
    benchmark::DoNotOptimize(runFind(*q));
    ++n;
  }
  sp.done("find_range", n);
}

void BM_SQLiteFindRange(benchmark::State& st) {
  auto& s = queriedStores();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(
      s.l.db,
      "SELECT id, body FROM docs WHERE json_extract(body, '$.r') >= ?1 AND json_extract(body, '$.r') < ?2 "
      "LIMIT 100",
      -1, &q, nullptr);
  std::mt19937 rng(3);
  int64_t n = 0;
  Span sp;
  for (auto _ : st) {
    int64_t from = rng() % static_cast<unsigned>(queryDocs() / 2);
    benchmark::DoNotOptimize(runSQL(q, from, from + queryDocs() / 4));
    ++n;
  }
  sp.done("sqlite_find_range", n);
  sqlite3_finalize(q);
}

// The store's own cost of each query's shape, for scale: the same stored records and the keys of
// both indices in a raw RocksDB; a query is one iterator walk over the index keys it needs and one
// MultiGet of the documents they name.
std::string bigEndian(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return s;
}
struct RawQueried {
  engine::Options settings;
  Raw r;
  explicit RawQueried(Settings which) : settings(engineOptions(which)), r(&settings) {
    rocksdb::WriteOptions bulk;
    for (int at = 0; at < queryDocs(); at += 1000) {
      rocksdb::WriteBatch b;
      for (int i = at; i < at + 1000 && i < queryDocs(); ++i) {
        std::string id = docID(i);
        b.Put(
            "d\x1f"
            "bench\x1f" +
                id,
            R"({"meta":{"ts":1734400000000000000},"doc":)" + queried(id, i) + "}");
        b.Put(
            "i\x1f"
            "bench\x1f"
            "by_k\x1f" +
                bigEndian(static_cast<uint64_t>(i % std::max(1, queryDocs() / 10))) + id,
            "");
        b.Put(
            "i\x1f"
            "bench\x1f"
            "by_r\x1f" +
                bigEndian(static_cast<uint64_t>(i)) + id,
            "");
      }
      (void)r.db->Write(bulk, &b);
    }
  }
  // find walks the keys from `from` while they start with `within`, up to max, and reads their
  // documents (the ID follows the first idAt bytes of a key) in one MultiGet; the bytes read.
  int64_t find(const std::string& from, const std::string& within, size_t idAt, size_t max) {
    std::unique_ptr<rocksdb::Iterator> it(r.db->NewIterator(rocksdb::ReadOptions()));
    std::vector<std::string> keys;
    for (it->Seek(from); it->Valid() && it->key().starts_with(within) && keys.size() < max; it->Next())
      keys.push_back(
          "d\x1f"
          "bench\x1f" +
          it->key().ToString().substr(idAt));
    return readAll(keys);
  }
  int64_t readAll(const std::vector<std::string>& keys) {
    std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
    std::vector<rocksdb::PinnableSlice> values(keys.size());
    std::vector<rocksdb::Status> statuses(keys.size());
    r.db->MultiGet(rocksdb::ReadOptions(), r.db->DefaultColumnFamily(), keys.size(), slices.data(), values.data(),
                   statuses.data());
    int64_t n = 0;
    for (const auto& v : values) n += static_cast<int64_t>(v.size());
    return n;
  }
};
RawQueried& rawQueried(Settings which = Settings::Defaults) {
  if (which == Settings::Defaults) {
    static RawQueried defaults(Settings::Defaults);
    return defaults;
  }
  static RawQueried mainStore(Settings::MainStore);
  return mainStore;
}

void BM_RawFindEq(benchmark::State& st) {
  const auto which = static_cast<Settings>(st.range(0));
  auto& s = rawQueried(which);
  std::mt19937 rng(1);
  int64_t n = 0;
  Span sp;
  for (auto _ : st) {
    std::string within =
        "i\x1f"
        "bench\x1f"
        "by_k\x1f" +
        bigEndian(rng() % static_cast<unsigned>(std::max(1, queryDocs() / 10)));
    benchmark::DoNotOptimize(s.find(within, within, within.size(), 1000));
    ++n;
  }
  sp.done(std::string("raw_find_eq") + settingsName(which), n);
}

void BM_RawFindRange(benchmark::State& st) {
  auto& s = rawQueried();
  std::mt19937 rng(3);
  int64_t n = 0;
  Span sp;
  const std::string prefix =
      "i\x1f"
      "bench\x1f"
      "by_r\x1f";
  for (auto _ : st) {
    uint64_t from = rng() % static_cast<unsigned>(queryDocs() / 2);
    // The range's upper end lies far beyond the entries read: the page and the one past it.
    benchmark::DoNotOptimize(s.find(prefix + bigEndian(from), prefix, prefix.size() + 8, 101));
    ++n;
  }
  sp.done("raw_find_range", n);
}

// ---- index rebuild -------------------------------------------------------------------------

void BM_EnsureIndices(benchmark::State& st) {
  double cpu = 0, wall = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto d = std::make_unique<DB>();
    d->load(0, 100000, fields5);
    st.ResumeTiming();
    Span s;
    benchmark::DoNotOptimize(d->coll->EnsureIndices(fieldIndices(1)));
    s.done("x", 1);
    cpu += figures["x"].cpu;
    wall += figures["x"].wall;
    st.PauseTiming();
    d.reset();
    st.ResumeTiming();
  }
  figures.erase("x");
  figures["rebuild"] = {cpu / static_cast<double>(st.iterations()), wall / static_cast<double>(st.iterations())};
}

void BM_SQLiteCreateIndex(benchmark::State& st) {
  double cpu = 0, wall = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto l = std::make_unique<Lite>();
    l->load(0, 100000, fields5);
    st.ResumeTiming();
    Span s;
    l->index({"f0"});
    s.done("x", 1);
    cpu += figures["x"].cpu;
    wall += figures["x"].wall;
    st.PauseTiming();
    l.reset();
    st.ResumeTiming();
  }
  figures.erase("x");
  figures["sqlite_rebuild"] = {cpu / static_cast<double>(st.iterations()), wall / static_cast<double>(st.iterations())};
}

// ---- the operations log --------------------------------------------------------------------

// OpLogConfig is a configuration folder in a temporary folder, opened as the node opens it.
struct OpLogConfig {
  std::string dir = tempDir("config");
  OpLogConfig() {
    ::setenv("VORN_CONFIG_DIR", (dir + "/config").c_str(), 1);
    ::setenv("VORN_STANDIN_ROOT", (dir + "/standin").c_str(), 1);
    if (vorn::Error e = vorn::cfg::Open())
      std::fprintf(stderr, "could not open the configuration: %s\n", e.Message().c_str());
  }
  ~OpLogConfig() {
    IgnoreError(vorn::cfg::Close(), "benchmark clean-up: nothing is measured after it");
    std::filesystem::remove_all(dir);
  }
};

vorn::vfsz::FsOpRecord opRecord(int64_t i) {
  vorn::vfsz::FsOpRecord r;
  r.TimeStamp = vorn::Clock::now();
  r.Op = i % 3 == 0 ? "Open" : "Read";
  r.Sess = "sess-" + std::to_string(i % 16);
  r.User = "user" + std::to_string(i % 20);
  r.VfsName = "docs";
  r.Src = "/folder/file-" + std::to_string(i) + ".txt";
  r.Handle = "h-" + std::to_string(i);
  r.BytesSent = 4096;
  r.TimeTaken = std::chrono::microseconds(150);
  return r;
}

// The writers' legs run three times each; the table gives each run's ratio and that of the medians.
std::vector<double> opLogRuns, rawOpLogRuns;  // seconds per stored record, one a run

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 16 threads hand records to StoreOpLogRecord for the run's time; the run ends once the writer
// has stored every one of them, so the rate is of records stored durably.
void BM_OpLogWriters(benchmark::State& st) {
  const double secs = envInt("VORN_SUMMARY_WRITERS_SECS", 10);
  for (auto _ : st) {
    OpLogConfig cfg;
    std::atomic<int64_t> stored{0};
    std::vector<std::vector<double>> lat(16);
    double w0 = wallNow();
    std::vector<std::thread> writers;
    for (int t = 0; t < 16; ++t)
      writers.emplace_back([&, t] {
        int64_t i = t;
        while (wallNow() - w0 < secs) {
          double s0 = wallNow();
          vorn::cfg::StoreOpLogRecord(opRecord(i));
          lat[t].push_back(wallNow() - s0);
          i += 16;
          stored.fetch_add(1);
        }
      });
    for (auto& w : writers) w.join();
    if (!vorn::cfg::detail::flushOpLog(std::chrono::minutes(5))) notes["oplog_rate"] = "the writer did not finish";
    double took = wallNow() - w0;
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    auto coll = vorn::cfg::detail::opLogCollection();
    auto n = coll ? (*coll)->Count(Context(), CountMode::Exact) : vorn::Result<int64_t>(0);
    opLogRuns.push_back(took / static_cast<double>(stored.load()));
    figures["oplog_rate"] = {0, medianOf(opLogRuns)};
    figures["oplog_p99"] = {0, std::max(figures["oplog_p99"].wall, p99)};
    if (!n || *n != stored.load()) notes["oplog_rate"] = "stored count differs from the calls made";
  }
}

// The store's own cost of the same load: 16 threads for as long, each writing synchronous store
// batches of an operation record's shape (one record of the stored size, one entry for each index
// of the log).
void BM_RawOpLogWriters(benchmark::State& st) {
  const double secs = envInt("VORN_SUMMARY_WRITERS_SECS", 10);
  for (auto _ : st) {
    Raw r;
    rocksdb::WriteOptions sync;
    sync.sync = true;
    std::atomic<int64_t> stored{0};
    // The records written here have no error, so the sparse indices of failed operations give
    // them no entry.
    int entries = 0;
    for (const auto& d : vorn::cfg::detail::opLogIndices())
      entries += std::none_of(d.Fields.begin(), d.Fields.end(), [](const auto& f) { return f.Presence; }) ? 1 : 0;
    double w0 = wallNow();
    std::vector<std::thread> writers;
    for (int t = 0; t < 16; ++t)
      writers.emplace_back([&, t] {
        const std::string record(300, 'x');
        for (int64_t i = t; wallNow() - w0 < secs; i += 16) {
          rocksdb::WriteBatch b;
          std::string id = docID(static_cast<int>(i));
          (void)b.Put(
              "d\x1f"
              "OpLog\x1f" +
                  id,
              record);
          for (int f = 0; f < entries; ++f)
            (void)b.Put(
                "i\x1f"
                "OpLog\x1f"
                "idx" +
                    std::to_string(f) + "\x1f" + std::to_string(i % 20) + "\x1f" + id,
                "");
          (void)r.db->Write(sync, &b);
          stored.fetch_add(1);
        }
      });
    for (auto& w : writers) w.join();
    rawOpLogRuns.push_back((wallNow() - w0) / static_cast<double>(stored.load()));
    figures["raw_oplog_rate"] = {0, medianOf(rawOpLogRuns)};
  }
}

// One filter of the operations-log screen and the page times measured for it.
struct OpLogFilterRow {
  using Query = std::function<vorn::Result<vorn::cfg::OpLogPage>(std::mt19937&)>;
  OpLogFilterRow(const char* w, Query q) : what(w), query(std::move(q)) {}
  const char* what;
  Query query;
  std::vector<double> runs;  // wall seconds per page, one figure a run
  int64_t rows = 0;
  int64_t total = 0;
};
std::vector<OpLogFilterRow> opLogRows;
constexpr double kOpLogPageAim = 10e-3;

// The log as StoreOpLogRecord stores it: records 1 ms apart, 20 users (50,000 records each of a
// million), five operations, four VFSs and one failed operation in a hundred.
void BM_QueryOpLog(benchmark::State& st) {
  const int total = envInt("VORN_SUMMARY_OPLOG_DOCS", 1000000);
  const int queries = envInt("VORN_SUMMARY_OPLOG_QUERIES", 30);
  OpLogConfig cfg;
  const char* ops[] = {"Read", "Write", "Open", "Close", "Stat"};
  const char* vfss[] = {"docs", "media", "backup", "enc"};
  auto start = vorn::Clock::now() - std::chrono::hours(24);
  // VORN_SUMMARY_OPLOG_IDS=node: the records carry the identifiers the node gives them, not short
  // counted ones.
  const char* idsFrom = std::getenv("VORN_SUMMARY_OPLOG_IDS");
  const bool nodeIDs = idsFrom != nullptr && std::string_view(idsFrom) == "node";
  auto recordID = [&](int i) { return nodeIDs ? vorn::cfg::detail::newOpLogID() : docID(i); };
  {
    // Loaded through batches: storing a million records one synchronous insert at a time would
    // take longer than the run.
    auto coll = *vorn::cfg::detail::opLogCollection();
    for (int at = 0; at < total; at += 1000) {
      auto b = *coll->Batch(Context(), 0);
      for (int i = at; i < at + 1000 && i < total; ++i) {
        std::string body = R"({"_id":")" + recordID(i) + R"(","timeStamp":")" +
                           vorn::cfg::detail::opLogTime(start + std::chrono::milliseconds(i)) + R"(","op":")" +
                           ops[(i / 7) % 5] + R"(","sess":"sess-)" + std::to_string(i % 16) + R"(","user":"user)" +
                           std::to_string(i % 20) + R"(","vfsName":")" + vfss[(i / 3) % 4] +
                           R"(","src":"/folder/file-)" + std::to_string(i) + R"(.txt","handle":"h-)" +
                           std::to_string(i) + R"(","bytesSent":4096,"timeTaken":150000)" +
                           (i % 100 == 99 ? R"(,"err":"file does not exist"})" : "}");
        IgnoreError(b->InsertJSON(body), "benchmark set-up: the tests check this call; a failure shows in the figures");
      }
      IgnoreError(b->Commit(), "benchmark set-up: the tests check this call; a failure shows in the figures");
    }
  }
  // A time range of a tenth of the log, in its middle.
  const vorn::TimePoint from = start + std::chrono::milliseconds(total / 2),
                        to = start + std::chrono::milliseconds(total / 2 + total / 10);
  auto user = [](std::mt19937& r) { return "user" + std::to_string(r() % 20); };
  auto page = [](std::mt19937& r) { return static_cast<int64_t>(r() % 10); };
  using vorn::cfg::QueryOpLog;
  opLogRows = {
      {"user (50,000 matches)",
       [&](std::mt19937& r) { return QueryOpLog({}, {}, "", user(r), "", false, page(r), 100); }},
      {"no filter", [&](std::mt19937& r) { return QueryOpLog({}, {}, "", "", "", false, page(r), 100); }},
      {"op", [&](std::mt19937& r) { return QueryOpLog({}, {}, ops[r() % 5], "", "", false, page(r), 100); }},
      {"vfs", [&](std::mt19937& r) { return QueryOpLog({}, {}, "", "", vfss[r() % 4], false, page(r), 100); }},
      {"user + op",
       [&](std::mt19937& r) { return QueryOpLog({}, {}, ops[r() % 5], user(r), "", false, page(r), 100); }},
      {"user + vfs + op",
       [&](std::mt19937& r) { return QueryOpLog({}, {}, ops[r() % 5], user(r), vfss[r() % 4], false, page(r), 100); }},
      {"time range (a tenth of the log)",
       [&](std::mt19937& r) { return QueryOpLog(from, to, "", "", "", false, page(r), 100); }},
      {"user + time range",
       [&](std::mt19937& r) { return QueryOpLog(from, to, "", user(r), "", false, page(r), 100); }},
      {"errors only", [&](std::mt19937& r) { return QueryOpLog({}, {}, "", "", "", true, page(r), 100); }},
      {"user + errors only", [&](std::mt19937& r) { return QueryOpLog({}, {}, "", user(r), "", true, page(r), 100); }},
  };
  const char* only = std::getenv("VORN_SUMMARY_OPLOG_FILTER");
  for (auto _ : st) {
    for (auto& row : opLogRows) {
      if (only != nullptr && std::string(row.what).find(only) == std::string::npos) continue;
      std::mt19937 rng(7);
      for (int run = 0; run < 3; ++run) {
        double w0 = wallNow();
        int64_t rows = 0, seen = 0;
        for (int q = 0; q < queries; ++q) {
          auto got = row.query(rng);
          rows += got ? static_cast<int64_t>(got->records.size()) : -1;
          seen = got ? std::max(seen, got->total) : seen;
        }
        row.runs.push_back((wallNow() - w0) / queries);
        row.rows = rows / queries;
        row.total = seen;
      }
    }
  }
  if (!opLogRows.empty() && opLogRows[0].runs.size() >= 3) {
    auto r = opLogRows[0].runs;
    std::sort(r.begin(), r.end());
    figures["oplog_query"] = {0, r[r.size() / 2]};
  }
  notes["oplog_query"] = "over " + std::to_string(total) + " records";
}

// realisticOp is record i of the mix of a head's day: eight sessions of one user each working on
// three VFSs, a file at a time (Stat, OpenFile, Close with the bytes moved), with listings,
// hashes, renames and removes in between and one failure in twenty. Time stamps advance about
// 7 ms a record with nanosecond fractions, as a busy node's clock gives them.
vorn::vfsz::FsOpRecord realisticOp(int64_t i, vorn::TimePoint start, std::mt19937_64& rng) {
  static const char* kOps[] = {"Stat",     "OpenFile", "Close",  "Stat",  "Open", "Close",    "ReadDir",
                               "HashFile", "Rename",   "Remove", "Mkdir", "Stat", "OpenFile", "Close"};
  static const char* kVfs[] = {"plain", "encrypted", "s3"};
  vorn::vfsz::FsOpRecord r;
  const int64_t sess = i % 8, file = i / 3;
  r.TimeStamp = start + std::chrono::nanoseconds(i * 6600000 + static_cast<int64_t>(rng() % 1000000));
  r.Op = kOps[i % std::size(kOps)];
  r.Sess = "7f3c2a9e-4b1d-4e8a-9c5f-" + std::to_string(100000000000 + sess * 7919);
  r.User = "head-user" + std::to_string(sess + 1);
  r.VfsName = kVfs[(i / 14) % 3];
  char name[64];
  std::snprintf(name, sizeof name, "/s%d/dir%02d/.f%07lld.bin", static_cast<int>(sess), static_cast<int>(file % 40),
                static_cast<long long>(file));
  r.Src = name;
  if (r.Op == "Rename") r.Dst = r.Src + ".done";
  if (r.Op == "OpenFile" || r.Op == "Open" || r.Op == "Close") r.Handle = vorn::utilz::UID();
  if (r.Op == "OpenFile" || r.Op == "Open") r.BytesRecv = static_cast<int64_t>(r.Src.size());
  if (r.Op == "Close") {
    if (file % 2 == 0)
      r.BytesRecv = static_cast<int64_t>(rng() % (file % 50 == 0 ? 64 << 20 : 1 << 20));
    else
      r.BytesSent = static_cast<int64_t>(rng() % (1 << 20));
  }
  r.TimeTaken = std::chrono::nanoseconds(20000 + static_cast<int64_t>(rng() % 50000000));
  if (rng() % 20 == 0) r.Err = vorn::Errorf("open %s: no such file or directory", r.Src.c_str());
  return r;
}

int64_t folderBytes(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) n += static_cast<int64_t>(e.file_size(ec));
  return n;
}

// The operations log's size on disk: records of the realistic mix stored by 16 writers as the
// node stores them, the store flushed and compacted, the database's folder summed.
void BM_OpLogDiskSize(benchmark::State& st) {
  const int total = envInt("VORN_SUMMARY_OPLOG_DISK_DOCS", 200000);
  for (auto _ : st) {
    OpLogConfig cfg;
    const auto start = vorn::Clock::now() - std::chrono::hours(24);
    std::vector<std::thread> writers;
    double w0 = wallNow();
    for (int t = 0; t < 16; ++t)
      writers.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
        for (int64_t i = t; i < total; i += 16) vorn::cfg::StoreOpLogRecord(realisticOp(i, start, rng));
      });
    for (auto& w : writers) w.join();
    auto coll = *vorn::cfg::detail::opLogCollection();
    for (int i = 0; i < 600; ++i) {  // a writer that batches may still hold the last records
      auto n = coll->Count(Context(), CountMode::Exact);
      if (n && *n >= total) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    figures["oplog_disk_store"] = {0, (wallNow() - w0) / total};
    const std::string folder = vorn::cfg::detail::state().opLogDB->Path();
    const int64_t before = folderBytes(folder);
    IgnoreError(vorn::cfg::detail::state().opLogDB->Compact(),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
    const int64_t after = folderBytes(folder);
    figures["oplog_disk_bytes"] = {0, static_cast<double>(after) / total};
    notes["oplog_disk_bytes"] =
        std::to_string(total) + " records; " + std::to_string(before / total) + " bytes a record before the compaction";
  }
}

BENCHMARK(BM_Insert)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPut)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Get)->Arg(0)->Arg(1)->ArgName("cfg")->Iterations(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawGet)->Arg(0)->Arg(1)->ArgName("cfg")->Iterations(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Batch1000)->Arg(0)->Arg(5)->ArgName("indices")->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteBatch1000)->Arg(0)->Arg(5)->ArgName("indices")->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactCount)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCount)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindEq)->Arg(0)->Arg(1)->ArgName("cfg")->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteFindEq)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindRange)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteFindRange)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawFindEq)->Arg(0)->Arg(1)->ArgName("cfg")->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawFindRange)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnsureIndices)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCreateIndex)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpLogWriters)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_RawOpLogWriters)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_QueryOpLog)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OpLogDiskSize)->Iterations(1)->Unit(benchmark::kSecond);

// row prints one figure against its baseline; ratio = baseline / ours (above 1: faster).
void row(const char* what, const char* mine, const char* base, bool cpu, const char* unit = "us") {
  auto a = figures.find(mine), b = figures.find(base);
  if (a == figures.end() || b == figures.end()) return;
  double x = cpu ? a->second.cpu : a->second.wall, y = cpu ? b->second.cpu : b->second.wall;
  double scale = std::string(unit) == "ms" ? 1e3 : 1e6;
  std::printf("| %-58s | %10.3f %s | %10.3f %s | %6.2f |", what, x * scale, unit, y * scale, unit, x > 0 ? y / x : 0);
  auto n = notes.find(mine);
  std::printf(" %s\n", n == notes.end() ? "" : n->second.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n| %-58s | %13s | %13s | %6s |\n", "measure (CPU of the calling thread unless wall)", "orvel",
              "baseline", "ratio");
  row("Insert of one 1 KiB document, CPU, vs raw RocksDB Put CPU", "insert", "raw_put", true);
  row("Insert of one 1 KiB document, wall, vs raw RocksDB Put wall", "insert", "raw_put", false);
  row("Get by ID vs raw RocksDB Get, engine defaults, CPU", "get", "raw_get", true);
  row("Get by ID vs raw RocksDB Get, configuration store's settings, CPU", "get_cfg", "raw_get_cfg", true);
  row("Get by ID, configuration store's settings vs engine defaults, CPU", "get_cfg", "get", true);
  row("batch of 1,000 inserts vs SQLite, wall", "batch", "sqlite_batch", false, "ms");
  row("batch of 1,000 inserts vs SQLite, CPU", "batch", "sqlite_batch", true, "ms");
  row("batch of 1,000 inserts, 5 indices vs SQLite, wall", "batch_indexed", "sqlite_batch_indexed", false, "ms");
  row("batch of 1,000 inserts, 5 indices vs SQLite, CPU", "batch_indexed", "sqlite_batch_indexed", true, "ms");
  row("exact count of 10,000 vs SQLite count(*), CPU", "count", "sqlite_count", true, "ms");
  row("Find, selective indexed equality vs SQLite, engine defaults, CPU", "find_eq", "sqlite_find_eq", true);
  row("Find, selective indexed equality vs SQLite, configuration store's settings, CPU", "find_eq_cfg",
      "sqlite_find_eq", true);
  row("Find, indexed range with Limit(100) vs SQLite, CPU", "find_range", "sqlite_find_range", true);
  row("Find, selective indexed equality vs the raw store's walk + MultiGet, CPU", "find_eq", "raw_find_eq", true);
  row("Find, selective indexed equality vs the raw store's walk + MultiGet, cfg settings, CPU", "find_eq_cfg",
      "raw_find_eq_cfg", true);
  row("Find, range with Limit(100) vs the raw store's walk + MultiGet, CPU", "find_range", "raw_find_range", true);
  row("  the raw store's equality walk + MultiGet vs SQLite, CPU", "raw_find_eq", "sqlite_find_eq", true);
  row("  the raw store's range walk + MultiGet vs SQLite, CPU", "raw_find_range", "sqlite_find_range", true);
  row("EnsureIndices rebuild of 100,000 vs CREATE INDEX, CPU", "rebuild", "sqlite_rebuild", true, "ms");
  std::printf("(queries over %d documents)\n", queryDocs());
  if (auto r = figures.find("oplog_rate"); r != figures.end() && r->second.wall > 0) {
    std::printf(
        "16 concurrent StoreOpLogRecord writers, %zu indices, synchronous: %.0f records/s stored (median of %zu "
        "runs), p99 of one call %.3f ms%s\n",
        vorn::cfg::detail::opLogIndices().size(), 1.0 / r->second.wall, opLogRuns.size(),
        figures["oplog_p99"].wall * 1e3, notes.count("oplog_rate") ? (" (" + notes["oplog_rate"] + ")").c_str() : "");
  }
  if (auto r = figures.find("raw_oplog_rate"); r != figures.end() && r->second.wall > 0) {
    std::printf("  the same 16 writers as raw synchronous RocksDB batches of that shape: %.0f batches/s",
                1.0 / r->second.wall);
    if (auto o = figures.find("oplog_rate"); o != figures.end() && o->second.wall > 0) {
      std::printf("; ratio %.2f [runs", r->second.wall / o->second.wall);
      for (size_t i = 0; i < std::min(opLogRuns.size(), rawOpLogRuns.size()); ++i)
        std::printf(" %.2f", rawOpLogRuns[i] / opLogRuns[i]);
      std::printf("]");
    }
    std::printf("\n");
  }
  if (auto q = figures.find("oplog_query"); q != figures.end()) {
    std::printf("QueryOpLog, a page of 100 with a user filter: %.3f ms wall, median of three runs (%s)\n",
                q->second.wall * 1e3, notes["oplog_query"].c_str());
    std::printf("\n| %-34s | %-26s | %9s | %8s | %6s | %5s |\n", "QueryOpLog, a page of 100, filter",
                "three runs, ms a page", "median ms", "aim ms", "ratio", "total");
    for (const auto& row : opLogRows) {
      if (row.runs.size() < 3) continue;
      auto r = row.runs;
      std::string runs;
      for (double x : r) runs += (runs.empty() ? "" : " / ") + std::to_string(x * 1e3).substr(0, 6);
      std::sort(r.begin(), r.end());
      double med = r[r.size() / 2];
      std::printf("| %-34s | %-26s | %9.3f | %8.1f | %6.2f | %5lld |\n", row.what, runs.c_str(), med * 1e3,
                  kOpLogPageAim * 1e3, med > 0 ? kOpLogPageAim / med : 0, static_cast<long long>(row.total));
    }
    std::printf("(ratio: the aim over the median, above 1 within the aim; records %s)\n", notes["oplog_query"].c_str());
  }
  if (auto d = figures.find("oplog_disk_bytes"); d != figures.end())
    std::printf("operations log on disk after a compaction: %.1f bytes a record (%s), stored at %.0f records/s\n",
                d->second.wall, notes["oplog_disk_bytes"].c_str(), 1.0 / figures["oplog_disk_store"].wall);
  benchmark::Shutdown();
  return 0;
}
