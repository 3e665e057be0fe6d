// messaging_funcs.cpp — the messaging family (step 3 of the install order).
#include "zeltan/internal/run_config.h"
#include "zeltan/jsapi/messaging.h"

namespace vorn::zeltan::internal {

// The closures that use the engine hold it by reference, so e must outlive the functions
// registered in rt. Settings and hooks are read from e.cfg at each call, not at registration.
void initCommunicationFuncs(jsEngine& e, Runtime& rt) {
  rt.SetFunction("SendMail", [&e](Args& a) -> Value {
    std::string from = a.Text(0), to = a.Text(1), subject = a.Text(2), body = a.Text(3), attachment = a.OptText(4);
    // Starts as an error, so that a missing hook needs no branch of its own. The hook's settings,
    // or its own error, replace it.
    Result<jsapi::MailSettings> cfg = Unexpected(Error::New("SMTP not configured"));
    if (e.cfg.OnSMTPConfigNeeded) {
      auto c = e.cfg.OnSMTPConfigNeeded();
      if (c)
        cfg = jsapi::MailSettings{c->Host, c->Port, c->User, c->Password, c->From, c->TLSMode, c->CustomHelo};
      else
        cfg = Unexpected(c.error());
    }
    // Called even when cfg holds an error, which leaves the handling of that case to sendMail.
    return jsapi::sendMail(e.log, e.runCtx, cfg, from, to, subject, body, attachment);
  });
  rt.SetFunction("SendToSlackWebHook", [&e](Args& a) -> Value {
    return jsapi::sendToSlackWebHook(e.log, e.runCtx, a.Text(0), a.Text(1), a.OptText(2), a.OptText(3));
  });
  rt.SetFunction("SendSMSViaTwilio", [&e](Args& a) -> Value {
    return jsapi::sendSMSViaTwilio(e.log, e.runCtx, e.cfg.TwilioAPIBase, a.Text(0), a.Text(1), a.Text(2), a.Text(3),
                                   a.Text(4));
  });
  rt.SetFunction("NotifyViaTelegramBot", [&e](Args& a) -> Value {
    constexpr std::string_view fn = "NotifyViaTelegramBot";
    std::string message = a.Text(0);
    e.logTrace(fn, "sending message via Telegram bot");
    // A missing hook becomes an ordinary error and shares the failure path below: it is logged and
    // the script gets false, with no exception thrown here. An empty Error means success.
    Error err =
        e.cfg.OnTelegramNotify ? e.cfg.OnTelegramNotify(message) : Error::New("Telegram notifications not configured");
    bool ok = !err;
    if (err)
      e.logError(fn, Sprintf("failed to send message via Telegram bot: %s", ErrorText(err)));
    else
      e.logDebug(fn, "message sent via Telegram bot");
    e.logTrace(fn, "Telegram bot send function [done]");
    return ok;
  });
  rt.SetFunction("SendToTeamsWebHook",
                 [&e](Args& a) -> Value { return jsapi::sendToTeamsWebHook(e.log, e.runCtx, a.Text(0), a.Text(1)); });
}

}  // namespace vorn::zeltan::internal
