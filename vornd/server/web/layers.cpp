// layers.cpp — the global layers that are not the request log: panic recovery, request metrics,
// CSRF protection, CORS and the security headers.
#include <openssl/crypto.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/metrics.h"
#include "cloud/util.h"
#include "loglib/stack_trace.h"
#include "utilz/crypto.h"
#include "utilz/text.h"
#include "utilz/utf8.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

// ---------------------------------------------------------------------------------------------
// Panic recovery: an exception below becomes an error that the request log and the error
// handler see; the process keeps serving.

Layer recoverLayer() {
  // A layer works in two steps: the outer lambda runs once, when the chain is built, and takes
  // over the next handler; the inner one runs for each request.
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Ctx& c) -> Error {
      std::string what;
      try {
        return next(c);
      } catch (const std::exception& e) {
        // The text is copied because the exception object is gone once the catch block ends. Only
        // the throwing paths get past the try, as a normal return leaves from inside it.
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      std::string stack = loglib::stackTrace(0);
      // The cut at 4096 bytes keeps a deep stack from swelling the error message.
      if (stack.size() > 4096) stack.resize(4096);
      return Error::New(Sprintf("[PANIC RECOVER] %v %s", what, stack));
    };
  };
}

// ---------------------------------------------------------------------------------------------
// Request metrics in the process registry, subsystem "vornd".

namespace {

// Plain pointers to families that the registry owns; nothing here frees them, and they are usable
// only while that registry lives.
struct requestMetrics {
  prometheus::Family<prometheus::Counter>* total = nullptr;
  prometheus::Family<prometheus::Histogram>* duration = nullptr;
  prometheus::Family<prometheus::Histogram>* reqSize = nullptr;
  prometheus::Family<prometheus::Histogram>* resSize = nullptr;
};

// Upper bounds in seconds: a request of 0.03 s is first counted in the 0.05 bucket. Anything above
// 10 lands in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries& durationBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}
// Upper bounds in bytes, from 1 KiB to 10 MiB, used for both requests and responses.
const prometheus::Histogram::BucketBoundaries& sizeBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{1024,   2048,    5120,    10240,   102400,
                                                         512000, 1048576, 2621440, 5242880, 10485760};
  return b;
}

}  // namespace

// Maps a Host header to one of the known names or to "other", so that clients cannot create new
// label values by sending made-up hosts. The entries of names must already be lower case, since
// only the header side is lowered here.
std::string metricsHost(const std::vector<std::string>& names, std::string_view hostHeader) {
  std::string_view h = utilz::TrimSpace(hostHeader);
  // The host part: "[v6]:port", "[v6]", "name:port" or "name".
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Without a closing bracket the host becomes empty and ends up as "other".
    h = close == std::string_view::npos ? std::string_view() : h.substr(1, close - 1);
  } else if (const size_t colon = h.find(':');
             colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) {
    // Reached only with exactly one colon; a bare IPv6 address such as "::1" has more and is kept
    // whole.
    h = h.substr(0, colon);
  }
  // A fully qualified "localhost." counts as "localhost".
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  const std::string lower = utilz::LowerText(h);
  for (const auto& n : names)
    if (!n.empty() && n == lower) return n;
  return "other";
}

Layer metricsLayer(const std::string& bindTo) {
  // The names the node answers to: its configured host (unless it listens on every address),
  // the machine's name and the loopback ones.
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  // The last colon separates the port, so "[::1]:8080" yields "[::1]" and then, without brackets,
  // "::1". An address like ":8080" gives an empty host, which is not added.
  if (const size_t colon = bindTo.rfind(':'); colon != std::string::npos) {
    std::string host = bindTo.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = utilz::LowerText(host);
    if (!host.empty() && host != "0.0.0.0" && host != "::" &&
        std::find(names.begin(), names.end(), host) == names.end())
      names.push_back(host);
  }
  char machine[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // truncated.
  if (::gethostname(machine, sizeof machine - 1) == 0 && machine[0] != '\0') {
    std::string m = utilz::LowerText(machine);
    if (std::find(names.begin(), names.end(), m) == names.end()) names.push_back(m);
  }
  auto& reg = MetricsRegistry();
  auto m = std::make_shared<requestMetrics>();
  m->total = &prometheus::BuildCounter()
                  .Name("vornd_requests_total")
                  .Help("How many HTTP requests processed, partitioned by status code and HTTP method.")
                  .Register(reg);
  m->duration = &prometheus::BuildHistogram()
                     .Name("vornd_request_duration_seconds")
                     .Help("The HTTP request latencies in seconds.")
                     .Register(reg);
  m->reqSize = &prometheus::BuildHistogram()
                    .Name("vornd_request_size_bytes")
                    .Help("The HTTP request sizes in bytes.")
                    .Register(reg);
  m->resSize = &prometheus::BuildHistogram()
                    .Name("vornd_response_size_bytes")
                    .Help("The HTTP response sizes in bytes.")
                    .Register(reg);
  // The name list is fixed at this point; each handler built from the layer keeps its own copy and
  // shares the metric pointers.
  return [m, names](Handler next) -> Handler {
    return [m, names, next = std::move(next)](Ctx& c) -> Error {
      // A prefix test: requests whose route starts with "/metrics" pass through unmeasured, so
      // scrapes do not distort the figures.
      if (c.routePath.rfind("/metrics", 0) == 0) return next(c);
      const auto t0 = std::chrono::steady_clock::now();
      // Nothing is caught here, so a request is recorded only if an exception below has already
      // been turned into an Error.
      Error err = next(c);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // A returned error decides the code, whatever the response holds so far. A negative status
      // means that no handler set one, which counts as 200.
      const int status = err ? statusOf(err) : (c.res.status < 0 ? 200 : c.res.status);
      // Each distinct label combination becomes its own time series. Paths without a route
      // therefore share the single value "unmatched" instead of adding one series per path.
      const prometheus::Labels labels{{"code", std::to_string(status)},
                                      {"method", c.req.method},
                                      {"host", metricsHost(names, c.req.get_header_value("Host"))},
                                      {"url", c.unmatched ? std::string("unmatched") : c.routePath}};
      // The size is the body plus header names and values, without the request line or separators:
      // "Content-Length: 12" adds 14 + 2 = 16 bytes.
      double in = static_cast<double>(c.req.body.size());
      for (const auto& [k, v] : c.req.headers) in += static_cast<double>(k.size() + v.size());
      // Add returns the existing series when these labels were seen before, so calling it per
      // request does not reset anything.
      m->total->Add(labels).Increment();
      m->duration->Add(labels, durationBuckets()).Observe(secs);
      m->reqSize->Add(labels, sizeBuckets()).Observe(in);
      m->resSize->Add(labels, sizeBuckets()).Observe(static_cast<double>(bodyBytes(c.res)));
      return err;
    };
  };
}

// ---------------------------------------------------------------------------------------------
// CSRF: the token lives in the cookie "_csrf" and must come back in "X-CSRF-Token" on every
// request that may change something, unless the browser says the request is same-origin or the
// request carries a bearer token in its "Authorization" header. A forged cross-site request
// rides on what the browser adds by itself (cookies); it cannot set that header, so such a
// request is the client's own (the web application, the command line, scripts), and the token
// layer checks the token itself.

namespace {

// Searches all Cookie headers in order and returns the first match; the name is case-sensitive. A
// missing cookie and one with an empty value both give an empty string.
std::string cookieValue(const httplib::Request& req, std::string_view name) {
  const size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) {
    const std::string all = req.get_header_value("Cookie", i);
    std::string_view rest = all;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = utilz::TrimSpace(rest.substr(0, semi));
      size_t eq = part.find('=');
      // Splitting at the first '=' keeps any later '=' inside the value.
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
      // This must come before the removal below: npos + 1 wraps to 0, nothing would be removed and
      // the loop would never end.
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return {};
}

std::string alnumToken(size_t n) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw = utilz::RandomBytes(n);
  std::string out;
  out.reserve(n);
  // The bytes are read as unsigned so that the index cannot be negative.
  for (unsigned char b : raw) out += alphabet[b % alphabet.size()];
  return out;
}

// The lengths must be compared first, because CRYPTO_memcmp reads a.size() bytes from both sides.
// Its running time does not depend on where the texts differ.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool carriesBearer(const httplib::Request& req) {
  const size_t n = req.get_header_value_count("Authorization");
  for (size_t i = 0; i < n; ++i) {
    const std::string v = req.get_header_value("Authorization", i);
    // The scheme is matched in any letter case, and at least one character must follow the "Bearer
    // " prefix. Only the presence of a token is tested, not its validity.
    if (v.size() > 7 && strncasecmp(v.c_str(), "Bearer ", 7) == 0) return true;
  }
  return false;
}

}  // namespace

Layer csrfLayer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Ctx& c) -> Error {
      std::string token = cookieValue(c.req, "_csrf");
      // An existing token is kept, so pages already open stay valid. A changing request without
      // the cookie is compared with this fresh token and so fails with 403 even if it sends a
      // header.
      if (token.empty()) token = alnumToken(32);
      const std::string& m = c.req.method;
      const bool safe = m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
      // Only the exact value "same-origin" exempts a request; "same-site" or a missing header
      // still requires the token.
      if (!safe && c.req.get_header_value("Sec-Fetch-Site") != "same-origin" && !carriesBearer(c.req)) {
        const std::string sent = c.req.get_header_value("X-CSRF-Token");
        if (sent.empty()) return newHTTPError(400, "missing csrf token in request header");
        if (!sameText(sent, token)) return newHTTPError(403, "invalid csrf token");
      }
      // Sent again on each request that gets this far, so the 24 hours (86400 s) restart with use.
      // Rejected requests return earlier and receive no cookie.
      c.res.set_header("Set-Cookie",
                       "_csrf=" + token + "; Path=/; Max-Age=86400; Expires=" +
                           cloud::FormatHTTPDate(std::chrono::system_clock::now() + std::chrono::seconds(86400)) +
                           "; SameSite=Lax");
      c.res.set_header("Vary", "Cookie");
      // Set before the call so that handlers below can read the token.
      c.csrf = token;
      return next(c);
    };
  };
}

// ---------------------------------------------------------------------------------------------
// CORS

Result<Layer> useCORS(const cfg::CORSConfig& cc) {
  auto origins = utilz::GetSliceFromCommaDelimited(cc.origins);
  if (origins.empty()) return Unexpected(Error::New("cors: at least one allowed origin is required"));
  const bool any = std::find(origins.begin(), origins.end(), "*") != origins.end();
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  };
  const std::string methods = join(utilz::GetSliceFromCommaDelimited(cc.methods));
  const std::string reqHeaders = join(utilz::GetSliceFromCommaDelimited(cc.requestHeaders));
  const std::string exposed = join(utilz::GetSliceFromCommaDelimited(cc.exposedHeaders));
  const int64_t maxAge = cc.maxAgeSeconds;
  std::set<std::string> allowed(origins.begin(), origins.end());
  // Everything is captured by value because the layer outlives this call and its locals.
  Layer l = [=](Handler next) -> Handler {
    return [=, next = std::move(next)](Ctx& c) -> Error {
      const std::string origin = c.req.get_header_value("Origin");
      // An OPTIONS request without Access-Control-Request-Method is an ordinary request and goes
      // on to the handlers.
      const bool preflight = c.req.method == "OPTIONS" && c.req.has_header("Access-Control-Request-Method");
      // The answer depends on the origin, so caches must be told even when no CORS headers follow.
      // In httplib set_header adds a line rather than replacing one, so the Vary values
      // accumulate.
      c.res.set_header("Vary", "Origin");
      if (preflight) {
        c.res.set_header("Vary", "Access-Control-Request-Method");
        c.res.set_header("Vary", "Access-Control-Request-Headers");
      }
      const bool ok = !origin.empty() && (any || allowed.count(origin) > 0);
      // A refused origin is no error here: the request runs without CORS headers and the browser
      // withholds the response from the page. A refused preflight gets a bare 204, after which the
      // browser does not send the real request.
      if (!ok) return preflight ? c.NoContent(204) : next(c);
      c.res.set_header("Access-Control-Allow-Origin", origin);
      c.res.set_header("Access-Control-Allow-Credentials", "true");
      if (!preflight) {
        if (!exposed.empty()) c.res.set_header("Access-Control-Expose-Headers", exposed);
        return next(c);
      }
      if (!methods.empty()) c.res.set_header("Access-Control-Allow-Methods", methods);
      // A configured list wins; without one, the headers the browser asked for are echoed back.
      if (!reqHeaders.empty())
        c.res.set_header("Access-Control-Allow-Headers", reqHeaders);
      else if (c.req.has_header("Access-Control-Request-Headers"))
        c.res.set_header("Access-Control-Allow-Headers", c.req.get_header_value("Access-Control-Request-Headers"));
      if (maxAge > 0) c.res.set_header("Access-Control-Max-Age", std::to_string(maxAge));
      // An accepted preflight ends here and never reaches the handlers below.
      return c.NoContent(204);
    };
  };
  return l;
}

// ---------------------------------------------------------------------------------------------
// Security headers

Result<Layer> useSecureHeaders(const cfg::SecConfig& sc) {
  if (sc.hstsMaxAge < 0) return Unexpected(Error::New("the HSTS max age cannot be negative"));
  // Built once for all requests: a max age of 3600 with subdomains gives "max-age=3600;
  // includeSubDomains". With 0 the string stays empty, which switches the header off.
  std::string hsts;
  if (sc.hstsMaxAge > 0) {
    hsts = "max-age=" + std::to_string(sc.hstsMaxAge);
    if (sc.hstsIncludeSubDomains) hsts += "; includeSubDomains";
  }
  Layer l = [sc, hsts](Handler next) -> Handler {
    return [sc, hsts, next = std::move(next)](Ctx& c) -> Error {
      // For this and the other configured headers, an empty setting means the header is left out.
      if (!sc.xssProtection.empty()) c.res.set_header("X-XSS-Protection", sc.xssProtection);
      if (!sc.contentTypeOpts.empty()) c.res.set_header("X-Content-Type-Options", sc.contentTypeOpts);
      if (!sc.frameOpts.empty()) c.res.set_header("X-Frame-Options", sc.frameOpts);
      const bool tls = c.req.ssl != nullptr || c.req.get_header_value("X-Forwarded-Proto") == "https";
      // Browsers ignore this header over plain HTTP, so it goes out only when the request counts
      // as HTTPS.
      if (!hsts.empty() && tls) c.res.set_header("Strict-Transport-Security", hsts);
      if (!sc.csp.empty()) c.res.set_header("Content-Security-Policy", sc.csp);
      return next(c);
    };
  };
  return l;
}

}  // namespace vorn::web
