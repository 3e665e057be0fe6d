// listener.cpp — the connections of the admin web server: accepting under a cap, one task per
// connection, the stream the request parser reads and writes with its deadlines, and the body
// budget.
#include "vornd/server/web/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
  Listener* owner = nullptr;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string peerIP, localIP;
  int peerPort = 0, localPort = 0;
  std::thread task;
  ConnStream* stream = nullptr;
  // Guarded by the listener's lock.
  Phase phase = Phase::Idle;
  Clock::time_point since;
  bool shed = false;  // closed for another connection or for the stop
  uint64_t reserved = 0;
  // The serving task's own.
  bool closeAfter = false;
  bool admitted = false;
};

namespace {

thread_local Listener::Conn* tCurrent = nullptr;

// ConnStream: the connection as the request parser sees it, read through a buffer. The head of a
// request has one deadline and a size limit; a body and an answer keep the rate floor.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Listener::Conn& c, const ConnLimits& l) : c_(c), l_(l) {}

  bool handshake(SSL_CTX* ctx, Clock::time_point deadline) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return false;
    BIO* bio = utilz::NewSocketBIO(c_.fd);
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

  // waitRequest: true when the next request has begun to arrive before the deadline.
  bool waitRequest(Clock::time_point deadline) {
    if (off_ < len_ || (c_.ssl && SSL_pending(c_.ssl) > 0)) return true;
    return waitFd(c_.fd, POLLIN, deadline);
  }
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
    (void)::shutdown(c_.fd, SHUT_WR);
    const auto end = Clock::now() + kLingerTime;
    char scratch[16384];
    for (size_t total = 0; total < kLingerBytes && waitFd(c_.fd, POLLIN, end);) {
      const ssize_t r = ::recv(c_.fd, scratch, sizeof scratch, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r > 0) total += static_cast<size_t>(r);
    }
  }

  bool is_readable() const override {
    if (off_ < len_ || (c_.ssl && SSL_pending(c_.ssl) > 0)) return true;
    return waitFd(c_.fd, POLLIN, Clock::now() + l_.stallLimit);
  }
  bool is_writable() const override { return waitFd(c_.fd, POLLOUT, Clock::now() + l_.stallLimit); }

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
        r = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
        if (r < 0) {
          if (errno == EINTR) continue;
          if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(c_.fd, POLLOUT, deadline)) continue;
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
  socket_t socket() const override { return c_.fd; }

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
    if (err == SSL_ERROR_WANT_READ) return waitFd(c_.fd, POLLIN, deadline);
    if (err == SSL_ERROR_WANT_WRITE) return waitFd(c_.fd, POLLOUT, deadline);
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
      const ssize_t r = ::recv(c_.fd, p, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(c_.fd, POLLIN, deadline)) continue;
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

Listener::Listener(RequestParser parse, SSL_CTX* tls, ConnLimits limits)
    : parse_(std::move(parse)), tls_(tls), limits_(limits), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Listener::~Listener() {
  if (wake_ >= 0) ::close(wake_);
}

void Listener::Stop() {
  {
    std::scoped_lock lk(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void Listener::Serve(int listenFd) {
  // The library asks for a backlog of 5; a burst of connections would wait in SYN retries.
  (void)::listen(listenFd, SOMAXCONN);
  (void)::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    {
      std::scoped_lock lk(mu_);
      if (stopping_) break;
    }
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(p, wake_ >= 0 ? 2 : 1, 1000);
    reap();
    if (r <= 0) continue;
    if (p[1].revents != 0) break;
    for (int i = 0; i < 64; ++i) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted(fd);
        continue;
      }
      // Out of descriptors or memory: the connection stays queued until some are back.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
  }
  ::close(listenFd);
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (auto& c : conns_) {
      if (c->phase == Phase::Busy || c->shed) continue;
      c->shed = true;
      (void)::shutdown(c->fd, SHUT_RDWR);
    }
    gone_.wait(lk, [&] { return conns_.empty(); });
  }
  reap();
}

Listener::Conn* Listener::victimLocked() {
  Conn* best = nullptr;
  for (auto& c : conns_) {
    if (c->shed || c->phase == Phase::Busy) continue;
    if (!best || (c->phase == Phase::Idle && best->phase == Phase::Head) ||
        (c->phase == best->phase && c->since < best->since))
      best = c.get();
  }
  return best;
}

void Listener::accepted(int fd) {
  std::unique_lock lk(mu_);
  bool refuse = stopping_;
  if (!refuse && conns_.size() >= limits_.maxConns) {
    Conn* v = conns_.size() < 2 * limits_.maxConns ? victimLocked() : nullptr;
    if (v) {
      v->shed = true;
      (void)::shutdown(v->fd, SHUT_RDWR);
    } else {
      refuse = true;
    }
  }
  if (!refuse) {
    auto c = std::make_unique<Conn>();
    Conn* raw = c.get();
    raw->owner = this;
    raw->fd = fd;
    raw->since = Clock::now();
    conns_.push_back(std::move(c));
    try {
      raw->task = std::thread([this, raw] {
        serveConn(*raw);
        finished(*raw);
      });
      return;
    } catch (const std::system_error&) {
      conns_.pop_back();
    }
  }
  lk.unlock();
  if (!tls_) {
    (void)::send(fd, busyAnswer().data(), busyAnswer().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

void Listener::serveConn(Conn& c) {
  tCurrent = &c;
  {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(c.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) addressOf(a, len, c.peerIP, c.peerPort);
    len = sizeof a;
    if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) addressOf(a, len, c.localIP, c.localPort);
    const int yes = 1;
    (void)::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ConnStream s(c, limits_);
  c.stream = &s;
  const std::function<void(httplib::Request&)> setup = [&c](httplib::Request& r) { r.ssl = c.ssl; };
  auto enter = [&](Phase p) {
    std::scoped_lock lk(mu_);
    if (c.shed || stopping_) return false;
    c.phase = p;
    c.since = Clock::now();
    return true;
  };
  bool clean = !tls_ || s.handshake(tls_, Clock::now() + limits_.headDeadline);
  for (size_t n = 0; clean; ++n) {
    if (!enter(Phase::Idle) || !s.waitRequest(Clock::now() + limits_.idleWait) || !enter(Phase::Head)) break;
    s.beginRequest(Clock::now() + limits_.headDeadline);
    c.closeAfter = false;
    c.admitted = false;
    bool closing = false;
    const bool last = n + 1 >= limits_.maxRequestsPerConn;
    clean = parse_(s, last, closing, setup);
    {
      std::scoped_lock lk(mu_);
      bodyBytes_ -= c.reserved;
      c.reserved = 0;
    }
    if (closing || last || c.closeAfter || s.broken()) break;
  }
  if (c.closeAfter) {
    // Lingering serves no one: such a connection is the first to close for a newer one.
    {
      std::scoped_lock lk(mu_);
      c.phase = Phase::Idle;
      c.since = Clock::time_point{};
    }
    s.linger();
  } else if (clean && c.ssl)
    (void)SSL_shutdown(c.ssl);
  if (c.ssl) SSL_free(c.ssl);
  c.ssl = nullptr;
  c.stream = nullptr;
  tCurrent = nullptr;
}

void Listener::finished(Conn& c) {
  const int fd = c.fd;
  std::unique_ptr<Conn> gone;
  {
    std::scoped_lock lk(mu_);
    auto it = std::find_if(conns_.begin(), conns_.end(), [&](const auto& p) { return p.get() == &c; });
    if (it != conns_.end()) {
      gone = std::move(*it);
      conns_.erase(it);
    }
    if (gone) ended_.push_back(std::move(gone->task));
    // The descriptor closes only once no one can pick this connection to close any more, so
    // that a descriptor number used again by a newer connection is never shut down for it.
    ::close(fd);
    if (conns_.empty()) gone_.notify_all();
  }
}

void Listener::reap() {
  std::vector<std::thread> done;
  {
    std::scoped_lock lk(mu_);
    done.swap(ended_);
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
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
