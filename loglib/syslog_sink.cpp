/*
 * Sends each log line as one syslog message over a socket that the first write opens and later
 * ones reuse. WriteLine holds clientMu_ while it dials if needed, builds the message and sends it.
 * The descriptor lives in conn_ under the separate mu_, so Interrupt can reach it while a write is
 * blocked. Waits in this class poll the socket together with an eventfd, while TCP dials wait on a
 * context; cancel() fires both. Cancelling is final: after Interrupt or Close the sink cannot dial
 * again.
 */
#include "loglib/syslog_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <tuple>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/file_io.h"
#include "platform/net.h"

namespace vorn::loglib {

// Levels not listed, unknown values included, go out as 6. Each result is below 10, which
// buildMessage relies on when it writes it as one character.
int syslogPriority(Severity level) noexcept {
  switch (static_cast<int>(level)) {
    case 1:
    case 2:
      return 7;
    case 4:
      return 4;
    case 5:
      return 3;
    default:
      return 6;
  }
}

namespace {

vorn::Error sysErr(std::string_view op, int e) { return vorn::Errorf("%s: %s", op, std::strerror(e)); }

const vorn::Error ErrSyslogCanceled = vorn::Error::Sentinel("syslog: dial canceled");

class syslogWriter final : public LineSink {
 public:
  syslogWriter(std::string network, std::string address, std::string tag, std::string marker)
      : network_(std::move(network)), address_(std::move(address)), tag_(std::move(tag)), marker_(std::move(marker)) {
    local_ = !address_.empty() && address_[0] == '/';
    cancelFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::tie(dialCtx_, cancelDial_) = WithCancel(Background());
  }
  ~syslogWriter() override { closeConn(); }

  vorn::Error WriteLine(Severity level, std::string_view line) override {
    MutexLock lk(clientMu_);
    if (connFd() < 0) {
      if (auto err = connectLocked()) return err;
    }
    // Built once, so a resend carries the same timestamp. The second try starts at the first byte
    // again, even if part of the message went out on the old connection.
    std::string msg = buildMessage(level, line);
    if (auto err = sendAll(msg); !err) return {};
    // One reconnect and one more try.
    if (auto err = connectLocked()) return err;
    return sendAll(msg);
  }

  bool CanInterrupt() const override { return true; }

  // Interrupt makes a dial in progress and a blocked send return; later dials fail at once.
  void Interrupt() override {
    cancel();
    MutexLock lk(mu_);
    // The writer task may be inside a send on this socket: shut it down (which wakes the send)
    // and leave the closing of the descriptor to the task that owns the send.
    if (conn_) ::shutdown(conn_.get(), SHUT_RDWR);
  }

  vorn::Error Close() override {
    // The cancel must come before clientMu_ is taken: a WriteLine blocked in a wait holds that
    // lock, and Close would wait for it. Once Close has the lock, no send is using the descriptor
    // it closes.
    cancel();
    MutexLock lk(clientMu_);
    platform::UniqueFd fd;
    {
      MutexLock mk(mu_);
      fd = std::move(conn_);
    }
    if (int e = fd.Close(); e != 0) return sysErr("close syslog connection", e);
    return {};
  }

 private:
  void cancel() {
    // The flag is set before the wake-ups, so a waiter that wakes finds it true. The eventfd is
    // never read and stays readable, which makes later calls of waitReady return at once as well.
    cancelled_.store(true);
    cancelDial_();
    if (cancelFd_) {
      uint64_t one = 1;
      (void)!::write(cancelFd_.get(), &one, sizeof one);
    }
  }

  int connFd() {
    MutexLock lk(mu_);
    return conn_.get();
  }

  void closeConn() {
    MutexLock lk(mu_);
    conn_.reset();
  }

  // connectLocked closes any old connection and dials anew; the first success fixes the host name.
  vorn::Error connectLocked() REQUIRES(clientMu_) {
    closeConn();
    // The number returned is only borrowed: remember() has already given the descriptor to conn_.
    auto fd = dial(network_, address_);
    if (!fd) return fd.error();
    if (!hostFixed_) {
      // Set even when the lookup below fails; host_ then stays empty for the life of the sink.
      hostFixed_ = true;
      if (local_) {
        char h[256] = {};
        if (::gethostname(h, sizeof h - 1) == 0) host_ = h;
      } else {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        char h[NI_MAXHOST] = {};
        if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
            ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof h, nullptr, 0, NI_NUMERICHOST) == 0)
          host_ = h;
      }
    }
    return {};
  }

  // waitReady waits until fd is ready for `events` or the sink is cancelled.
  vorn::Error waitReady(int fd, short events) {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {cancelFd_.get(), POLLIN, 0}};
      int n = ::poll(p, cancelFd_ ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysErr("poll", errno);
      // Cancellation wins even when the socket is ready too. Any event counts as ready, POLLERR
      // and POLLHUP included; the caller's next call on the socket then reports the actual error.
      if (cancelled_.load()) return ErrSyslogCanceled;
      if (p[0].revents) return {};
    }
  }

  // dial connects to the address with no time limit of its own; a cancel ends it at once.
  Result<int> dial(const std::string& network, const std::string& address) {
    // Needed besides the check in waitReady, because a datagram connect can succeed without
    // waiting.
    if (cancelled_.load()) return Unexpected(ErrSyslogCanceled);
    bool stream;
    bool unixSock = false;
    int family = AF_UNSPEC;
    if (network == "tcp" || network == "tcp4" || network == "tcp6")
      stream = true;
    else if (network == "udp" || network == "udp4" || network == "udp6")
      stream = false;
    else if (network == "unix")
      stream = true, unixSock = true;
    else if (network == "unixgram")
      stream = false, unixSock = true;
    else
      return Unexpected(vorn::Errorf("dial %s: unknown network %s", network, network));
    if (network.ends_with("4")) family = AF_INET;
    if (network.ends_with("6")) family = AF_INET6;
    // With SOCK_NONBLOCK, connect and send return instead of blocking, so the waiting happens in
    // waitReady, where a cancel can end it.
    int type = (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;

    if (unixSock) {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      // A path that exactly fills sun_path is refused too, so the zeroed structure keeps a
      // terminating NUL: with 108 bytes, as on Linux, the longest path is 107.
      if (address.size() >= sizeof sa.sun_path)
        return Unexpected(vorn::Errorf("dial %s %s: path too long", network, address));
      std::memcpy(sa.sun_path, address.data(), address.size());
      vorn::platform::UniqueFd fd(::socket(AF_UNIX, type, 0));
      if (!fd) return Unexpected(sysErr("socket", errno));
      if (auto err = connectFd(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa))
        return Unexpected(vorn::Errorf("dial %s %s: %w", network, address, err));
      return remember(fd.release());
    }

    std::string host, port;
    // The last colon marks the port, because an IPv6 host contains colons itself: "[::1]:514"
    // gives host "[::1]" and port "514", and the brackets are then removed for the lookup.
    auto colon = address.rfind(':');
    if (colon == std::string::npos)
      return Unexpected(vorn::Errorf("dial %s %s: missing port in address", network, address));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (stream) return dialTCP(network, address, host, port, family);
    // A datagram socket connects at once: there is no handshake to wait for.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return Unexpected(vorn::Errorf("dial %s %s: %s", network, address, gai_strerror(rc)));
    vorn::Error last = vorn::Errorf("dial %s %s: no address", network, address);
    // Addresses are tried in order and the last failure is the one reported. A cancel stops the
    // loop, since it would end the remaining tries too.
    for (auto* ai = res; ai; ai = ai->ai_next) {
      vorn::platform::UniqueFd fd(::socket(ai->ai_family, type, ai->ai_protocol));
      if (!fd) {
        last = sysErr("socket", errno);
        continue;
      }
      if (auto err = connectFd(fd.get(), ai->ai_addr, ai->ai_addrlen)) {
        last = vorn::Errorf("dial %s %s: %w", network, address, err);
        if (vorn::Is(err, ErrSyslogCanceled)) break;
        continue;
      }
      ::freeaddrinfo(res);
      return remember(fd.release());
    }
    ::freeaddrinfo(res);
    return Unexpected(last);
  }

  // dialTCP connects a stream with no time limit of its own; cancel() ends the wait.
  Result<int> dialTCP(const std::string& network, const std::string& address, const std::string& host,
                      const std::string& port, int family) {
    auto fd = platform::DialTCP(dialCtx_, host, port, std::chrono::milliseconds(0), platform::DialOptions{family});
    if (fd) return remember(fd->release());
    const platform::DialFailure* f = As<platform::DialFailure>(fd.error());
    if (!f) return Unexpected(fd.error());
    // Lookup codes come from getaddrinfo and need gai_strerror; socket and connect codes are errno
    // values.
    switch (f->step) {
      case platform::DialStep::Lookup:
        return Unexpected(vorn::Errorf("dial %s %s: %s", network, address, gai_strerror(f->code)));
      case platform::DialStep::Socket:
        return Unexpected(sysErr("socket", f->code));
      case platform::DialStep::Connect:
        return Unexpected(vorn::Errorf("dial %s %s: %w", network, address, sysErr("connect", f->code)));
      case platform::DialStep::Canceled:
        return Unexpected(vorn::Errorf("dial %s %s: %w", network, address, ErrSyslogCanceled));
      default:
        return Unexpected(vorn::Errorf("dial %s %s: no address", network, address));
    }
  }

  vorn::Error connectFd(int fd, const sockaddr* sa, socklen_t len) {
    if (::connect(fd, sa, len) == 0) return {};
    if (errno != EINPROGRESS && errno != EAGAIN) return sysErr("connect", errno);
    // The connection is still being made. Writability only says that the attempt has ended;
    // SO_ERROR tells whether it succeeded.
    if (auto err = waitReady(fd, POLLOUT)) return err;
    int soErr = 0;
    socklen_t l = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l) != 0) return sysErr("connect", errno);
    if (soErr != 0) return sysErr("connect", soErr);
    return {};
  }

  Result<int> remember(int fd) {
    MutexLock lk(mu_);
    conn_.reset(fd);
    return fd;
  }

  vorn::Error sendAll(std::string_view msg) {
    // Read once, and valid through the loop: connectLocked and Close need clientMu_, which
    // WriteLine holds, before they close the descriptor, and Interrupt only shuts it down.
    int fd = connFd();
    if (fd < 0) return vorn::Error::New("syslog: not connected");
    while (!msg.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE. A stream may
      // take only part of the data: if 60 of 100 bytes go, the next round sends the other 40.
      ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        msg.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        if (auto err = waitReady(fd, POLLOUT)) return err;
        continue;
      }
      return sysErr("write syslog message", errno);
    }
    return {};
  }

  // The form is "<6>time tag[pid]: " for a local socket and "<6>time host tag[pid]: " otherwise,
  // followed directly by marker and line. No newline is added, so on a stream the line must bring
  // its own to separate messages.
  std::string buildMessage(Severity level, std::string_view line) REQUIRES(clientMu_) {
    std::string m;
    m.reserve(line.size() + marker_.size() + tag_.size() + 64);
    m.push_back('<');
    m.push_back(static_cast<char>('0' + syslogPriority(level)));
    m.push_back('>');
    time_t now = ::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char ts[64];
    if (local_) {
      std::strftime(ts, sizeof ts, "%b %e %H:%M:%S", &tm);
      m.append(ts);
    } else {
      std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
      m.append(ts);
      long off = tm.tm_gmtoff;
      if (off == 0) {
        m.push_back('Z');
      } else {
        char z[40];
        // The sign is split off so that the division works on a positive number: -12600 seconds
        // gives a = 12600, thus 3 hours and 30 minutes, written "-03:30".
        long a = off < 0 ? -off : off;
        std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
        m.append(z);
      }
      m.push_back(' ');
      m.append(host_);
    }
    m.push_back(' ');
    m.append(tag_);
    m.push_back('[');
    m.append(std::to_string(::getpid()));
    m.append("]: ");
    m.append(marker_);
    m.append(line);
    return m;
  }

  std::string network_, address_, tag_, marker_;
  bool local_ = false;
  Mutex clientMu_;                          // serialises sending and connecting
  std::string host_ GUARDED_BY(clientMu_);  // fixed at the first successful connection
  bool hostFixed_ GUARDED_BY(clientMu_) = false;
  // Held only for short steps on conn_, never across a connect, send or poll. Where both locks are
  // needed, clientMu_ is taken first.
  Mutex mu_;
  platform::UniqueFd conn_ GUARDED_BY(mu_);  // shared between dial and Interrupt
  platform::UniqueFd cancelFd_;
  std::atomic<bool> cancelled_{false};
  // Ended by cancel(): a stream dial in progress waits on it.
  Context dialCtx_;
  CancelFunc cancelDial_;
};

}  // namespace

// The network name is not checked here; an unknown one makes the first WriteLine fail.
std::unique_ptr<LineSink> newSyslogWriter(std::string network, std::string address, std::string tag,
                                          std::string marker) {
  return std::make_unique<syslogWriter>(std::move(network), std::move(address), std::move(tag), std::move(marker));
}

}  // namespace vorn::loglib
