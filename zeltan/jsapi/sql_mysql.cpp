// sql_mysql.cpp — the "mysql" driver of the scripts' SQL client on MariaDB Connector/C, with
// server-side prepared statements so "?" placeholders go to the server unchanged.
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/format.h"
#include "utilz/text.h"
#include "zeltan/jsapi/sql_internal.h"

namespace vorn::jsapi {
namespace {

struct MysqlDSN {
  std::string user, password, host = "127.0.0.1", socket, db;
  unsigned port = 3306;
  unsigned timeoutSec = 0;
};

// parseDSN reads user:password@net(address)/database?params; the password may hold "@" and ":".
Result<MysqlDSN> parseDSN(const std::string& dsn) {
  MysqlDSN d;
  auto slash = dsn.rfind('/');
  if (slash == std::string::npos)
    return Unexpected(Error::New("invalid DSN: missing the slash separating the database name"));
  std::string head = dsn.substr(0, slash), tail = dsn.substr(slash + 1);
  auto q = tail.find('?');
  d.db = tail.substr(0, q);
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(tail).substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      auto eq = kv.find('=');
      std::string k(kv.substr(0, eq)), v;
      if (eq != std::string_view::npos) {
        auto decoded = utilz::PercentDecode(kv.substr(eq + 1));
        if (!decoded) return Unexpected(Errorf("invalid DSN: %w", decoded.error()));
        v = std::move(*decoded);
      }
      if (k == "timeout") {
        const int64_t secs = utilz::ParseLeadingInt64(v);  // "5" or "5s"
        d.timeoutSec = static_cast<unsigned>(std::clamp<int64_t>(secs, 0, UINT32_MAX));
      }
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  auto at = head.rfind('@');
  std::string addr = head;
  if (at != std::string::npos) {
    std::string cred = head.substr(0, at);
    addr = head.substr(at + 1);
    auto colon = cred.find(':');
    d.user = cred.substr(0, colon);
    if (colon != std::string::npos) d.password = cred.substr(colon + 1);
  }
  if (!addr.empty()) {
    auto open = addr.find('(');
    std::string net = addr.substr(0, open), where;
    if (open != std::string::npos) {
      if (addr.back() != ')')
        return Unexpected(Error::New("invalid DSN: network address not terminated (missing closing brace)"));
      where = addr.substr(open + 1, addr.size() - open - 2);
    }
    if (net == "unix")
      d.socket = where;
    else if (net == "tcp" || net.empty()) {
      if (!where.empty()) {
        auto colon = where.rfind(':');
        d.host = where.substr(0, colon);
        if (colon != std::string::npos)
          d.port = static_cast<unsigned>(utilz::ParseLeadingInt64(std::string_view(where).substr(colon + 1)));
      }
    } else
      return Unexpected(Errorf("invalid DSN: unknown network %q", net));
  }
  return d;
}

class MysqlConn final : public SqlConn {
 public:
  explicit MysqlConn(MYSQL* m) : m_(m) {}
  ~MysqlConn() override {
    IgnoreError(MysqlConn::Close(), "a destructor has nobody to report to; a script that cares calls close itself");
  }

  Error Ping() override {
    if (!m_) return Error::New("sql: database is closed");
    return mysql_ping(m_) == 0 ? Error() : err(mysql_error(m_), mysql_errno(m_));
  }

  Result<SqlExecResult> Exec(const std::string& sql, const std::vector<SqlValue>& params) override {
    auto st = run(sql, params);
    if (!st) return Unexpected(st.error());
    SqlExecResult out;
    out.lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(st->get()));
    out.rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(st->get()));
    return out;
  }

  Result<SqlRows> Query(const std::string& sql, const std::vector<SqlValue>& params) override {
    auto st = run(sql, params);
    if (!st) return Unexpected(st.error());
    MYSQL_STMT* s = st->get();
    SqlRows out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (!meta) return out;
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> metaGuard(meta, mysql_free_result);
    bool yes = true;
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &yes);
    if (mysql_stmt_store_result(s) != 0) return Unexpected(stmtErr(s));
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      out.columns.emplace_back(fields[i].name);
      bufs[i].resize(fields[i].max_length + 1);
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = bufs[i].data();
      binds[i].buffer_length = static_cast<unsigned long>(bufs[i].size());
      binds[i].length = &lens[i];
      binds[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(s, binds.data()) != 0) return Unexpected(stmtErr(s));
    for (;;) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return Unexpected(stmtErr(s));
      std::vector<SqlValue> row;
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          row.emplace_back(SqlNull{});
          continue;
        }
        row.push_back(convert(fields[i], std::string(bufs[i].data(), std::min<size_t>(lens[i], bufs[i].size()))));
      }
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  Error Close() override {
    std::lock_guard lk(mu_);
    if (m_) mysql_close(m_);
    m_ = nullptr;
    return {};
  }
  bool Closed() const override { return m_ == nullptr; }
  // Interrupt shuts the connection's socket: a call waiting on the server returns with an error.
  void Interrupt() override {
    std::lock_guard lk(mu_);
    if (m_) ::shutdown(static_cast<int>(mysql_get_socket(m_)), SHUT_RDWR);
  }

 private:
  using StmtPtr = std::unique_ptr<MYSQL_STMT, my_bool (*)(MYSQL_STMT*)>;

  static Error err(const char* text, unsigned code) { return Errorf("Error %d: %s", static_cast<int>(code), text); }
  static Error stmtErr(MYSQL_STMT* s) { return err(mysql_stmt_error(s), mysql_stmt_errno(s)); }

  static SqlValue convert(const MYSQL_FIELD& f, std::string text) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        return utilz::ParseLeadingInt64(text);
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        return std::strtod(text.c_str(), nullptr);
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        if (auto tp = ParseSqlTime(text)) return *tp;
        return text;
      case MYSQL_TYPE_TINY_BLOB:
      case MYSQL_TYPE_MEDIUM_BLOB:
      case MYSQL_TYPE_LONG_BLOB:
      case MYSQL_TYPE_BLOB:
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_VAR_STRING:
        if (f.charsetnr == 63) return SqlBytes{std::move(text)};  // binary columns
        return text;
      default:
        return text;
    }
  }

  Result<StmtPtr> run(const std::string& sql, const std::vector<SqlValue>& params) {
    if (!m_) return Unexpected(Error::New("sql: database is closed"));
    StmtPtr st(mysql_stmt_init(m_), mysql_stmt_close);
    if (!st) return Unexpected(err(mysql_error(m_), mysql_errno(m_)));
    if (mysql_stmt_prepare(st.get(), sql.c_str(), sql.size()) != 0) return Unexpected(stmtErr(st.get()));
    unsigned long want = mysql_stmt_param_count(st.get());
    if (want != params.size())
      return Unexpected(
          Errorf("sql: expected %d arguments, got %d", static_cast<int>(want), static_cast<int>(params.size())));
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<std::string> texts(params.size());
    std::vector<int64_t> ints(params.size());
    std::vector<double> dbls(params.size());
    std::vector<MYSQL_TIME> times(params.size());
    std::vector<my_bool> isNull(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const SqlValue& v = params[i];
      if (std::holds_alternative<SqlNull>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
        isNull[i] = 1;
        b.is_null = &isNull[i];
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto* bo = std::get_if<bool>(&v)) {
        ints[i] = *bo ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto* d = std::get_if<double>(&v)) {
        dbls[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &dbls[i];
      } else if (auto* s = std::get_if<std::string>(&v)) {
        texts[i] = *s;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = static_cast<unsigned long>(texts[i].size());
      } else if (auto* by = std::get_if<SqlBytes>(&v)) {
        texts[i] = by->data;
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = texts[i].data();
        b.buffer_length = static_cast<unsigned long>(texts[i].size());
      } else if (auto* tp = std::get_if<TimePoint>(&v)) {
        auto secs = std::chrono::floor<std::chrono::seconds>(*tp);
        time_t tt = std::chrono::system_clock::to_time_t(secs);
        struct tm tm {};
        gmtime_r(&tt, &tm);
        MYSQL_TIME& t = times[i];
        std::memset(&t, 0, sizeof t);
        t.year = static_cast<unsigned>(tm.tm_year + 1900), t.month = static_cast<unsigned>(tm.tm_mon + 1);
        t.day = static_cast<unsigned>(tm.tm_mday), t.hour = static_cast<unsigned>(tm.tm_hour);
        t.minute = static_cast<unsigned>(tm.tm_min), t.second = static_cast<unsigned>(tm.tm_sec);
        t.second_part =
            static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(*tp - secs).count());
        t.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &t;
      }
    }
    if (!params.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) return Unexpected(stmtErr(st.get()));
    if (mysql_stmt_execute(st.get()) != 0) return Unexpected(stmtErr(st.get()));
    return st;
  }

  std::mutex mu_;
  MYSQL* m_;
};

}  // namespace

// How near the deadline a failed connect counts as ended by it.
constexpr auto kFailedConnectDeadlineSlack = std::chrono::milliseconds(250);

Result<std::unique_ptr<SqlConn>> OpenMysql(const std::string& connstr, const Context& ctx) {
  auto dsn = parseDSN(connstr);
  if (!dsn) return Unexpected(dsn.error());
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Unexpected(Error::New("mysql: out of memory"));
  if (dsn->timeoutSec > 0) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &dsn->timeoutSec);
  // The dial waits no longer than the time ctx has left, in the driver's whole seconds, and the
  // login's reads a second more (the calls after them are interrupted by the end of the run).
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::seconds>(*d - std::chrono::system_clock::now()).count();
    unsigned int secs = static_cast<unsigned int>(std::clamp<long long>(left, 1, 365LL * 24 * 3600));
    if (dsn->timeoutSec == 0 || secs < dsn->timeoutSec) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
    // A second more for the reads and writes, so that a query under way is ended by the run's
    // interrupt at the deadline rather than by the driver a moment before it.
    unsigned int ioSecs = secs + 1;
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &ioSecs);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &ioSecs);
  }
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, dsn->socket.empty() ? dsn->host.c_str() : nullptr, dsn->user.c_str(),
                          dsn->password.c_str(), dsn->db.empty() ? nullptr : dsn->db.c_str(),
                          dsn->socket.empty() ? dsn->port : 0, dsn->socket.empty() ? nullptr : dsn->socket.c_str(),
                          0)) {
    Error e = Errorf("Error %d: %s", static_cast<int>(mysql_errno(m)), mysql_error(m));
    mysql_close(m);
    // A failure at the deadline is the deadline's: the driver's whole seconds may end the wait a
    // moment before the context's own timer marks it as ended.
    if (auto d = ctx.Deadline(); d && std::chrono::system_clock::now() + kFailedConnectDeadlineSlack >= *d) {
      (void)ctx.WaitUntil(*d + kFailedConnectDeadlineSlack);
      if (Error cerr = ctx.Err()) return Unexpected(Errorf("mysql: connect: %w", cerr));
    }
    return Unexpected(e);
  }
  return std::unique_ptr<SqlConn>(new MysqlConn(m));
}

}  // namespace vorn::jsapi
