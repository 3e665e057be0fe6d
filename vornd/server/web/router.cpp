// router.cpp — routes by method and path pattern, route groups with their catch-all, the HTTP
// error value, and the client-address rule.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/format.h"
#include "orvel/errors.h"
#include "platform/sys_error.h"
#include "utilz/text.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

// ---------------------------------------------------------------------------------------------
// Errors

std::string reasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 425:
      return "Too Early";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      // An HTTPError with an unlisted code and no message therefore shows an empty one: "code=418,
      // message=".
      return "";
  }
}

namespace {

// typedHTTPError: the error value of an answer, with the text "code=%d, message=%v[, err=%v]" (the
// reason phrase for an empty message).
Error typedHTTPError(HTTPError h, Error cause) {
  std::string shown = h.message.empty() ? reasonPhrase(h.code) : h.message;
  // The text is finished before the last line moves h and cause away; built inside that call, it
  // could read them after the move.
  std::string text = cause ? Sprintf("code=%d, message=%v, err=%v", h.code, shown, cause.Message())
                           : Sprintf("code=%d, message=%v", h.code, shown);
  return Error::Typed(std::move(h), std::move(text), std::move(cause));
}

}  // namespace

int httpStatusForCode(ErrorCode code) {
  switch (code) {
    case ErrorCode::Invalid:
      return 400;
    case ErrorCode::Permission:
      return 403;
    case ErrorCode::NotFound:
      return 404;
    case ErrorCode::AlreadyExists:
      return 409;
    case ErrorCode::ResourceExhausted:
      return 413;
    case ErrorCode::Unavailable:
      return 503;
    case ErrorCode::Unknown:
    case ErrorCode::Deadline:
    case ErrorCode::Internal:
      return 500;
  }
  // Reached only by a value outside the enumerators above; it keeps such a value from running off
  // the end of the function.
  return 500;
}

namespace {

// diskFull: the chain says a disk or a quota has no room left (the store's own condition, or the
// host's ENOSPC or EDQUOT).
bool diskFull(const Error& err) {
  if (Is(err, orvel::ErrNoSpace)) return true;
  const auto* sys = As<platform::SysErrno>(err);
  return sys && (sys->errnum == ENOSPC || sys->errnum == EDQUOT);
}

}  // namespace

int httpStatusFor(const Error& err) {
  const ErrorCode code = Code(err);
  // Only ResourceExhausted is split: with a full disk or quota in the chain it becomes 507,
  // otherwise it stays 413 from the table.
  if (code == ErrorCode::ResourceExhausted && diskFull(err)) return 507;
  return httpStatusForCode(code);
}

// Only 500 and 507 are rewritten for a full store, so a 400 with the same cause keeps its code and
// message. With the message "could not save script" the text becomes "could not save script: the
// configuration folder's disk is full; ...".
Error newHTTPError(int code, std::string message, Error cause) {
  // A store that refused a write for want of disk space: 507 with the cause, so the administrator
  // sees what to free instead of a bare "could not save"; the store writes again by itself once
  // there is room. A catch-all status that httpStatusFor chose is 507 already.
  if ((code == 500 || code == 507) && Is(cause, orvel::ErrNoSpace)) {
    code = 507;
    message = (message.empty() ? std::string() : message + ": ") +
              "the configuration folder's disk is full; writes succeed again once space is freed (" + cause.Message() +
              ")";
  }
  return typedHTTPError(HTTPError{code, std::move(message), false, {}}, std::move(cause));
}

// Appends each refused field to the message and also hands the fields over as a map. "invalid"
// with a refused for x and b for y reads "invalid: a: x; b: y". v.Errors is dereferenced only once
// Empty() has ruled out an empty set.
Error fieldsError(int code, std::string message, const cfg::ValidationError& v, Error cause) {
  if (v.Empty()) return newHTTPError(code, std::move(message), std::move(cause));
  const char* sep = ": ";
  for (const auto& [field, why] : *v.Errors) {
    message += sep + field + ": " + why;
    sep = "; ";
  }
  // A caller's own cause wins; without one the validation error itself becomes the cause, so the
  // chain still tells what failed.
  if (!cause) cause = v.AsError();
  return typedHTTPError(HTTPError{code, std::move(message), false, *v.Errors}, std::move(cause));
}

Error wrapError(int code, std::string message, Error cause) {
  return newHTTPError(code, std::move(message), std::move(cause));
}

// Unlike wrapError, this puts the cause's text into the message itself: "could not check" with the
// cause "timeout" becomes "could not check: timeout". m is built before cause is moved.
Error wrapErrorWithDetails(int code, std::string message, Error cause) {
  std::string m = cause ? Sprintf("%s: %v", message, cause.Message()) : message;
  return newHTTPError(code, std::move(m), std::move(cause));
}

// The text is the bare reason phrase, without the "code=..." form, and the flag that
// typedHTTPError's callers leave false is true here.
Error routerError(int code) { return Error::Typed(HTTPError{code, "", true, {}}, reasonPhrase(code)); }

// An HTTPError in the chain decides the status; any other error is mapped by its ErrorCode, with
// the disk-full case included.
int statusOf(const Error& err) {
  if (const HTTPError* h = As<HTTPError>(err)) return h->code;
  return httpStatusFor(err);
}

// ---------------------------------------------------------------------------------------------
// Context answers

Error Ctx::Blob(int status, std::string_view contentType, std::string body) {
  res.status = status;
  res.set_content(body, std::string(contentType).c_str());
  committed = true;
  return {};
}

// Index 0 is the whole matched path and 1 the first ":name" or "*" part. A literal route has no
// matches, so any index gives an empty text. The false keeps "+" as a plus sign instead of turning
// it into a space.
std::string Ctx::Param(size_t i) const {
  if (i >= params.size() || !params[i].matched) return {};
  return httplib::detail::decode_url(params[i].str(), false);
}

// Drops a body set earlier but keeps the headers, so a 304 still carries those set before the
// call.
Error Ctx::NoContent(int status) {
  res.status = status;
  res.body.clear();
  committed = true;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Router

namespace {

// Turns a pattern into an expression for the whole path: "/scripts/:id" becomes
// "/scripts/([^/]+)". The name after ":" is dropped, so handlers read values by position. A "*" is
// a wildcard only as the last character; elsewhere it is escaped and matches itself.
std::regex patternRegex(const std::string& pattern) {
  std::string re;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == ':') {
      while (i + 1 < pattern.size() && pattern[i + 1] != '/') ++i;
      re += "([^/]+)";
    } else if (ch == '*' && i + 1 == pattern.size()) {
      re += "(.*)";
    } else {
      if (std::string_view(".^$|()[]{}+?\\*").find(ch) != std::string_view::npos) re += '\\';
      re += ch;
    }
  }
  return std::regex(re, std::regex::ECMAScript | std::regex::optimize);
}

// The character after the prefix must be "/": "/api" covers "/api" and "/api/x" but not "/apix".
// The size test comes first, so the index stays inside the path.
bool underPrefix(const std::string& path, const std::string& prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/');
}

}  // namespace

// Wraps from the last layer to the first, so the first one registered is outermost: layers A, B
// give A(B(h)). The result holds the layers present at this moment; one added later does not reach
// handlers already composed.
Handler Router::globalChain(Handler h) const {
  for (auto it = global_.rbegin(); it != global_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// Group layers go on first and the global ones around them, so a request passes the global layers
// before the group's. A negative group means the route belongs to none.
Handler Router::compose(Handler h, int group) const {
  if (group >= 0) {
    const auto& layers = groups_[static_cast<size_t>(group)].layers;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) h = (*it)(std::move(h));
  }
  return globalChain(std::move(h));
}

// Returns the index that Add takes. groups_, groupCatchAll_ and groupGates_ grow together and
// share this index; the group must be pushed first because compose looks its layers up there.
int Router::Group(std::string prefix, std::vector<Layer> layers) {
  groups_.push_back({std::move(prefix), std::move(layers)});
  const int idx = static_cast<int>(groups_.size()) - 1;
  groupCatchAll_.push_back(compose([](Ctx&) { return routerError(404); }, idx));
  // The group's layers alone, ending where the route's handler would start.
  Handler gate = [](Ctx&) { return Error{}; };
  for (auto it = groups_.back().layers.rbegin(); it != groups_.back().layers.rend(); ++it)
    gate = (*it)(std::move(gate));
  // The gate leaves out the global layers: NeedsBody runs it as a probe, and the global chain runs
  // when the answer is made.
  groupGates_.push_back(std::move(gate));
  return idx;
}

void Router::Add(std::string method, const std::string& pattern, Handler h, int group) {
  // Routes are identified by the pattern's exact text. A second Add with the same pattern adds a
  // method to the existing route, which keeps its place in the matching order; the same method
  // again replaces the handler.
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const route& r) { return r.pattern == pattern; });
  if (it == routes_.end()) {
    const bool literal = pattern.find_first_of(":*") == std::string::npos;
    routes_.push_back(
        route{pattern, literal, literal ? std::regex() : patternRegex(pattern), {}, group, pattern == "/*"});
    it = routes_.end() - 1;
  }
  it->byMethod[std::move(method)] = compose(std::move(h), group);
}

Router::target Router::resolve(Ctx& c) const {
  c.start = std::chrono::system_clock::now();
  c.clientIP = ClientIP(c.req);
  const std::string& path = c.req.path;
  const std::string& method = c.req.method;
  // The server hands over the path already decoded, where an encoded "/" inside an identifier
  // would split it into two segments; routes with ":name" segments are matched on the path as
  // sent instead, and each segment is decoded when it is read (Ctx::Param).
  c.rawPath = c.req.target.empty() ? path : c.req.target.substr(0, c.req.target.find('?'));
  auto pick = [&](const route& r) -> const Handler* {
    auto f = r.byMethod.find(method);
    // HEAD falls back to the GET handler when the route has none of its own.
    if (f == r.byMethod.end() && method == "HEAD") f = r.byMethod.find("GET");
    return f == r.byMethod.end() ? nullptr : &f->second;
  };

  std::set<std::string> allowed;
  std::string allowedPattern;
  const route* ui = nullptr;
  for (const route& r : routes_) {
    if (r.catchAllUI) {
      ui = &r;
      continue;
    }
    std::smatch m;
    // Literal patterns are compared with the decoded path, the others with the path as sent.
    if (r.literal ? path != r.pattern : !std::regex_match(c.rawPath, m, r.re)) continue;
    if (const Handler* h = pick(r)) {
      c.routePath = r.pattern;
      // The matches hold iterators into c.rawPath, so that string must stay unchanged for as long
      // as Param is used.
      c.params = std::move(m);
      return {h, {}, r.group, true};
    }
    // The path matched but the method did not. The search goes on, since a later pattern may take
    // the method; meanwhile the methods are gathered for the Allow header, sorted and without
    // duplicates by the set.
    if (allowedPattern.empty()) allowedPattern = r.pattern;
    for (const auto& [mt, _] : r.byMethod) allowed.insert(mt);
  }
  // Below a group with layers, whatever no route matched runs the group's layers and gets 404.
  size_t best = 0;
  int bestGroup = -1;
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].layers.empty() || !underPrefix(path, groups_[i].prefix)) continue;
    // The longest prefix wins; of two equally long ones the group added first is kept.
    if (bestGroup < 0 || groups_[i].prefix.size() > best) {
      best = groups_[i].prefix.size();
      bestGroup = static_cast<int>(i);
    }
  }
  // This comes before the 405 below, so under a layered group a known path with a wrong method
  // also gets the group's 404.
  if (bestGroup >= 0) {
    c.routePath = groups_[static_cast<size_t>(bestGroup)].prefix + "/*";
    c.unmatched = true;
    return {&groupCatchAll_[static_cast<size_t>(bestGroup)], {}, -1, false};
  }
  if (allowed.empty() && ui) {
    if (const Handler* h = pick(*ui)) {
      c.routePath = ui->pattern;
      return {h, {}, ui->group, true};
    }
    allowedPattern = ui->pattern;
    for (const auto& [mt, _] : ui->byMethod) allowed.insert(mt);
  }
  c.unmatched = true;
  if (allowed.empty()) {
    c.routePath = path;
    // This chain is made for the one request, so the target carries it by value and its pointer is
    // null.
    return {nullptr, globalChain([](Ctx&) { return routerError(404); }), -1, false};
  }
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  c.routePath = allowedPattern;
  return {nullptr, globalChain([allow](Ctx& cc) {
            cc.res.set_header("Allow", allow);
            return routerError(405);
          }),
          -1, false};
}

void Router::run(Ctx& c, const Handler& h) const {
  // An empty error means the handler has already written its answer; only a real one is turned
  // into a response here.
  Error err = h(c);
  if (err && errorHandler_)
    errorHandler_(c, err);
  else if (err)
    IgnoreError(c.Msg(statusOf(err), err.Message(), "error"), "a failed answer has no one to go to");
}

void Router::Serve(Ctx& c) {
  const target t = resolve(c);
  run(c, t.chain ? *t.chain : t.own);
}

// Decides before the body is read whether it is wanted. True means the request should go on to
// Serve; false means the answer has already been made here. The group's layers run in the gate and
// again in the full chain, so they must bear running twice for one request.
bool Router::NeedsBody(Ctx& c) {
  const target t = resolve(c);
  // The router's own 404 and 405 and a group's catch-all answer without the body.
  if (!t.handler) {
    run(c, t.chain ? *t.chain : t.own);
    return false;
  }
  // Without a group there is no gate to ask.
  if (t.group < 0) return true;
  Error refused;
  try {
    refused = groupGates_[static_cast<size_t>(t.group)](c);
  } catch (...) {
    return true;  // the full chain meets it again and answers it
  }
  if (!refused) return true;
  Refuse(c, std::move(refused));
  return false;
}

// Sends a ready error through the global layers, so they see an early refusal just as they see a
// handler's error.
void Router::Refuse(Ctx& c, Error err) const {
  run(c, globalChain([err = std::move(err)](Ctx&) { return err; }));
}

// ---------------------------------------------------------------------------------------------
// Client address

namespace {

std::string stripBrackets(std::string_view s) {
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return std::string(s);
}

// normalIP writes an address in its normal text form (IPv4 dotted, IPv6 compressed).
std::string normalIP(const std::string& text) {
  // ParseIP fills 16 bytes, with an IPv4 address in the last four, hence the offset of 12 below.
  // Text that is no address is returned unchanged.
  std::array<uint8_t, 16> b{};
  bool v4 = false;
  if (!utilz::ParseIP(text, b, v4)) return text;
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4)
    inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

bool isIP(const std::string& text) {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
  return utilz::ParseIP(text, b, v4);
}

}  // namespace

std::string clientAddress(const utilz::IPNetList& trusted, bool anyTrusted, const std::string& remoteHost,
                          const std::string& xRealIP, const std::vector<std::string>& xForwardedFor) {
  // The headers count only when the direct peer is a trusted proxy; from anyone else they could
  // claim any address.
  if (!anyTrusted || !isIP(remoteHost) || !trusted.Contains(remoteHost)) return remoteHost;
  if (!xRealIP.empty()) {
    std::string ip = stripBrackets(xRealIP);
    // An X-Real-IP that does not parse is passed over, and X-Forwarded-For is tried next.
    if (isIP(ip)) return ip;
  }
  if (!xForwardedFor.empty()) {
    std::string joined;
    // Repeated headers are joined in order into one list, as if sent as a single header.
    for (size_t i = 0; i < xForwardedFor.size(); ++i) joined += (i ? "," : "") + xForwardedFor[i];
    std::vector<std::string> elems;
    size_t start = 0;
    while (true) {
      size_t comma = joined.find(',', start);
      elems.push_back(joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    elems.push_back(remoteHost);
    // Walks from the nearest hop back and returns the first address that is not a trusted proxy.
    // With p1 and p2 trusted, peer p1 and the header "c, p2" are read as p1, p2, c and give c.
    // Entries further left are not looked at, and a malformed one met on the way gives the peer's
    // address.
    for (size_t i = elems.size(); i-- > 0;) {
      std::string e = stripBrackets(utilz::TrimSpace(elems[i]));
      if (!isIP(e)) return remoteHost;
      if (!trusted.Contains(e)) return normalIP(e);
    }
    // Every hop is trusted, so the leftmost, the origin of the chain, is taken.
    return stripBrackets(utilz::TrimSpace(elems.front()));
  }
  return remoteHost;
}

std::function<std::string(const httplib::Request&)> DualIPExtractor(const std::vector<std::string>& trustedProxies) {
  // Shared ownership lets copies of the returned function use one list, which is only read after
  // this setup.
  auto trusted = std::make_shared<utilz::IPNetList>();
  if (!trustedProxies.empty()) trusted->Add(trustedProxies);
  const bool any = !trusted->IsEmpty();
  return [trusted, any](const httplib::Request& req) {
    std::vector<std::string> xff;
    const size_t n = req.get_header_value_count("X-Forwarded-For");
    for (size_t i = 0; i < n; ++i) xff.push_back(req.get_header_value("X-Forwarded-For", i));
    return clientAddress(*trusted, any, req.remote_addr, req.get_header_value("X-Real-IP"), xff);
  };
}

}  // namespace vorn::web
