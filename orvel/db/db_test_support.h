// db_test_support.h — an open database in a scratch folder and a raw view of its keys.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvel/db/database_impl.h"
#include "orvel/engine/test_support.h"
#include "orvel/errors.h"
#include "tests/support/temp_dir.h"

namespace vorn::orvel::db::testutil {

// TestDB is an open database in a scratch folder, in memory where the machine has one (every
// commit of the engine is synchronous, and a disk makes the many small commits of these tests slow).
struct TestDB {
  testsupport::TempDir dir{"orvel-test"};
  std::shared_ptr<Database> db;

  explicit TestDB(std::vector<Option> extra = {}) { open(std::move(extra)); }
  ~TestDB() {
    if (db) IgnoreError(db->Close(Context()), "clean-up: the test's outcome is decided already");
  }
  void open(std::vector<Option> extra = {}) {
    extra.insert(extra.begin(), WithLogger(NewDiscardLogger()));
    auto opened = OpenOrCreate(dir.path(), "t", extra);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db = *opened;
  }
  void reopen(std::vector<Option> extra = {}) {
    ASSERT_FALSE(db->Close(Context()));
    open(std::move(extra));
  }
  std::shared_ptr<Collection> coll(const std::string& name) {
    auto c = db->Collection(name);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }
  // keys lists the stored keys that begin with prefix, in store order, read with a raw iterator.
  std::vector<std::string> keys(const std::string& prefix = "") {
    std::vector<std::string> out;
    auto eng = db->EngineOf();
    if (!eng) return out;
    auto it = (*eng)->GetRawStoreIterator("", "");
    if (!it) return out;
    for ((*it)->First(); (*it)->Valid(); (*it)->Next()) {
      std::string k((*it)->Key());
      if (k.compare(0, prefix.size(), prefix) == 0) out.push_back(k);
    }
    (*it)->Close();
    return out;
  }
};

inline Option HardLimit(int64_t n) {
  return [n](Options& o) { o.resultSetHardLimit = n; };
}

// K joins key parts with 0x1F, so tests can spell keys.
inline std::string K(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '\x1f';
    out += p;
  }
  return out;
}

// present: the document is there (an absent one answers "document not found").
inline bool present(Collection& c, const std::string& id) {
  auto r = c.Exists(Context(), id);
  return r && *r;
}

}  // namespace vorn::orvel::db::testutil
