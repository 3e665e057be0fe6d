// http.cpp — requests over pooled libcurl handles with streamed bodies.
#include "cloud/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/format.h"
#include "cloud/util.h"
#include "utilz/tls_roots.h"
#include "utilz/url.h"

namespace vorn::cloud {

namespace {

constexpr size_t kMaxErrorBody = 64 * 1024;

std::once_flag gInit;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the callbacks of one transfer share.
struct Transfer {
  const Context* ctx = nullptr;
  const Request* req = nullptr;
  CURL* h = nullptr;
  Response resp;
  Error sourceErr;  // the body source failed
  Error sinkErr;    // the body sink failed
  std::string_view memBody;
  size_t memPos = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 100): start its headers afresh.
    t->resp.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->resp.headers[ToLower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->resp.status == 0) {
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    t->resp.status = static_cast<int>(code);
  }
  t->resp.bodyBytes += static_cast<int64_t>(len);
  if (t->resp.OK() && t->req->sink) {
    IOResult r = t->req->sink->Write(std::string_view(data, len));
    if (r.err || r.n != static_cast<int64_t>(len)) {
      t->sinkErr = r.err ? r.err : ErrShortWrite;
      return 0;
    }
    return len;
  }
  if (t->resp.body.size() < kMaxErrorBody || t->resp.OK())
    t->resp.body.append(data, t->resp.OK() ? len : std::min(len, kMaxErrorBody - t->resp.body.size()));
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t cap = size * n;
  if (!t->req->bodyReader) {
    size_t k = std::min(cap, t->memBody.size() - t->memPos);
    std::memcpy(buf, t->memBody.data() + t->memPos, k);
    t->memPos += k;
    t->resp.sentBytes += static_cast<int64_t>(k);
    return k;
  }
  IOResult r = t->req->bodyReader->Read(std::span<char>(buf, cap));
  t->resp.sentBytes += r.n;
  if (r.err && !Is(r.err, ErrEOF)) {
    t->sourceErr = r.err;
    return CURL_READFUNC_ABORT;
  }
  if (r.n == 0 && !r.err) {
    // A reader that returned nothing without an end: ask again rather than end the body.
    while (r.n == 0 && !r.err) {
      r = t->req->bodyReader->Read(std::span<char>(buf, cap));
      t->resp.sentBytes += r.n;
    }
    if (r.err && !Is(r.err, ErrEOF)) {
      t->sourceErr = r.err;
      return CURL_READFUNC_ABORT;
    }
  }
  return static_cast<size_t>(r.n);
}

// onSeek rewinds an in-memory body, so libcurl can send it again on a fresh connection when a
// reused one turned out to be closed. A streamed body cannot be rewound.
int onSeek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req->bodyReader || origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->memBody.size())
    return CURL_SEEKFUNC_CANTSEEK;
  t->memPos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// codeOfStatus: the coarse code of an HTTP status.
ErrorCode codeOfStatus(int status) {
  switch (status) {
    case 400:
    case 411:
    case 414:
    case 416:
      return ErrorCode::Invalid;
    case 401:
    case 403:
      return ErrorCode::Permission;
    case 404:
      return ErrorCode::NotFound;
    case 409:
      return ErrorCode::AlreadyExists;
    case 408:
    case 504:
      return ErrorCode::Deadline;
    case 413:
    case 429:
    case 507:
      return ErrorCode::ResourceExhausted;
    case 500:
      return ErrorCode::Internal;
    case 502:
    case 503:
      return ErrorCode::Unavailable;
    default:
      return ErrorCode::Unknown;
  }
}

// transportCode: the coarse code of a request that got no answer.
ErrorCode transportCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return ErrorCode::Unavailable;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::Deadline;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ErrorCode::Permission;
    case CURLE_URL_MALFORMAT:
      return ErrorCode::Invalid;
    default:
      return ErrorCode::Unknown;
  }
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->ctx->IsDone() ? 1 : 0;
}

}  // namespace

int ErrorStatus(const Error& err) {
  const HTTPError* e = As<HTTPError>(err);
  return e ? e->status : 0;
}

std::string ServiceCode(const Error& err) {
  const HTTPError* e = As<HTTPError>(err);
  return e ? e->code : std::string();
}

Error MakeHTTPError(std::string_view service, HTTPError e) {
  e.service = std::string(service);
  std::string text = std::string(service) + " " + e.method + " " + e.url + ": " + std::to_string(e.status);
  if (!e.code.empty()) text += " " + e.code;
  if (!e.message.empty()) text += ": " + e.message;
  const ErrorCode code = codeOfStatus(e.status);
  return Error::Typed(code, std::move(e), std::move(text));
}

std::string RedactURL(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string Response::Header(std::string_view lowerName) const {
  auto it = headers.find(std::string(lowerName));
  return it == headers.end() ? std::string() : it->second;
}

Client::Client(Settings s) : s_(std::move(s)) {
  std::call_once(gInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::take() {
  {
    MutexLock lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::give(void* h) {
  curl_easy_reset(static_cast<CURL*>(h));
  MutexLock lk(mu_);
  if (idle_.size() < 64) {
    idle_.push_back(h);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  if (Error err = ctx.Err()) return Unexpected(err);
  CURL* h = static_cast<CURL*>(take());
  if (!h) return Unexpected(Error::New("could not create an HTTP handle"));
  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  t.h = h;
  t.memBody = req.body;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // The path goes out as built: object names may hold "." and ".." elements, which must not be
  // squashed into another object's name (nor differ from the signed path).
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, s_.connectTimeoutMs);
  // The context's deadline bounds the whole exchange, so a peer that accepts and never answers
  // ends the call at the deadline itself (the progress check below also ends it, but only at
  // libcurl's next progress call, up to a second later).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - std::chrono::system_clock::now()).count();
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<long long>(left, 0));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp<long long>(left, 1, LONG_MAX)));
  }
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, s_.bufferSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, std::min<long>(s_.bufferSize, 2 * 1024 * 1024));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Pooled connections idle for longer than this are not reused.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, s_.minTLS >= 13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  if (s_.insecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The node's trusted roots; a bundle given to this client replaces them.
    utilz::UseTrustedRoots(h);
    if (!s_.caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s_.caBundle.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  struct curl_slist* hl = nullptr;
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    if (ToLower(k) == "content-type") hasContentType = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hl = curl_slist_append(hl, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no content type libcurl would invent for a body
  // (a signed request must carry exactly the headers it signed).
  hl = curl_slist_append(hl, "Expect:");
  if (!hasContentType) hl = curl_slist_append(hl, "Content-Type:");
  const bool hasBody = req.bodyReader != nullptr || req.method == "PUT" || req.method == "POST" || !req.body.empty();
  if (req.bodyReader && req.bodyLength < 0) hl = curl_slist_append(hl, "Transfer-Encoding: chunked");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    int64_t len = req.bodyReader ? req.bodyLength : static_cast<int64_t>(req.body.size());
    if (len >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  curl_slist_free_all(hl);
  give(h);

  if (rc != CURLE_OK) {
    std::string what = req.method + " " + RedactURL(req.url) + ": ";
    if (t.sourceErr) return Unexpected(Error::Wrap(what + t.sourceErr.Message(), t.sourceErr));
    if (t.sinkErr) return Unexpected(Error::Wrap(what + t.sinkErr.Message(), t.sinkErr));
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err())
      return Unexpected(Error::Wrap(what + ctx.Err().Message(), ctx.Err()));
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline && std::chrono::steady_clock::now() >= *deadline) {
      // The limit was the context's deadline: the call ends with the context's own error, also
      // when libcurl noticed the time before the context's timer did.
      Error cerr = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
      return Unexpected(Error::Wrap(what + cerr.Message(), cerr));
    }
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    auto u = utilz::ParseURL(req.url);
    return Unexpected(Error::Typed(
        transportCode(rc), TransportError{static_cast<int>(rc), u ? u->hostname : std::string(), RedactURL(req.url)},
        what + detail));
  }
  return std::move(t.resp);
}

ClientPtr SharedClient(const Settings& s) {
  static std::mutex mu;  // guards clients
  static std::map<std::tuple<std::string, bool, long, long, long>, ClientPtr> clients;
  auto key = std::make_tuple(s.caBundle, s.insecureSkipVerify, s.connectTimeoutMs, s.bufferSize, s.minTLS);
  std::scoped_lock lk(mu);
  auto& c = clients[key];
  if (!c) c = std::make_shared<Client>(s);
  return c;
}

}  // namespace vorn::cloud
