// oplog_query_test.cpp — GET /api/v1/oplog of a node run as `vornd serve`, over records stored in
// its operations log before it started: paging, the page-size cap, the filters, the time bounds
// and the refusals in their fixed order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/webserver/node_process.h"
#include "vornd/cfg/oplog.h"

namespace vorn::webtest {
namespace {

using json = nlohmann::json;

TEST(OpLog, PagesAndFilters) {
  NodeProcess n;
  // 510 reads by u1 on v1, one second apart from the base, then 10 failed removals by u2 on v2.
  const TimePoint base = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(12);
  ASSERT_FALSE(n.Stage({}, [&] {
    for (int i = 0; i < 520; ++i) {
      vfsz::FsOpRecord r;
      r.TimeStamp = base + std::chrono::seconds(i);
      const bool failed = i >= 510;
      r.Op = failed ? "Remove" : "OpenFile";
      r.User = failed ? "u2" : "u1";
      r.VfsName = failed ? "v2" : "v1";
      r.Src = "/f" + std::to_string(i);
      if (failed) r.Err = Error::New("denied");
      cfg::StoreOpLogRecord(r);
    }
  }));
  ASSERT_FALSE(n.Start());
  AdminSession api(n);
  ASSERT_TRUE(api.setUp("admin", "admin-pass-1"));

  struct row {
    const char* query;
    int status;
    int64_t total;        // when 200
    size_t records;       // when 200
    int64_t pageSize;     // when 200
    const char* message;  // when 400
  };
  const char* fromMsg = "invalid 'from' value \u2014 use RFC3339 format (e.g. 2006-01-02T15:04:05Z)";
  const char* toMsg = "invalid 'to' value \u2014 use RFC3339 format (e.g. 2006-01-02T15:04:05Z)";
  const char* pageMsg = "invalid 'page' value \u2014 must be a non-negative integer";
  const char* sizeMsg = "invalid 'pageSize' value \u2014 must be a positive integer";
  const row table[] = {
      {"", 200, 520, 100, 100, ""},
      {"?pageSize=1000", 200, 520, 500, 500, ""},
      {"?pageSize=500&page=1", 200, 520, 20, 500, ""},
      {"?page=9", 200, 520, 0, 100, ""},
      {"?page=9223372036854775807&pageSize=500", 200, 520, 0, 500, ""},  // page × size beyond any count
      {"?errorsOnly=true", 200, 10, 10, 100, ""},
      {"?errorsOnly=TRUE", 200, 520, 100, 100, ""},
      {"?errorsOnly=1", 200, 520, 100, 100, ""},
      {"?op=Remove&user=u2&vfs=v2", 200, 10, 10, 100, ""},
      {"?user=u1&vfs=v2", 200, 0, 0, 100, ""},
      {"?from=2026-03-01T12:08:25Z", 200, 15, 15, 100, ""},  // the record at 12:08:25 is the 505th
      {"?from=2026-03-01T13:08:25%2B01:00&to=2026-03-01T12:08:26.5Z", 200, 2, 2, 100, ""},
      {"?pageSize=0", 400, 0, 0, 0, sizeMsg},
      {"?pageSize=-1", 400, 0, 0, 0, sizeMsg},
      {"?page=-1", 400, 0, 0, 0, pageMsg},
      {"?page=x&pageSize=0", 400, 0, 0, 0, pageMsg},
      {"?from=2026-03-01", 400, 0, 0, 0, fromMsg},
      {"?to=yesterday", 400, 0, 0, 0, toMsg},
      {"?pageSize=0&to=yesterday&from=2026-03-01", 400, 0, 0, 0, fromMsg},
  };
  for (const auto& r : table) {
    auto [status, body] = api.call("GET", std::string("/api/v1/oplog") + r.query);
    ASSERT_EQ(status, r.status) << r.query << " " << body.dump().substr(0, 200);
    if (status != 200) {
      EXPECT_EQ(body, json({{"message", r.message}, {"type", "error"}})) << r.query;
      continue;
    }
    EXPECT_EQ(body["total"], r.total) << r.query;
    EXPECT_EQ(body["records"].size(), r.records) << r.query;
    EXPECT_EQ(body["pageSize"], r.pageSize) << r.query;
  }
  // Newest first, with the record's fields.
  auto first = api.call("GET", "/api/v1/oplog?pageSize=2").second["records"];
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["src"], "/f519");
  EXPECT_EQ(first[0]["op"], "Remove");
  EXPECT_EQ(first[0]["hasError"], true);
  EXPECT_EQ(first[1]["src"], "/f518");
  EXPECT_EQ(n.Stop(), 0);
}

}  // namespace
}  // namespace vorn::webtest
