/*
 * Speaks the client side of FTP, plain or over TLS, on one blocking control connection, and parses
 * the listings servers send. Dial connects, starts TLS where asked and takes the greeting; Login
 * must come next, as it settles data protection, the listing command and binary mode. Each
 * transfer opens a passive data connection, sends its command, moves the data, closes that
 * connection and then reads the final reply. All replies arrive in order on the control
 * connection, so a reader or writer must be closed before the next command and must not outlive
 * its Conn.
 */
#include "zeltan/clients/ftpsclient/ftp_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/net.h"
#include "platform/sys_error.h"
#include "utilz/sock_bio.h"
#include "utilz/text.h"

namespace vorn::ftpsclient {

namespace {

// Empties OpenSSL's error queue, oldest entry first, joined with "; ". An entry left behind would
// be blamed for a later failure, and Sock::Read peeks at the same queue to tell a bare close from
// an error.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "TLS failure" : out;
}

// replyCode: the coarse code of a negative reply.
ErrorCode replyCode(int code) {
  switch (code) {
    case 421:  // service not available, closing the control connection
    case 425:  // cannot open a data connection
    case 426:  // connection closed, transfer aborted
    case 450:  // file busy
      return ErrorCode::Unavailable;
    case 452:  // insufficient storage
    case 552:  // storage allocation exceeded
      return ErrorCode::ResourceExhausted;
    case 530:  // not logged in
    case 532:  // an account is needed to store files
      return ErrorCode::Permission;
    case 550:  // no such file, or no access to it
      return ErrorCode::NotFound;
    case 500:  // syntax error
    case 501:  // syntax error in the arguments
    case 502:  // command not implemented
    case 504:  // command not implemented for that argument
    case 553:  // file name not allowed
      return ErrorCode::Invalid;
    default:
      return ErrorCode::Unknown;
  }
}

// The coarse code is for general handling, while the ReplyError inside keeps the exact number and
// text. A 451, which replyCode does not list, becomes Unknown but can still be told apart by that
// number.
Error replyError(int code, const std::string& text) {
  return Error::Typed(replyCode(code), ReplyError{code, text}, Sprintf("%d %s", code, text));
}

// A reply that breaks the protocol; its text names the reply.
const Error errMalformedReply = Error::Sentinel(ErrorCode::Internal, "ftp: malformed reply");

// A CR or LF inside an argument would end the command early and make the rest a second command.
// The explicit length 3 is needed because a plain literal would stop at the NUL and not search for
// it.
bool badArg(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A TCP connection, with TLS on top once StartTLS succeeded.
struct Sock {
  platform::UniqueFd fd;
  // Null until StartTLS; WriteAll and Read choose between TLS and the bare socket by it.
  SSL* ssl = nullptr;
  // Cuts a data connection when the client's context ends, so that a transfer or a TLS handshake
  // with a server that stopped sending ends with it.
  std::unique_ptr<platform::CutOnEnd> cut;
  ~Sock() { Close(); }
  // May run twice, since the destructor follows an explicit Close. TLS ends before the descriptor
  // goes, because SSL_shutdown still writes to the socket.
  void Close() {
    if (ssl) {
      // A connection freed without its close notification makes its session unresumable, and
      // data connections share the control connection's session.
      (void)SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    cut.reset();  // its duplicate would keep the connection open past the close below
    fd.reset();
  }
  // Succeeds only when the whole of d is handed over, so callers need not deal with partial
  // writes; an empty d writes nothing.
  Error WriteAll(std::string_view d) {
    while (!d.empty()) {
      int n;
      if (ssl) {
        // SSL_write takes an int length, so one call offers at most 1 MiB: 2.5 MiB goes out in
        // three rounds.
        n = SSL_write(ssl, d.data(), static_cast<int>(std::min<size_t>(d.size(), 1 << 20)));
        if (n <= 0) return Error::New("tls write: " + sslErrors());
      } else {
        n = static_cast<int>(::send(fd.get(), d.data(), d.size(), MSG_NOSIGNAL));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::SysError("write", "", errno);
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Read: 0 at a clean end.
  Result<size_t> Read(char* p, size_t n) {
    for (;;) {
      if (ssl) {
        int r = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        if (r > 0) return static_cast<size_t>(r);
        int e = SSL_get_error(ssl, r);
        // The peer's close notification marks a proper end of the data.
        if (e == SSL_ERROR_ZERO_RETURN) return static_cast<size_t>(0);
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return static_cast<size_t>(0);  // closed without notify
        return Unexpected(Error::New("tls read: " + sslErrors()));
      }
      ssize_t r = ::recv(fd.get(), p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Unexpected(platform::SysError("read", "", errno));
      return static_cast<size_t>(r);
    }
  }
  // Runs the client handshake on the connected fd. After a failure ssl may stay set, and Close
  // frees it. A non-null reuse offers an earlier session; OpenSSL takes its own reference, so the
  // caller still releases the one it holds.
  Error StartTLS(SSL_CTX* ctx, const std::string& serverName, bool verify, SSL_SESSION* reuse) {
    ssl = SSL_new(ctx);
    if (!ssl) return Error::New("tls: " + sslErrors());
    // A record to a server that has gone fails with EPIPE instead of raising SIGPIPE.
    BIO* bio = utilz::NewSocketBIO(fd.get());
    if (!bio) return Error::New("tls: " + sslErrors());
    // The SSL object owns the BIO from here on; passing the same one for both directions hands
    // over a single reference.
    SSL_set_bio(ssl, bio, bio);
    in6_addr a6{};
    in_addr a4{};
    // SNI carries host names only, so an IP literal is not sent there, and it is matched against
    // the certificate's IP entries instead of its DNS names.
    const bool isIP =
        inet_pton(AF_INET, serverName.c_str(), &a4) == 1 || inet_pton(AF_INET6, serverName.c_str(), &a6) == 1;
    if (!isIP && !serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
    if (verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (isIP) {
        X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
      }
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    }
    if (reuse) SSL_set_session(ssl, reuse);
    if (SSL_connect(ssl) != 1) {
      // A failed certificate check is reported with its own reason, which says more than the
      // general text of the error queue.
      long v = SSL_get_verify_result(ssl);
      std::string why =
          v != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(v) : sslErrors();
      return Error::New("tls handshake: " + why);
    }
    return {};
  }
  // EndTLS sends the close notification (servers want it at the end of an upload).
  void EndTLS() {
    if (ssl) (void)SSL_shutdown(ssl);
  }
};

// A limit of zero or less leaves tv at zero, which for these options means waiting without end;
// Login relies on that. 1500 ms becomes 1 s and 500000 us.
void setTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  if (t.count() > 0) {
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// dialTCP connects within the limit; the control and data connections are blocking, with Nagle off.
Result<platform::UniqueFd> dialTCP(const Context& ctx, const std::string& host, int port,
                                   std::chrono::milliseconds limit) {
  auto fd = platform::DialTCP(ctx, host, port, limit);
  if (!fd) return Unexpected(fd.error());
  // Sock does not wait and retry when a socket has nothing ready, so on a non-blocking descriptor
  // a short pause of the server would be reported as an error.
  platform::SetBlocking(fd->get(), true);
  int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::move(*fd);
}

// num: the integer a peer's text begins with at `from`, 0 when none (listings and replies are read
// leniently; a text shorter than `from` reads as none).
int num(std::string_view field, size_t from = 0, size_t len = std::string_view::npos) {
  // substr throws when it starts past the end. A start exactly at the end is allowed and gives an
  // empty text.
  if (from > field.size()) return 0;
  return static_cast<int>(utilz::ParseLeadingInt64(field.substr(from, len)));
}

// Counts from zero as std::tm does and ignores case: "JAN" gives 0, "Dec" gives 11. ParseListLine
// uses the -1 for other words to find out which column holds the month.
int monthOf(std::string_view m) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() != 3) return -1;
  std::string l;
  for (char c : m) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 12; ++i)
    if (l == names[i]) return i;
  return -1;
}

// Takes the full year and a month counted from zero. timegm reads the fields as UTC, whatever the
// local zone, and carries days that are out of range: 0 March becomes the last day of February.
TimePoint utc(int y, int mon, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mon, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return Clock::from_time_t(timegm(&tm));
}

// Splits off up to count words and sets restAt to where the text after them begins. Runs of spaces
// separate words, but the rest is not split, so a name such as "my file.txt" stays whole. Fewer
// words than count means that the line ran out.
std::vector<std::string> fields(const std::string& line, size_t count, size_t& restAt) {
  std::vector<std::string> out;
  size_t i = 0;
  while (out.size() < count) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  restAt = i;
  return out;
}

}  // namespace

// False means the line is no entry, as with the "total 12" heading, and List then skips it. now
// supplies the year that recent Unix entries leave out. Any non-empty line resets e, even one that
// is rejected.
bool ParseListLine(const std::string& raw, clients::StoreEntry& e, TimePoint now) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return false;
  e = {};
  const char k = line[0];
  if (std::string_view("-dlbcps").find(k) != std::string_view::npos && line.size() > 10) {
    // perms links owner group size month day time-or-year name; some servers leave out the group.
    size_t rest = 0;
    auto f = fields(line, 8, rest);
    if (f.size() < 7) return false;
    // The size is word 4 when a group is present. In "-rw-r--r-- 1 bob 120 Jan 5 10:00 a.txt" word
    // 4 is the month, so the size is word 3, and the line is split again after seven words so that
    // the name is not taken for a column.
    size_t sizeAt = 4;
    if (f.size() < 8 || (monthOf(f[5]) < 0 && monthOf(f[4]) >= 0)) {
      sizeAt = 3;
      f = fields(line, 7, rest);
    }
    // The four words from sizeAt on are size, month, day and time or year, all read below; a line
    // without them or without a name is dropped.
    if (f.size() < sizeAt + 4 || rest >= line.size()) return false;
    int mon = monthOf(f[sizeAt + 1]);
    if (mon < 0) return false;
    std::string name = line.substr(rest);
    const std::string day = f[sizeAt + 2], yt = f[sizeAt + 3];
    e.IsDir = k == 'd';
    e.IsLink = k == 'l';
    e.Size = utilz::ParseLeadingInt64(f[sizeAt]);
    int d = num(day);
    if (yt.find(':') != std::string::npos) {
      int h = num(yt), mi = num(yt.substr(yt.find(':') + 1));
      std::time_t t = Clock::to_time_t(now);
      std::tm tm{};
      gmtime_r(&t, &tm);
      int year = tm.tm_year + 1900;
      TimePoint tp = utc(year, mon, d, h, mi, 0);
      // The current year is tried first, and a date more than 180 days ahead is taken for last
      // year's. On 10 January 2024, "Dec 20 10:00" becomes 20 December 2023, while a date slightly
      // ahead, say from a fast server clock, keeps this year.
      if (tp > now + std::chrono::hours(24 * 30 * 6)) tp = utc(year - 1, mon, d, h, mi, 0);
      e.ModTime = tp;
    } else {
      e.ModTime = utc(num(yt), mon, d, 0, 0, 0);
    }
    if (e.IsLink) {
      // Links are listed as "name -> target"; "cur -> rel/2" gives the name "cur".
      size_t arrow = name.find(" -> ");
      if (arrow != std::string::npos) name = name.substr(0, arrow);
    }
    e.Name = name;
    return !e.Name.empty();
  }
  // DOS: "01-31-20  03:04PM  <DIR>  name" or "... 1234 name".
  if (line.size() > 17 && std::isdigit(static_cast<unsigned char>(line[0])) && line[2] == '-') {
    size_t rest = 0;
    auto f = fields(line, 3, rest);
    if (f.size() < 3 || rest >= line.size()) return false;
    const std::string_view date = f[0];  // "01-31-20"
    int mo = num(date), d = num(date, 3), y = num(date, 6);
    // Years below 70 belong to the 2000s and 70 to 99 to the 1900s: 20 gives 2020, 98 gives 1998.
    // A four-digit year passes unchanged.
    if (y < 70)
      y += 2000;
    else if (y < 100)
      y += 1900;
    int h = num(f[1]), mi = num(f[1], 3);
    bool pm = f[1].find("PM") != std::string::npos || f[1].find("pm") != std::string::npos;
    // Twelve is the zero hour of its half of the day: 12:05AM becomes 0:05, 12:05PM becomes 12:05
    // and 03:04PM becomes 15:04.
    if (h == 12) h = 0;
    if (pm) h += 12;
    e.ModTime = utc(y, mo - 1, d, h, mi, 0);
    if (f[2] == "<DIR>") {
      e.IsDir = true;
    } else {
      e.Size = utilz::ParseLeadingInt64(f[2]);
    }
    e.Name = line.substr(rest);
    return !e.Name.empty();
  }
  return false;
}

// The first space parts the facts from the name, so the name may hold spaces itself.
// "type=file;size=5;modify=20240131120000; a b.txt" gives "a b.txt", 5 bytes, 31 January 2024
// 12:00 UTC. Unknown facts are ignored; a line with no space or nothing after it is rejected.
bool ParseMLSDLine(const std::string& raw, clients::StoreEntry& e) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  size_t sp = line.find(' ');
  if (sp == std::string::npos || sp + 1 >= line.size()) return false;
  e = {};
  e.Name = line.substr(sp + 1);
  std::string facts = line.substr(0, sp);
  size_t i = 0;
  while (i < facts.size()) {
    size_t j = facts.find(';', i);
    if (j == std::string::npos) j = facts.size();
    std::string fact = facts.substr(i, j - i);
    size_t eq = fact.find('=');
    if (eq != std::string::npos) {
      std::string key = fact.substr(0, eq), val = fact.substr(eq + 1);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string lv = val;
      for (char& c : lv) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "type") {
        e.IsDir = lv == "dir" || lv == "cdir" || lv == "pdir";
        e.IsLink = lv.rfind("os.unix=slink", 0) == 0 || lv.rfind("os.unix=symlink", 0) == 0;
        // The listed folder and its parent may come under other names, such as a full path.
        // Renaming them lets List drop them by the same test as for LIST.
        if (lv == "cdir" || lv == "pdir") e.Name = lv == "cdir" ? "." : "..";
      } else if (key == "size" || key == "sizd") {
        // sizd only fills a size that is still 0, while size overwrites, so a nonzero size wins in
        // either order.
        if (key == "size" || e.Size == 0) e.Size = utilz::ParseLeadingInt64(val);
      } else if (key == "modify" && val.size() >= 14) {
        // The value is year, month, day, hour, minute and second in fixed columns, 14 digits in
        // all; a fraction after them is ignored. The month drops by one because utc counts from
        // zero.
        e.ModTime =
            utc(num(val, 0, 4), num(val, 4, 2) - 1, num(val, 6, 2), num(val, 8, 2), num(val, 10, 2), num(val, 12, 2));
      }
    }
    i = j + 1;
  }
  return !e.Name.empty();
}

// The state of one session. Conn holds it by pointer, and readers and writers keep a reference to
// it. It has no lock, so commands must come one at a time.
struct Conn::Impl {
  DialConfig cfg;
  Sock ctrl;
  // Null without TLS; the control and data connections share it.
  SSL_CTX* ctx = nullptr;
  bool protectData = false;  // PROT P is in force
  // Set by Login from the FEAT reply; List chooses both its command and its parser by it.
  bool mlsd = false;
  // Bytes received but not yet taken as lines; one read can bring several lines, and the surplus
  // waits here for the next readLine.
  std::string inbuf;
  // The address the control connection reached, which openData dials for every transfer.
  std::string peerIP;
  int peerFamily = AF_INET;

  // Cuts the control connection when cfg.Ctx ends.
  std::unique_ptr<platform::CutOnEnd> cut;

  ~Impl() {
    ctrl.Close();
    if (ctx) SSL_CTX_free(ctx);
  }

  // Reads from the socket only while inbuf holds no complete line, and accepts both CRLF and a
  // bare LF. The end of the connection is an error here, even with part of a line waiting.
  Result<std::string> readLine() {
    for (;;) {
      size_t nl = inbuf.find('\n');
      if (nl != std::string::npos) {
        std::string l = inbuf.substr(0, nl);
        inbuf.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      char buf[4096];
      auto r = ctrl.Read(buf, sizeof buf);
      if (!r) return Unexpected(r.error());
      if (*r == 0) return Unexpected(Error::New("ftp: the server closed the control connection"));
      inbuf.append(buf, *r);
    }
  }
  // A reply: code and text (multi-line replies joined with "\n").
  Result<std::pair<int, std::string>> readReply() {
    auto first = readLine();
    if (!first) return Unexpected(first.error());
    const std::string& l = *first;
    if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])))
      return Unexpected(Error::Wrap("ftp: malformed reply: " + l, errMalformedReply));
    int code = num(l, 0, 3);
    std::string text = l.size() > 4 ? l.substr(4) : "";
    // A dash after the code opens a reply of several lines, which ends at the line with the same
    // code and a space. "211-Features", " MLST size*;", "211 End" gives 211 and "Features\n MLST
    // size*;\nEnd". Lines between are kept with their indentation, which Login's search allows
    // for.
    if (l.size() > 3 && l[3] == '-') {
      const std::string end = l.substr(0, 3) + " ";
      for (;;) {
        auto more = readLine();
        if (!more) return Unexpected(more.error());
        if (more->rfind(end, 0) == 0) {
          text += "\n" + more->substr(4);
          break;
        }
        text += "\n" + *more;
      }
    }
    return std::make_pair(code, text);
  }
  // Reads exactly one reply. The second reply of a transfer command has to be taken by
  // finishTransfer, or the next send would mistake it for its own answer.
  Result<std::pair<int, std::string>> send(const std::string& line) {
    if (badArg(line)) return Unexpected(ErrBadArgument);
    if (Error e = ctrl.WriteAll(line + "\r\n")) return Unexpected(e);
    return readReply();
  }
  // Any code outside the list is an error, even a positive one.
  Error expect(const std::string& line, std::initializer_list<int> codes) {
    auto r = send(line);
    if (!r) return r.error();
    for (int c : codes)
      if (r->first == c) return {};
    return replyError(r->first, r->second);
  }

  // Opens a passive data connection (EPSV, then PASV) to the control connection's peer.
  Result<std::unique_ptr<Sock>> openData() {
    int port = -1;
    auto r = send("EPSV");
    if (r && r->first == 229) {
      // The port follows three bars: "(|||6446|)" gives 6446. Without them port stays -1 and PASV
      // is tried.
      size_t a = r->second.find("|||");
      if (a != std::string::npos) port = num(r->second, a + 3);
    }
    if (port <= 0) {
      // A refusal or an unreadable reply falls through to PASV, as a server may not know EPSV.
      if (!r && !Is(r.error(), errMalformedReply)) return Unexpected(r.error());  // the connection failed
      auto p = send("PASV");
      if (!p) return Unexpected(p.error());
      if (p->first != 227) return Unexpected(replyError(p->first, p->second));
      size_t open = p->second.find('(');
      std::string nums = open == std::string::npos ? p->second : p->second.substr(open + 1);
      int v[6] = {0};
      if (std::sscanf(nums.c_str(), "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return Unexpected(Error::Wrap("ftp: malformed passive reply: " + p->second, errMalformedReply));
      // The last two numbers are the high and low byte of the port: "10,0,0,5,195,80" gives 195 *
      // 256 + 80 = 50000. The four address numbers are not used; peerIP is known to be reachable,
      // while a server behind address translation may announce an inner address.
      port = v[4] * 256 + v[5];
    }
    // The limit covers connecting only. No read or write timeout is set on the data socket here,
    // so a slow transfer can go on until the context ends.
    auto fd = dialTCP(cfg.Ctx, peerIP, port, cfg.Timeout);
    if (!fd) return Unexpected(fd.error());
    auto s = std::make_unique<Sock>();
    s->fd = std::move(*fd);
    s->cut = std::make_unique<platform::CutOnEnd>(cfg.Ctx, s->fd.get());
    return s;
  }
  Error protect(Sock& s) {
    if (!protectData) return {};
    // This adds a reference, which is released after the handshake. A null session is allowed and
    // leads to a full handshake.
    SSL_SESSION* sess = SSL_get1_session(ctrl.ssl);
    Error e = s.StartTLS(ctx, cfg.ServerName, !cfg.InsecureSkipVerify, sess);
    if (sess) SSL_SESSION_free(sess);
    return e;
  }
  // Starts a transfer command: data connection first, then the command and its preliminary reply.
  Result<std::unique_ptr<Sock>> startTransfer(const std::string& line) {
    // send checks this too, but only after openData; checking first spares a useless data
    // connection.
    if (badArg(line)) return Unexpected(ErrBadArgument);
    auto data = openData();
    if (!data) return Unexpected(data.error());
    auto r = send(line);
    if (!r) return Unexpected(r.error());
    // 150 says the server is about to open the data connection, 125 that it is already open;
    // either one lets the transfer begin.
    if (r->first != 150 && r->first != 125) return Unexpected(replyError(r->first, r->second));
    // The handshake waits for the preliminary reply, because a server may start its side only
    // after accepting the command; starting earlier could leave both ends waiting.
    if (Error e = protect(**data)) {
      (*data)->Close();
      IgnoreError(readReply(), "the protection error is the one reported; the reply only clears the line");
      return Unexpected(e);
    }
    return std::move(*data);
  }
  // Takes the reply that ends a transfer. It must run once per started transfer, after the data
  // connection is closed; a further call would wait for a reply that is not coming.
  Error finishTransfer() {
    auto r = readReply();
    if (!r) return r.error();
    if (r->first != 226 && r->first != 250) return replyError(r->first, r->second);
    return {};
  }
};

namespace {

// Streams a download. It owns the data connection but only borrows the session, which must
// therefore outlive it.
class dataReader final : public clients::RemoteReader {
 public:
  dataReader(Conn::Impl& c, std::unique_ptr<Sock> s) : c_(c), s_(std::move(s)) {}
  ~dataReader() override {
    if (s_) IgnoreError(Close(), "a destructor has nobody to report to; the script's own close reports");
  }
  vfsz::IOResult Read(std::span<char> b) override {
    if (!s_) return {0, vfsz::ErrEOF};
    auto r = s_->Read(b.data(), b.size());
    if (!r) return {0, r.error()};
    // The end of the data does not prove the file complete: the server's verdict comes with the
    // final reply, which Close reads.
    if (*r == 0) return {0, vfsz::ErrEOF};
    return {static_cast<int64_t>(*r), {}};
  }
  Error Close() override {
    if (!s_) return {};
    // The data connection closes before the final reply is read; otherwise, on an early Close, the
    // server could still be blocked sending while this side waits for its reply. Such an early end
    // may come back as an error, for example 426.
    s_->Close();
    // The null pointer makes a second Close a no-op, so the final reply is read only once.
    s_.reset();
    return c_.finishTransfer();
  }

 private:
  Conn::Impl& c_;
  std::unique_ptr<Sock> s_;
};

// Streams an upload, with the same ownership and the same single Close as dataReader.
class dataWriter final : public clients::RemoteWriter {
 public:
  dataWriter(Conn::Impl& c, std::unique_ptr<Sock> s) : c_(c), s_(std::move(s)) {}
  ~dataWriter() override {
    if (s_) IgnoreError(Close(), "a destructor has nobody to report to; the script's own close reports");
  }
  vfsz::IOResult Write(std::string_view d) override {
    if (!s_) return {0, Error::New("ftp: the transfer is closed")};
    if (Error e = s_->WriteAll(d)) return {0, e};
    return {static_cast<int64_t>(d.size()), {}};
  }
  Error Close() override {
    if (!s_) return {};
    // In a stream upload the end of the connection marks the end of the file. The TLS notification
    // goes first, while writing is still possible, then the write side shuts, and only then can
    // the server's final reply be awaited.
    s_->EndTLS();
    ::shutdown(s_->fd.get(), SHUT_WR);
    s_->Close();
    s_.reset();
    return c_.finishTransfer();
  }

 private:
  Conn::Impl& c_;
  std::unique_ptr<Sock> s_;
};

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

// On an early return impl is destroyed, which closes the socket and frees the TLS context, so a
// failed Dial leaves nothing open.
Result<std::unique_ptr<Conn>> Conn::Dial(const DialConfig& cfg) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  auto fd = dialTCP(cfg.Ctx, cfg.Host, cfg.Port, cfg.Timeout);
  if (!fd) return Unexpected(fd.error());
  impl->ctrl.fd = std::move(*fd);
  const int ctrlFd = impl->ctrl.fd.get();
  // Set before the handshake and the greeting, so that the end of the context interrupts those as
  // well.
  impl->cut = std::make_unique<platform::CutOnEnd>(cfg.Ctx, ctrlFd);
  setTimeout(ctrlFd, cfg.Timeout);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // Keeps the address actually reached, since looking the host name up again for a data connection
  // could give a different machine.
  if (::getpeername(ctrlFd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    }
    impl->peerIP = buf;
    impl->peerFamily = ss.ss_family;
  }
  if (cfg.TLS != TLSMode::None) {
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (!impl->ctx) return Unexpected(Error::New("tls: " + sslErrors()));
    SSL_CTX_set_default_verify_paths(impl->ctx);
    SSL_CTX_set_session_cache_mode(impl->ctx, SSL_SESS_CACHE_CLIENT);
    // Every data connection resumes the control connection's session. TLS 1.3 tickets are good for
    // one resumption only, so a server that requires reuse would refuse the second data
    // connection: TLS 1.2 sessions can be resumed any number of times.
    SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(impl->ctx, TLS1_2_VERSION);
  }
  // Implicit mode encrypts from the first byte, so the handshake precedes the greeting. In
  // explicit mode the greeting and AUTH TLS travel in the clear, and the handshake follows the 234
  // reply.
  if (cfg.TLS == TLSMode::Implicit) {
    if (Error e = impl->ctrl.StartTLS(impl->ctx, cfg.ServerName, !cfg.InsecureSkipVerify, nullptr))
      return Unexpected(e);
  }
  auto greet = impl->readReply();
  if (!greet) return Unexpected(greet.error());
  if (greet->first != 220) return Unexpected(replyError(greet->first, greet->second));
  if (cfg.TLS == TLSMode::Explicit) {
    if (Error e = impl->expect("AUTH TLS", {234})) return Unexpected(e);
    if (Error e = impl->ctrl.StartTLS(impl->ctx, cfg.ServerName, !cfg.InsecureSkipVerify, nullptr))
      return Unexpected(e);
  }
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Error Conn::Login(const std::string& user, const std::string& pass) {
  if (badArg(user) || badArg(pass)) return ErrBadArgument;
  auto r = impl_->send("USER " + user);
  if (!r) return r.error();
  // A server that needs no password answers USER with 230 at once, and then PASS is not sent.
  if (r->first == 331 || r->first == 332) {
    r = impl_->send("PASS " + pass);
    if (!r) return r.error();
  }
  if (r->first != 230 && r->first != 202) return replyError(r->first, r->second);
  if (impl_->cfg.TLS != TLSMode::None) {
    // PBSZ has to precede PROT, and over TLS its size is 0. If either is refused the login fails,
    // so data is not sent unprotected when TLS was asked for.
    if (Error e = impl_->expect("PBSZ 0", {200})) return e;
    if (Error e = impl_->expect("PROT P", {200})) return e;
    impl_->protectData = true;
  }
  // FEAT is optional: without a 211 reply mlsd stays false and List falls back to LIST.
  if (auto feat = impl_->send("FEAT"); feat && feat->first == 211) {
    std::string t = feat->second;
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The MLST feature line announces MLSD as well. Both forms are searched because some servers
    // do not indent their feature lines.
    impl_->mlsd = t.find("\nMLST") != std::string::npos || t.find(" MLST") != std::string::npos;
  }
  // Binary type: in text mode a server may convert line ends and so change the file's bytes.
  if (Error e = impl_->expect("TYPE I", {200})) return e;
  // Once logged in, requests wait as long as the server takes.
  setTimeout(impl_->ctrl.fd.get(), std::chrono::milliseconds(0));
  return {};
}

// The connection is closed even when QUIT fails, so no further command can follow.
Error Conn::Quit() {
  Error e = impl_->expect("QUIT", {221});
  impl_->ctrl.Close();
  return e;
}

// Suits only commands with a single reply; a second one would be taken for the answer to the next
// command.
Error Conn::Cmd(int expect, const std::string& line) { return impl_->expect(line, {expect}); }

Result<std::vector<clients::StoreEntry>> Conn::List(const std::string& path) {
  auto data = impl_->startTransfer((impl_->mlsd ? "MLSD " : "LIST ") + path);
  if (!data) return Unexpected(data.error());
  std::string body;
  char buf[16384];
  // A read error is kept, not returned at once, because the final reply must still be taken off
  // the control connection. It then wins over an error in that reply, having come first.
  Error readErr;
  for (;;) {
    auto r = (*data)->Read(buf, sizeof buf);
    if (!r) {
      readErr = r.error();
      break;
    }
    if (*r == 0) break;
    body.append(buf, *r);
  }
  (*data)->Close();
  Error fin = impl_->finishTransfer();
  if (readErr) return Unexpected(readErr);
  if (fin) return Unexpected(fin);
  std::vector<clients::StoreEntry> out;
  // Taken once, so that all lines of the listing get their year by the same moment.
  TimePoint now = Clock::now();
  size_t i = 0;
  while (i < body.size()) {
    size_t j = body.find('\n', i);
    if (j == std::string::npos) j = body.size();
    std::string line = body.substr(i, j - i);
    i = j + 1;
    clients::StoreEntry e;
    bool ok = impl_->mlsd ? ParseMLSDLine(line, e) : ParseListLine(line, e, now);
    // Lines that do not parse are skipped without failing the listing.
    if (ok && e.Name != "." && e.Name != "..") out.push_back(std::move(e));
  }
  return out;
}

// Returns when the server has accepted the command, so a refusal such as 550 shows here and later
// trouble in the reader's Read or Close.
Result<std::unique_ptr<clients::RemoteReader>> Conn::Retr(const std::string& path) {
  auto data = impl_->startTransfer("RETR " + path);
  if (!data) return Unexpected(data.error());
  return std::unique_ptr<clients::RemoteReader>(std::make_unique<dataReader>(*impl_, std::move(*data)));
}

// The upload has succeeded only when the writer's Close returns no error.
Result<std::unique_ptr<clients::RemoteWriter>> Conn::Stor(const std::string& path) {
  auto data = impl_->startTransfer("STOR " + path);
  if (!data) return Unexpected(data.error());
  return std::unique_ptr<clients::RemoteWriter>(std::make_unique<dataWriter>(*impl_, std::move(*data)));
}

Error Conn::Rename(const std::string& from, const std::string& to) {
  // Both names are checked before anything is sent, so a bad target cannot leave a rename half
  // begun on the server.
  if (badArg(from) || badArg(to)) return ErrBadArgument;
  // 350 means the server holds the old name and waits for RNTO, which must be the very next
  // command.
  if (Error e = impl_->expect("RNFR " + from, {350})) return e;
  return impl_->expect("RNTO " + to, {250});
}

}  // namespace vorn::ftpsclient
