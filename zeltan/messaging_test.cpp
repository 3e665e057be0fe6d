// The messaging globals through ZeltanEngine::Run: mail to an aiosmtpd peer in its three
// connection modes, and Twilio, Slack and Teams requests to the loopback HTTP peer.
#include "zeltan/jsapi/messaging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/servers/servers.h"
#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using testing::Engine;
using testing::Tree;

#define NEED(p, why)                                   \
  if (!(p)) {                                          \
    if (testservers::PeersRequired()) FAIL() << (why); \
    GTEST_SKIP() << (why);                             \
  }

struct Mail {
  Engine t;
  SMTPConfig cfg;
  explicit Mail(int port, std::string mode = "", std::string user = "mailer") {
    cfg = {"localhost", port, user, "s3cret", "Node <node@vorn.test>", std::move(mode), "node.vorn.test"};
    t.eng->OnSMTPConfigNeeded = [this]() -> Result<SMTPConfig> { return cfg; };
  }
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// TrustedCA points SSL_CERT_FILE at a certificate for its lifetime and then puts back what the
// variable held before (or removes it when it was not set).
class TrustedCA {
 public:
  explicit TrustedCA(const std::string& file) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) before_ = v;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedCA() {
    if (before_)
      ::setenv("SSL_CERT_FILE", before_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  TrustedCA(const TrustedCA&) = delete;
  TrustedCA& operator=(const TrustedCA&) = delete;

 private:
  std::optional<std::string> before_;
};

void dumpErrors(Engine& t) {
  if (!std::getenv("DUMP")) return;
  for (const auto& l : t.lines())
    if (contains(l, "\"level\":\"error\"")) std::fprintf(stderr, "%s\n", l.c_str());
}

TEST(Messaging, MailOnAPlainConnection) {
  std::string why;
  auto peer = testservers::StartSmtpPeer("plain", "PLAIN,CRAM-MD5", "", "", &why);
  NEED(peer, why);
  Tree tree;
  std::string att = tree.write("report.csv", "a,b\n1,2\n");
  Mail m(peer->port);
  EXPECT_SCRIPT_OK(m.t, "const att = '" + att + "';\n" + R"(
    if (SendMail('  ', 'one@x.test ; Two <two@y.test>', 'Grüße', 'Grüße aus dem Knoten\n.dot line', '/no/such/file') !== true) throw Error('send');
    if (SendMail('me@vorn.test', 'one@x.test', 'with file', 'see attached', att) !== true) throw Error('attachment');
    if (SendMail('me@vorn.test', 'one@x.test;', 's', 'b') !== false) throw Error('trailing ;');
    if (SendMail(undefined, 'one@x.test', 's', 'b') !== false) throw Error('undefined sender');
  )");
  dumpErrors(m.t);
  auto mails = peer->Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_TRUE(contains(mails[0], "\"from\": \"node@vorn.test\"")) << mails[0];
  EXPECT_TRUE(contains(mails[0], "\"to\": [\"one@x.test\", \"two@y.test\"]")) << mails[0];
  EXPECT_TRUE(contains(mails[0], "\"mech\": \"CRAM-MD5\"")) << "only a challenge mechanism on a plain connection";
  EXPECT_TRUE(contains(mails[0], "Content-Transfer-Encoding: quoted-printable"));
  EXPECT_TRUE(contains(mails[0], "Gr=C3=BC=C3=9Fe aus dem Knoten")) << mails[0];
  EXPECT_TRUE(contains(mails[0], "Subject: =?UTF-8?b?")) << mails[0];
  EXPECT_TRUE(contains(mails[0], "MIME-Version: 1.0"));
  EXPECT_FALSE(contains(mails[0], "multipart")) << "a missing attachment is left out";
  EXPECT_TRUE(contains(mails[1], "filename=\\\"report.csv\\\"")) << mails[1];
  EXPECT_TRUE(contains(mails[1], "YSxiCjEsMgo=")) << mails[1];
  EXPECT_TRUE(m.t.has({"\"level\":\"error\"", "\"fn\":\"SendMail\"", "invalid To address: mail: no address"}));
  auto sendLines = m.t.comments("SendMail");
  EXPECT_NE(std::find(sendLines.begin(), sendLines.end(), "invalid From address: mail: missing '@' or angle-addr"),
            sendLines.end());
  EXPECT_TRUE(m.t.has({"\"level\":\"debug\"", "\"fn\":\"SendMail\"", "email sent"}));
  EXPECT_TRUE(m.t.has({"\"fn\":\"SendMail\"", "email send function [done]"}));
  for (const auto& l : m.t.lines()) EXPECT_FALSE(contains(l, "s3cret")) << l;

  // Ports out of range; a server that offers only mechanisms sending the password in the clear.
  for (int port : {0, 70000}) {
    Mail bad(port);
    EXPECT_SCRIPT_OK(bad.t, "if (SendMail('me@vorn.test', 'a@x.test', 's', 'b') !== false) throw Error('port');");
    EXPECT_TRUE(bad.t.has({"could not create SMTP client: invalid port number: " + std::to_string(port)}));
  }
  auto plainOnly = testservers::StartSmtpPeer("plain", "PLAIN,LOGIN", "", "", &why);
  NEED(plainOnly, why);
  Mail p(plainOnly->port);
  EXPECT_SCRIPT_OK(p.t, "if (SendMail('me@vorn.test', 'a@x.test', 's', 'b') !== false) throw Error('clear password');");
  EXPECT_TRUE(p.t.has({"failed to send email: smtp: no supported authentication mechanism is offered by the server"}));
  EXPECT_TRUE(plainOnly->Mails().empty());
  // STARTTLS required against a server without it fails; opportunistic stays plain.
  Mail req(peer->port, "starttls");
  EXPECT_SCRIPT_OK(req.t, "if (SendMail('me@vorn.test', 'a@x.test', 's', 'b') !== false) throw Error('required');");
  EXPECT_TRUE(req.t.has({"failed to send email: smtp: STARTTLS is required, but not supported by the server"}));
  Mail opp(peer->port, "opportunistic");
  EXPECT_SCRIPT_OK(opp.t, "if (SendMail('me@vorn.test', 'a@x.test', 's', 'b') !== true) throw Error('opportunistic');");
  EXPECT_EQ(peer->Mails().size(), 3u);
}

TEST(Messaging, MailOverTLS) {
  Tree tree;
  ASSERT_TRUE(testservers::MakeCertificate(tree.path()));
  std::string why;
  auto starttls = testservers::StartSmtpPeer("starttls", "PLAIN,LOGIN", tree / "cert.pem", tree / "key.pem", &why);
  NEED(starttls, why);
  auto implicit = testservers::StartSmtpPeer("implicit", "CRAM-MD5,PLAIN", tree / "cert.pem", tree / "key.pem", &why);
  NEED(implicit, why);
  // An unknown certificate is refused.
  Mail untrusted(starttls->port, "starttls");
  EXPECT_SCRIPT_OK(untrusted.t,
                   "if (SendMail('me@vorn.test', 'a@x.test', 's', 'b') !== false) throw Error('untrusted');");
  EXPECT_TRUE(untrusted.t.has({"failed to send email: tls: failed to verify certificate"}));

  std::optional<TrustedCA> trusted(std::in_place, tree / "cert.pem");
  Mail s(starttls->port, "starttls");
  EXPECT_SCRIPT_OK(s.t, "if (SendMail('me@vorn.test', 'a@x.test', 's', 'b') !== true) throw Error('starttls');");
  Mail o(starttls->port, "opportunistic");
  EXPECT_SCRIPT_OK(o.t, "if (SendMail('me@vorn.test', 'a@x.test', 's', 'b') !== true) throw Error('opportunistic');");
  Mail i(implicit->port, "implicit");
  EXPECT_SCRIPT_OK(i.t, "if (SendMail('me@vorn.test', 'a@x.test', 's', 'b') !== true) throw Error('implicit');");
  Mail wrongName(implicit->port, "implicit");
  wrongName.cfg.Host = "127.0.0.2";
  EXPECT_SCRIPT_OK(wrongName.t,
                   "if (SendMail('me@vorn.test', 'a@x.test', 's', 'b') !== false) throw Error('host name');");
  dumpErrors(i.t);
  trusted.reset();
  auto viaTLS = starttls->Mails();
  ASSERT_EQ(viaTLS.size(), 2u);
  for (const auto& mail : viaTLS) {
    EXPECT_TRUE(contains(mail, "\"mech\": \"PLAIN\"")) << mail;
    EXPECT_TRUE(contains(mail, "\"tls\": true")) << mail;
  }
  ASSERT_EQ(implicit->Mails().size(), 1u);
  EXPECT_TRUE(contains(implicit->Mails()[0], "\"mech\": \"CRAM-MD5\"")) << "CRAM-MD5 comes before PLAIN";
}

TEST(Messaging, DefaultProvidersTelegramAndTheHttpServices) {
  Engine t;
  std::string sent;
  EXPECT_SCRIPT_OK(t,
                   "if (SendMail('a@b.c', 'd@e.f', 's', 'b') !== false || NotifyViaTelegramBot('hi') !== false) throw "
                   "Error('defaults');");
  EXPECT_TRUE(t.has({"could not retrieve SMTP config: SMTP not configured"}));
  EXPECT_TRUE(t.has({"failed to send message via Telegram bot: Telegram notifications not configured"}));
  t.eng->OnTelegramNotify = [&sent](const std::string& m) {
    sent = m;
    return Error();
  };
  EXPECT_SCRIPT_OK(t, "if (NotifyViaTelegramBot('disk full') !== true) throw Error('telegram');");
  EXPECT_EQ(sent, "disk full");
  EXPECT_TRUE(t.has({"\"fn\":\"NotifyViaTelegramBot\"", "Telegram bot send function [done]"}));

  std::string why;
  auto http = testservers::StartHttpEcho(false, &why);
  NEED(http, why);
  http->Reply(R"({"/2010-04-01/Accounts/AC1/Messages.json": [201, "{}", "application/json"],
                 "/2010-04-01/Accounts/AC401/Messages.json": [401, "{\"code\": 20003, \"message\": \"Authenticate\"}", "application/json"],
                 "/2010-04-01/Accounts/AC500/Messages.json": [500, "<html>down</html>", "text/html"],
                 "/slack/ok": [200, "ok", "text/plain"], "/slack/nope": [200, "nope", "text/plain"],
                 "/slack/bad-ok": [400, "ok", "text/plain"],
                 "/teams/200": [200, "", "text/plain"], "/teams/202": [202, "", "text/plain"], "/teams/400": [400, "", "text/plain"]})");
  t.eng->TwilioAPIBase = http->url();
  EXPECT_SCRIPT_OK(t, "const U = '" + http->url() + "';\n" + R"(
    const sms = (sid) => SendSMSViaTwilio(sid, 'tok', '+100', '+200', 'hello & bye');
    if (sms('AC1') !== true || sms('AC401') !== false || sms('AC500') !== false) throw Error('twilio');
    if (SendToSlackWebHook(U + '/slack/ok', 'deployed') !== true) throw Error('slack ok');
    if (SendToSlackWebHook(U + '/slack/nope', 'deployed', 'bot', ':ship:') !== false) throw Error('slack nope');
    if (SendToSlackWebHook(U + '/slack/bad-ok', 'x') !== true) throw Error('the status is not looked at');
    if (SendToSlackWebHook('::bad url', 'x') !== false) throw Error('slack url');
    for (const [code, want] of [[200, true], [202, true], [400, false]])
      if (SendToTeamsWebHook(U + '/teams/' + code, 'note') !== want) throw Error('teams ' + code);
  )");
  dumpErrors(t);
  std::string reqs = http->Requests();
  EXPECT_TRUE(contains(reqs, "\"body\": \"Body=hello+%26+bye&From=%2B100&To=%2B200\"")) << reqs;
  EXPECT_TRUE(contains(reqs, "\"Authorization\": \"Basic QUMxOnRvaw==\"")) << reqs;
  EXPECT_TRUE(contains(reqs, "\"Content-Type\": \"application/x-www-form-urlencoded\""));
  EXPECT_TRUE(contains(reqs, "\"body\": \"{\\\"text\\\":\\\"deployed\\\"}\"")) << reqs;
  EXPECT_TRUE(contains(
      reqs,
      "\"body\": \"{\\\"username\\\":\\\"bot\\\",\\\"icon_emoji\\\":\\\":ship:\\\",\\\"text\\\":\\\"deployed\\\"}\""))
      << reqs;
  EXPECT_TRUE(contains(reqs, "\"Content-Type\": \"application/json; charset=utf-8\""));
  EXPECT_TRUE(contains(reqs, "\"body\": \"{\\\"text\\\":\\\"note\\\"}\""));
  EXPECT_TRUE(t.has({"\"level\":\"error\"", "Twilio API error: Authenticate (code: 20003)"}));
  EXPECT_TRUE(t.has({"failed to parse error response: ", ", status code: 500"}));
  EXPECT_TRUE(t.has({"\"level\":\"debug\"", "SMS sent"}));
  auto slack = t.comments("SendToSlackWebHook");
  EXPECT_NE(std::find(slack.begin(), slack.end(), "failed to send message to Slack: response body is not'ok'"),
            slack.end());
  EXPECT_TRUE(t.has({"Teams webhook returned status: 400"}));
  for (const auto& l : t.lines()) EXPECT_FALSE(contains(l, "tok\"")) << l;
}

TEST(Messaging, QuotedPrintableAndAddresses) {
  EXPECT_EQ(jsapi::QuotedPrintable("a=b tail \nnext"), "a=3Db tail=20\r\nnext");
  EXPECT_EQ(jsapi::QuotedPrintable(std::string(80, 'x')), std::string(75, 'x') + "=\r\n" + std::string(5, 'x'));
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {{"a@b.c", "a@b.c", true}, {" Name <a@b.c> ", "a@b.c", true},
               {"", "", false},          {"undefined", "", false},
               {"a b@c.d", "", false},   {"<a@b.c", "", false}};
  for (const auto& c : cases) {
    auto r = jsapi::ParseMailAddress(c.in);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.out);
    }
  }
  EXPECT_EQ(jsapi::MechanismOrder(false),
            (std::vector<std::string>{"SCRAM-SHA-256", "SCRAM-SHA-1", "NTLM", "CRAM-MD5"}));
}

}  // namespace
}  // namespace vorn::zeltan
