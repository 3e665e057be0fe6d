// sql_other.cpp — the SQL Server (FreeTDS db-lib) and Firebird (fbclient) drivers of the scripts'
// SQL client. Both connect and check the connection; SQL Server runs statements without
// parameters; Firebird attaches or creates the database and runs statements without rows.
#include <ibase.h>
#include <sybdb.h>

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "zeltan/jsapi/sql_internal.h"

namespace vorn::jsapi {
namespace {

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
      } else if (k == "port") t.port = v;
      else if (k == "user id" || k == "uid" || k == "user") t.user = v;
      else if (k == "password" || k == "pwd") t.password = v;
      else if (k == "database" || k == "initial catalog") t.database = v;
    }
    if (semi == std::string::npos) break;
    p = semi + 1;
  }
  return t;
}

// ---- SQL Server -----------------------------------------------------------------------------------

thread_local std::string tdsError;

int onTdsError(DBPROCESS*, int, int, int, char* dberrstr, char* oserrstr) {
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
  ~TdsConn() override { (void)TdsConn::Close(); }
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
    if (!params.empty()) return Unexpected(Error::New("mssql: statements with parameters are not available in this build"));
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
            DBINT got = dbconvert(p_, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(text.data()), static_cast<DBINT>(text.size()));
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

class FbConn final : public SqlConn {
 public:
  explicit FbConn(isc_db_handle db) : db_(db) {}
  ~FbConn() override { (void)FbConn::Close(); }
  Error Ping() override {
    ISC_STATUS_ARRAY st;
    char items[] = {isc_info_ods_version, isc_info_end};
    char res[64];
    if (isc_database_info(st, &db_, sizeof items, items, sizeof res, res)) return Error::New(statusText(st));
    return {};
  }
  Result<SqlExecResult> Exec(const std::string& sql, const std::vector<SqlValue>& params) override {
    if (!db_) return Unexpected(Error::New("sql: database is closed"));
    if (!params.empty()) return Unexpected(Error::New("firebirdsql: statements with parameters are not available in this build"));
    ISC_STATUS_ARRAY st;
    isc_tr_handle tr = 0;
    if (isc_start_transaction(st, &tr, 1, &db_, 0, nullptr)) return Unexpected(Error::New(statusText(st)));
    if (isc_dsql_execute_immediate(st, &db_, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr)) {
      std::string why = statusText(st);
      isc_rollback_transaction(st, &tr);
      return Unexpected(Error::New(why));
    }
    if (isc_commit_transaction(st, &tr)) return Unexpected(Error::New(statusText(st)));
    SqlExecResult out;
    out.lastInsertIdError = "LastInsertId is not supported by this driver";
    out.rowsAffectedError = "RowsAffected is not available in this build";
    return out;
  }
  Result<SqlRows> Query(const std::string&, const std::vector<SqlValue>&) override {
    return Unexpected(Error::New("firebirdsql: queries are not available in this build"));
  }
  Error Close() override {
    if (!db_) return {};
    ISC_STATUS_ARRAY st;
    bool bad = isc_detach_database(st, &db_) != 0;
    db_ = 0;
    return bad ? Error::New(statusText(st)) : Error();
  }
  bool Closed() const override { return db_ == 0; }
  void Interrupt() override {}

 private:
  isc_db_handle db_;
};

}  // namespace

Result<std::unique_ptr<SqlConn>> OpenFreeTDS(const std::string& connstr) {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(onTdsError);
    dbmsghandle(onTdsMessage);
  });
  Target t = parseSqlServer(connstr);
  LOGINREC* login = dblogin();
  if (!login) return Unexpected(Error::New("mssql: cannot make a login record"));
  DBSETLUSER(login, t.user.c_str());
  DBSETLPWD(login, t.password.c_str());
  DBSETLAPP(login, "vornd");
  dbsetlogintime(15);
  tdsError.clear();
  std::string server = t.host + ":" + t.port;
  DBPROCESS* p = dbopen(login, server.c_str());
  dbloginfree(login);
  if (!p) return Unexpected(Error::New("mssql: unable to open tcp connection with host '" + server + "': " + tdsError));
  if (!t.database.empty() && dbuse(p, t.database.c_str()) == FAIL) {
    std::string why = tdsError;
    dbclose(p);
    return Unexpected(Error::New("mssql: " + why));
  }
  return std::unique_ptr<SqlConn>(new TdsConn(p));
}

Result<std::unique_ptr<SqlConn>> OpenFirebird(const std::string& connstr, bool create) {
  // user:password@host[:port]/path
  Target t;
  std::string rest = connstr;
  takeCredentials(rest, t);
  auto slash = rest.find('/');
  if (slash == std::string::npos) return Unexpected(Error::New("firebirdsql: the connection string names no database path"));
  std::string hostPort = rest.substr(0, slash), path = rest.substr(slash);
  auto colon = hostPort.find(':');
  std::string host = hostPort.substr(0, colon), port = colon == std::string::npos ? "3050" : hostPort.substr(colon + 1);
  std::string name = (host.empty() ? "127.0.0.1" : host) + "/" + port + ":" + path;
  std::string dpb;
  dpb.push_back(static_cast<char>(isc_dpb_version1));
  auto add = [&](char tag, const std::string& v) {
    dpb.push_back(tag);
    dpb.push_back(static_cast<char>(v.size()));
    dpb += v;
  };
  add(static_cast<char>(isc_dpb_user_name), t.user);
  add(static_cast<char>(isc_dpb_password), t.password);
  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  ISC_STATUS rc = create ? isc_create_database(st, 0, name.c_str(), &db, static_cast<short>(dpb.size()), dpb.data(), 0)
                         : 1;
  if (create && rc) {
    // An existing database is attached instead.
    db = 0;
    rc = isc_attach_database(st, 0, name.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  } else if (!create) {
    rc = isc_attach_database(st, 0, name.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  }
  if (rc) return Unexpected(Error::New(statusText(st)));
  return std::unique_ptr<SqlConn>(new FbConn(db));
}

}  // namespace vorn::jsapi
