// log_util.h — the controller's log lines: subsystem "connctrl" and the operation as fn.
#pragma once

#include <string_view>
#include <utility>

#include "loglib/logger.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::node::detail {

inline loglib::LogEntry cc(loglib::LogEntry&& e, std::string_view fn) {
  e.Svc("connctrl").Fn(fn);
  return std::move(e);
}

// backendLogLine writes one line of a back end's log callback: subsystem, fn, tag, error,
// latency, the byte counts above 0 and the pairs in order.
void backendLogLine(loglib::Logger& log, vfsz::Severity sev, std::string_view svc, std::string_view fn,
                    std::string_view tag, const Error& err, TimePoint start, int64_t bytesRecv, int64_t bytesSent,
                    const vfsz::LogKVs& kvs);

}  // namespace vorn::node::detail
