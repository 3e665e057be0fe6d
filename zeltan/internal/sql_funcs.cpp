// sql_funcs.cpp — the SQL client object (step 7 of the install order): SqlCli with its record under
// "_meta", Connect, Exec, Query and Close. A database failure ends the run; only Close answers
// false, and a statement result's two methods throw catchable errors.
#include <cmath>
#include <stop_token>

#include "zeltan/internal/run_config.h"
#include "zeltan/jsapi/sql.h"

namespace vorn::zeltan::internal {
namespace {

constexpr std::string_view kBadMeta = "SqlCli metadata type is not *sqlCliMeta";
constexpr std::string_view kNoHandle = "SqlCli: no open database; call Connect first";

// One database handle, shared by the object and the run's closer.
struct SqlHandle {
  std::unique_ptr<jsapi::SqlConn> conn;
};

class SqlMetaRecord final : public Record {
 public:
  std::string driver, connstr;
  std::shared_ptr<SqlHandle> sqlc;
  void Describe(RecordSpec& s) override {
    s.Text("driver", &driver);
    s.Text("connstr", &connstr);
    s.Custom(
        "sqlc", [this]() -> Value { return sqlc ? Value(Map{}) : Value(Null{}); }, [](Args&) {});
  }
};

class ExecResultRecord final : public Record {
 public:
  explicit ExecResultRecord(jsapi::SqlExecResult r) : r_(std::move(r)) {}
  void Describe(RecordSpec& s) override {
    s.Method("LastInsertId", [this](Args& a) -> Value {
      if (!r_.lastInsertIdError.empty()) return a.Throw(r_.lastInsertIdError);
      return r_.lastInsertId;
    });
    s.Method("RowsAffected", [this](Args& a) -> Value {
      if (!r_.rowsAffectedError.empty()) return a.Throw(r_.rowsAffectedError);
      return r_.rowsAffected;
    });
  }

 private:
  jsapi::SqlExecResult r_;
};

Value toScript(const jsapi::SqlValue& v) {
  struct V {
    Value operator()(jsapi::SqlNull) const { return Null{}; }
    Value operator()(int64_t n) const { return n; }
    Value operator()(double d) const { return d; }
    Value operator()(bool b) const { return b; }
    Value operator()(const std::string& s) const { return s; }
    Value operator()(const jsapi::SqlBytes& b) const { return Bytes{b.data}; }
    Value operator()(TimePoint t) const { return t; }
  };
  return std::visit(V{}, v);
}

// The parameters: integral numbers as 64-bit integers, other numbers as doubles, texts, booleans,
// null and undefined as NULL, dates as date-time values; anything else fails the statement.
Result<std::vector<jsapi::SqlValue>> params(const List& list) {
  std::vector<jsapi::SqlValue> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& v = list[i];
    if (v.isNullish())
      out.emplace_back(jsapi::SqlNull{});
    else if (auto* b = v.get<bool>())
      out.emplace_back(*b);
    else if (auto* n = v.get<int64_t>())
      out.emplace_back(*n);
    else if (auto* d = v.get<double>()) {
      if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
        out.emplace_back(static_cast<int64_t>(*d));
      else
        out.emplace_back(*d);
    } else if (auto* s = v.get<std::string>())
      out.emplace_back(*s);
    else if (auto* t = v.get<TimePoint>())
      out.emplace_back(*t);
    else
      return Unexpected(Errorf("sql: converting argument $%d type: unsupported type", static_cast<int>(i + 1)));
  }
  return out;
}

// guarded runs a database call that the end of the run interrupts.
template <class F>
auto guarded(const jsEngine& e, jsapi::SqlConn& c, F&& f) {
  std::stop_callback stop(e.runCtx.Done(), [&c] { c.Interrupt(); });
  auto r = f();
  e.endedByDeadline();  // an interrupted call ends the run as timed out
  return r;
}

class SqlObject final : public Record {
 public:
  SqlObject(jsEngine& e, std::shared_ptr<SqlMetaRecord> meta) : e_(e), meta_(std::move(meta)) {}

  void Describe(RecordSpec& s) override {
    s.Custom(
        "_meta", [this]() -> Value { return meta_ ? Value(std::static_pointer_cast<Record>(meta_)) : replaced_; },
        [this](Args& a) {
          auto rec = std::dynamic_pointer_cast<SqlMetaRecord>(a.RecordOf(0));
          meta_ = rec;
          replaced_ = rec ? Value() : a.Export(0);
        },
        [this] {
          meta_ = nullptr;
          replaced_ = Value();
        });
    s.Method("Driver", [this](Args& a) -> Value {
      if (!meta_) return a.Fail(std::string(kBadMeta));
      meta_->driver = a.Text(0);
      return shared_from_this();
    });
    s.Method("ConnString", [this](Args& a) -> Value {
      if (!meta_) return a.Fail(std::string(kBadMeta));
      meta_->connstr = a.Text(0);
      return shared_from_this();
    });
    s.Method("Connect", [this](Args& a) -> Value {
      if (!meta_) return a.Fail(std::string(kBadMeta));
      auto conn = jsapi::SqlOpen(meta_->driver, meta_->connstr, e_.runCtx);
      if (!conn && e_.endedByDeadline()) return Value();  // the end of the run cut the dial short
      if (!conn) return a.Fail(ErrorText(conn.error()));
      if (Error err = guarded(e_, **conn, [&] { return (*conn)->Ping(); })) {
        IgnoreError((*conn)->Close(), "the ping error is the one reported; the close only frees the connection");
        return a.Fail(ErrorText(err));
      }
      // A handle opened before is closed, not left behind.
      if (meta_->sqlc && meta_->sqlc->conn)
        IgnoreError(meta_->sqlc->conn->Close(), "the replaced handle is done with; its close has nobody to report to");
      auto h = std::make_shared<SqlHandle>();
      h->conn = std::move(*conn);
      meta_->sqlc = h;
      std::weak_ptr<SqlHandle> weak = h;
      e_.atRunEnd.push_back([weak] {
        if (auto hh = weak.lock(); hh && hh->conn)
          IgnoreError(hh->conn->Close(), "the run has ended; a close failure has nobody to report to");
      });
      return true;
    });
    s.Method("Exec", [this](Args& a) -> Value {
      jsapi::SqlConn* c = nullptr;
      std::vector<jsapi::SqlValue> ps;
      if (!prepare(a, c, ps)) return Undefined{};  // the run is ending
      auto r = guarded(e_, *c, [&] { return c->Exec(a.Text(0), ps); });
      if (!r) return a.Fail(ErrorText(r.error()));
      return std::static_pointer_cast<Record>(std::make_shared<ExecResultRecord>(*r));
    });
    s.Method("Query", [this](Args& a) -> Value {
      jsapi::SqlConn* c = nullptr;
      std::vector<jsapi::SqlValue> ps;
      if (!prepare(a, c, ps)) return Undefined{};  // the run is ending
      auto r = guarded(e_, *c, [&] { return c->Query(a.Text(0), ps); });
      if (!r) return a.Fail(ErrorText(r.error()));
      List rows;
      rows.reserve(r->rows.size());
      for (const auto& row : r->rows) {
        Map m;
        for (size_t i = 0; i < row.size() && i < r->columns.size(); ++i) {
          // Two columns of one name: the later one's value wins.
          auto it = std::find_if(m.begin(), m.end(), [&](auto& p) { return p.first == r->columns[i]; });
          if (it != m.end())
            it->second = toScript(row[i]);
          else
            m.emplace_back(r->columns[i], toScript(row[i]));
        }
        rows.emplace_back(std::move(m));
      }
      return rows;
    });
    s.Method("Close", [this](Args& a) -> Value {
      if (!meta_) return a.Fail(std::string(kBadMeta));
      if (!meta_->sqlc || !meta_->sqlc->conn) return a.Fail(std::string(kNoHandle));
      return !meta_->sqlc->conn->Close();
    });
  }

 private:
  // prepare checks the object and the arguments; false when it asked for the run's end.
  bool prepare(Args& a, jsapi::SqlConn*& c, std::vector<jsapi::SqlValue>& ps) {
    auto fail = [&](std::string_view text) {
      a.Fail(std::string(text));
      return false;
    };
    if (!meta_) return fail(kBadMeta);
    if (!meta_->sqlc || !meta_->sqlc->conn) return fail(kNoHandle);
    c = meta_->sqlc->conn.get();
    if (a.Count() == 1) return true;
    Value list = a.Export(1);
    const auto* l = list.get<std::shared_ptr<const List>>();
    if (!l || !*l) return fail("SqlCli: the parameters must be given as an array");
    auto p = params(**l);
    if (!p) return fail(ErrorText(p.error()));
    ps = std::move(*p);
    return true;
  }

  jsEngine& e_;
  std::shared_ptr<SqlMetaRecord> meta_;
  Value replaced_;
};

}  // namespace

void InitSQLCli(jsEngine& e, Runtime& rt) {
  rt.SetConstructor("SqlCli", [&e](Args&) -> std::shared_ptr<Record> {
    return std::make_shared<SqlObject>(e, std::make_shared<SqlMetaRecord>());
  });
}

}  // namespace vorn::zeltan::internal
