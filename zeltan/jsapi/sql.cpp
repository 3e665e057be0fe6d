// sql.cpp — the PostgreSQL (libpq) and SQLite drivers of the scripts' SQL client, and the choice of
// driver by name.
#include "zeltan/jsapi/sql.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/format.h"
#include "utilz/text.h"
#include "zeltan/jsapi/sql_internal.h"

namespace vorn::jsapi {

// ---- shared helpers ------------------------------------------------------------------------------

std::optional<TimePoint> ParseSqlTime(std::string_view s) {
  // YYYY-MM-DD[( |T)HH:MM[:SS[.fraction]]][Z|(+|-)HH[[:]MM]]
  auto num = [&](size_t at, size_t n, int& out) {
    // Accepts exactly n digits at the given place, so a sign, a blank or a short field fails, and
    // the length check keeps the reads inside the text.
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The length test has to come before s[4] and s[7] are read, as the first call only proves that
  // four characters exist.
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d))
    return std::nullopt;
  size_t p = 10;
  int64_t nanos = 0;
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T')) {
    // Once a separator follows the date, hours and minutes are both required. The step of 6 below
    // covers the separator and HH:MM.
    if (!num(p + 1, 2, h) || p + 3 >= s.size() || s[p + 3] != ':' || !num(p + 4, 2, mi)) return std::nullopt;
    p += 6;
    if (p < s.size() && s[p] == ':') {
      if (!num(p + 1, 2, sec)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == '.') {
        ++p;
        // The first fraction digit is worth 100,000,000 ns, and each next one a tenth of that: .25
        // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
        // consumed but add nothing.
        int64_t scale = 100000000;
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
          nanos += (s[p] - '0') * scale;
          scale /= 10;
          ++p;
        }
      }
    }
  }
  int offset = 0;
  if (p < s.size()) {
    if (s[p] == 'Z')
      ++p;
    else if (s[p] == '+' || s[p] == '-') {
      int sign = s[p] == '-' ? -1 : 1, oh = 0, om = 0;
      if (!num(p + 1, 2, oh)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == ':') ++p;
      // The minutes of the offset may be left out and the colon is optional, so +05, +0530 and
      // +05:30 are all read.
      if (p < s.size() && num(p, 2, om)) p += 2;
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  // Leftover characters refuse the whole text, so a value that merely begins like a date is not
  // turned into one.
  if (p != s.size()) return std::nullopt;
  struct tm tm {};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = sec;
  // The offset is subtracted to reach UTC: 16:07:09+02:00 has offset 7200 and becomes 14:07:09. A
  // text without a zone is taken as UTC.
  time_t t = timegm(&tm) - offset;
  return TimePoint(std::chrono::seconds(t)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

std::string SqlTimeText(TimePoint t) {
  // Rounds down rather than towards zero, so the fraction is never negative for times before 1970:
  // -0.25 s splits into second -1 and 750,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  // Nine fraction digits and an explicit zero offset make a form that ParseSqlTime reads back to
  // the same moment.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return buf;
}

namespace {

std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// ---- PostgreSQL -----------------------------------------------------------------------------------

class PgConn final : public SqlConn {
 public:
  // Takes over the connection; Close, or the destructor through it, finishes it.
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override {
    IgnoreError(PgConn::Close(), "a destructor has nobody to report to; a script that cares calls close itself");
  }

  // Makes a round trip to the server, so a lost connection is noticed, unlike the SQLite ping,
  // which only looks at its handle.
  Error Ping() override {
    auto r = Exec("SELECT 1", {});
    return r ? Error() : r.error();
  }

  Result<SqlExecResult> Exec(const std::string& sql, const std::vector<SqlValue>& params) override {
    auto res = run(sql, params);
    if (!res) return Unexpected(res.error());
    SqlExecResult out;
    // The message travels inside the result, so the statement itself still succeeds and only a
    // caller who wants the id meets the error.
    out.lastInsertIdError = "LastInsertId is not supported by this driver";
    const char* n = PQcmdTuples(res->get());
    out.rowsAffected = n ? utilz::ParseLeadingInt64(n) : 0;
    return out;
  }

  Result<SqlRows> Query(const std::string& sql, const std::vector<SqlValue>& params) override {
    auto res = run(sql, params);
    if (!res) return Unexpected(res.error());
    // r is borrowed from res, which clears the result on return, so names and cells are copied
    // into out before that.
    PGresult* r = res->get();
    SqlRows out;
    int nf = PQnfields(r), nt = PQntuples(r);
    for (int f = 0; f < nf; ++f) out.columns.emplace_back(PQfname(r, f));
    for (int t = 0; t < nt; ++t) {
      std::vector<SqlValue> row;
      for (int f = 0; f < nf; ++f) row.push_back(value(r, t, f));
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  Error Close() override {
    // Keeps Interrupt from using the connection while it is being freed. A second close, such as
    // the destructor's after a script's own, finds null and does nothing.
    std::lock_guard lk(mu_);
    if (c_) PQfinish(c_);
    c_ = nullptr;
    return {};
  }
  bool Closed() const override { return c_ == nullptr; }

  // Meant to be called from another thread while a statement runs. run does not take mu_, since
  // otherwise this call would wait for the very statement it has to stop. The cancelled statement
  // then reports its error through run in its own thread.
  void Interrupt() override {
    std::lock_guard lk(mu_);
    if (!c_) return;
    if (PGcancel* cancel = PQgetCancel(c_)) {
      char err[256];
      (void)PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
    }
  }

 private:
  using ResPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;

  Result<ResPtr> run(const std::string& sql, const std::vector<SqlValue>& params) {
    if (!c_) return Unexpected(Error::New("sql: database is closed"));
    // texts owns the converted parameters and values points into them. Both get their full size up
    // front, because growing texts later could move the strings and leave dangling pointers.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size()), formats(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const SqlValue& v = params[i];
      if (std::holds_alternative<SqlNull>(v)) {
        // A null pointer is how libpq is told of an SQL NULL; an empty string would be sent as an
        // empty value.
        values[i] = nullptr;
        continue;
      }
      if (auto* b = std::get_if<SqlBytes>(&v)) {
        texts[i] = b->data;
        // Format 1 sends the bytes in binary with their length, so zero bytes survive. The other
        // parameters stay in text format, 0.
        formats[i] = 1;
      } else if (auto* n = std::get_if<int64_t>(&v))
        texts[i] = std::to_string(*n);
      else if (auto* d = std::get_if<double>(&v))
        texts[i] = Sprintf("%v", *d);
      else if (auto* bo = std::get_if<bool>(&v))
        texts[i] = *bo ? "true" : "false";
      else if (auto* s = std::get_if<std::string>(&v))
        texts[i] = *s;
      else if (auto* tp = std::get_if<TimePoint>(&v))
        texts[i] = SqlTimeText(*tp);
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    // The null type list lets the server infer the parameter types. The final 0 asks for results
    // as text, which value depends on when it parses the cells.
    ResPtr res(PQexecParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                            formats.data(), 0),
               PQclear);
    // A missing result, for example when the request could not be sent, counts as a fatal error;
    // its message then comes from the connection, since there are no result fields to read.
    ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return res;
    const char* primary = res ? PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* code = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (primary) return Unexpected(Errorf("pq: %s (SQLSTATE %s)", primary, code ? code : ""));
    return Unexpected(Error::New("pq: " + trimEnd(PQerrorMessage(c_))));
  }

  static SqlValue value(PGresult* r, int t, int f) {
    // Has to be tested first, because PQgetvalue gives an empty text for NULL, which could not be
    // told from a real empty string.
    if (PQgetisnull(r, t, f)) return SqlNull{};
    std::string text(PQgetvalue(r, t, f), static_cast<size_t>(PQgetlength(r, t, f)));
    // Chooses by the column's type number as the server reports it; types not listed here reach
    // the script as the server's text.
    switch (PQftype(r, f)) {
      case 16:
        return text == "t";
      case 20:
      case 21:
      case 23:
      case 26:
        return utilz::ParseLeadingInt64(text);
      case 700:
      case 701:
        return std::strtod(text.c_str(), nullptr);
      case 17: {
        size_t n = 0;
        // The result is text, so the bytes arrive escaped. libpq allocates the decoded buffer,
        // which is copied into b and then released with PQfreemem.
        unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &n);
        SqlBytes b{std::string(reinterpret_cast<char*>(raw), n)};
        PQfreemem(raw);
        return b;
      }
      case 1082:
      case 1114:
      case 1184:
        // A value that ParseSqlTime refuses, such as infinity, is passed on as text instead of
        // failing the query.
        if (auto tp = ParseSqlTime(text)) return *tp;
        return text;
      default:
        return text;
    }
  }

  std::mutex mu_;  // the connection against a cancel from the watchdog
  PGconn* c_;
};

// connectPolled drives libpq's non-blocking connect, waiting on the socket no longer than ctx
// lasts; false when ctx ended first (the connection is left to the caller to finish).
bool connectPolled(PGconn* c, const Context& ctx) {
  // libpq expects the first wait to be for writing, before the first call of PQconnectPoll.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    // The socket is asked for again in each round, since libpq may switch to another one while
    // connecting.
    pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (p.fd < 0) return true;  // libpq reports the failure itself
    // Short slices: the context is looked at between them.
    for (;;) {
      if (ctx.IsDone()) return false;
      // A timeout or an interrupting signal goes round again, so the end of ctx is noticed after
      // about 50 ms. Other poll errors leave the loop and let PQconnectPoll find the failure.
      int n = ::poll(&p, 1, 50);
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    st = PQconnectPoll(c);
  }
  return true;
}

Result<std::unique_ptr<SqlConn>> openPostgres(const std::string& connstr, const Context& ctx) {
  PGconn* c = PQconnectStart(connstr.c_str());
  if (!c) return Unexpected(Error::New("pq: out of memory"));
  // A connection that is already bad skips the polling and falls to the status check below, which
  // reports the reason. Each failing path must finish the connection, as no PgConn owns it yet.
  if (PQstatus(c) != CONNECTION_BAD && !connectPolled(c, ctx)) {
    PQfinish(c);
    return Unexpected(Errorf("pq: connect: %w", ctx.Err()));
  }
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message.
    std::string why = trimEnd(PQerrorMessage(c));
    PQfinish(c);
    return Unexpected(Error::New(why));
  }
  // Without this, libpq would print notices to the standard error output.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);  // notices are no errors
  return std::unique_ptr<SqlConn>(new PgConn(c));
}

// ---- SQLite ---------------------------------------------------------------------------------------

class SqliteConn final : public SqlConn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    IgnoreError(SqliteConn::Close(), "a destructor has nobody to report to; a script that cares calls close itself");
  }

  Error Ping() override { return db_ ? Error() : Error::New("sql: database is closed"); }

  Result<SqlExecResult> Exec(const std::string& sql, const std::vector<SqlValue>& params) override {
    // Every statement of the text runs; the parameters go to the first one that has placeholders.
    if (!db_) return Unexpected(Error::New("sql: database is closed"));
    // Each prepare compiles one statement and reports where the next begins. For "CREATE TABLE
    // t(a); INSERT INTO t VALUES(?)" the first runs without parameters and the second receives
    // them.
    const char* tail = sql.c_str();
    const char* end = sql.c_str() + sql.size();
    bool bound = false;
    while (tail < end) {
      sqlite3_stmt* st = nullptr;
      const char* next = nullptr;
      if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &st, &next) != SQLITE_OK)
        return Unexpected(err());
      // Moves on before the check for an empty statement; otherwise a comment would be compiled
      // again without end.
      tail = next;
      if (!st) continue;  // blanks or a comment
      Stmt guard(st);
      if (!bound && sqlite3_bind_parameter_count(st) > 0) {
        if (Error e = bind(st, params)) return Unexpected(e);
        bound = true;
      } else if (!bound && !params.empty() && tail >= end) {
        // The last statement has no placeholders either, so bind returns its count error, for
        // example "expected 0 arguments, got 1", instead of dropping the parameters silently.
        if (Error e = bind(st, params)) return Unexpected(e);
      }
      int rc;
      // Rows are discarded, but stepping to the end is needed for the statement to complete.
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return Unexpected(err());
    }
    SqlExecResult out;
    // Both figures are state of the connection, not sums over the text: after several inserts they
    // describe the last one.
    out.lastInsertId = sqlite3_last_insert_rowid(db_);
    out.rowsAffected = sqlite3_changes(db_);
    return out;
  }

  Result<SqlRows> Query(const std::string& sql, const std::vector<SqlValue>& params) override {
    if (!db_) return Unexpected(Error::New("sql: database is closed"));
    sqlite3_stmt* st = nullptr;
    // The null tail pointer means that only the first statement of the text is compiled and run.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      return Unexpected(err());
    SqlRows out;
    // Blank text or a lone comment compiles to no statement and gives an empty result without an
    // error.
    if (!st) return out;
    Stmt guard(st);
    if (Error e = bind(st, params)) return Unexpected(e);
    int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) out.columns.emplace_back(sqlite3_column_name(st, i));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<SqlValue> row;
      row.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) row.push_back(value(st, i));
      out.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return Unexpected(err());
    return out;
  }

  Error Close() override {
    std::lock_guard lk(mu_);
    // SQLite refuses to close while statements are unfinished. The handle is then kept, so the
    // connection stays open and a later close can try again.
    if (db_ && sqlite3_close(db_) != SQLITE_OK) return Error::New(sqlite3_errmsg(db_));
    db_ = nullptr;
    return {};
  }
  bool Closed() const override { return db_ == nullptr; }
  void Interrupt() override {
    std::lock_guard lk(mu_);
    if (db_) sqlite3_interrupt(db_);
  }

 private:
  // Finalizes the statement on every way out. One left behind would make sqlite3_close fail.
  struct Stmt {
    sqlite3_stmt* s;
    explicit Stmt(sqlite3_stmt* st) : s(st) {}
    ~Stmt() { sqlite3_finalize(s); }
  };

  Error err() const { return Error::New(sqlite3_errmsg(db_)); }

  // Demands an exact match of counts, since SQLite would treat an unbound placeholder as NULL. A
  // bool is stored as 0 or 1 and so reads back as an integer.
  Error bind(sqlite3_stmt* st, const std::vector<SqlValue>& params) {
    int want = sqlite3_bind_parameter_count(st);
    if (static_cast<int>(params.size()) != want)
      return Errorf("sql: expected %d arguments, got %d", want, static_cast<int>(params.size()));
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers placeholders from 1, the vector from 0.
      int k = static_cast<int>(i) + 1, rc = SQLITE_OK;
      const SqlValue& v = params[i];
      if (std::holds_alternative<SqlNull>(v))
        rc = sqlite3_bind_null(st, k);
      else if (auto* n = std::get_if<int64_t>(&v))
        rc = sqlite3_bind_int64(st, k, *n);
      else if (auto* d = std::get_if<double>(&v))
        rc = sqlite3_bind_double(st, k, *d);
      else if (auto* b = std::get_if<bool>(&v))
        rc = sqlite3_bind_int(st, k, *b ? 1 : 0);
      else if (auto* s = std::get_if<std::string>(&v))
        rc = sqlite3_bind_text(st, k, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else if (auto* by = std::get_if<SqlBytes>(&v))
        rc = sqlite3_bind_blob(st, k, by->data.data(), static_cast<int>(by->data.size()), SQLITE_TRANSIENT);
      else if (auto* tp = std::get_if<TimePoint>(&v)) {
        std::string t = SqlTimeText(*tp);
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is essential here because t is
        // gone before the statement is stepped.
        rc = sqlite3_bind_text(st, k, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) return err();
    }
    return {};
  }

  static SqlValue value(sqlite3_stmt* st, int i) {
    // Goes by the type of this cell, not of the column, so one column may yield different types in
    // different rows.
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL:
        return SqlNull{};
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(st, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(st, i);
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(st, i);
        return SqlBytes{std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)))};
      }
      default: {
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                         static_cast<size_t>(sqlite3_column_bytes(st, i)));
        // A column declared as a date or time gives a date when its text reads as one.
        const char* decl = sqlite3_column_decltype(st, i);
        // The declared type is null for an expression such as count(*), whose text is therefore
        // never read as a date. Upper-casing lets datetime and Timestamp match too.
        std::string d = decl ? decl : "";
        for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (d.find("DATE") != std::string::npos || d.find("TIME") != std::string::npos)
          if (auto tp = ParseSqlTime(text)) return *tp;
        return text;
      }
    }
  }

  std::mutex mu_;
  sqlite3* db_;
};

Result<std::unique_ptr<SqlConn>> openSqlite(const std::string& connstr) {
  sqlite3* db = nullptr;
  // The full mutex mode lets Interrupt reach the handle from another thread while a statement
  // runs, and the URI flag accepts file: names with options.
  int rc =
      sqlite3_open_v2(connstr.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It holds the message and must
    // still be closed; when there is none, the text comes from the result code.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Unexpected(Error::New(why));
  }
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<SqlConn>(new SqliteConn(db));
}

}  // namespace

// Driver names are matched exactly, case included. SQLite opens a local database and is the one
// driver here that gets no ctx.
Result<std::unique_ptr<SqlConn>> SqlOpen(const std::string& driver, const std::string& connstr, const Context& ctx) {
  if (driver == "postgres") return openPostgres(connstr, ctx);
  if (driver == "sqlite") return openSqlite(connstr);
  if (driver == "mysql") return OpenMysql(connstr, ctx);
  if (driver == "mssql" || driver == "sqlserver") return OpenFreeTDS(connstr, ctx);
  // Both names lead to one driver; the second passes true for the extra flag.
  if (driver == "firebirdsql" || driver == "firebirdsql_createdb")
    return OpenFirebird(connstr, driver == "firebirdsql_createdb", ctx);
  // Names that are known but have no driver get their own message, so a script's author can tell
  // them from a misspelt name.
  if (driver == "oracle" || driver == "n1ql" || driver == "bigquery")
    return Unexpected(Errorf("sql: the %q driver is not available in this build", driver));
  return Unexpected(Errorf("sql: unknown driver %q (forgotten import?)", driver));
}

}  // namespace vorn::jsapi
