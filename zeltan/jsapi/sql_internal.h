// sql_internal.h — what the SQL drivers share inside the script SQL client.
#pragma once

#include <optional>
#include <string_view>

#include "zeltan/jsapi/sql.h"

namespace vorn::jsapi {

// ParseSqlTime reads the date and time texts that databases give (date, time, fraction, zone).
[[nodiscard]] std::optional<TimePoint> ParseSqlTime(std::string_view text);
// SqlTimeText: "YYYY-MM-DD HH:MM:SS.nnnnnnnnn+00:00" in UTC.
[[nodiscard]] std::string SqlTimeText(TimePoint t);

[[nodiscard]] Result<std::unique_ptr<SqlConn>> OpenMysql(const std::string& connstr, const Context& ctx);
// OpenFreeTDS and OpenFirebird connect within the time ctx has left: a server that never takes the
// connection or never answers the login fails the connect at ctx's end (at most half a second
// after it), with ctx's error.
[[nodiscard]] Result<std::unique_ptr<SqlConn>> OpenFreeTDS(const std::string& connstr, const Context& ctx);
[[nodiscard]] Result<std::unique_ptr<SqlConn>> OpenFirebird(const std::string& connstr, bool create,
                                                            const Context& ctx);

}  // namespace vorn::jsapi
