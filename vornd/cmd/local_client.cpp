/*
 * Signs in to a node's HTTP API and posts JSON requests to it through libcurl. Both signIn, by way
 * of attemptLogin, and post go through perform, which sends credentials with a GET and the stored
 * bearer token with anything else. The token is the state that links them: signIn sets it, and a
 * post made earlier goes out without an Authorization header. Transport failures come back from
 * perform as errors, while HTTP error statuses are left to its callers, which word them with
 * envelopeMessage.
 */
#include "vornd/cmd/local_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "vornd/cmd/prompts.h"

namespace vorn::cmd {

namespace {

// Blank input yields an empty string, since the first loop runs to the end and the second then has
// nothing to do. The casts to unsigned char are needed because isspace is undefined for negative
// char values, such as UTF-8 bytes where char is signed.
std::string trimmed(std::string_view s) {
  const auto* b = s.begin();
  const auto* e = s.end();
  while (b != e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  while (e != b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  return std::string(b, e);
}

// reasonPhrase for answers whose status line carries none (HTTP/2).
std::string reasonPhrase(int status) {
  static const std::map<int, std::string> r = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  // A status outside the table gives an empty phrase, which makes statusText print the bare
  // number.
  auto it = r.find(status);
  return it == r.end() ? "" : it->second;
}

// libcurl may deliver a body in several pieces, hence the append. The data has no terminating NUL,
// so the length must be used, and returning any other count than the one received would abort the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// statusLine keeps the reason phrase of the last status line.
size_t statusLine(char* data, size_t size, size_t n, void* user) {
  // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, and the text from 13 on, less its
  // line ending, is kept. Each new status line overwrites the phrase, so an interim answer leaves
  // nothing behind.
  std::string_view h(data, size * n);
  if (h.starts_with("HTTP/")) {
    auto sp1 = h.find(' ');
    // Without a first space the search must be skipped: npos + 1 wraps to 0 and would start again
    // at the beginning.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : h.find(' ', sp1 + 1);
    *static_cast<std::string*>(user) = sp2 == std::string_view::npos ? "" : trimmed(h.substr(sp2 + 1));
  }
  return size * n;
}

// libcurl reports download before upload, while the callback takes upload first, so the pairs are
// swapped here. An unset callback is skipped, and returning 0 lets the transfer go on.
int onXfer(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* cb = static_cast<std::function<void(int64_t, int64_t, int64_t, int64_t)>*>(user);
  if (*cb) (*cb)(ulNow, ulTotal, dlNow, dlTotal);
  return 0;
}

// loopback: the URL's host is this machine's loopback (localhost, 127.0.0.0/8, ::1).
bool loopback(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  char* host = nullptr;
  bool yes = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string h = host;
    // A URL writes an IPv6 host in brackets, as in [::1], but inet_pton accepts only the bare
    // address.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    for (auto& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    in_addr v4{};
    in6_addr v6{};
    if (h == "localhost" || h.ends_with(".localhost"))
      yes = true;
    else if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
      yes = (ntohl(v4.s_addr) >> 24) == 127;
    else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1)
      yes = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  curl_free(host);
  curl_url_cleanup(u);
  return yes;
}

// Must run before the first easy handle is created; call_once keeps concurrent first requests from
// initialising libcurl twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// speaksTLS: a TLS handshake with the server at url completes (its certificate unchecked: the
// answer only chooses the hint of a failed plain request).
bool speaksTLS(const std::string& url) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Stops once the connection and its TLS handshake are done, so no HTTP request is sent.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc == CURLE_OK;
}

}  // namespace

struct localClient::answer {
  int status = 0;
  std::string reason;
  std::string body;
  // Gives "404 Not Found" when a phrase is known from the server or the table, and just the number
  // otherwise.
  [[nodiscard]] std::string statusText() const {
    std::string r = reason.empty() ? reasonPhrase(status) : reason;
    return r.empty() ? std::to_string(status) : std::to_string(status) + " " + r;
  }
};

// Picks the most telling text for a failed answer: a non-empty "message" string from a JSON
// object, else the trimmed body if it is under 400 bytes, else the status text. A body that is not
// JSON makes parse throw, which simply leads on to the second choice.
std::string envelopeMessage(std::string_view body, std::string_view statusText) {
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) {
      std::string m = j["message"].get<std::string>();
      if (!m.empty()) return m;
    }
  } catch (const std::exception&) {
  }
  std::string t = trimmed(body);
  if (!t.empty() && t.size() < 400) return t;
  return std::string(statusText);
}

localClient::localClient(std::string base, bool insecure) : base_(std::move(base)), insecure_(insecure) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::unique_ptr<localClient> newLocalClient(std::string base, bool insecure) {
  return std::make_unique<localClient>(std::move(base), insecure);
}

// An empty Error means an HTTP answer arrived, whatever its status, so callers must check
// out.status. The body is appended to out.body, so out has to be fresh for each call.
Error localClient::perform(const std::string& method, const std::string& url, const std::string& body,
                           const std::string& user, const std::string& password, const std::string& otp, answer& out) {
  globalInit();
  CURL* h = curl_easy_init();
  if (!h) return Errorf("could not reach %s: %w", base_, Error::New("the HTTP client could not be created"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);  // the whole request, answer included
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, statusLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.reason);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onXfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &onProgress);
  // Progress reporting is off by default in libcurl; without this line onXfer would not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (insecure_) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // The environment's proxy settings apply as in the platform's default client: never to a
  // loopback address. The insecure client is a bare one, with no proxy at all.
  if (insecure_ || loopback(url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    if (!otp.empty()) headers = curl_slist_append(headers, ("X-OTP: " + otp).c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so body must stay alive until the transfer ends. The
    // explicit size below lets it hold NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
    if (!token_.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
  }
  // No "Expect: 100-continue" pause before large bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The list is also used in place by libcurl, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // A plain request to a port that serves HTTPS ends in a redirect, a reset or an answer that is
  // no HTTP: say which address to use instead.
  auto httpsHint = [&](const std::string& why) -> Error {
    if (base_.rfind("http://", 0) != 0) return {};
    const std::string https = "https://" + base_.substr(7);
    if (!speaksTLS(https)) return {};
    return Errorf("could not reach %s: %w", base_,
                  Error::New(why + "; the node serves HTTPS there: use --url " + https +
                             " (with --insecure while its certificate is self-signed)"));
  };
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // These codes mean that an exchange began and then broke down. Other failures, such as a
    // refused connection, skip the extra probe and its wait of up to 10 seconds.
    const bool plainDropped =
        rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_WEIRD_SERVER_REPLY;
    if (plainDropped)
      if (Error hint = httpsHint(why)) return hint;
    return Errorf("could not reach %s: %w", base_, Error::New(why));
  }
  out.status = static_cast<int>(status);
  // Redirects are not followed, so they show up here as plain statuses. Without a hint the answer
  // goes back to the caller as it is.
  if (out.status == 301 || out.status == 308)
    if (Error hint = httpsHint("the answer was a redirect")) return hint;
  return {};
}

localClient::loginAttempt localClient::attemptLogin(const std::string& user, const std::string& password,
                                                    const std::string& code) {
  answer a;
  // Status 0 marks an attempt that got no usable HTTP answer, which signIn can't mistake for a
  // 428.
  if (Error err = perform("GET", base_ + "/api/v1/login", "", user, password, code, a)) return {"", 0, err};
  if (a.status == 200) {
    std::string token;
    try {
      auto j = nlohmann::json::parse(a.body);
      if (j.is_object() && j.contains("token") && j["token"].is_string()) token = j["token"].get<std::string>();
    } catch (const std::exception&) {
    }
    // A body that doesn't parse and one without a string token both end here, as the token stays
    // empty in either case.
    if (token.empty()) return {"", 200, Error::New("sign in succeeded but no token came back")};
    return {token, 200, {}};
  }
  return {"", a.status, Errorf("sign in failed: %s", envelopeMessage(a.body, a.statusText()))};
}

Error localClient::signIn(std::string user, std::string password) {
  if (user.empty()) {
    auto u = promptLine("Administrator user name: ");
    if (!u) return u.error();
    user = *u;
  }
  if (password.empty()) {
    auto p = promptSecret("Password: ");
    if (!p) return p.error();
    password = *p;
  }
  loginAttempt got = attemptLogin(user, password, "");
  // The first attempt carries no code; 428 is taken as the request for one. There is a single
  // retry, so a second 428 is returned as an error.
  if (got.status == 428) {
    auto code = promptLine("One time code: ");
    if (!code) return code.error();
    got = attemptLogin(user, password, *code);
  }
  if (got.err) return got.err;
  // Reached only on success, so a failed sign in leaves an earlier token in place.
  token_ = got.token;
  return {};
}

// With a null reply a successful body is ignored. With a reply the body must be JSON, so an empty
// one ends in the decoding error.
Error localClient::post(std::string_view path, const nlohmann::json& request, nlohmann::json* reply) {
  answer a;
  if (Error err = perform("POST", base_ + std::string(path), request.dump(), "", "", "", a)) return err;
  if (a.status < 300) {
    if (reply) {
      try {
        *reply = nlohmann::json::parse(a.body);
      } catch (const std::exception& e) {
        return Errorf("%s: the answer could not be decoded: %s", path, e.what());
      }
    }
    return {};
  }
  // A refusal with a JSON object is handed over in reply together with ErrServerRefused, so the
  // caller can tell it apart and read the details. Any other 409 body falls through to the general
  // error below.
  if (a.status == 409 && reply) {
    try {
      auto j = nlohmann::json::parse(a.body);
      if (j.is_object()) {
        *reply = std::move(j);
        return ErrServerRefused;
      }
    } catch (const std::exception&) {
    }
  }
  return Errorf("%s: %s", path, envelopeMessage(a.body, a.statusText()));
}

}  // namespace vorn::cmd
