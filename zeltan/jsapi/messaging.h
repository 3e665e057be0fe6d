// messaging.h — the messaging globals as plain C++: mail through an SMTP client of our own (TCP and
// OpenSSL, SASL from libgsasl), SMS through the Twilio REST API, and posts to Slack and Teams
// incoming webhooks over the scripts' HTTP client.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zeltan/jsapi/run_log.h"

namespace vorn::jsapi {

struct MailSettings {
  std::string Host;
  int64_t Port = 0;
  std::string User, Password, From, TLSMode, CustomHelo;
};

// ParseMailAddress gives the address of "a@b" or "Name <a@b>", or the error of a malformed one.
[[nodiscard]] Result<std::string> ParseMailAddress(std::string_view text);
// QuotedPrintable encodes text for a body part (lines of at most 76 characters, CRLF breaks).
[[nodiscard]] std::string QuotedPrintable(std::string_view text);

// SASL mechanisms in the order of preference; on a plain connection only those that send no
// password in the clear.
[[nodiscard]] const std::vector<std::string>& MechanismOrder(bool encrypted);

// SendMailWithConfig builds the message and sends it over one connection (15 s per step, and
// within the life of ctx).
[[nodiscard]] Error SendMailWithConfig(const Context& ctx, const std::string& from, const std::string& to,
                                       const std::string& subject, const std::string& body, const MailSettings& cfg,
                                       const std::string& attachment);

// The senders below wait for their peer at most as long as ctx (the run's context) lasts.
bool sendMail(const RunLog& log, const Context& ctx, const Result<MailSettings>& cfg, const std::string& from,
              const std::string& to, const std::string& subject, const std::string& body,
              const std::string& attachment);
bool sendSMSViaTwilio(const RunLog& log, const Context& ctx, const std::string& apiBase, const std::string& sid,
                      const std::string& token, const std::string& from, const std::string& to,
                      const std::string& message);
bool sendToSlackWebHook(const RunLog& log, const Context& ctx, const std::string& url, const std::string& text,
                        const std::string& user, const std::string& emoji);
bool sendToTeamsWebHook(const RunLog& log, const Context& ctx, const std::string& url, const std::string& text);

}  // namespace vorn::jsapi
