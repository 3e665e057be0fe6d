// http.cpp — requests of the scripts' HTTP client on libcurl, one multi handle per exchange so the
// head can be handed back while the body waits in the connection.
#include "zeltan/jsapi/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/format.h"
#include "utilz/base64.h"
#include "utilz/json.h"
#include "utilz/text.h"
#include "utilz/tls_roots.h"

namespace vorn::jsapi {
namespace {

// Turns a script's request settings into a prepared request, runs it on libcurl and hands back a
// response whose body is read piece by piece. Prepare settles method, body and headers; Exchange
// then creates a CurlResponse and calls Start, which drives the transfer until the final head is
// in. From then on the transfer moves only inside ReadSome, through the shared loop in drive.
// libcurl's callbacks run within those calls and fill the head fields and pending_, and a full
// pending_ pauses the transfer until the reader takes it.
constexpr size_t kMaxPending = 256 * 1024;  // body bytes held before the transfer pauses

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
std::string lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o;
}

// Line ends are cut only at the back, which is enough to turn the bare "\r\n" closing a head into
// an empty text; header() relies on that. The result is a view into s, not a copy.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Percent-encoding of form fields: letters, digits and "-._~" stay, a blank becomes "+".
std::string formEscape(std::string_view s) { return utilz::PercentEncode(s, utilz::kURIUnreserved, true); }

bool isTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

// Expects the names in h to be canonical already. A replaced header keeps its place in the list.
void putHeader(TextPairs& h, const std::string& name, const std::string& value) {
  std::string canon = CanonicalHeaderName(name);
  for (auto& [k, v] : h)
    if (k == canon) {
      v = value;
      return;
    }
  h.emplace_back(std::move(canon), value);
}

std::once_flag curlInit;

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse() {
    // libcurl's global setup must come before any handle is made and is wanted once per process,
    // so all responses share one flag.
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    // An empty buffer tells failure() that libcurl left no detailed text.
    errbuf_[0] = 0;
  }
  ~CurlResponse() override {
    // The easy handle has to leave the multi handle before either is cleaned up. The header list
    // goes last, because libcurl keeps a pointer to it instead of a copy.
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(slist_);
  }

  Error Start(const PreparedRequest& req, std::function<bool()> stop) {
    stop_ = std::move(stop);
    if (!easy_ || !multi_) return Error::New("http: cannot start a request");
    for (unsigned char c : req.method)
      if (!isTokenChar(c)) return Errorf("net/http: invalid method %q", req.method);
    // The loop above has nothing to reject in an empty method, so that case needs its own test.
    if (req.method.empty()) return Errorf("net/http: invalid method %q", req.method);
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Limits both the first address and the redirect targets to web schemes; libcurl could
    // otherwise open others, such as file.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Makes libcurl send the Accept-Encoding header and also unpack the body itself. Without it, a
    // compressed body reaches the caller as it came.
    if (req.autoGzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    // With no positive timeout nothing is set, and libcurl then has no overall limit. When set,
    // the limit covers the whole transfer, including the time the caller takes between reads.
    if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    utilz::UseTrustedRoots(e);
    if (req.insecure) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_PROXY, "");  // the client of this mode takes no proxy
    }
    bool hasType = false, hasAccept = false;
    for (const auto& [k, v] : req.headers) {
      hasType = hasType || k == "Content-Type";
      hasAccept = hasAccept || k == "Accept";
      // libcurl reads "Name:" without a value as an order to drop the header; "Name;" is its way
      // to send one with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      slist_ = curl_slist_append(slist_, line.c_str());
    }
    // The library's own additions that the request does not ask for.
    slist_ = curl_slist_append(slist_, "Expect:");
    if (!hasAccept) slist_ = curl_slist_append(slist_, "Accept:");
    // Without this, libcurl would label a posted body as form data on its own.
    if (!hasType) slist_ = curl_slist_append(slist_, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

    const std::string& m = req.method;
    // POST, PUT and PATCH without a body still send one of length zero.
    bool wantsBody = req.body.has_value() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (wantsBody) {
      const std::string& b = req.body ? *req.body : std::string();
      // The size must be set before COPYPOSTFIELDS, which copies at once: it then takes exactly
      // that many bytes, so a body with zero bytes inside is not cut at the first one.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }
    // Setting post fields turns the request into a POST, so every other method with a body has its
    // name put back here. A plain GET or HEAD and a POST already have the right name.
    if (m != "GET" && m != "HEAD" && !(m == "POST" && wantsBody))
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    else if ((m == "GET" || m == "HEAD") && wantsBody)
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    curl_multi_add_handle(multi_, e);
    if (Error err = drive([this] { return headDone_; })) return err;
    // A transfer that broke is reported here even when its head had arrived in the same step.
    if (done_ && code_ != CURLE_OK) return failure();
    if (!headDone_) return Error::New("no response was received");
    if (req.autoGzip) {
      // The body reaches the caller decompressed: its coding and length are no longer the wire's.
      for (auto it = headers_.begin(); it != headers_.end();)
        if (it->first == "Content-Encoding" && lower(trim(it->second)) == "gzip") {
          gunzipped_ = true;
          it = headers_.erase(it);
        } else
          ++it;
      if (gunzipped_) {
        // The announced length counted the compressed bytes, so it is dropped and the length
        // becomes unknown (-1).
        headers_.erase(
            std::remove_if(headers_.begin(), headers_.end(), [](auto& p) { return p.first == "Content-Length"; }),
            headers_.end());
        length_ = -1;
      }
    }
    return {};
  }

  int Status() const override { return status_; }
  const TextPairs& Headers() const override { return headers_; }
  const std::vector<std::string>& TransferEncoding() const override { return te_; }
  const std::vector<HttpCookie>& Cookies() const override { return cookies_; }
  int64_t ContentLength() const override { return length_; }

  // Gives whatever is held, and an empty text only at the successful end. Bytes that came before a
  // failure are handed out first; the error follows on the next call.
  Result<std::string> ReadSome() override {
    for (;;) {
      if (!pending_.empty()) {
        std::string out = std::move(pending_);
        // A moved-from string has no guaranteed content, so it is emptied explicitly. This must
        // precede unpause, which can call onData at once and append the bytes held back.
        pending_.clear();
        if (paused_) unpause();
        return out;
      }
      if (done_) {
        if (code_ != CURLE_OK) return Unexpected(failure());
        return std::string();
      }
      if (paused_) unpause();
      if (Error err = drive([this] { return !pending_.empty(); })) return Unexpected(err);
    }
  }

 private:
  Error failure() const {
    std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code_));
    return Error::New(text);
  }

  void unpause() {
    // Cleared before the call because onData may run inside it and set the flag again.
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }

  // drive runs the transfer until ready() holds or it ends.
  Error drive(const std::function<bool()>& ready) {
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return Error::New("http: transfer failed");
      int left = 0;
      // Only one transfer lives in this multi handle, so a finished message is always about this
      // request.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          code_ = msg->data.result;
        }
      // Readiness is tested before the stop callback, so data that has already arrived still
      // reaches the caller when the run ends at that moment.
      if (ready() || done_) return {};
      if (stop_ && stop_()) {
        // Marking the transfer as done makes the stop lasting: Start and later reads report this
        // text through failure().
        done_ = true;
        code_ = CURLE_ABORTED_BY_CALLBACK;
        std::snprintf(errbuf_, sizeof errbuf_, "%s", "the request was stopped: the run ended");
        return {};
      }
      if (paused_) return {};  // nothing moves until the caller takes what is held
      // Waits for socket activity but at most 100 ms, which also bounds how long a stop request
      // goes unnoticed here.
      curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

  // libcurl passes one header line per call, without a closing zero. Returning another count than
  // it gave would abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* r = static_cast<CurlResponse*>(self);
    std::string_view line(data, size * n);
    r->header(line);
    return size * n;
  }

  void header(std::string_view line) {
    // A new status line starts a new head, after a redirect or an interim 1xx answer. Whatever the
    // earlier head left is dropped, so the caller sees only the last one.
    if (line.rfind("HTTP/", 0) == 0) {
      headers_.clear();
      cookies_.clear();
      te_.clear();
      length_ = -1;
      headDone_ = false;
      auto sp = line.find(' ');
      // For "HTTP/1.1 200 OK" the blank is at 8, and the three characters from 9 give 200. A line
      // without a blank gives 0.
      status_ = sp == std::string_view::npos ? 0 : static_cast<int>(utilz::ParseLeadingInt64(line.substr(sp + 1, 3)));
      return;
    }
    if (trim(line).empty()) {
      // A redirect status counts only together with a Location header; without one libcurl has
      // nowhere to go, and the answer is the final one.
      bool redirect = (status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308) &&
                      std::any_of(headers_.begin(), headers_.end(), [](auto& p) { return p.first == "Location"; });
      // Interim answers stay below 200 and leave headDone_ unset, so Start keeps waiting for the
      // real head.
      if (status_ >= 200 && !redirect) headDone_ = true;
      if (redirect) ++redirects_;
      if (redirect && redirects_ > 10) headDone_ = true;  // the library ends it with its error
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = CanonicalHeaderName(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    // Done before the first-value rule at the end, so every cookie that parses is kept although
    // headers_ holds only the first Set-Cookie line.
    if (name == "Set-Cookie")
      if (auto c = ParseSetCookie(value)) cookies_.push_back(*c);
    if (name == "Transfer-Encoding") {
      std::string_view rest = value;
      // Splits the list at its commas: "gzip, Chunked" adds "gzip" and "chunked". Empty parts are
      // skipped.
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view part = trim(rest.substr(0, comma));
        if (!part.empty()) te_.push_back(lower(part));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    // A length is ignored once a transfer coding has been seen. A malformed or negative one leaves
    // length_ at -1.
    if (name == "Content-Length" && te_.empty()) {
      if (auto v = utilz::ParseInt64(value); v && *v >= 0) length_ = *v;
    }
    for (const auto& p : headers_)
      if (p.first == name) return;  // the first value only
    headers_.emplace_back(std::move(name), std::move(value));
  }

  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* r = static_cast<CurlResponse*>(self);
    // The test looks at what is already held, so pending_ may pass the limit by one delivery. On a
    // pause libcurl keeps the refused bytes and delivers them again later, so nothing is appended
    // here.
    if (r->pending_.size() >= kMaxPending) {
      r->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    r->pending_.append(data, size * n);
    return size * n;
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* slist_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::function<bool()> stop_;
  // done_ means the transfer has ended, well or badly, and code_ tells which; headDone_ can be
  // true long before that.
  bool headDone_ = false, done_ = false, paused_ = false, gunzipped_ = false;
  CURLcode code_ = CURLE_OK;
  int status_ = 0, redirects_ = 0;
  TextPairs headers_;
  std::vector<std::string> te_;
  std::vector<HttpCookie> cookies_;
  int64_t length_ = -1;
  std::string pending_;
};

}  // namespace

// Compares names exactly, unlike putHeader: "Accept" and "accept" remain two entries.
void SetPair(TextPairs& m, const std::string& name, const std::string& value) {
  for (auto& [k, v] : m)
    if (k == name) {
      v = value;
      return;
    }
  m.emplace_back(name, value);
}

std::string HttpCallMeta::explicitContentType() const {
  for (const auto& [k, v] : headers)
    if (lower(k) == "content-type") return v;
  return {};
}

// Upper case at the start and after each hyphen, lower case elsewhere: "content-TYPE" becomes
// "Content-Type" and "ETag" becomes "Etag". Stored names all pass through here, so they can be
// compared directly.
std::string CanonicalHeaderName(std::string_view name) {
  std::string o(name);
  bool up = true;
  for (char& c : o) {
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return o;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // An unlisted code gives an empty view. The listed texts are literals, so a returned view
      // stays valid.
      return {};
  }
}

bool IsJSONText(std::string_view text) {
  utilz::JsonValue v;
  // DecodeJSON answers an error, which is true on failure; the negation makes success true.
  return !utilz::DecodeJSON(text, v);
}

// The order of the steps below sets the precedence: script headers go in first, and the dedicated
// settings then overwrite them.
PreparedRequest Prepare(const HttpCallMeta& m, std::string method) {
  PreparedRequest r;
  r.method = method.empty() ? "GET" : std::move(method);
  r.url = m.url;
  bool form = !m.formData.empty();
  // Basic sign-in needs both parts; a user without a password sends no such header.
  bool basic = !m.basicUser.empty() && !m.basicPass.empty();
  std::optional<std::string> bodyType;
  if (form) {
    TextPairs sorted = m.formData;
    // Sorting by name, then value, makes the encoded body independent of the order the fields were
    // set in: b=2 and a="x y" give "a=x+y&b=2".
    std::sort(sorted.begin(), sorted.end());
    std::string enc;
    for (const auto& [k, v] : sorted) enc += (enc.empty() ? "" : "&") + formEscape(k) + "=" + formEscape(v);
    r.body = enc;
    r.warnFormOverBody = !m.reqBody.empty();
  } else if (!m.reqBody.empty()) {
    r.body = m.reqBody;
    std::string explicitType = m.explicitContentType();
    // The script's own type wins; otherwise the body is tested as JSON, and anything that does not
    // parse is sent as plain text.
    bodyType = !explicitType.empty()   ? explicitType
               : IsJSONText(m.reqBody) ? "application/json; charset=utf-8"
                                       : "text/plain; charset=utf-8";
  }
  // Each later header replaces an earlier one of the same (canonical) name. Of two script headers
  // that differ only in case, the first one written is the one sent.
  TextPairs h;
  for (const auto& [k, v] : m.headers) {
    std::string canon = CanonicalHeaderName(k);
    if (std::none_of(h.begin(), h.end(), [&](auto& p) { return p.first == canon; })) h.emplace_back(canon, v);
    // A script that names its own encodings gets the body exactly as the server coded it.
    if (lower(k) == "accept-encoding") r.autoGzip = false;
  }
  if (!m.userAgent.empty()) putHeader(h, "User-Agent", m.userAgent);
  if (form) putHeader(h, "Content-Type", "application/x-www-form-urlencoded");
  if (!m.accept.empty()) putHeader(h, "Accept", m.accept);
  // All three sign-in forms write the same header, so the last one set wins: basic over bearer
  // over API key.
  if (!m.apiKey.empty()) putHeader(h, "Authorization", "Basic " + m.apiKey);
  if (!m.bearer.empty()) putHeader(h, "Authorization", "Bearer " + m.bearer);
  if (basic) putHeader(h, "Authorization", "Basic " + utilz::Base64Encode(m.basicUser + ":" + m.basicPass));
  if (bodyType) putHeader(h, "Content-Type", *bodyType);
  r.headers = std::move(h);
  r.insecure = m.insecureSkip;
  if (m.timeout > 0) r.timeout = std::chrono::seconds(m.timeout);
  return r;
}

// For 'sid="a b"; Path=/; Secure' the result has name sid, value 'a b', path "/" and the secure
// flag. Unknown attributes are skipped, and a repeated one keeps its last value.
std::optional<HttpCookie> ParseSetCookie(std::string_view line) {
  HttpCookie c;
  bool first = true;
  while (!line.empty()) {
    auto semi = line.find(';');
    std::string_view part = trim(line.substr(0, semi));
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    auto eq = part.find('=');
    std::string_view k = trim(part.substr(0, eq));
    std::string_view v = eq == std::string_view::npos ? std::string_view() : trim(part.substr(eq + 1));
    // Removes one surrounding pair of quotes; the size test keeps a lone quote from counting as
    // both ends.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (first) {
      // The first part has to be the cookie itself, so a missing name or "=" rejects the whole
      // line. An empty value is accepted.
      if (k.empty() || eq == std::string_view::npos) return std::nullopt;
      c.name = k;
      c.value = v;
      first = false;
      continue;
    }
    std::string key = lower(k);
    if (key == "path")
      c.path = v;
    else if (key == "domain")
      c.domain = v;
    else if (key == "expires")
      c.expires = v;
    else if (key == "max-age")
      c.maxAge = utilz::ParseLeadingInt64(v);
    else if (key == "secure")
      c.secure = true;
    else if (key == "httponly")
      c.httpOnly = true;
    else if (key == "samesite")
      c.sameSite = v;
  }
  // Reached with first still set only when the line was empty and the loop never ran.
  if (first) return std::nullopt;
  return c;
}

// Returns once the final head is in, with the body still to be read through ReadSome. When Start
// fails, the response and its libcurl handles are released on return.
Result<std::shared_ptr<HttpResponse>> Exchange(const PreparedRequest& req, const std::function<bool()>& stop) {
  auto r = std::make_shared<CurlResponse>();
  if (Error e = r->Start(req, stop)) return Unexpected(e);
  return std::shared_ptr<HttpResponse>(r);
}

}  // namespace vorn::jsapi
