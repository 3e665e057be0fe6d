// sql.h — the SQL client of scripts as plain C++: drivers chosen by name over the databases' own C
// client libraries, so statements and their placeholders ($1, ?) reach the driver unchanged.
//
// Connection strings: "postgres" takes libpq's key=value form or a postgres:// URL; "sqlite" a
// file name or a file: URI; "mysql" the form user:password@tcp(host:port)/database?param=value
// (also unix(/path/to/socket)); "mssql"/"sqlserver" sqlserver://user:password@host:port?database=db
// or key=value pairs (server, port, user id, password, database); "firebirdsql" and
// "firebirdsql_createdb" user:password@host:port/path/to/database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace vorn::jsapi {

struct SqlNull {};
struct SqlBytes {
  std::string data;
};
using SqlValue = std::variant<SqlNull, int64_t, double, bool, std::string, SqlBytes, TimePoint>;

struct SqlExecResult {
  // Empty errors mean the value is known.
  int64_t lastInsertId = 0, rowsAffected = 0;
  std::string lastInsertIdError, rowsAffectedError;
};

struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
};

class SqlConn {
 public:
  virtual ~SqlConn() = default;
  [[nodiscard]] virtual Error Ping() = 0;
  [[nodiscard]] virtual Result<SqlExecResult> Exec(const std::string& sql, const std::vector<SqlValue>& params) = 0;
  [[nodiscard]] virtual Result<SqlRows> Query(const std::string& sql, const std::vector<SqlValue>& params) = 0;
  // Close ends the connection; a second Close gives no error.
  [[nodiscard]] virtual Error Close() = 0;
  // Interrupt asks a call under way on another thread to stop (where the driver offers it).
  virtual void Interrupt() = 0;
  [[nodiscard]] virtual bool Closed() const = 0;
};

// SqlOpen opens a connection for the driver name (exact, lower case) and connection string. The
// dial and the login wait for the server no longer than ctx lasts (the PostgreSQL and MySQL
// drivers; the others by their own time-outs).
[[nodiscard]] Result<std::unique_ptr<SqlConn>> SqlOpen(const std::string& driver, const std::string& connstr,
                                                       const Context& ctx = Background());

}  // namespace vorn::jsapi
