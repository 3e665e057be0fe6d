// local_client.h — the command line's client of the running node's own REST API: it signs in as
// an administrator (asking for a one-time code when the account has a second factor), keeps the
// bearer token and posts JSON requests.
//
// Each whole request, answer included, has 300 s. The proxy settings of the environment apply and
// server certificates are verified, unless the client is insecure: then only the verification of
// the server's certificate and host name is skipped. Nothing is retried. One client serves one
// command on one task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::cmd {

// The error of a request the server refused (a 409 whose body decoded into the reply holder).
inline const Error ErrServerRefused = Error::Sentinel("the server refused this request");

// apiEnvelope is the API's error envelope.
struct apiEnvelope {
  std::string message;
  std::string type;
};

class localClient {
 public:
  // base is the node's base address; trailing "/" characters are removed.
  localClient(std::string base, bool insecure);

  // signIn asks for an empty user name (promptLine "Administrator user name: ") and an empty
  // password (promptSecret "Password: "), attempts the login, and after a 428 asks one
  // "One time code: " and attempts once more; that attempt decides. The token is kept.
  [[nodiscard]] Error signIn(std::string user, std::string password);

  struct loginAttempt {
    std::string token;
    int status = 0;  // 0: no answer
    Error err;
  };
  // attemptLogin: GET <base>/api/v1/login with Basic credentials and "X-OTP" when code is set.
  [[nodiscard]] loginAttempt attemptLogin(const std::string& user, const std::string& password,
                                          const std::string& code);

  // post sends request as JSON to <base><path> with the bearer token when one is held. Below 300
  // the body decodes into reply when one is given. A 409 whose body decodes into reply gives
  // ErrServerRefused with reply holding the server's answer. Anything else: "%s: %s" (the path
  // and the envelope message); no answer: "could not reach %s: %w".
  [[nodiscard]] Error post(std::string_view path, const nlohmann::json& request, nlohmann::json* reply);

  // onProgress is called during transfers with (bytes sent, bytes to send, bytes received, bytes
  // to receive); the totals are 0 while unknown.
  std::function<void(int64_t, int64_t, int64_t, int64_t)> onProgress;

  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  struct answer;
  [[nodiscard]] Error perform(const std::string& method, const std::string& url, const std::string& body,
                              const std::string& user, const std::string& password, const std::string& otp,
                              answer& out);

  std::string base_;
  bool insecure_;
  std::string token_;
};

[[nodiscard]] std::unique_ptr<localClient> newLocalClient(std::string base, bool insecure);

// envelopeMessage: the envelope's message when the body is one with a message; else the trimmed
// body when it is not empty and shorter than 400 bytes; else the status text ("404 Not Found").
[[nodiscard]] std::string envelopeMessage(std::string_view body, std::string_view statusText);

}  // namespace vorn::cmd
