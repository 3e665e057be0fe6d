// http.h — the one HTTP(S) client of the cloud REST clients (Azure Blob, Google Cloud Storage, S3),
// built on libcurl.
//
// A Client keeps a pool of libcurl handles, so connections are reused between requests of any
// task. Request bodies come from memory or stream from a Reader; response bodies of successful
// answers stream into a Writer, so no object has to sit in memory whole, and a
// slow sink holds the transfer back (libcurl waits while the write callback blocks). Answers
// that are not 2xx are collected (up to 64 KiB) for the service's error parser.
//
// Certificates are always verified against the system store or the configured CA bundle unless
// the caller's settings ask for insecureSkipVerify. Texts that reach errors or logs never carry a
// URL's query (a shared access signature lives there): see RedactURL. Every call is safe from
// many tasks at once; the context's end aborts a transfer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"

namespace vorn::cloud {

// The typed error of a service answer, found with As<HTTPError>(err): HTTP status, the service's
// error code ("BlobNotFound", "notFound", "NoSuchKey") and message.
struct HTTPError {
  int status = 0;
  std::string code;
  std::string message;
  std::string method;
  std::string url;           // without query
  std::string service = {};  // who answered: "s3", "azure", "googleapi:", "google: token request", ...
};
// The typed error of a request that got no answer (As<TransportError>): libcurl's result code
// (CURLE_COULDNT_RESOLVE_HOST, CURLE_OPERATION_TIMEDOUT, CURLE_PEER_FAILED_VERIFICATION, ...),
// the host of the request's URL and the URL itself without its query.
struct TransportError {
  int curlCode = 0;
  std::string host;
  std::string url = {};
};
// ErrorStatus: the HTTP status of an HTTPError in err's chain, 0 when there is none.
[[nodiscard]] int ErrorStatus(const Error& err);
// ServiceCode: the service code of an HTTPError in err's chain, "" when there is none.
[[nodiscard]] std::string ServiceCode(const Error& err);
// MakeHTTPError builds the error "<service> <method> <url>: <status> <code>: <message>", with the
// status's coarse code (404 not found, 401 and 403 permission, 503 unavailable, ...).
[[nodiscard]] Error MakeHTTPError(std::string_view service, HTTPError e);

// RedactURL drops the query and fragment of a URL (the parts that may hold credentials).
[[nodiscard]] std::string RedactURL(std::string_view url);

struct Settings {
  std::string caBundle;             // PEM file of trusted CAs; empty: the system store
  bool insecureSkipVerify = false;  // only when a payload or URL asks for it
  long connectTimeoutMs = 10000;
  long bufferSize = 256 * 1024;
  long minTLS = 12;  // 12: TLS 1.2
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: in memory (body), or streamed from bodyReader (bodyLength bytes, or chunked when -1).
  std::string_view body;
  Reader* bodyReader = nullptr;
  int64_t bodyLength = -1;
  // Where a 2xx body goes; when empty it is collected in Response::body.
  Writer* sink = nullptr;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; the last value of a repeated name
  std::string body;                            // collected body (not for a 2xx answer with a sink)
  int64_t bodyBytes = 0;                       // bytes of the body received
  int64_t sentBytes = 0;                       // bytes of the request body sent
  [[nodiscard]] std::string Header(std::string_view lowerName) const;
  [[nodiscard]] bool OK() const { return status >= 200 && status < 300; }
};

class Client {
 public:
  explicit Client(Settings s = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Do performs one request. A transport failure (connection, TLS, a body cut short, a failed
  // body source or sink, the context's end) is an error; any HTTP answer is a Response. When a
  // body source or sink fails, its own error is the cause of the returned error.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req);

  [[nodiscard]] const Settings& settings() const { return s_; }

 private:
  void* take();
  void give(void* h);

  Settings s_;
  Mutex mu_;
  std::vector<void*> idle_ GUARDED_BY(mu_);  // libcurl handles ready for reuse
};
using ClientPtr = std::shared_ptr<Client>;

// SharedClient gives one client per distinct settings value, made on first use and kept for the
// process, so back ends with equal settings share their connections.
[[nodiscard]] ClientPtr SharedClient(const Settings& s);

}  // namespace vorn::cloud
