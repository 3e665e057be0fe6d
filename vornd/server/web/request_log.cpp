// request_log.cpp — the request logger and the browser filter.
#include "vornd/server/web/request_log.h"

namespace vorn::web {

// Keeps parameter names and their order but drops the values: "a=1&flag&b=x=y" becomes
// "a=&flag&b=". Each piece is cut after its first "=", and a piece without one is copied whole.
std::string redactQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t start = 0;
  // The comparison includes the end so that a trailing "&" still yields its empty last piece:
  // "a=1&" gives "a=&".
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    if (start > 0) out += '&';
    size_t eq = piece.find('=');
    out.append(eq == std::string_view::npos ? piece : piece.substr(0, eq + 1));
    if (amp == query.size()) break;
    start = amp + 1;
  }
  return out;
}

namespace llecho {

// The option owns its logger pointer and copies it into the config on each call, so one option can
// be applied more than once.
Option WithLogger(loglib::LoggerPtr l) {
  return [l = std::move(l)](config& c) { c.logger = l; };
}
Option WithSvcName(std::string name) {
  return [name = std::move(name)](config& c) { c.svcName = name; };
}
Option WithSrvIP(std::string ip) {
  return [ip = std::move(ip)](config& c) { c.srvIP = ip; };
}
Option WithSrvPort(int32_t port) {
  return [port](config& c) { c.srvPort = port; };
}
Option WithLevelSelector(LogLevelSelectorFunc fn) {
  return [fn = std::move(fn)](config& c) { c.levelSelector = fn; };
}

// Options run in the given order, so a later one overrides an earlier one, and empty entries are
// skipped. The logger is checked after all have run because Middleware dereferences it without a
// test.
Result<std::shared_ptr<EchoMiddleware>> New(std::vector<Option> opts) {
  config c;
  for (auto& o : opts)
    if (o) o(c);
  if (!c.logger) return Unexpected(ErrLoggerRequired);
  return std::make_shared<EchoMiddleware>(std::move(c));
}

EchoMiddleware::EchoMiddleware(config c)
    : logger_(std::move(c.logger)),
      levelSelector_(std::move(c.levelSelector)),
      svcName_(std::move(c.svcName)),
      srvIP_(std::move(c.srvIP)),
      srvPort_(c.srvPort) {}

namespace {

// Maps a level selector's code to a severity; 3 and any number not listed, such as 0 or 9, become
// Info.
loglib::Severity severityOfCode(int code) {
  switch (code) {
    case 1:
      return loglib::SeverityTrace;
    case 2:
      return loglib::SeverityDebug;
    case 4:
      return loglib::SeverityWarn;
    case 5:
      return loglib::SeverityError;
    default:
      return loglib::SeverityInfo;
  }
}

// Counts header values only, without names or separators, so "Host: a.b" adds 3 and the logged
// byte totals are approximate.
int64_t headerBytes(const httplib::Headers& h) {
  int64_t n = 0;
  for (const auto& [k, v] : h) n += static_cast<int64_t>(v.size());
  return n;
}

// The result points into req.target, so it is valid only while the request lives. "/x?a=1" gives
// "a=1", and a target without "?" gives an empty view.
std::string_view rawQuery(const httplib::Request& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

}  // namespace

void EchoMiddleware::writeLine(Ctx& c, loglib::LogEntry&& e, int status, int64_t outBytes, const Error* err,
                               std::string_view comment) {
  if (!e.Enabled()) return;
  if (!err && !comment.empty()) e.Comment("%s", comment);
  int64_t inBytes = headerBytes(c.req.headers);
  if (c.req.has_header("Content-Length")) {
    // stoll throws on text that is no number or does not fit; the header bytes then stand alone,
    // so a bad Content-Length cannot stop the log line.
    try {
      inBytes += std::stoll(c.req.get_header_value("Content-Length"));
    } catch (...) {
    }
  }
  // stoll accepts a minus sign, so 40 header bytes with a Content-Length of "-500" would give
  // -460; it is logged as 0.
  if (inBytes < 0) inBytes = 0;
  if (outBytes < 0) outBytes = 0;
  const std::string& proto = c.req.version;
  e.Svc(svcName_)
      .Str("sessID", "")
      .CliIPs(c.clientIP)
      .SrvIPs(srvIP_)
      .SrvPort(srvPort_)
      .Proto(proto)
      .Str("username", "")
      .Mtd(c.req.method)
      .Str("path", c.req.path)
      .Str("queryString", redactQuery(rawQuery(c.req)))
      .Status(status)
      .Num("cliToSrvBytes", inBytes)
      .Num("srvToCliBytes", outBytes)
      .Latsh(c.start)
      .Str("userAgent", c.req.get_header_value("User-Agent"));
  if (err) e.Error(*err).Comment("request refused with an error return");
  e.Write();
}

// The returned layer keeps a plain this pointer, so the EchoMiddleware from New must be held for
// as long as the handlers can run.
Layer EchoMiddleware::Middleware() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Ctx& c) -> Error {
      // Set before next so that the latency covers the inner handlers; a start time already
      // present is kept.
      if (c.start.time_since_epoch().count() == 0) c.start = std::chrono::system_clock::now();
      Error err = next(c);
      if (err) {
        const int status = statusOf(err);
        // The level comes from the error's status alone and the selector is not asked. Output
        // bytes are logged as 0, and the error is passed on to the outer layers.
        writeLine(c, logger_->Sev(status >= 500 ? loglib::SeverityError : loglib::SeverityWarn), status, 0, &err, {});
        return err;
      }
      // A negative status means that none was set, which is logged as 200.
      const int status = c.res.status < 0 ? 200 : c.res.status;
      loglib::Severity level = loglib::SeverityInfo;
      std::string_view comment;
      bool decided = false;
      // A selector that returns ok has the last word, even over a 500 or a browser refusal;
      // otherwise the rules below choose the level.
      if (levelSelector_) {
        auto [code, ok] = levelSelector_(c);
        if (ok) {
          level = severityOfCode(code);
          decided = true;
        }
      }
      if (!decided) {
        // NoIEWithConfig sets this mark, so that filter has to run inside next. It is tested
        // before the status because its 403 would otherwise be logged without the reason.
        if (!c.echoNoIE.empty()) {
          level = loglib::SeverityWarn;
          comment = "Forbidden because Internet Explorer is not supported";
        } else if (status >= 500) {
          level = loglib::SeverityError;
        } else if (status >= 400) {
          level = loglib::SeverityWarn;
        }
      }
      const int64_t out = headerBytes(c.res.headers) + static_cast<int64_t>(bodyBytes(c.res));
      writeLine(c, logger_->Sev(level), status, out, nullptr, comment);
      return {};
    };
  };
}

}  // namespace llecho

namespace mwecho {

Layer NoIEWithConfig(NoIEConfig cfg) {
  return [cfg = std::move(cfg)](Handler next) -> Handler {
    return [cfg, next = std::move(next)](Ctx& c) -> Error {
      // Without a Skipper the filter applies to every request.
      if (cfg.Skipper && cfg.Skipper(c)) return next(c);
      const std::string ua = c.req.get_header_value("User-Agent");
      // Internet Explorer up to version 10 sends "MSIE"; version 11 dropped it but still sends
      // "Trident/", so both are needed.
      if (ua.find("MSIE") != std::string::npos || ua.find("Trident/") != std::string::npos) {
        c.echoNoIE = "blocked";
        return c.Text(403, "Internet Explorer is not supported, please use a different browser.");
      }
      return next(c);
    };
  };
}

}  // namespace mwecho

}  // namespace vorn::web
