// oplog_route.cpp — GET /api/v1/oplog: one page of the operations log, newest first, with the
// optional filters of the query string. The parameters are checked in a fixed order (from, to,
// page, pageSize) and the first bad one decides the answer.
#include <algorithm>
#include <charconv>
#include <limits>

#include "vornd/cfg/oplog.h"
#include "vornd/cfg/stored_time.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

namespace {

// parseInt reads a whole decimal integer with an optional sign.
bool parseInt(const std::string& text, int64_t& out) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}

}  // namespace

void WebServer::Impl::addOpLogRoute(int v1) {
  router.Add(
      "GET", "/api/v1/oplog",
      [](Ctx& c) -> Error {
        const auto& q = c.req;
        // An empty value counts as absent.
        auto param = [&](const char* name) -> std::optional<std::string> {
          std::string v = q.get_param_value(name);
          if (v.empty()) return std::nullopt;
          return v;
        };
        TimePoint from{}, to{};
        struct timeParam {
          const char* name;
          TimePoint* into;
          const char* message;
        };
        const timeParam times[] = {
            {"from", &from, "invalid 'from' value \u2014 use RFC3339 format (e.g. 2006-01-02T15:04:05Z)"},
            {"to", &to, "invalid 'to' value \u2014 use RFC3339 format (e.g. 2006-01-02T15:04:05Z)"},
        };
        for (const auto& t : times) {
          auto v = param(t.name);
          if (!v) continue;
          auto parsed = cfg::StoredTime::Parse(*v);
          if (!parsed) return c.Msg(400, t.message, "error");
          *t.into = parsed->ToTimePoint();
        }
        int64_t page = 0, pageSize = 0;
        if (auto v = param("page"); v && (!parseInt(*v, page) || page < 0))
          return c.Msg(400, "invalid 'page' value \u2014 must be a non-negative integer", "error");
        if (auto v = param("pageSize"); v && (!parseInt(*v, pageSize) || pageSize < 1))
          return c.Msg(400, "invalid 'pageSize' value \u2014 must be a positive integer", "error");
        const bool errorsOnly = param("errorsOnly").value_or("") == "true";
        // The query skips page × page size records: a page so far out that the product would not fit
        // in 64 bits is asked for as the farthest page that does (it holds nothing either) and
        // answered under its own number.
        constexpr int64_t kFarthestPage = std::numeric_limits<int64_t>::max() / 500;
        auto result = cfg::QueryOpLog(from, to, param("op").value_or(""), param("user").value_or(""),
                                      param("vfs").value_or(""), errorsOnly, std::min(page, kFarthestPage), pageSize);
        if (!result) return wrapError(500, "could not query operation log", result.error());
        result->page = page;
        return c.JSON(200, *result);
      },
      v1);
}

}  // namespace vorn::web
