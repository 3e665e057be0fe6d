// messaging.cpp — the SMTP client, the mail message, and the Twilio, Slack and Teams requests.
#include "zeltan/jsapi/messaging.h"

#include <gsasl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "base/format.h"
#include "base/hex.h"
#include "platform/file_io.h"
#include "platform/net.h"
#include "utilz/base64.h"
#include "utilz/json.h"
#include "utilz/sock_bio.h"
#include "utilz/text.h"
#include "zeltan/jsapi/http.h"
#include "zeltan/jsapi/misc.h"

namespace vorn::jsapi {
namespace {

// Sends mail over SMTP and posts messages to Twilio, Slack and Teams. SendMailWithConfig builds
// the complete message first and then drives one SmtpConn in the order the protocol demands: dial,
// TLS, greeting, EHLO, login, envelope, text. The HTTP senders go through Exchange, with one limit
// over the whole post, while the mail connection bounds its single reads and writes. The end of
// the run's Context cuts the mail connection and ends the wait for an HTTP response. The four
// functions for scripts turn errors into log lines and return a bool.
constexpr int kStepSeconds = 15;
constexpr auto kPostTimeout = std::chrono::seconds(60);

// Text of blanks alone becomes empty, which the callers treat as missing. The casts are needed
// because isspace is undefined for negative char values.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// ---- the connection -------------------------------------------------------------------------------

class SmtpConn {
 public:
  // The session goes before the context it was made from, and SSL_free releases the socket BIO as
  // well. The members follow after this body, so the descriptor is closed last.
  ~SmtpConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  Error Dial(const Context& ctx, const std::string& host, int port) {
    auto fd = platform::DialTCP(ctx, host, port, std::chrono::seconds(kStepSeconds));
    if (!fd) {
      const platform::DialFailure* f = As<platform::DialFailure>(fd.error());
      // Lookup errors and errors of another type pass unchanged; a failed connect is reworded with
      // the host, the port and the system's text.
      if (!f || f->step == platform::DialStep::Lookup) return fd.error();
      // A failure that carries no system code is reported as a refused connection.
      int code = f->code != 0 ? f->code : ECONNREFUSED;
      return Errorf("dial tcp %s:%d: %s", host, port, std::strerror(code));
    }
    // Blocking from here on, every read and write bounded by the step limit.
    timeval tv{kStepSeconds, 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    platform::SetBlocking(fd->get(), true);
    // The end of the run's context cuts the connection: a server that stops answering ends the
    // step waiting for it then, not at the step limit.
    cut_ = std::make_unique<platform::CutOnEnd>(ctx, fd->get());
    // The watcher above was given the bare descriptor number, which stays the same when ownership
    // moves into the member.
    fd_ = std::move(*fd);
    return {};
  }

  // StartTLS runs the handshake: TLS 1.2 or later, the certificate checked for host.
  Error StartTLS(const std::string& host) {
    // Objects made here are stored in members at once, so the early returns leave their release to
    // the destructor. Call it after Dial and once per connection, since a second call would
    // overwrite the pointers.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Error::New("tls: cannot make a context");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx_);
    // Makes SSL_connect itself fail when the certificate chain does not verify.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return Error::New("tls: cannot make a session");
    // A record to a server that has gone fails with EPIPE instead of raising SIGPIPE.
    BIO* bio = utilz::NewSocketBIO(fd_.get());
    if (!bio) return Error::New("tls: cannot make a session");
    // The session takes over the BIO, one for both directions, so it must not be freed here.
    SSL_set_bio(ssl_, bio, bio);
    // Names the host inside the handshake, so that a server with several certificates can pick the
    // matching one.
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    // Without this, a valid certificate issued for some other host would be accepted.
    SSL_set1_host(ssl_, host.c_str());
    if (SSL_connect(ssl_) != 1) {
      // A verification failure also ends the handshake, so this result tells a bad certificate
      // apart from other handshake errors.
      long v = SSL_get_verify_result(ssl_);
      std::string why = v != X509_V_OK
                            ? std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v)
                            : "tls: handshake failed: " + sslError();
      return Error::New(why);
    }
    return {};
  }
  // Turns true as soon as the session object exists, before the handshake is done; callers
  // therefore have to stop when StartTLS fails.
  [[nodiscard]] bool Encrypted() const { return ssl_ != nullptr; }
  [[nodiscard]] SSL* ssl() const { return ssl_; }

  // A write may take just part of the data, so the loop goes on with the rest until nothing is
  // left. On the plain socket MSG_NOSIGNAL turns a vanished peer into an error instead of a signal
  // that would end the process.
  Error Send(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                   : static_cast<int>(::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return Error::New(ssl_ ? "write: " + sslError() : std::string("write: ") + std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Reply reads one reply (all its lines) and gives its code and lines' texts.
  Error Reply(int& code, std::vector<std::string>& lines) {
    // The caller's vector is reused, so lines of an earlier reply are dropped first.
    lines.clear();
    for (;;) {
      std::string line;
      if (Error e = readLine(line)) return e;
      if (line.size() < 3) return Errorf("short response: %s", line);
      code = static_cast<int>(utilz::ParseLeadingInt64(std::string_view(line).substr(0, 3)));
      // Cuts the code and its separator: "250-STARTTLS" gives "STARTTLS", and a bare "250" gives
      // an empty text. The searches in the EHLO lines rely on the keyword standing at position 0.
      lines.push_back(line.size() > 4 ? line.substr(4) : "");
      // A hyphen after the code announces another line, as in "250-SIZE" followed by "250 HELP".
      // The code kept is that of the last line.
      if (line.size() < 4 || line[3] != '-') return {};
    }
  }

  // Cmd sends a command and expects a reply with the code.
  Error Cmd(const std::string& text, int want, std::vector<std::string>* outLines = nullptr) {
    // One command, one reply: the next command goes out after the answer to this one has been
    // read, so replies and commands stay paired.
    if (Error e = Send(text + "\r\n")) return e;
    int code = 0;
    std::vector<std::string> lines;
    if (Error e = Reply(code, lines)) return e;
    // Filled before the code is checked, and replaced rather than extended, so a second EHLO
    // leaves no old lines.
    if (outLines) *outLines = lines;
    if (code != want) return Errorf("%d %s", code, lines.empty() ? "" : lines.back());
    return {};
  }

 private:
  // Takes the oldest entry of OpenSSL's error queue. An empty queue means the library recorded no
  // error of its own, which is reported as a closed connection.
  static std::string sslError() {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return e ? buf : "connection closed";
  }

  Error readLine(std::string& line) {
    for (;;) {
      // One read can bring several lines or half of one. What follows the first CRLF stays in the
      // buffer for the next call, and an incomplete line makes the loop read more.
      auto nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return {};
      }
      char tmp[4096];
      int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_.get(), tmp, sizeof tmp, 0));
      if (n <= 0) {
        // With a receive time-out set on a blocking socket, recv reports its expiry as EAGAIN.
        if (!ssl_ && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Error::New("read: i/o timeout");
        return Error::New(ssl_     ? "read: " + sslError()
                          : n == 0 ? std::string("EOF")
                                   : std::string("read: ") + std::strerror(errno));
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  platform::UniqueFd fd_;  // closed after the TLS objects go
  SSL_CTX* ctx_ = nullptr;
  // Declared after the descriptor and so destroyed before it: the watcher is gone by the time the
  // number is closed and can be reused.
  std::unique_ptr<platform::CutOnEnd> cut_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// ---- SASL -----------------------------------------------------------------------------------------

Error authenticate(SmtpConn& c, const std::vector<std::string>& ehlo, const std::string& user,
                   const std::string& password) {
  std::vector<std::string> offered;
  for (const auto& l : ehlo) {
    std::string up = l;
    // Keywords and mechanism names are matched in upper case, whatever case the server uses.
    std::transform(up.begin(), up.end(), up.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    // Both the form with a blank and the one with an equals sign are understood. "AUTH PLAIN
    // LOGIN" gives PLAIN and LOGIN; a doubled blank gives an empty name, which matches no
    // mechanism.
    if (up.rfind("AUTH ", 0) == 0 || up.rfind("AUTH=", 0) == 0) {
      std::string rest = up.substr(5);
      size_t p = 0;
      while (p < rest.size()) {
        auto sp = rest.find(' ', p);
        offered.push_back(rest.substr(p, sp == std::string::npos ? std::string::npos : sp - p));
        if (sp == std::string::npos) break;
        p = sp + 1;
      }
    }
  }
  if (offered.empty()) return Error::New("smtp: server does not support authentication");
  Gsasl* g = nullptr;
  if (gsasl_init(&g) != GSASL_OK) return Error::New("sasl: cannot start");
  std::unique_ptr<Gsasl, void (*)(Gsasl*)> gg(g, gsasl_done);
  std::string mech;
  // The order of MechanismOrder decides, not the server's. A mechanism is taken when the server
  // offers it and the installed libgsasl supports it.
  for (const auto& m : MechanismOrder(c.Encrypted()))
    if (std::find(offered.begin(), offered.end(), m) != offered.end() && gsasl_client_support_p(g, m.c_str())) {
      mech = m;
      break;
    }
  if (mech.empty()) return Error::New("smtp: no supported authentication mechanism is offered by the server");
  Gsasl_session* s = nullptr;
  if (gsasl_client_start(g, mech.c_str(), &s) != GSASL_OK) return Errorf("sasl: cannot start %s", mech);
  // Declared after the library handle, so the session is finished before the handle is released.
  std::unique_ptr<Gsasl_session, void (*)(Gsasl_session*)> sg(s, gsasl_finish);
  gsasl_property_set(s, GSASL_AUTHID, user.c_str());
  gsasl_property_set(s, GSASL_PASSWORD, password.c_str());
  // The -PLUS names are in the list for encrypted connections alone, so the TLS session exists
  // here.
  if (mech.size() > 5 && mech.compare(mech.size() - 5, 5, "-PLUS") == 0) {
    // Channel binding to this TLS connection.
    unsigned char cb[32];
    // Both ends derive the same 32 bytes from this TLS session, so a login passed on over a
    // different connection does not match. The 24 is the length of the label.
    if (SSL_export_keying_material(c.ssl(), cb, sizeof cb, "EXPORTER-Channel-Binding", 24, nullptr, 0, 0) != 1)
      return Error::New("sasl: no channel binding data");
    std::string b64 = utilz::Base64Encode(std::string_view(reinterpret_cast<char*>(cb), sizeof cb));
    gsasl_property_set(s, GSASL_CB_TLS_EXPORTER, b64.c_str());
  }
  // The first client message goes with the command when the mechanism starts with one.
  char* out = nullptr;
  int rc = gsasl_step64(s, "", &out);
  // Copied before gsasl_free; the pointer stays null when the step produced nothing.
  std::string first = out ? out : "";
  gsasl_free(out);
  if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE) return Errorf("sasl: %s", gsasl_strerror(rc));
  // When the mechanism has no first message, the command ends after its name and the server sends
  // the first challenge.
  std::string cmd = "AUTH " + mech + (first.empty() ? "" : " " + first);
  if (Error e = c.Send(cmd + "\r\n")) return e;
  for (;;) {
    int code = 0;
    std::vector<std::string> lines;
    if (Error e = c.Reply(code, lines)) return e;
    // 235 accepts the login, 334 carries the next challenge, and another code is a refusal whose
    // text goes into the error.
    if (code == 235) return {};
    if (code != 334) return Errorf("%d %s", code, lines.empty() ? "" : lines.back());
    out = nullptr;
    // The challenge is still base64, as gsasl_step64 expects; the answer it gives is base64 too
    // and is sent as it is.
    rc = gsasl_step64(s, lines.empty() ? "" : lines.back().c_str(), &out);
    std::string reply = out ? out : "";
    gsasl_free(out);
    if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE) {
      IgnoreError(c.Send("*\r\n"),
                  "best effort: the exchange already failed; the cancel line only tells the server so");
      return Errorf("sasl: %s", gsasl_strerror(rc));
    }
    if (Error e = c.Send(reply + "\r\n")) return e;
  }
}

// ---- the message ----------------------------------------------------------------------------------

std::string encodedWord(const std::string& text) {
  // CR and LF count as needing encoding as well: a line break left in the subject would end the
  // header and let the rest pass as further headers. "Grüße" becomes "=?UTF-8?b?R3LDvMOfZQ==?=",
  // while plain ASCII stays readable.
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char ch) { return static_cast<unsigned char>(ch) < 0x80 && ch != '\r' && ch != '\n'; });
  if (ascii) return text;
  return "=?UTF-8?b?" + utilz::Base64Encode(text) + "?=";
}

std::string mailDate() {
  time_t now = std::time(nullptr);
  struct tm tm {};
  // Fills the caller's own struct, unlike localtime, whose shared buffer another thread could
  // overwrite.
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return buf;
}

std::string hostName() {
  char buf[256] = {0};
  // One byte of the zeroed buffer is held back, so a name cut at the limit is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

// Splits the encoding into lines of 76 characters: 60 bytes give 80 characters, hence one line of
// 76 and one of 4. Empty data gives no line.
std::string base64Lines(const std::string& data) {
  std::string b = utilz::Base64Encode(data), out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

// The addresses are bare, for the SMTP envelope; text holds the headers and the body as they are
// before the dots are doubled.
struct Message {
  std::string from;
  std::vector<std::string> to;
  std::string text;
};

Result<Message> buildMailMessage(const std::string& sender, const std::string& recipients, const std::string& subject,
                                 const std::string& body, const MailSettings& cfg, const std::string& attachment) {
  Message m;
  // A blank sender is replaced by the configured one. The header keeps this text with its display
  // name, while the envelope gets the bare address.
  std::string fromText = trimmed(sender).empty() ? cfg.From : sender;
  auto from = ParseMailAddress(fromText);
  if (!from) return Unexpected(Errorf("invalid From address: %w", from.error()));
  m.from = *from;
  std::vector<std::string> toHeader;
  // Recipients are separated by semicolons, and one bad piece rejects the whole message. An empty
  // piece counts as bad, so a semicolon at the very end is an error too.
  for (size_t p = 0;;) {
    auto semi = recipients.find(';', p);
    std::string piece = trimmed(recipients.substr(p, semi == std::string::npos ? std::string::npos : semi - p));
    auto addr = ParseMailAddress(piece);
    if (!addr) return Unexpected(Errorf("invalid To address: %w", addr.error()));
    m.to.push_back(*addr);
    toHeader.push_back(piece);
    if (semi == std::string::npos) break;
    p = semi + 1;
  }
  std::string headers;
  auto join = [](const std::vector<std::string>& v) {
    std::string o;
    for (const auto& s : v) o += (o.empty() ? "" : ", ") + s;
    return o;
  };
  headers += "Date: " + mailDate() + "\r\n";
  headers += "From: " + fromText + "\r\n";
  headers += "To: " + join(toHeader) + "\r\n";
  headers += "Subject: " + encodedWord(subject) + "\r\n";
  headers += "Message-ID: <" + shortUID() + "@" + hostName() + ">\r\n";
  headers += "MIME-Version: 1.0\r\n";
  headers += "User-Agent: vornd mail client\r\nX-Mailer: vornd mail client\r\n";
  // Starts with its own header lines and the blank line after them, so it can either complete the
  // message's headers or stand as the first part of a multipart message.
  std::string textPart =
      "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
      QuotedPrintable(body) + "\r\n";
  std::error_code ec;
  // The error_code form gives false for a missing path instead of throwing; the mail then goes out
  // as plain text.
  bool attach = !attachment.empty() && std::filesystem::is_regular_file(attachment, ec);
  std::string content;
  if (attach) {
    // An attachment that cannot be read leaves the message as plain text.
    auto read = platform::ReadFile(attachment);
    attach = read.has_value();
    if (attach) content = std::move(*read);
  }
  if (!attach) {
    m.text = headers + textPart;
    return m;
  }
  std::string boundary = "vorn-" + shortUID();
  // Just the file name goes into the message, not the local folder.
  std::string name = std::filesystem::path(attachment).filename().string();
  // Each part is opened by the boundary after two hyphens, and the last boundary has two more
  // behind it. The CRLF that ends the text part is needed because a boundary must start a line.
  m.text = headers + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n" +
           textPart + "--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"" + name +
           "\"\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(content) + "--" + boundary + "--\r\n";
  return m;
}

// dotStuffed: the message with CRLF line ends and a leading dot doubled, ended by ".".
std::string dotStuffed(const std::string& text) {
  // A line holding a single dot ends the message in SMTP, so a dot at the start of a line is
  // doubled and the receiver removes it. ".hi\nbye" becomes "..hi", "bye" and the closing ".",
  // each with CRLF.
  std::string out;
  size_t p = 0;
  while (p < text.size()) {
    auto nl = text.find('\n', p);
    std::string line = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    // Removes the CR of an existing CRLF, so that line ends are not doubled below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '.') out += ".";
    out += line + "\r\n";
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  return out + ".\r\n";
}

// ---- HTTP posts -----------------------------------------------------------------------------------

struct PostResult {
  // To be checked first: it is also set when the body breaks off after a good status, and the body
  // then holds what had arrived.
  Error err;
  int status = 0;
  std::string body;
};

// Builds the request directly, without Prepare, so the caller gives the headers in final form.
// Without readBody it returns once the response head is in and leaves the body unread.
PostResult post(const Context& ctx, const std::string& url, TextPairs headers, std::string body, bool readBody) {
  PreparedRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = kPostTimeout;
  PostResult out;
  auto r = Exchange(req, [&ctx] { return ctx.IsDone(); });
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.status = (*r)->Status();
  if (!readBody) return out;
  for (;;) {
    auto piece = (*r)->ReadSome();
    if (!piece) {
      out.err = piece.error();
      return out;
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) return out;
    out.body += *piece;
  }
}

// Its destructor logs the closing trace, whichever return is taken. It refers to the log without
// owning it, so it must not outlive the log.
struct Done {
  const RunLog& log;
  std::string_view fn;
  std::string text;
  ~Done() { log.logTrace(fn, text); }
};

}  // namespace

Result<std::string> ParseMailAddress(std::string_view text) {
  std::string s = trimmed(text);
  if (s.empty()) return Unexpected(Error::New("mail: no address"));
  // The last angle bracket counts, so a display name may contain one itself.
  auto lt = s.rfind('<');
  std::string addr = s;
  if (lt != std::string::npos) {
    if (s.back() != '>') return Unexpected(Error::New("mail: unclosed angle-addr"));
    // Drops both brackets: in "Ops <a@b>" the bracket is at 4 and the size is 9, which leaves 3
    // characters, "a@b".
    addr = s.substr(lt + 1, s.size() - lt - 2);
  }
  auto at = addr.rfind('@');
  bool bad = at == std::string::npos || at == 0 || at + 1 == addr.size() ||
             std::any_of(addr.begin(), addr.end(), [](unsigned char c) {
               // The address is later put between angle brackets in an SMTP command; a line break
               // or a closing bracket inside it would end the argument early and change the
               // command.
               return std::isspace(c) || c == '<' || c == '>' || c == ',' || c == ';';
             });
  if (bad) return Unexpected(Error::New("mail: missing '@' or angle-addr"));
  return addr;
}

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  size_t col = 0;
  auto put = [&](const std::string& piece) {
    // Keeps a line at 75 characters, so the soft break's "=" makes at most 76. A piece is moved to
    // the next line whole, since an escape such as "=C3" must not be split.
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Drops the CR of a CRLF, so both kinds of line end come out as CRLF. A CR standing alone is
    // encoded as "=0D".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      // A blank before the line break is encoded so that it survives.
      if (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
        char last = out.back();
        out.pop_back();
        out += Sprintf("=%02X", static_cast<int>(static_cast<unsigned char>(last)));
      }
      out += "\r\n";
      col = 0;
      continue;
    }
    // The equals sign starts an escape and so is encoded itself, as "=3D". Bytes above 126 go one
    // by one: "é" gives "=C3=A9".
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t')
      put(std::string(1, static_cast<char>(c)));
    else
      put(std::string{'=', HexDigit(c >> 4, HexUpper), HexDigit(c, HexUpper)});
  }
  return out;
}

const std::vector<std::string>& MechanismOrder(bool encrypted) {
  // Ordered by preference, the challenge-based mechanisms ahead of PLAIN and LOGIN, which hand
  // over the password itself. Without TLS those two are left out because the password would be
  // readable on the wire, and so are the -PLUS forms, which need a TLS session to bind to.
  static const std::vector<std::string> tls = {
      "SCRAM-SHA-256-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-1", "NTLM", "CRAM-MD5", "PLAIN", "LOGIN"};
  static const std::vector<std::string> plain = {"SCRAM-SHA-256", "SCRAM-SHA-1", "NTLM", "CRAM-MD5"};
  return encrypted ? tls : plain;
}

Error SendMailWithConfig(const Context& ctx, const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& body, const MailSettings& cfg, const std::string& attachment) {
  // Built before the connection is opened, so a bad address fails without any network traffic.
  auto msg = buildMailMessage(from, to, subject, body, cfg, attachment);
  if (!msg) return msg.error();
  if (cfg.Port < 1 || cfg.Port > 65535)
    return Errorf("could not create SMTP client: %w", Errorf("invalid port number: %d", cfg.Port));
  auto fail = [](const Error& e) { return Errorf("failed to send email: %w", e); };
  SmtpConn c;
  if (Error e = c.Dial(ctx, cfg.Host, static_cast<int>(cfg.Port))) return fail(e);
  // In this mode the handshake comes before the greeting; the server says nothing until TLS is up.
  if (cfg.TLSMode == "implicit")
    if (Error e = c.StartTLS(cfg.Host)) return fail(e);
  int code = 0;
  std::vector<std::string> lines;
  if (Error e = c.Reply(code, lines)) return fail(e);
  if (code != 220) return fail(Errorf("%d %s", code, lines.empty() ? "" : lines.back()));
  std::string helo = cfg.CustomHelo.empty() ? hostName() : cfg.CustomHelo;
  std::vector<std::string> ehlo;
  if (Error e = c.Cmd("EHLO " + helo, 250, &ehlo)) return fail(e);
  bool offersTLS =
      std::any_of(ehlo.begin(), ehlo.end(), [](const std::string& l) { return l.rfind("STARTTLS", 0) == 0; });
  // "starttls" insists on encryption and fails below when it is not offered; "opportunistic" takes
  // it when offered and otherwise goes on in plain text. After an implicit handshake the step is
  // skipped.
  if (!c.Encrypted() && (cfg.TLSMode == "starttls" || (cfg.TLSMode == "opportunistic" && offersTLS))) {
    if (!offersTLS) return fail(Error::New("smtp: STARTTLS is required, but not supported by the server"));
    if (Error e = c.Cmd("STARTTLS", 220)) return fail(e);
    if (Error e = c.StartTLS(cfg.Host)) return fail(e);
    // What the server announced before TLS no longer counts, and the login mechanisms often
    // differ, so the list is asked for again and replaced.
    if (Error e = c.Cmd("EHLO " + helo, 250, &ehlo)) return fail(e);
  }
  if (!cfg.User.empty())
    if (Error e = authenticate(c, ehlo, cfg.User, cfg.Password)) return fail(e);
  if (Error e = c.Cmd("MAIL FROM:<" + msg->from + ">", 250)) return fail(e);
  // The first refused recipient ends the sending before DATA, so in that case nobody receives the
  // message.
  for (const auto& r : msg->to)
    if (Error e = c.Cmd("RCPT TO:<" + r + ">", 250)) return fail(e);
  if (Error e = c.Cmd("DATA", 354)) return fail(e);
  if (Error e = c.Send(dotStuffed(msg->text))) return fail(e);
  // The second answer to DATA, after the closing dot, is the one that says whether the server took
  // the message.
  if (Error e = c.Reply(code, lines)) return fail(e);
  if (code != 250) return fail(Errorf("%d %s", code, lines.empty() ? "" : lines.back()));
  IgnoreError(c.Cmd("QUIT", 221), "the message is accepted; a failed goodbye changes nothing for it");
  return {};
}

bool sendMail(const RunLog& log, const Context& ctx, const Result<MailSettings>& cfg, const std::string& from,
              const std::string& to, const std::string& subject, const std::string& body,
              const std::string& attachment) {
  constexpr std::string_view fn = "SendMail";
  log.logTrace(fn, Sprintf("sending email from: %s, to: %s, subject: %s", from, to, subject));
  Done done{log, fn, "email send function [done]"};
  // Settings that could not be read arrive as an error inside cfg, so this failure is logged like
  // the others.
  if (!cfg) {
    log.logError(fn, Sprintf("could not retrieve SMTP config: %s", ErrorText(cfg.error())));
    return false;
  }
  if (Error e = SendMailWithConfig(ctx, from, to, subject, body, *cfg, attachment)) {
    log.logError(fn, ErrorText(e));
    return false;
  }
  log.logDebug(fn, "email sent");
  return true;
}

bool sendSMSViaTwilio(const RunLog& log, const Context& ctx, const std::string& apiBase, const std::string& sid,
                      const std::string& token, const std::string& from, const std::string& to,
                      const std::string& message) {
  constexpr std::string_view fn = "SendSMSViaTwilio";
  log.logTrace(fn, Sprintf("sending SMS from %s to %s via Twilio", from, to));
  Done done{log, fn, "SMS send function [done]"};
  HttpCallMeta m;
  m.url = apiBase + "/2010-04-01/Accounts/" + sid + "/Messages.json";
  m.formData = {{"Body", message}, {"From", from}, {"To", to}};
  m.basicUser = sid;
  m.basicPass = token;
  PreparedRequest req = Prepare(m, "POST");
  // Basic authentication also when the token is empty, as the request names the account.
  if (token.empty() || sid.empty())
    req.headers.emplace_back("Authorization", "Basic " + utilz::Base64Encode(sid + ":" + token));
  // Set after Prepare, because the settings leave their own time-out at 0, which means none.
  req.timeout = kPostTimeout;
  auto r = Exchange(req, [&ctx] { return ctx.IsDone(); });
  if (!r) {
    log.logError(fn, Sprintf("failed to send SMS: %s", ErrorText(r.error())));
    return false;
  }
  int status = (*r)->Status();
  if (status >= 200 && status <= 299) {
    log.logDebug(fn, "SMS sent");
    return true;
  }
  std::string body;
  for (;;) {
    auto piece = (*r)->ReadSome();
    // A read error just ends the loop; what came so far is decoded below, and a text cut short is
    // logged as unreadable together with the status.
    if (!piece || piece->empty()) break;
    body += *piece;
  }
  struct TwilioError {
    std::string message;
    int64_t code = 0;
    static auto JsonFields() {
      using utilz::Field;
      return utilz::Fields(Field("message", &TwilioError::message), Field("code", &TwilioError::code));
    }
  } te;
  // An answer that is not JSON, such as a proxy's HTML page, still leaves the HTTP status in the
  // log.
  if (Error e = utilz::DecodeJSON(body, te)) {
    log.logError(fn, Sprintf("failed to parse error response: %s, status code: %d", ErrorText(e), status));
    return false;
  }
  log.logError(fn, Sprintf("Twilio API error: %s (code: %d)", te.message, te.code));
  return false;
}

bool sendToSlackWebHook(const RunLog& log, const Context& ctx, const std::string& url, const std::string& text,
                        const std::string& user, const std::string& emoji) {
  constexpr std::string_view fn = "SendToSlackWebHook";
  log.logTrace(fn, Sprintf("sending message from %s to Slack", user));
  Done done{log, fn, "slack messaging func [done]"};
  // Keys with empty values are left out: at most "username", "icon_emoji" and "text".
  std::string payload = "{";
  auto add = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    auto q = utilz::EncodeJSON(v);
    // More than the opening brace means that a key is already there, so a comma is needed. With no
    // user, emoji ":x:" and text "hi" the result is {"icon_emoji":":x:","text":"hi"}.
    payload += (payload.size() > 1 ? "," : "") + std::string("\"") + key + "\":" + (q ? *q : "\"\"");
  };
  add("username", user);
  add("icon_emoji", emoji);
  add("text", text);
  payload += "}";
  PostResult r = post(ctx, url, {{"Content-Type", "application/json; charset=utf-8"}}, payload, true);
  if (r.err) {
    log.logError(fn, Sprintf("failed to send message to Slack: %s", ErrorText(r.err)));
    return false;
  }
  // Slack confirms with the body "ok", so the body decides here and the status is not looked at.
  if (r.body != "ok") {
    log.logError(fn, "failed to send message to Slack: response body is not'ok'");
    return false;
  }
  log.logDebug(fn, "message sent to Slack");
  return true;
}

bool sendToTeamsWebHook(const RunLog& log, const Context& ctx, const std::string& url, const std::string& text) {
  constexpr std::string_view fn = "SendToTeamsWebHook";
  log.logTrace(fn, "sending message to Microsoft Teams webhook");
  Done done{log, fn, "Teams webhook send function [done]"};
  // Encoding supplies the quotes and escapes, so the result is put into the payload below without
  // further quoting.
  auto q = utilz::EncodeJSON(text);
  if (!q) {
    log.logError(fn, Sprintf("failed to marshal payload: %s", ErrorText(q.error())));
    return false;
  }
  PostResult r = post(ctx, url, {{"Content-Type", "application/json"}}, "{\"text\":" + *q + "}", false);
  if (r.err) {
    log.logError(fn, Sprintf("failed to post to Teams webhook: %s", ErrorText(r.err)));
    return false;
  }
  // The answer is judged by its status alone, which is why the body was not asked for.
  if (r.status < 200 || r.status > 299) {
    log.logError(fn, Sprintf("Teams webhook returned status: %d", r.status));
    return false;
  }
  log.logDebug(fn, "message sent to Microsoft Teams webhook");
  return true;
}

}  // namespace vorn::jsapi
