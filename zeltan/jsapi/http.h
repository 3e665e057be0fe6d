// http.h — the HTTP client of scripts as plain C++: the settings of one kind of request, how they
// become the request that goes out, and one exchange on libcurl whose body is read on demand.
//
// An exchange returns once the response head has arrived (after redirects, at most 10). The body
// stays in the connection until it is asked for: it is read through a bounded buffer, so a large
// body is never held whole before the caller wants it whole. The time-out of a request covers the
// whole exchange, a later body read included.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorn::jsapi {

// An ordered map of texts (names as written, first entry first).
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Set stores value under name, replacing an earlier value under the very same name.
void SetPair(TextPairs& m, const std::string& name, const std::string& value);

struct HttpCallMeta {
  std::string url, accept, apiKey, basicUser, basicPass, bearer;
  TextPairs formData, headers;
  bool insecureSkip = false;
  std::string reqBody;
  int64_t timeout = 0;  // whole seconds; 0 or below: none
  std::string userAgent;

  // explicitContentType: the value of the first header named Content-Type in any case, or empty.
  [[nodiscard]] std::string explicitContentType() const;
};

// CanonicalHeaderName: the first letter and each letter after a hyphen upper case, the rest lower.
[[nodiscard]] std::string CanonicalHeaderName(std::string_view name);
// StatusText: the standard reason phrase of a status code, empty for codes without one.
[[nodiscard]] std::string_view StatusText(int code);
// IsJSONText: the whole text is one JSON value (blanks around it allowed).
[[nodiscard]] bool IsJSONText(std::string_view text);

// PreparedRequest is what goes out: the headers in their final order and values, and the body.
struct PreparedRequest {
  std::string method, url;
  TextPairs headers;  // canonical names, each once
  std::optional<std::string> body;
  bool insecure = false;
  bool autoGzip = true;                  // no Accept-Encoding of the script: ask for gzip and undo it
  std::chrono::milliseconds timeout{0};  // 0: none
  bool warnFormOverBody = false;         // form fields and a body were both set
};

// Prepare turns the settings into the request (the method unchanged; empty means GET).
[[nodiscard]] PreparedRequest Prepare(const HttpCallMeta& m, std::string method);

struct HttpCookie {
  std::string name, value, path, domain, expires, sameSite;
  int64_t maxAge = 0;
  bool secure = false, httpOnly = false;
};
[[nodiscard]] std::optional<HttpCookie> ParseSetCookie(std::string_view line);

// HttpResponse is a received response head with its body still to come.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  [[nodiscard]] virtual int Status() const = 0;
  [[nodiscard]] virtual const TextPairs& Headers() const = 0;  // canonical names, first value only
  [[nodiscard]] virtual const std::vector<std::string>& TransferEncoding() const = 0;
  [[nodiscard]] virtual const std::vector<HttpCookie>& Cookies() const = 0;
  [[nodiscard]] virtual int64_t ContentLength() const = 0;  // -1: not declared
  // ReadSome gives the next piece of the body; empty at its end. An error ends the body.
  [[nodiscard]] virtual Result<std::string> ReadSome() = 0;
};

// Exchange sends the request and waits for the response head. The wait also ends when stop
// says so (the run was ended), with an error.
[[nodiscard]] Result<std::shared_ptr<HttpResponse>> Exchange(const PreparedRequest& req,
                                                             const std::function<bool()>& stop);

}  // namespace vorn::jsapi
