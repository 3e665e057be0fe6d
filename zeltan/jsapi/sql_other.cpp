// sql_other.cpp — the SQL Server (FreeTDS db-lib) and Firebird (fbclient) drivers of the scripts'
// SQL client. Both connect and check the connection; SQL Server runs statements without
// parameters; Firebird attaches or creates the database and runs statements and queries with
// parameters, cancelled from another thread at the run's deadline. Neither library's connect takes
// a context: the server's port is dialled first within the run's time, and the login's own wait is
// bounded by what is left of it.
#include <ibase.h>
#include <sybdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "platform/net.h"
#include "zeltan/jsapi/sql_internal.h"

namespace vorn::jsapi {
namespace {

using namespace std::chrono_literals;

// How far a connect may go past the end of its context: a library that counts its waits in whole
// seconds is stopped at the last count that ends within this of the deadline.
constexpr auto kDeadlineSlack = 500ms;

// timeLeft: what is left of ctx's time; nullopt when it has no deadline.
std::optional<std::chrono::milliseconds> timeLeft(const Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::system_clock::now());
}

// endedBy: ctx's error once ctx has ended or ends within the slack (waiting for that end), so that
// a connect a library gave up just before the deadline fails as the deadline's; else none.
Error endedBy(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  auto d = ctx.Deadline();
  if (!d || std::chrono::system_clock::now() + kDeadlineSlack < *d) return {};
  (void)ctx.WaitUntil(*d + kDeadlineSlack);
  return ctx.Err();
}

// reachable dials the server's port within limit and ctx and hangs up: a server that never takes
// the connection fails here, at ctx's end (with ctx's error), instead of in a library connect that
// cannot be cut.
Error reachable(const Context& ctx, const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  auto fd = platform::DialTCP(ctx, host, port, limit);
  if (fd) return {};
  if (Error e = ctx.Err()) return e;
  return fd.error();
}

// ---- connection-string pieces ---------------------------------------------------------------------

struct Target {
  std::string user, password, host = "127.0.0.1", port, database;
};

std::string lowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// takeCredentials removes "user:password@" from the front of rest into t.
void takeCredentials(std::string& rest, Target& t) {
  auto at = rest.rfind('@');
  if (at == std::string::npos) return;
  std::string cred = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto c = cred.find(':');
  t.user = cred.substr(0, c);
  if (c != std::string::npos) t.password = cred.substr(c + 1);
}

// sqlserver://user:password@host:port?database=db, or key=value pairs separated by ";".
Target parseSqlServer(const std::string& cs) {
  Target t;
  t.port = "1433";
  if (cs.rfind("sqlserver://", 0) == 0) {
    std::string rest = cs.substr(12);
    auto q = rest.find('?');
    std::string query = q == std::string::npos ? "" : rest.substr(q + 1);
    rest = rest.substr(0, q);
    takeCredentials(rest, t);
    auto slash = rest.find('/');
    rest = rest.substr(0, slash);
    auto c = rest.rfind(':');
    t.host = rest.substr(0, c);
    if (c != std::string::npos) t.port = rest.substr(c + 1);
    for (size_t p = 0; p < query.size();) {
      auto amp = query.find('&', p);
      std::string kv = query.substr(p, amp == std::string::npos ? std::string::npos : amp - p);
      auto eq = kv.find('=');
      if (eq != std::string::npos && lowerText(kv.substr(0, eq)) == "database") t.database = kv.substr(eq + 1);
      if (amp == std::string::npos) break;
      p = amp + 1;
    }
    return t;
  }
  for (size_t p = 0; p < cs.size();) {
    auto semi = cs.find(';', p);
    std::string kv = cs.substr(p, semi == std::string::npos ? std::string::npos : semi - p);
    auto eq = kv.find('=');
    if (eq != std::string::npos) {
      std::string k = lowerText(kv.substr(0, eq)), v = kv.substr(eq + 1);
      while (!k.empty() && k.front() == ' ') k.erase(0, 1);
      if (k == "server" || k == "data source") {
        auto c = v.find(',');
        t.host = v.substr(0, c);
        if (c != std::string::npos) t.port = v.substr(c + 1);
      } else if (k == "port")
        t.port = v;
      else if (k == "user id" || k == "uid" || k == "user")
        t.user = v;
      else if (k == "password" || k == "pwd")
        t.password = v;
      else if (k == "database" || k == "initial catalog")
        t.database = v;
    }
    if (semi == std::string::npos) break;
    p = semi + 1;
  }
  return t;
}

// ---- SQL Server -----------------------------------------------------------------------------------

thread_local std::string tdsError;

// The login's own limit, as long as a run's time allows.
constexpr auto kTdsLoginLimit = 15s;

// The login under way on this thread: the library asks its error handler once a second (its login
// time) whether to go on waiting for the server, and the answer follows the run's context.
struct tdsLogin {
  const Context* ctx = nullptr;
  std::chrono::steady_clock::time_point giveUp;
};
thread_local const tdsLogin* tdsLoggingIn = nullptr;

// goOnWaiting: whether the login may wait one more second of the library's.
bool goOnWaiting(const tdsLogin& l) {
  if (std::chrono::steady_clock::now() + 1s > l.giveUp || l.ctx->IsDone()) return false;
  auto left = timeLeft(*l.ctx);
  return !left || *left + kDeadlineSlack >= 1s;
}

int onTdsError(DBPROCESS*, int, int dberr, int, char* dberrstr, char* oserrstr) {
  if (dberr == SYBETIME && tdsLoggingIn && goOnWaiting(*tdsLoggingIn)) return INT_CONTINUE;
  tdsError = dberrstr ? dberrstr : "unknown error";
  if (oserrstr && *oserrstr) tdsError += Sprintf(" (%s)", oserrstr);
  return INT_CANCEL;
}

int onTdsMessage(DBPROCESS*, DBINT, int, int severity, char* text, char*, char*, int) {
  if (severity > 10 && text) tdsError = text;
  return 0;
}

class TdsConn final : public SqlConn {
 public:
  explicit TdsConn(DBPROCESS* p) : p_(p) {}
  ~TdsConn() override {
    IgnoreError(TdsConn::Close(), "a destructor has nobody to report to; a script that cares calls close itself");
  }
  Error Ping() override {
    auto r = Query("SELECT 1", {});
    return r ? Error() : r.error();
  }
  Result<SqlExecResult> Exec(const std::string& sql, const std::vector<SqlValue>& params) override {
    auto r = run(sql, params, nullptr);
    if (!r) return Unexpected(r.error());
    SqlExecResult out;
    out.rowsAffected = *r;
    out.lastInsertIdError = "LastInsertId is not supported by this driver";
    return out;
  }
  Result<SqlRows> Query(const std::string& sql, const std::vector<SqlValue>& params) override {
    SqlRows rows;
    auto r = run(sql, params, &rows);
    if (!r) return Unexpected(r.error());
    return rows;
  }
  Error Close() override {
    if (p_) dbclose(p_);
    p_ = nullptr;
    return {};
  }
  bool Closed() const override { return p_ == nullptr; }
  void Interrupt() override {}

 private:
  Result<int64_t> run(const std::string& sql, const std::vector<SqlValue>& params, SqlRows* rows) {
    if (!p_) return Unexpected(Error::New("sql: database is closed"));
    if (!params.empty())
      return Unexpected(Error::New("mssql: statements with parameters are not available in this build"));
    tdsError.clear();
    if (dbcmd(p_, sql.c_str()) == FAIL || dbsqlexec(p_) == FAIL) return Unexpected(Error::New("mssql: " + tdsError));
    int64_t affected = 0;
    RETCODE rc;
    while ((rc = dbresults(p_)) == SUCCEED) {
      int n = dbnumcols(p_);
      if (rows && rows->columns.empty())
        for (int i = 1; i <= n; ++i) rows->columns.emplace_back(dbcolname(p_, i));
      while (dbnextrow(p_) != NO_MORE_ROWS) {
        if (!rows) continue;
        std::vector<SqlValue> row;
        for (int i = 1; i <= n; ++i) {
          BYTE* data = dbdata(p_, i);
          DBINT len = dbdatlen(p_, i);
          if (!data) {
            row.emplace_back(SqlNull{});
            continue;
          }
          int type = dbcoltype(p_, i);
          if (type == SYBINT1 || type == SYBINT2 || type == SYBINT4 || type == SYBINT8 || type == SYBBIT) {
            DBBIGINT v = 0;
            dbconvert(p_, type, data, len, SYBINT8, reinterpret_cast<BYTE*>(&v), sizeof v);
            row.emplace_back(static_cast<int64_t>(v));
          } else if (type == SYBFLT8 || type == SYBREAL) {
            DBFLT8 v = 0;
            dbconvert(p_, type, data, len, SYBFLT8, reinterpret_cast<BYTE*>(&v), sizeof v);
            row.emplace_back(static_cast<double>(v));
          } else if (type == SYBBINARY || type == SYBVARBINARY || type == SYBIMAGE) {
            row.emplace_back(SqlBytes{std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
          } else {
            std::string text(static_cast<size_t>(len) * 2 + 64, '\0');
            DBINT got = dbconvert(p_, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(text.data()),
                                  static_cast<DBINT>(text.size()));
            text.resize(got > 0 ? static_cast<size_t>(got) : 0);
            row.emplace_back(std::move(text));
          }
        }
        rows->rows.push_back(std::move(row));
      }
      if (DBCOUNT(p_) > 0) affected += DBCOUNT(p_);
    }
    if (rc == FAIL) return Unexpected(Error::New("mssql: " + tdsError));
    return affected;
  }
  DBPROCESS* p_;
};

// ---- Firebird -------------------------------------------------------------------------------------

std::string statusText(const ISC_STATUS* status) {
  std::string out;
  char buf[512];
  const ISC_STATUS* p = status;
  while (fb_interpret(buf, sizeof buf, &p)) {
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "firebird: unknown error" : out;
}

constexpr short kCharsetOctets = 1;  // CHARACTER SET OCTETS: raw bytes
constexpr short kCharsetUtf8 = 4;
constexpr ISC_LONG kUnixEpochMjd = 40587;  // 1970-01-01 as a Firebird day number (days since 1858-11-17)
constexpr int64_t kTimeUnitsPerSecond = ISC_TIME_SECONDS_PRECISION;  // Firebird times count 1/10000 s

// An XSQLDA with room for n variables, freed with its owner.
struct Sqlda {
  explicit Sqlda(short n) : mem(XSQLDA_LENGTH(n < 1 ? 1 : n), '\0') {
    get()->version = SQLDA_VERSION1;
    get()->sqln = n < 1 ? 1 : n;
  }
  XSQLDA* get() { return reinterpret_cast<XSQLDA*>(mem.data()); }
  std::string mem;
};

TimePoint fromFirebird(ISC_DATE days, ISC_TIME units) {
  auto secs = std::chrono::seconds((static_cast<int64_t>(days) - kUnixEpochMjd) * 86400 + units / kTimeUnitsPerSecond);
  auto micros = std::chrono::microseconds((units % kTimeUnitsPerSecond) * 100);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(secs + micros));
}

ISC_TIMESTAMP toFirebird(TimePoint t) {
  auto units = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count() / 100;
  constexpr int64_t perDay = 86400 * kTimeUnitsPerSecond;
  int64_t days = units / perDay, rest = units % perDay;
  if (rest < 0) rest += perDay, --days;
  return ISC_TIMESTAMP{static_cast<ISC_DATE>(days + kUnixEpochMjd), static_cast<ISC_TIME>(rest)};
}

std::string timeText(ISC_TIME units) {
  int64_t s = units / kTimeUnitsPerSecond;
  return Sprintf("%02d:%02d:%02d.%04d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                 static_cast<int>(s % 60), static_cast<int>(units % kTimeUnitsPerSecond));
}

// scaled: a NUMERIC/DECIMAL column's integer with its (negative) decimal scale as a number.
double scaled(int64_t v, short scale) {
  double d = static_cast<double>(v);
  for (short i = 0; i > scale; --i) d /= 10;
  return d;
}

class FbConn final : public SqlConn {
 public:
  explicit FbConn(isc_db_handle db) : db_(db) {}
  ~FbConn() override {
    IgnoreError(FbConn::Close(), "a destructor has nobody to report to; a script that cares calls close itself");
  }
  Error Ping() override {
    ISC_STATUS_ARRAY st;
    char items[] = {isc_info_ods_version, isc_info_end};
    char res[64];
    if (isc_database_info(st, &db_, sizeof items, items, sizeof res, res)) return Error::New(statusText(st));
    return {};
  }
  Result<SqlExecResult> Exec(const std::string& sql, const std::vector<SqlValue>& params) override {
    SqlExecResult out;
    if (Error e = run(sql, params, nullptr, &out.rowsAffected)) return Unexpected(e);
    out.lastInsertIdError = "LastInsertId is not supported by this driver";
    return out;
  }
  Result<SqlRows> Query(const std::string& sql, const std::vector<SqlValue>& params) override {
    SqlRows rows;
    int64_t affected = 0;
    if (Error e = run(sql, params, &rows, &affected)) return Unexpected(e);
    return rows;
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    if (!db_) return {};
    ISC_STATUS_ARRAY st;
    bool bad = isc_detach_database(st, &db_) != 0;
    db_ = 0;
    return bad ? Error::New(statusText(st)) : Error();
  }
  bool Closed() const override { return db_ == 0; }
  // Interrupt cancels the request that runs on the attachment now; the call under way fails with
  // the server's "operation was cancelled".
  void Interrupt() override {
    std::lock_guard lk(mu_);
    if (!db_) return;
    ISC_STATUS_ARRAY st;
    (void)fb_cancel_operation(st, &db_, fb_cancel_raise);
  }

 private:
  // One statement in a transaction of its own, committed when it succeeded (rolled back when not);
  // with rows, the result's columns and every row are read before the commit.
  Error run(const std::string& sql, const std::vector<SqlValue>& params, SqlRows* rows, int64_t* affected) {
    if (!db_) return Error::New("sql: database is closed");
    ISC_STATUS_ARRAY st;
    isc_tr_handle tr = 0;
    if (isc_start_transaction(st, &tr, 1, &db_, 0, nullptr)) return Error::New(statusText(st));
    isc_stmt_handle stmt = 0;
    Error e = statement(st, tr, stmt, sql, params, rows, affected);
    ISC_STATUS_ARRAY ignored;
    if (stmt) (void)isc_dsql_free_statement(ignored, &stmt, DSQL_drop);
    if (e) {
      (void)isc_rollback_transaction(ignored, &tr);
      return e;
    }
    if (isc_commit_transaction(st, &tr)) {
      std::string why = statusText(st);
      (void)isc_rollback_transaction(ignored, &tr);
      return Error::New(why);
    }
    return {};
  }

  Error statement(ISC_STATUS* st, isc_tr_handle& tr, isc_stmt_handle& stmt, const std::string& sql,
                  const std::vector<SqlValue>& params, SqlRows* rows, int64_t* affected) {
    if (isc_dsql_allocate_statement(st, &db_, &stmt)) return Error::New(statusText(st));
    Sqlda out(1);
    if (isc_dsql_prepare(st, &tr, &stmt, 0, sql.c_str(), SQL_DIALECT_V6, out.get())) return Error::New(statusText(st));
    if (out.get()->sqld > out.get()->sqln) {
      out = Sqlda(out.get()->sqld);
      if (isc_dsql_describe(st, &stmt, SQLDA_VERSION1, out.get())) return Error::New(statusText(st));
    }
    Sqlda in(static_cast<short>(params.size()));
    if (isc_dsql_describe_bind(st, &stmt, SQLDA_VERSION1, in.get())) return Error::New(statusText(st));
    if (static_cast<size_t>(in.get()->sqld) != params.size())
      return Errorf("firebirdsql: the statement takes %d parameters, %d given", in.get()->sqld,
                    static_cast<int>(params.size()));
    std::vector<std::string> inBufs(params.size());
    std::vector<ISC_SHORT> inInds(params.size());
    for (size_t i = 0; i < params.size(); ++i)
      if (Error e = bind(st, tr, in.get()->sqlvar[i], params[i], inBufs[i], inInds[i])) return e;

    XSQLDA* o = out.get();
    std::vector<std::string> outBufs(static_cast<size_t>(o->sqld));
    std::vector<ISC_SHORT> outInds(static_cast<size_t>(o->sqld));
    for (short i = 0; i < o->sqld; ++i) {
      XSQLVAR& v = o->sqlvar[i];
      size_t len = static_cast<size_t>(v.sqllen) + ((v.sqltype & ~1) == SQL_VARYING ? 2 : 0);
      outBufs[static_cast<size_t>(i)].assign(len < 8 ? 8 : len, '\0');
      v.sqldata = outBufs[static_cast<size_t>(i)].data();
      v.sqlind = &outInds[static_cast<size_t>(i)];
      if (rows) rows->columns.emplace_back(v.aliasname, static_cast<size_t>(v.aliasname_length));
    }

    int type = statementType(st, stmt);
    if (type < 0) return Error::New(statusText(st));
    bool cursor = type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
    // A statement that hands back one row without a cursor (EXECUTE PROCEDURE, RETURNING).
    bool singleton = !cursor && o->sqld > 0;
    if (isc_dsql_execute2(st, &tr, &stmt, SQLDA_VERSION1, params.empty() ? nullptr : in.get(), singleton ? o : nullptr))
      return Error::New(statusText(st));
    if (singleton && rows) {
      auto row = readRow(st, tr, o);
      if (!row) return row.error();
      rows->rows.push_back(std::move(*row));
    }
    if (cursor && rows) {
      ISC_STATUS fetched;
      while ((fetched = isc_dsql_fetch(st, &stmt, SQLDA_VERSION1, o)) == 0) {
        auto row = readRow(st, tr, o);
        if (!row) return row.error();
        rows->rows.push_back(std::move(*row));
      }
      if (fetched != 100) return Error::New(statusText(st));
    }
    *affected = changedRows(stmt);
    return {};
  }

  static int statementType(ISC_STATUS* st, isc_stmt_handle& stmt) {
    char item = isc_info_sql_stmt_type, res[16];
    if (isc_dsql_sql_info(st, &stmt, 1, &item, sizeof res, res) || res[0] != isc_info_sql_stmt_type) return -1;
    short len = static_cast<short>(isc_portable_integer(reinterpret_cast<ISC_UCHAR*>(res + 1), 2));
    return static_cast<int>(isc_portable_integer(reinterpret_cast<ISC_UCHAR*>(res + 3), len));
  }

  // changedRows: the rows the statement inserted, updated or deleted, as the server counts them.
  static int64_t changedRows(isc_stmt_handle& stmt) {
    ISC_STATUS_ARRAY st;
    char item = isc_info_sql_records, res[64];
    if (isc_dsql_sql_info(st, &stmt, 1, &item, sizeof res, res) || res[0] != isc_info_sql_records) return 0;
    int64_t total = 0;
    for (const char* p = res + 3; p < res + sizeof res && *p != isc_info_end;) {
      char kind = *p;
      short len = static_cast<short>(isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(p + 1), 2));
      if (p + 3 + len > res + sizeof res) break;
      int64_t n = isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(p + 3), len);
      if (kind == isc_info_req_insert_count || kind == isc_info_req_update_count || kind == isc_info_req_delete_count)
        total += n;
      p += 3 + len;
    }
    return total;
  }

  // bind sets one input variable from a value: the variable takes the value's own type and the
  // server converts it to what the statement expects; texts and bytes for a blob become a blob.
  Error bind(ISC_STATUS* st, isc_tr_handle& tr, XSQLVAR& v, const SqlValue& value, std::string& buf, ISC_SHORT& ind) {
    ind = 0;
    v.sqlind = &ind;
    auto put = [&](short type, const void* data, size_t n) {
      v.sqltype = static_cast<ISC_SHORT>(type | 1);
      v.sqlscale = 0;
      v.sqllen = static_cast<ISC_SHORT>(n);
      buf.assign(static_cast<const char*>(data), n);
      v.sqldata = buf.data();
    };
    const std::string* text = std::get_if<std::string>(&value);
    if (auto* b = std::get_if<SqlBytes>(&value)) text = &b->data;
    if (std::holds_alternative<SqlNull>(value)) {
      v.sqltype = static_cast<ISC_SHORT>(v.sqltype | 1);
      buf.assign(static_cast<size_t>(v.sqllen) + 2, '\0');
      v.sqldata = buf.data();
      ind = -1;
    } else if (auto* n = std::get_if<int64_t>(&value)) {
      put(SQL_INT64, n, sizeof *n);
    } else if (auto* d = std::get_if<double>(&value)) {
      put(SQL_DOUBLE, d, sizeof *d);
    } else if (auto* bo = std::get_if<bool>(&value)) {
      FB_BOOLEAN fb = *bo ? FB_TRUE : FB_FALSE;
      put(SQL_BOOLEAN, &fb, sizeof fb);
    } else if (auto* tp = std::get_if<TimePoint>(&value)) {
      ISC_TIMESTAMP ts = toFirebird(*tp);
      put(SQL_TIMESTAMP, &ts, sizeof ts);
    } else if (text && (v.sqltype & ~1) == SQL_BLOB) {
      ISC_QUAD id{};
      isc_blob_handle blob = 0;
      if (isc_create_blob2(st, &db_, &tr, &blob, &id, 0, nullptr)) return Error::New(statusText(st));
      for (size_t at = 0; at < text->size(); at += 32768) {
        auto n = static_cast<unsigned short>(std::min<size_t>(32768, text->size() - at));
        if (isc_put_segment(st, &blob, n, text->data() + at)) {
          std::string why = statusText(st);
          ISC_STATUS_ARRAY ignored;
          (void)isc_cancel_blob(ignored, &blob);
          return Error::New(why);
        }
      }
      if (isc_close_blob(st, &blob)) return Error::New(statusText(st));
      put(SQL_BLOB, &id, sizeof id);
    } else if (text) {
      if (text->size() > 32765)
        return Error::New("firebirdsql: a text parameter longer than 32765 bytes needs a blob column");
      put(SQL_TEXT, text->data(), text->size());
      v.sqlsubtype = std::holds_alternative<SqlBytes>(value) ? kCharsetOctets : kCharsetUtf8;
    }
    return {};
  }

  Result<std::vector<SqlValue>> readRow(ISC_STATUS* st, isc_tr_handle& tr, XSQLDA* o) {
    std::vector<SqlValue> row;
    row.reserve(static_cast<size_t>(o->sqld));
    for (short i = 0; i < o->sqld; ++i) {
      auto v = readValue(st, tr, o->sqlvar[i]);
      if (!v) return Unexpected(v.error());
      row.push_back(std::move(*v));
    }
    return row;
  }

  Result<SqlValue> readValue(ISC_STATUS* st, isc_tr_handle& tr, const XSQLVAR& v) {
    if ((v.sqltype & 1) && *v.sqlind < 0) return SqlValue(SqlNull{});
    const char* p = v.sqldata;
    auto load = [p]<class T>(T* out) {
      std::memcpy(out, p, sizeof *out);
      return *out;
    };
    switch (v.sqltype & ~1) {
      case SQL_NULL:
        return SqlValue(SqlNull{});
      case SQL_BOOLEAN:
        return SqlValue(*reinterpret_cast<const unsigned char*>(p) != 0);
      case SQL_SHORT: {
        int16_t n;
        return v.sqlscale < 0 ? SqlValue(scaled(load(&n), v.sqlscale)) : SqlValue(static_cast<int64_t>(load(&n)));
      }
      case SQL_LONG: {
        int32_t n;
        return v.sqlscale < 0 ? SqlValue(scaled(load(&n), v.sqlscale)) : SqlValue(static_cast<int64_t>(load(&n)));
      }
      case SQL_INT64: {
        int64_t n;
        return v.sqlscale < 0 ? SqlValue(scaled(load(&n), v.sqlscale)) : SqlValue(load(&n));
      }
      case SQL_FLOAT: {
        float f;
        return SqlValue(static_cast<double>(load(&f)));
      }
      case SQL_DOUBLE:
      case SQL_D_FLOAT: {
        double d;
        return SqlValue(load(&d));
      }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        load(&ts);
        return SqlValue(fromFirebird(ts.timestamp_date, ts.timestamp_time));
      }
      case SQL_TYPE_DATE: {
        ISC_DATE d;
        return SqlValue(fromFirebird(load(&d), 0));
      }
      case SQL_TYPE_TIME: {
        ISC_TIME t;
        return SqlValue(timeText(load(&t)));
      }
      case SQL_TEXT: {
        std::string s(p, static_cast<size_t>(v.sqllen));
        if (v.sqlsubtype == kCharsetOctets) return SqlValue(SqlBytes{std::move(s)});
        while (!s.empty() && s.back() == ' ') s.pop_back();  // CHAR comes padded to its byte length
        return SqlValue(std::move(s));
      }
      case SQL_VARYING: {
        uint16_t n;
        load(&n);
        std::string s(p + 2, n);
        if (v.sqlsubtype == kCharsetOctets) return SqlValue(SqlBytes{std::move(s)});
        return SqlValue(std::move(s));
      }
      case SQL_BLOB: {
        ISC_QUAD id;
        load(&id);
        auto data = readBlob(st, tr, id);
        if (!data) return Unexpected(data.error());
        if (v.sqlsubtype == isc_blob_text) return SqlValue(std::move(*data));
        return SqlValue(SqlBytes{std::move(*data)});
      }
      default:
        return Unexpected(Errorf("firebirdsql: column %s: values of SQL type %d are not supported",
                                 std::string(v.aliasname, static_cast<size_t>(v.aliasname_length)).c_str(),
                                 v.sqltype & ~1));
    }
  }

  Result<std::string> readBlob(ISC_STATUS* st, isc_tr_handle& tr, ISC_QUAD& id) {
    isc_blob_handle blob = 0;
    if (isc_open_blob2(st, &db_, &tr, &blob, &id, 0, nullptr)) return Unexpected(Error::New(statusText(st)));
    std::string out;
    char seg[32768];
    for (;;) {
      unsigned short got = 0;
      ISC_STATUS rc = isc_get_segment(st, &blob, &got, sizeof seg, seg);
      if (rc != 0 && rc != isc_segment) break;
      out.append(seg, got);
    }
    bool ended = st[1] == isc_segstr_eof;
    std::string why = ended ? "" : statusText(st);
    ISC_STATUS_ARRAY ignored;
    (void)isc_close_blob(ignored, &blob);
    if (!ended) return Unexpected(Error::New(why));
    return out;
  }

  std::mutex mu_;  // the handle against a cancel from the watchdog
  isc_db_handle db_;
};

}  // namespace

Result<std::unique_ptr<SqlConn>> OpenFreeTDS(const std::string& connstr, const Context& ctx) {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(onTdsError);
    dbmsghandle(onTdsMessage);
    // The login time is the library's and the process's: one second, so that the error handler
    // decides once a second whether the login goes on (tdsLogin).
    dbsetlogintime(1);
  });
  Target t = parseSqlServer(connstr);
  const auto giveUp = std::chrono::steady_clock::now() + kTdsLoginLimit;
  std::string server = t.host + ":" + t.port;
  if (Error e = reachable(ctx, t.host, t.port, kTdsLoginLimit)) {
    if (Error end = endedBy(ctx)) return Unexpected(Errorf("mssql: connect: %w", end));
    return Unexpected(Errorf("mssql: unable to open tcp connection with host '%s': %w", server, e));
  }
  LOGINREC* login = dblogin();
  if (!login) return Unexpected(Error::New("mssql: cannot make a login record"));
  DBSETLUSER(login, t.user.c_str());
  DBSETLPWD(login, t.password.c_str());
  DBSETLAPP(login, "vornd");
  // A 7.x login only: a server that does not answer it is not tried again with the 5.0 protocol,
  // whose login, once timed out, the library never gives up.
  DBSETLVERSION(login, DBVERSION_74);
  tdsError.clear();
  const tdsLogin state{&ctx, giveUp};
  tdsLoggingIn = &state;
  DBPROCESS* p = dbopen(login, server.c_str());
  tdsLoggingIn = nullptr;
  dbloginfree(login);
  if (!p) {
    if (Error e = endedBy(ctx)) return Unexpected(Errorf("mssql: connect: %w", e));
    return Unexpected(Error::New("mssql: unable to open tcp connection with host '" + server + "': " + tdsError));
  }
  if (!t.database.empty() && dbuse(p, t.database.c_str()) == FAIL) {
    std::string why = tdsError;
    dbclose(p);
    return Unexpected(Error::New("mssql: " + why));
  }
  return std::unique_ptr<SqlConn>(new TdsConn(p));
}

// The longest a Firebird connect waits for the server's answer, as long as a run's time allows.
constexpr auto kFbConnectLimit = 30s;

// fbConnectSeconds: the server's answer is waited for the whole seconds of the limit that end
// within the slack of ctx's end (at least one).
int32_t fbConnectSeconds(const Context& ctx) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kFbConnectLimit);
  if (auto left = timeLeft(ctx)) limit = std::min(limit, *left + kDeadlineSlack);
  return static_cast<int32_t>(std::max<int64_t>(1, limit.count() / 1000));
}

Result<std::unique_ptr<SqlConn>> OpenFirebird(const std::string& connstr, bool create, const Context& ctx) {
  // user:password@host[:port]/path
  Target t;
  std::string rest = connstr;
  takeCredentials(rest, t);
  auto slash = rest.find('/');
  if (slash == std::string::npos)
    return Unexpected(Error::New("firebirdsql: the connection string names no database path"));
  std::string hostPort = rest.substr(0, slash), path = rest.substr(slash);
  auto colon = hostPort.find(':');
  std::string host = hostPort.substr(0, colon), port = colon == std::string::npos ? "3050" : hostPort.substr(colon + 1);
  if (host.empty()) host = "127.0.0.1";
  std::string name = host + "/" + port + ":" + path;
  // The library's own connect cannot be cut and waits for the system's limit when the server never
  // takes the connection: the port is tried first. Its wait for the server's answer has a limit of
  // its own (isc_dpb_connect_timeout).
  if (Error e = reachable(ctx, host, port, kFbConnectLimit)) {
    if (Error end = endedBy(ctx)) return Unexpected(Errorf("firebirdsql: connect: %w", end));
    return Unexpected(Errorf("firebirdsql: unable to complete network request to host %q: %w", host, e));
  }
  std::string dpb;
  dpb.push_back(static_cast<char>(isc_dpb_version1));
  auto add = [&](char tag, const std::string& v) {
    dpb.push_back(tag);
    dpb.push_back(static_cast<char>(v.size()));
    dpb += v;
  };
  add(static_cast<char>(isc_dpb_user_name), t.user);
  add(static_cast<char>(isc_dpb_password), t.password);
  add(static_cast<char>(isc_dpb_lc_ctype), "UTF8");  // texts travel as UTF-8 whatever a column's character set
  const int32_t waitSecs = fbConnectSeconds(ctx);
  dpb.push_back(static_cast<char>(isc_dpb_connect_timeout));
  dpb.push_back(4);
  for (int i = 0; i < 4; ++i) dpb.push_back(static_cast<char>((waitSecs >> (8 * i)) & 0xff));  // little-endian
  // A failure at the end of ctx is ctx's.
  auto failed = [&ctx](std::string why) -> Result<std::unique_ptr<SqlConn>> {
    if (Error e = endedBy(ctx)) return Unexpected(Errorf("firebirdsql: connect: %w", e));
    return Unexpected(Error::New(std::move(why)));
  };
  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  if (create) {
    std::string createDpb = dpb;
    createDpb +=
        {static_cast<char>(isc_dpb_sql_dialect), 4, SQL_DIALECT_V6, 0, 0, 0};  // a new database speaks dialect 3
    if (!isc_create_database(st, 0, name.c_str(), &db, static_cast<short>(createDpb.size()), createDpb.data(), 0))
      return std::unique_ptr<SqlConn>(new FbConn(db));
    // The database may exist already: it is attached instead, and the creation's error stands
    // when that fails too.
    std::string why = statusText(st);
    if (Error e = endedBy(ctx)) return Unexpected(Errorf("firebirdsql: connect: %w", e));
    db = 0;
    if (isc_attach_database(st, 0, name.c_str(), &db, static_cast<short>(dpb.size()), dpb.data())) return failed(why);
    return std::unique_ptr<SqlConn>(new FbConn(db));
  }
  if (isc_attach_database(st, 0, name.c_str(), &db, static_cast<short>(dpb.size()), dpb.data()))
    return failed(statusText(st));
  return std::unique_ptr<SqlConn>(new FbConn(db));
}

}  // namespace vorn::jsapi
