// The SQL client object through ZeltanEngine::Run: SQLite files, PostgreSQL, MariaDB and Firebird
// on loopback, and the clean failures of the driver without a server here.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/servers/servers.h"
#include "zeltan/test_util.h"

// The Firebird client keeps process-wide state (character-set converters, its big-number
// library) that it never frees; the sanitizer build reports it as leaked at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libtommath.so\nleak:__gconv_lookup_cache\nleak:__gconv_open\n";
}

namespace vorn::zeltan {
namespace {

using testing::Engine;
using testing::Tree;
using namespace std::chrono_literals;

struct Db {
  std::string driver, connstr, ph1, ph2, ph3, ph4, ph5, ph6, idType, blobType, bytesLiteral;
  // Where the dialects part: dropping a table that may not exist, a nullable timestamp column, the
  // table a SELECT without one needs, and names that the database reports in capitals.
  std::string dropItems = "DROP TABLE IF EXISTS items", stampType = "TIMESTAMP NULL", fromNothing = "";
  bool upperNames = false;
};

std::string jsq(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// The same script on every database: parameters, types, duplicate columns, bytes, catchable throws.
std::string roundTrip(const Db& d) {
  return "const DRIVER = " + jsq(d.driver) + ", CONN = " + jsq(d.connstr) + ";\n" + "const P = [" + jsq(d.ph1) + "," +
         jsq(d.ph2) + "," + jsq(d.ph3) + "," + jsq(d.ph4) + "," + jsq(d.ph5) + "," + jsq(d.ph6) + "];\n" +
         "const ID = " + jsq(d.idType) + ", BLOB = " + jsq(d.blobType) + ", BYTES = " + jsq(d.bytesLiteral) + ";\n" +
         "const DROP = " + jsq(d.dropItems) + ", STAMP = " + jsq(d.stampType) + ", NOTHING = " + jsq(d.fromNothing) +
         ", UPPER = " + (d.upperNames ? "true" : "false") + ";\n" + R"(
    const C = (n) => UPPER ? n.toUpperCase() : n;
    function eq(a, b, what) { if (a !== b) throw Error(what + ': ' + JSON.stringify(a) + ' !== ' + JSON.stringify(b)); }
    const db = new SqlCli('ignored').Driver(DRIVER).ConnString(CONN);
    eq(db._meta.driver, DRIVER, 'driver');
    eq(db.Connect(), true, 'connect');
    db.Exec(DROP);
    db.Exec('CREATE TABLE items (id ' + ID + ', name VARCHAR(40), amount DOUBLE PRECISION, flag BOOLEAN, stamp ' + STAMP + ', raw ' + BLOB + ')', []);
    const when = new Date(Date.UTC(2024, 2, 5, 14, 7, 9));
    const r = db.Exec('INSERT INTO items (name, amount, flag, stamp, raw) VALUES (' + P.slice(0, 5).join(', ') + ')',
                      ['first', 2.5, true, when, null]);
    eq(r.RowsAffected(), 1, 'rows affected');
    let id = null;
    try { id = r.LastInsertId(); } catch (e) { id = 'threw: ' + e.message; }
    db.Exec('INSERT INTO items (name, amount, flag, raw) VALUES (' + P[0] + ', ' + P[1] + ', ' + P[2] + ', ' + BYTES + ')', ['second', 7, false]);
    const rows = db.Query('SELECT name, amount, flag, stamp, raw FROM items WHERE name = ' + P[0], ['first']);
    eq(rows.length, 1, 'one row');
    const first = rows[0];
    eq(first[C('name')], 'first', 'text');
    eq(first[C('amount')], 2.5, 'double');
    eq(first[C('flag')] === true || first[C('flag')] === 1, true, 'boolean: ' + first[C('flag')]);
    eq(first[C('stamp')] instanceof Date && first[C('stamp')].getTime() === when.getTime(), true, 'date: ' + first[C('stamp')]);
    eq(first[C('raw')], null, 'null');
    const second = db.Query('SELECT raw, amount FROM items WHERE name = ' + P[0], ['second'])[0];
    eq(JSON.stringify(second[C('raw')]), '[1,2,255]', 'raw bytes');
    eq(second[C('amount')], 7, 'an integral number');
    eq(JSON.stringify(db.Query('SELECT name FROM items WHERE name = ' + P[0], ['none'])), '[]', 'no rows');
    const dup = db.Query('SELECT 1 AS a, 2 AS a' + NOTHING)[0];
    eq(JSON.stringify(dup), '{"' + C('a') + '":2}', 'the later column wins');
    eq(db.Close(), true, 'close');
    eq(db.Close(), true, 'close again');
    String(id);
  )";
}

void runOn(const Db& d, const std::string& lastIdNote) {
  Engine t;
  EXPECT_SCRIPT_OK(t, roundTrip(d) + "if (String(id) !== " + jsq(lastIdNote) + ") throw Error('LastInsertId: ' + id);");
  // A statement after Close ends the run; so does a failing statement inside try.
  Error err = t.run("const db = new SqlCli().Driver(" + jsq(d.driver) + ").ConnString(" + jsq(d.connstr) +
                    "); db.Connect(); db.Close(); try { db.Exec('SELECT 1'); } finally { Log('finally'); }");
  EXPECT_TRUE(err) << d.driver;
  err = t.run(
      "const db = new SqlCli().Driver(" + jsq(d.driver) + ").ConnString(" + jsq(d.connstr) +
      "); db.Connect(); try { db.Query('SELECT no_such_column FROM no_such_table'); } catch (e) { Log('caught'); }");
  EXPECT_TRUE(err) << d.driver;
  EXPECT_TRUE(t.comments("Log").empty()) << "neither catch nor finally runs";
}

TEST(SqlCli, SQLiteRoundTripAndTheEndsOfARun) {
  Tree tree;
  Db d{"sqlite", tree / "t.db", "?", "?", "?", "?", "?", "?", "INTEGER PRIMARY KEY", "BLOB", "x'0102ff'"};
  runOn(d, "1");

  Engine t;
  const std::string conn = jsq(tree / "t.db");
  struct Case {
    std::string script, text;
  } cases[] = {
      {"new SqlCli().Connect()", "sql: unknown driver \"\" (forgotten import?)"},
      {"new SqlCli().Driver('SQLITE').ConnString(" + conn + ").Connect()",
       "sql: unknown driver \"SQLITE\" (forgotten import?)"},
      {"new SqlCli().Driver().Connect()", "sql: unknown driver \"undefined\" (forgotten import?)"},
      {"new SqlCli().Driver('oracle').Connect()", "sql: the \"oracle\" driver is not available in this build"},
      {"new SqlCli().Driver('bigquery').Connect()", "sql: the \"bigquery\" driver is not available in this build"},
      {"new SqlCli().Exec('SELECT 1')", "SqlCli: no open database; call Connect first"},
      {"new SqlCli().Close()", "SqlCli: no open database; call Connect first"},
      {"const d = new SqlCli().Driver('sqlite').ConnString(" + conn + "); d.Connect(); d.Exec('SELECT 1', 5)",
       "SqlCli: the parameters must be given as an array"},
      {"const d = new SqlCli().Driver('sqlite').ConnString(" + conn + "); d.Connect(); d.Query('SELECT 1', null)",
       "SqlCli: the parameters must be given as an array"},
      {"const d = new SqlCli().Driver('sqlite').ConnString(" + conn + "); d.Connect(); d.Exec()",
       "SqlCli: the parameters must be given as an array"},
      {"const d = new SqlCli().Driver('sqlite').ConnString(" + conn + "); d.Connect(); d.Query('SELECT ?', [{a: 1}])",
       "sql: converting argument $1 type: unsupported type"},
      {"const d = new SqlCli(); d._meta = {}; d.Driver('sqlite')", "SqlCli metadata type is not *sqlCliMeta"},
      {"const d = new SqlCli(); delete d._meta; d.Driver('sqlite')", "SqlCli metadata type is not *sqlCliMeta"},
  };
  for (const auto& c : cases) {
    Error err = t.run("try { " + c.script + " } catch (e) { Log('caught'); }");
    EXPECT_EQ(ErrorText(err), "scripting engine recovered from: " + c.text) << c.script;
  }
  EXPECT_TRUE(t.comments("Log").empty());
  EXPECT_SCRIPT_OK(t, "const d = new SqlCli().Driver('sqlite').ConnString(" + conn +
                          "); d.Connect(); if (d.Exec('SELECT 1').RowsAffected() !== 0 || d.Exec('SELECT 1', []) === "
                          "null) throw Error('x');");
  // A statement under way when the run's time is up is interrupted.
  Error err = t.run(
      "const d = new SqlCli().Driver('sqlite').ConnString(':memory:'); d.Connect();"
      "d.Query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c');",
      1s);
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");
}

TEST(SqlCli, PostgreSQL) {
  std::string why;
  auto pg = testservers::StartPostgres(&why);
  if (!pg) {
    if (testservers::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  Db d{"postgres", pg->connstr(), "$1", "$2", "$3", "$4", "$5", "$6", "SERIAL", "BYTEA", "'\\x0102ff'::bytea"};
  runOn(d, "threw: LastInsertId is not supported by this driver");

  Engine t;
  // A refused login ends the run with the server's text.
  std::string bad = pg->connstr();
  bad.replace(bad.find("vorn-pass"), 9, "wrong");
  Error err = t.run("new SqlCli().Driver('postgres').ConnString(" + jsq(bad) + ").Connect()");
  EXPECT_NE(ErrorText(err).find("password authentication failed"), std::string::npos) << ErrorText(err);
  // The URL form of the connection string works as well.
  std::string url = "postgres://vorn:vorn-pass@127.0.0.1:" + std::to_string(pg->port) + "/vorn?sslmode=disable";
  EXPECT_SCRIPT_OK(t, "const d = new SqlCli().Driver('postgres').ConnString(" + jsq(url) +
                          "); d.Connect();"
                          "if (d.Query('SELECT $1::int + 1 AS n', [41])[0].n !== 42) throw Error('url');");

  // Handles a script leaves open, also one replaced by a second Connect, are closed with the run.
  EXPECT_SCRIPT_OK(t, "const d = new SqlCli().Driver('postgres').ConnString(" + jsq(pg->connstr()) +
                          "); d.Connect(); d.Connect(); new SqlCli().Driver('postgres').ConnString(" +
                          jsq(pg->connstr()) + ").Connect();");
  EXPECT_SCRIPT_OK(
      t, "const d = new SqlCli().Driver('postgres').ConnString(" + jsq(pg->connstr()) +
             "); d.Connect();"
             "let n = -1;"
             "for (let i = 0; i < 100 && n !== 0; ++i, Sleep(50))"  // a closed backend leaves the list soon after
             "  n = d.Query(\"SELECT count(*) AS n FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid "
             "<> pg_backend_pid()\")[0].n;"
             "if (n !== 0) throw Error('connections left open: ' + n);");
  // A statement under way at the deadline is cancelled.
  err = t.run("const d = new SqlCli().Driver('postgres').ConnString(" + jsq(pg->connstr()) +
                  "); d.Connect(); d.Query('SELECT pg_sleep(60)');",
              2s);
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");
}

TEST(SqlCli, MariaDB) {
  std::string why;
  auto my = testservers::StartMariaDB(&why);
  if (!my) {
    if (testservers::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  Db d{"mysql", my->connstr(), "?", "?", "?", "?", "?", "?", "INTEGER AUTO_INCREMENT PRIMARY KEY", "BLOB", "x'0102ff'"};
  runOn(d, "1");
  Engine t;
  Error err = t.run("new SqlCli().Driver('mysql').ConnString('vorn:wrong@tcp(127.0.0.1:" + std::to_string(my->port) +
                    ")/vorn').Connect()");
  EXPECT_NE(ErrorText(err).find("Access denied"), std::string::npos) << ErrorText(err);
  // A parameter with a broken escape is refused before any dial.
  err = t.run("new SqlCli().Driver('mysql').ConnString('vorn:x@tcp(127.0.0.1:" + std::to_string(my->port) +
              ")/vorn?timeout=%zz').Connect()");
  EXPECT_NE(ErrorText(err).find("invalid DSN: invalid URL escape \"%zz\""), std::string::npos) << ErrorText(err);
  err = t.run("const d = new SqlCli().Driver('mysql').ConnString(" + jsq(my->connstr()) +
                  "); d.Connect(); d.Query('SELECT SLEEP(60)');",
              2s);
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");
}

TEST(SqlCli, Firebird) {
  std::string why;
  auto fb = testservers::StartFirebird(&why);
  if (!fb) {
    if (testservers::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string conn = fb->connstr();
  Engine t;
  // The plain driver only attaches: the database does not exist yet.
  Error err = t.run("new SqlCli().Driver('firebirdsql').ConnString(" + jsq(conn) + ").Connect()");
  EXPECT_NE(ErrorText(err).find("No such file or directory"), std::string::npos) << ErrorText(err);

  // The creating driver makes the database; then both names run the shared script on it.
  Db d{"firebirdsql_createdb",
       conn,
       "?",
       "?",
       "?",
       "?",
       "?",
       "?",
       "INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY",
       "BLOB SUB_TYPE BINARY",
       "x'0102ff'",
       "EXECUTE BLOCK AS BEGIN IF (EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'ITEMS')) THEN "
       "EXECUTE STATEMENT 'DROP TABLE items'; END",
       "TIMESTAMP",
       " FROM RDB$DATABASE",
       true};
  runOn(d, "threw: LastInsertId is not supported by this driver");
  d.driver = "firebirdsql";
  runOn(d, "threw: LastInsertId is not supported by this driver");

  // Every kind of parameter in, every column type the client hands out back.
  EXPECT_SCRIPT_OK(t, "const CONN = " + jsq(conn) + ";\n" + R"(
    function eq(a, b, what) { if (a !== b) throw Error(what + ': ' + JSON.stringify(a) + ' !== ' + JSON.stringify(b)); }
    const db = new SqlCli().Driver('firebirdsql').ConnString(CONN);
    db.Connect();
    db.Exec('CREATE TABLE kinds (k INTEGER, s SMALLINT, i INTEGER, b BIGINT, n NUMERIC(10,2), f FLOAT, d DOUBLE PRECISION, ' +
            'c CHAR(6), v VARCHAR(20), o VARCHAR(4) CHARACTER SET OCTETS, t BLOB SUB_TYPE TEXT, bl BLOB SUB_TYPE BINARY, ' +
            'dt DATE, tm TIME, ts TIMESTAMP, bo BOOLEAN)');
    const when = new Date(Date.UTC(1969, 6, 20, 20, 17, 40, 125));
    const r = db.Exec('INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
                      [1, -7, 2147483647, 9007199254740991, 12.5, 0.5, -1.25e-3, 'ab', 'grüße', 'xy', 'a long text', 'bytes',
                       when, '13:14:15.5', when, false]);
    eq(r.RowsAffected(), 1, 'inserted');
    db.Exec('INSERT INTO kinds (k, v, t, bl, ts, bo) VALUES (?, ?, ?, ?, ?, ?)', [2, null, undefined, null, null, true]);
    const rows = db.Query('SELECT * FROM kinds ORDER BY k');
    eq(rows.length, 2, 'rows');
    const a = rows[0];
    eq(a.S, -7, 'smallint'); eq(a.I, 2147483647, 'integer'); eq(a.B, 9007199254740991, 'bigint');
    eq(a.N, 12.5, 'numeric'); eq(a.F, 0.5, 'float'); eq(a.D, -1.25e-3, 'double');
    eq(a.C, 'ab', 'char without its padding'); eq(a.V, 'grüße', 'varchar');
    eq(JSON.stringify(a.O), '[120,121]', 'octets'); eq(a.T, 'a long text', 'text blob');
    eq(JSON.stringify(a.BL), '[98,121,116,101,115]', 'binary blob');
    eq(a.DT instanceof Date && a.DT.getTime() === Date.UTC(1969, 6, 20), true, 'date: ' + a.DT);
    eq(a.TM, '13:14:15.5000', 'time');
    eq(a.TS instanceof Date && a.TS.getTime() === when.getTime(), true, 'timestamp: ' + a.TS);
    eq(a.BO, false, 'boolean');
    const b = rows[1];
    for (const k of ['S', 'V', 'T', 'BL', 'TS', 'DT']) eq(b[k], null, 'null ' + k);
    eq(b.BO, true, 'true');
    eq(db.Exec('UPDATE kinds SET v = ? WHERE k > ?', ['x', 0]).RowsAffected(), 2, 'updated');
    eq(db.Exec('DELETE FROM kinds WHERE k = ?', [3]).RowsAffected(), 0, 'nothing deleted');
    const back = db.Query('INSERT INTO kinds (k, v) VALUES (?, ?) RETURNING k * 10 AS ten, v', [4, 'r']);
    eq(JSON.stringify(back), '[{"TEN":40,"V":"r"}]', 'returning');
    eq(db.Query('SELECT COUNT(*) AS n FROM kinds WHERE v = ?', ['x'])[0].N, 2, 'count');
    db.Close();
  )");

  struct Case {
    std::string script, text;
  } cases[] = {
      {"d.Query('SELECT no_such_column FROM no_such_table')", "Table unknown; NO_SUCH_TABLE"},
      {"d.Exec('INSERT INTO items (name) VALUES (?)', [])", "firebirdsql: the statement takes 1 parameters, 0 given"},
      {"d.Exec('INSERT INTO items (amount) VALUES (?)', ['many'])", "conversion error from string \"many\""},
      {"d.Query('SELECT ?' + ' FROM RDB$DATABASE', [{a: 1}])", "sql: converting argument $1 type: unsupported type"},
  };
  for (const auto& c : cases) {
    err = t.run("const d = new SqlCli().Driver('firebirdsql').ConnString(" + jsq(conn) + "); d.Connect(); try { " +
                c.script + " } catch (e) { Log('caught'); }");
    EXPECT_EQ(ErrorText(err).rfind("scripting engine recovered from: ", 0), 0u) << ErrorText(err);
    EXPECT_NE(ErrorText(err).find(c.text), std::string::npos) << c.script << ": " << ErrorText(err);
  }
  EXPECT_TRUE(t.comments("Log").empty());
  std::string bad = conn;
  bad.replace(bad.find("vorn-pass"), 9, "wrong");
  err = t.run("new SqlCli().Driver('firebirdsql').ConnString(" + jsq(bad) + ").Connect()");
  EXPECT_NE(ErrorText(err).find("user name and password are not defined"), std::string::npos) << ErrorText(err);

  // A query under way at the deadline is cancelled; the database serves the next run.
  err = t.run("const d = new SqlCli().Driver('firebirdsql').ConnString(" + jsq(conn) +
                  "); d.Connect();"
                  "d.Query('SELECT COUNT(*) FROM RDB$TYPES a, RDB$TYPES b, RDB$TYPES c, RDB$TYPES d, RDB$TYPES e');",
              2s);
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");
  EXPECT_SCRIPT_OK(t, "const d = new SqlCli().Driver('firebirdsql').ConnString(" + jsq(conn) +
                          "); d.Connect();"
                          "if (d.Query('SELECT COUNT(*) AS n FROM kinds')[0].N !== 3) throw Error('after the cut');");
}

TEST(SqlCli, DriversWithoutAServerHereFailCleanly) {
  Engine t;
  Error err =
      t.run("new SqlCli().Driver('sqlserver').ConnString('sqlserver://sa:pw@127.0.0.1:1?database=x').Connect()");
  EXPECT_EQ(ErrorText(err).rfind(
                "scripting engine recovered from: mssql: unable to open tcp connection with host '127.0.0.1:1'", 0),
            0u)
      << ErrorText(err);
  err = t.run("new SqlCli().Driver('firebirdsql').ConnString('sysdba:pw@127.0.0.1:1/tmp/none.fdb').Connect()");
  EXPECT_EQ(ErrorText(err).rfind("scripting engine recovered from: ", 0), 0u) << ErrorText(err);
}

}  // namespace
}  // namespace vorn::zeltan
