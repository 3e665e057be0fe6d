// Random writes and deletions applied to a collection and to SQLite (JSON1) leave the same
// visible documents.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <random>

#include "orvel/cursor.h"
#include "orvel/db/db_test_support.h"

namespace vorn::orvel::db {
namespace {

using testutil::TestDB;

// Reference keeps the documents in an in-memory SQLite table, one JSON text per ID.
class Reference {
 public:
  Reference() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec("CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL)");
  }
  ~Reference() { sqlite3_close(db_); }

  // apply runs statements as one transaction; each must change exactly one row, else all roll back.
  bool apply(const std::vector<std::pair<std::string, std::vector<std::string>>>& steps) {
    exec("BEGIN");
    for (const auto& [sql, args] : steps) {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
      for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
      int rc = sqlite3_step(st);
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE || sqlite3_changes(db_) != 1) {
        exec("ROLLBACK");
        return false;
      }
    }
    exec("COMMIT");
    return true;
  }

  std::map<std::string, std::string> all() {
    std::map<std::string, std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT id, json(body) FROM docs ORDER BY id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    return out;
  }

 private:
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  sqlite3* db_ = nullptr;
};

TEST(Differential, RandomOperationsMatchSQLite) {
  TestDB t;
  Context ctx;
  auto coll = t.coll("c");
  Reference ref;
  std::mt19937 rng(42);
  auto pick = [&] { return "id" + std::to_string(rng() % 12); };
  auto body = [&](const std::string& id) {
    return R"({"_id":")" + id + R"(","v":)" + std::to_string(rng() % 1000) + R"(,"s":"t)" + std::to_string(rng() % 5) +
           "\"}";
  };
  const std::string ins = "INSERT INTO docs (id, body) VALUES (?1, json(?2))";
  const std::string upd = "UPDATE docs SET body = json(?2) WHERE id = ?1";
  const std::string ups =
      "INSERT INTO docs (id, body) VALUES (?1, json(?2)) ON CONFLICT(id) DO UPDATE SET body = excluded.body";
  const std::string del = "DELETE FROM docs WHERE id = ?1";
  for (int step = 0; step < 400; ++step) {
    int op = static_cast<int>(rng() % 6);
    bool dbOK = false, refOK = false;
    if (op < 3) {
      std::string id = pick(), b = body(id);
      const std::string& sql = op == 0 ? ins : op == 1 ? upd : ups;
      SetMode mode = op == 0 ? SetMode::Insert : op == 1 ? SetMode::Update : SetMode::Upsert;
      dbOK = coll->SetJSON(ctx, NewSetOptions(mode), b).has_value();
      refOK = ref.apply({{sql, {id, b}}});
    } else if (op == 3) {
      std::string id = pick();
      dbOK = !coll->Delete(ctx, id);
      ref.apply({{del, {id}}});  // deleting a missing document is no failure
      refOK = true;
    } else if (op == 4) {
      std::vector<std::string> bodies;
      std::vector<std::pair<std::string, std::vector<std::string>>> steps;
      for (int i = 0; i < 3; ++i) {
        std::string id = pick(), b = body(id);
        bodies.push_back(b);
        steps.push_back({ins, {id, b}});
      }
      dbOK = coll->InsertManyJSON(ctx, bodies).has_value();
      refOK = ref.apply(steps);
    } else {
      std::vector<std::string> ids{pick(), pick()};
      dbOK = !coll->DeleteMany(ctx, ids);
      for (const auto& id : ids) ref.apply({{del, {id}}});
      refOK = true;
    }
    ASSERT_EQ(dbOK, refOK) << "step " << step << " op " << op;
    std::map<std::string, std::string> seen;
    auto cur = coll->GetMany(ctx, GetByCond::ByPrefixes, {""});
    ASSERT_TRUE(cur);
    ASSERT_FALSE((*cur)->ForEach([&](const DocumentPtr& d) {
      seen[d->ID()] = d->JSON();
      return Error();
    }));
    ASSERT_EQ(seen, ref.all()) << "step " << step;
    ASSERT_EQ(*coll->Count(ctx, CountMode::Estimated), static_cast<int64_t>(seen.size())) << "step " << step;
  }
}

}  // namespace
}  // namespace vorn::orvel::db
