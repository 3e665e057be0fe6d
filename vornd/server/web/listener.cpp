// listener.cpp — the connections of the admin web server: accepting under a cap, one task per
// connection, the stream the request parser reads and writes with its deadlines, and the body
// budget.
#include "vornd/server/web/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "utilz/sock_bio.h"

namespace vorn::web {

namespace {

using Clock = std::chrono::steady_clock;

// What a connection is doing, for the choice of the one to close at the cap: waiting for a
// request, receiving a request head, or busy with a request (never closed for another).
enum class Phase { Idle, Head, Busy };

// The answer to a connection refused at the cap (plain HTTP only; a TLS client is just closed).
constexpr std::string_view kBusyBody =
    "{\"message\":\"too many connections, please try again shortly\",\"type\":\"error\"}\n";

const std::string& busyAnswer() {
  static const std::string a =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=UTF-8\r\n"
      "Content-Length: " +
      std::to_string(kBusyBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBusyBody);
  return a;
}

// After an answer whose request body stays unread, the client is still sending it; what arrives
// is discarded for a short while before the socket closes, so that the close does not reset the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8u << 20;

// waitFd waits until fd reports one of the events (or an error or hang-up, which the next call
// sees) or the deadline passes; false on timeout.
bool waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void addressOf(const sockaddr_storage& a, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
    ip = host;
  if (a.ss_family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  else if (a.ss_family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
}

// rateDeadline: the moment a transfer that started at start and has moved bytes so far falls
// below the rate floor, but no later than the stall limit from now.
Clock::time_point rateDeadline(const ConnLimits& l, Clock::time_point start, uint64_t bytes) {
  const uint64_t rate = std::max<uint64_t>(l.minBytesPerSec, 1);
  const auto earned =
      std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(bytes, 1ULL << 40) * 1000 / rate));
  return std::min(start + l.grace + earned, Clock::now() + l.stallLimit);
}

class ConnStream;

}  // namespace

struct Listener::Conn {
  ~Conn();
  Listener* owner = nullptr;
  uint64_t id = 0;
  platform::UniqueFd fd;  // closed by the listener at the connection's end, under its lock
  SSL* ssl = nullptr;
  std::string peerIP, localIP;
  int peerPort = 0, localPort = 0;
  std::unique_ptr<ConnStream> stream;  // made when the connection is first served
  // Guarded by the listener's lock.
  Phase phase = Phase::Idle;
  Clock::time_point since;
  bool parked = false;  // waiting for a request in the listener's poll set, no task on it
  bool shed = false;    // closed for another connection or for the stop
  uint64_t reserved = 0;
  // The serving task's own.
  bool closeAfter = false;
  bool admitted = false;
  size_t served = 0;
};

namespace {

thread_local Listener::Conn* tCurrent = nullptr;

// ConnStream: the connection as the request parser sees it, read through a buffer. The head of a
// request has one deadline and a size limit; a body and an answer keep the rate floor.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Listener::Conn& c, const ConnLimits& l) : c_(c), l_(l) {}

  bool handshake(SSL_CTX* ctx, Clock::time_point deadline) {
    // A browser sent to http:// on this HTTPS port gets the https address instead of a reset.
    if (speaksPlainHTTP(deadline)) {
      redirectToHTTPS(deadline);
      return false;
    }
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return false;
    BIO* bio = utilz::NewSocketBIO(c_.fd.get());
    if (!bio) {
      SSL_free(ssl);
      return false;
    }
    SSL_set_bio(ssl, bio, bio);
    c_.ssl = ssl;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl);
      if (r == 1) return true;
      if (!waitSSL(SSL_get_error(ssl, r), deadline)) return false;
    }
  }

  // speaksPlainHTTP: the client's first byte starts a request line (a letter), not a TLS record.
  bool speaksPlainHTTP(Clock::time_point deadline) {
    if (!waitFd(c_.fd.get(), POLLIN, deadline)) return false;
    unsigned char first = 0;
    const ssize_t r = ::recv(c_.fd.get(), &first, 1, MSG_PEEK);
    return r == 1 && ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'));
  }

  // redirectToHTTPS reads the plain request's head (at most 8 KiB) and answers 301 to the same
  // host and path over https, with a short page naming the address; the connection then closes.
  // The host and path are taken only when they hold the characters of an address and a path.
  void redirectToHTTPS(Clock::time_point deadline) {
    std::string head;
    char buf[2048];
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && waitFd(c_.fd.get(), POLLIN, deadline)) {
      const ssize_t r = ::recv(c_.fd.get(), buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r > 0) head.append(buf, static_cast<size_t>(r));
    }
    auto fits = [](std::string_view v, std::string_view extra) {
      return !v.empty() && v.size() <= 2048 && std::all_of(v.begin(), v.end(), [&](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
               extra.find(ch) != std::string_view::npos;
      });
    };
    std::string path = "/";
    if (auto sp = head.find(' '); sp != std::string::npos) {
      const auto end = head.find_first_of(" \r\n", sp + 1);
      std::string target = head.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
      if (!target.empty() && target[0] == '/' && fits(target, "/-._~%!$&()*+,;=:@?")) path = target;
    }
    std::string host;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      const auto colon = head.find(':', at + 2);
      const auto eol = head.find("\r\n", at + 2);
      if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
      std::string name = head.substr(at + 2, colon - at - 2);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (name != "host") continue;
      std::string value = head.substr(colon + 1, eol == std::string::npos ? std::string::npos : eol - colon - 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      if (value.size() <= 255 && fits(value, ".-:[]")) host = value;
      break;
    }
    if (host.empty()) {
      host = c_.localIP.find(':') != std::string::npos ? "[" + c_.localIP + "]" : c_.localIP;
      host += ":" + std::to_string(c_.localPort);
    }
    // The path's characters need no escaping in HTML except "&".
    const std::string url = "https://" + host + path;
    std::string shown;
    for (char ch : url) shown += ch == '&' ? std::string("&amp;") : std::string(1, ch);
    const std::string body =
        "<!doctype html><meta charset=\"utf-8\"><title>Use HTTPS</title><p>This node serves "
        "HTTPS: open <a href=\"" +
        shown + "\">" + shown + "</a></p>\n";
    const std::string answer =
        "HTTP/1.1 301 Moved Permanently\r\nLocation: " + url +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < answer.size() && waitFd(c_.fd.get(), POLLOUT, deadline);) {
      const ssize_t w = ::send(c_.fd.get(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      if (w > 0) sent += static_cast<size_t>(w);
    }
    linger();
  }

  // buffered: bytes of the next request are in already.
  [[nodiscard]] bool buffered() const { return off_ < len_ || (c_.ssl && SSL_pending(c_.ssl) > 0); }
  void beginRequest(Clock::time_point headDeadline) {
    head_ = true;
    headEnd_ = headDeadline;
    headBytes_ = 0;
  }
  void headRead() {
    head_ = false;
    readStart_ = Clock::now();
    bodyBytes_ = 0;
  }

  // linger stops sending and discards what the client still sends, for a short while.
  void linger() {
    if (c_.ssl) (void)SSL_shutdown(c_.ssl);
    (void)::shutdown(c_.fd.get(), SHUT_WR);
    const auto end = Clock::now() + kLingerTime;
    char scratch[16384];
    for (size_t total = 0; total < kLingerBytes && waitFd(c_.fd.get(), POLLIN, end);) {
      const ssize_t r = ::recv(c_.fd.get(), scratch, sizeof scratch, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r > 0) total += static_cast<size_t>(r);
    }
  }

  bool is_readable() const override {
    if (off_ < len_ || (c_.ssl && SSL_pending(c_.ssl) > 0)) return true;
    return waitFd(c_.fd.get(), POLLIN, Clock::now() + l_.stallLimit);
  }
  bool is_writable() const override { return waitFd(c_.fd.get(), POLLOUT, Clock::now() + l_.stallLimit); }

  ssize_t read(char* ptr, size_t size) override {
    lastWasRead_ = true;
    if (size == 0) return 0;
    if (head_ && headBytes_ >= l_.maxHeadBytes) return fail();
    if (off_ == len_) {
      const auto deadline = head_ ? headEnd_ : rateDeadline(l_, readStart_, bodyBytes_);
      const ssize_t r = recvSome(buf_, sizeof buf_, deadline);
      if (r < 0) return fail();
      if (r == 0) {
        broken_ = true;
        return 0;
      }
      off_ = 0;
      len_ = static_cast<size_t>(r);
    }
    size_t k = std::min(size, len_ - off_);
    if (head_) k = std::min(k, l_.maxHeadBytes - headBytes_);
    std::memcpy(ptr, buf_ + off_, k);
    off_ += k;
    (head_ ? headBytes_ : bodyBytes_) += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (lastWasRead_) {
      lastWasRead_ = false;
      writeStart_ = Clock::now();
      written_ = 0;
    }
    if (size == 0) return 0;
    const auto deadline = rateDeadline(l_, writeStart_, written_);
    for (;;) {
      ssize_t r = 0;
      if (c_.ssl) {
        ERR_clear_error();
        const int n = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (n > 0)
          r = n;
        else if (waitSSL(SSL_get_error(c_.ssl, n), deadline))
          continue;
        else
          return fail();
      } else {
        r = ::send(c_.fd.get(), ptr, size, MSG_NOSIGNAL);
        if (r < 0) {
          if (errno == EINTR) continue;
          if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(c_.fd.get(), POLLOUT, deadline)) continue;
          return fail();
        }
      }
      written_ += static_cast<uint64_t>(r);
      return r;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peerIP;
    port = c_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.localIP;
    port = c_.localPort;
  }
  socket_t socket() const override { return c_.fd.get(); }

  // broken: a read or a write failed or met the end of the stream (a deadline passed, the head
  // grew too large, the client went), so the connection cannot carry another request.
  [[nodiscard]] bool broken() const { return broken_; }

 private:
  ssize_t fail() {
    broken_ = true;
    return -1;
  }

  // waitSSL waits for what a TLS call that did not finish needs; false for any other error.
  bool waitSSL(int err, Clock::time_point deadline) const {
    if (err == SSL_ERROR_WANT_READ) return waitFd(c_.fd.get(), POLLIN, deadline);
    if (err == SSL_ERROR_WANT_WRITE) return waitFd(c_.fd.get(), POLLOUT, deadline);
    return false;
  }

  // recvSome: bytes read (> 0), 0 at the end of the stream, -1 on an error or at the deadline.
  ssize_t recvSome(char* p, size_t n, Clock::time_point deadline) {
    for (;;) {
      if (c_.ssl) {
        ERR_clear_error();
        const int r = SSL_read(c_.ssl, p, static_cast<int>(std::min<size_t>(n, INT_MAX)));
        if (r > 0) return r;
        const int err = SSL_get_error(c_.ssl, r);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (!waitSSL(err, deadline)) return -1;
        continue;
      }
      const ssize_t r = ::recv(c_.fd.get(), p, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(c_.fd.get(), POLLIN, deadline)) continue;
      return -1;
    }
  }

  Listener::Conn& c_;
  const ConnLimits& l_;
  char buf_[16384];
  size_t off_ = 0, len_ = 0;
  bool head_ = true;
  Clock::time_point headEnd_, readStart_, writeStart_;
  size_t headBytes_ = 0;
  uint64_t bodyBytes_ = 0, written_ = 0;
  bool lastWasRead_ = true;
  bool broken_ = false;
};

}  // namespace

Listener::Conn::~Conn() = default;

Listener::Listener(RequestParser parse, SSL_CTX* tls, ConnLimits limits)
    : parse_(std::move(parse)), tls_(tls), limits_(limits), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Listener::~Listener() = default;

void Listener::Stop() {
  {
    std::scoped_lock lk(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

namespace {
constexpr uint64_t kListenTag = 0, kWakeTag = 1;
}  // namespace

void Listener::Serve(platform::UniqueFd listening) {
  const int listenFd = listening.get();
  // The library asks for a backlog of 5; a burst of connections would wait in SYN retries.
  (void)::listen(listenFd, SOMAXCONN);
  (void)::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  auto watch = [&](int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  bool run = epoll_ && watch(listenFd, kListenTag) && (!wake_ || watch(wake_.get(), kWakeTag));
  while (run) {
    {
      std::scoped_lock lk(mu_);
      if (stopping_) break;
    }
    epoll_event evs[64];
    const int n = ::epoll_wait(epoll_.get(), evs, 64, 500);
    for (int i = 0; i < n && run; ++i) {
      const uint64_t tag = evs[i].data.u64;
      if (tag == kWakeTag) {
        run = false;
      } else if (tag == kListenTag) {
        for (int k = 0; k < 256; ++k) {
          platform::UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
          if (fd) {
            accepted(std::move(fd));
            continue;
          }
          // Out of descriptors or memory: the connection stays queued until some are back.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          break;
        }
      } else {
        std::scoped_lock lk(mu_);
        auto it = conns_.find(tag);
        if (it != conns_.end() && it->second->parked) {
          Conn& c = *it->second;
          c.parked = false;
          (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
          dispatchLocked(c);
        }
      }
    }
    // Connections that waited longer than the idle limit for their next request are closed.
    std::scoped_lock lk(mu_);
    const auto now = Clock::now();
    std::vector<Conn*> expired;
    for (auto& [id, c] : conns_)
      if (c->parked && now - c->since >= limits_.idleWait) expired.push_back(c.get());
    for (Conn* c : expired) closeParkedLocked(*c);
  }
  listening.reset();
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    std::vector<Conn*> parked;
    for (auto& [id, c] : conns_) {
      if (c->parked) {
        parked.push_back(c.get());
      } else if (c->phase != Phase::Busy && !c->shed) {
        c->shed = true;
        (void)::shutdown(c->fd.get(), SHUT_RDWR);
      }
    }
    for (Conn* c : parked) closeParkedLocked(*c);
    gone_.wait(lk, [&] { return conns_.empty(); });
    workersStop_ = true;
    work_.notify_all();
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  epoll_.reset();
}

Listener::Conn* Listener::victimLocked() {
  // Parked ones first (they cost nothing to close), then those still waiting for or receiving a
  // request head; the oldest of each.
  auto rank = [](const Conn& c) { return c.parked ? 0 : 1; };
  Conn* best = nullptr;
  for (auto& [id, cp] : conns_) {
    Conn& c = *cp;
    if (c.shed || (!c.parked && c.phase == Phase::Busy)) continue;
    if (!best || rank(c) < rank(*best) || (rank(c) == rank(*best) && c.since < best->since)) best = &c;
  }
  return best;
}

void Listener::closeParkedLocked(Conn& c) {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  if (c.ssl) SSL_free(c.ssl);
  c.ssl = nullptr;
  c.fd.reset();
  conns_.erase(c.id);
  if (conns_.empty()) gone_.notify_all();
}

void Listener::parkLocked(Conn& c) {
  c.phase = Phase::Idle;
  c.since = Clock::now();
  c.parked = true;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) {
    c.parked = false;
    dispatchLocked(c);  // served at once; its wait for a request ends on its own
  }
}

void Listener::dispatchLocked(Conn& c) {
  c.phase = Phase::Head;
  c.since = Clock::now();
  ready_.push_back(&c);
  if (ready_.size() > idleWorkers_ && workers_.size() < limits_.maxConns) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // A task that cannot start leaves the connection to the tasks there are.
    }
  }
  work_.notify_one();
}

void Listener::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idleWorkers_;
    work_.wait(lk, [&] { return !ready_.empty() || workersStop_; });
    --idleWorkers_;
    if (ready_.empty()) return;
    Conn* c = ready_.front();
    ready_.pop_front();
    lk.unlock();
    serveConn(*c);
    lk.lock();
  }
}

void Listener::accepted(platform::UniqueFd fd) {
  std::unique_lock lk(mu_);
  bool refuse = stopping_;
  if (!refuse && conns_.size() >= limits_.maxConns) {
    Conn* v = conns_.size() < 2 * limits_.maxConns ? victimLocked() : nullptr;
    if (!v) {
      refuse = true;
    } else if (v->parked) {
      closeParkedLocked(*v);
    } else {
      v->shed = true;
      (void)::shutdown(v->fd.get(), SHUT_RDWR);
    }
  }
  if (!refuse) {
    auto c = std::make_unique<Conn>();
    Conn& raw = *c;
    raw.owner = this;
    raw.id = nextID_++;
    raw.fd = std::move(fd);
    conns_.emplace(raw.id, std::move(c));
    parkLocked(raw);
    return;
  }
  lk.unlock();
  if (!tls_) {
    (void)::send(fd.get(), busyAnswer().data(), busyAnswer().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)::shutdown(fd.get(), SHUT_WR);
  }
  fd.reset();
}

void Listener::serveConn(Conn& c) {
  tCurrent = &c;
  bool clean = true;
  if (!c.stream) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(c.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) addressOf(a, len, c.peerIP, c.peerPort);
    len = sizeof a;
    if (::getsockname(c.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      addressOf(a, len, c.localIP, c.localPort);
    const int yes = 1;
    (void)::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    c.stream = std::make_unique<ConnStream>(c, limits_);
    clean = !tls_ || c.stream->handshake(tls_, Clock::now() + limits_.headDeadline);
  }
  ConnStream& s = *c.stream;
  const std::function<void(httplib::Request&)> setup = [&c](httplib::Request& r) { r.ssl = c.ssl; };
  auto enter = [&](Phase p) {
    std::scoped_lock lk(mu_);
    if (c.shed || stopping_) return false;
    c.phase = p;
    c.since = Clock::now();
    return true;
  };
  bool more = clean;
  while (more && enter(Phase::Head)) {
    more = false;
    s.beginRequest(Clock::now() + limits_.headDeadline);
    c.closeAfter = false;
    c.admitted = false;
    bool closing = false;
    const bool last = ++c.served >= limits_.maxRequestsPerConn;
    clean = parse_(s, last, closing, setup);
    {
      std::scoped_lock lk(mu_);
      bodyBytes_ -= c.reserved;
      c.reserved = 0;
    }
    if (closing || last || c.closeAfter || s.broken() || !clean) break;
    if (s.buffered()) {
      more = true;  // the next request came with this one
      continue;
    }
    // Between requests the connection waits in the poll set, not on a task.
    std::scoped_lock lk(mu_);
    if (c.shed || stopping_) break;
    tCurrent = nullptr;
    parkLocked(c);
    return;
  }
  if (c.closeAfter) {
    // Lingering serves no one: such a connection is the first to close for a newer one.
    {
      std::scoped_lock lk(mu_);
      c.phase = Phase::Idle;
      c.since = Clock::time_point{};
    }
    s.linger();
  } else if (clean && c.ssl) {
    (void)SSL_shutdown(c.ssl);
  }
  tCurrent = nullptr;
  finished(c);
}

void Listener::finished(Conn& c) {
  std::unique_ptr<Conn> gone;
  std::scoped_lock lk(mu_);
  if (c.ssl) SSL_free(c.ssl);
  c.ssl = nullptr;
  // The descriptor closes only once no one can pick this connection to close any more, so
  // that a descriptor number used again by a newer connection is never shut down for it.
  c.fd.reset();
  auto it = conns_.find(c.id);
  if (it != conns_.end()) {
    gone = std::move(it->second);
    conns_.erase(it);
  }
  if (conns_.empty()) gone_.notify_all();
}

void connRequestHeadRead() {
  Listener::Conn* c = tCurrent;
  if (!c || !c->stream) return;
  c->stream->headRead();
  std::scoped_lock lk(c->owner->mu_);
  c->phase = Phase::Busy;
}

bool connReserveBody(uint64_t bytes) {
  Listener::Conn* c = tCurrent;
  if (!c) return true;
  Listener& l = *c->owner;
  std::scoped_lock lk(l.mu_);
  if (l.limits_.bodyBudget != 0 && l.bodyBytes_ + bytes > l.limits_.bodyBudget) return false;
  l.bodyBytes_ += bytes;
  c->reserved += bytes;
  return true;
}

void connReleaseBody() {
  Listener::Conn* c = tCurrent;
  if (!c) return;
  std::scoped_lock lk(c->owner->mu_);
  c->owner->bodyBytes_ -= c->reserved;
  c->reserved = 0;
}

void connCloseAfterAnswer() {
  if (Listener::Conn* c = tCurrent) c->closeAfter = true;
}

void connMarkBodyAdmitted() {
  if (Listener::Conn* c = tCurrent) c->admitted = true;
}

bool connBodyAdmitted() {
  const Listener::Conn* c = tCurrent;
  return c && c->admitted;
}

}  // namespace vorn::web
