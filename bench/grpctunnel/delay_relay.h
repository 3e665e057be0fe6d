// delay_relay.h — a one-thread TCP relay on loopback that holds every chunk it reads for a fixed
// time before passing it on, in both directions: with 0.5 ms each way a connection through it has
// a 1 ms round trip (this kernel has no netem). Each accepted connection gets its own connection
// to the target; the bytes of one direction keep their order. Bounded: a direction stops reading
// while it holds kMaxHeld bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn::bench {

class DelayRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Relays 127.0.0.1:<port()> to 127.0.0.1:target, holding each chunk `delay` each way.
  DelayRelay(int target, std::chrono::microseconds delay) : target_(target), delay_(delay) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~DelayRelay() {
    if (thread_.joinable()) {
      char c = 1;
      (void)!::write(stop_[1], &c, 1);
      thread_.join();
    }
    for (auto& p : pairs_) closePair(*p);
    for (int fd : {lfd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static constexpr size_t kMaxHeld = 8 << 20;
  static constexpr size_t kChunk = 256 << 10;

  struct Chunk {
    Clock::time_point due;
    std::string data;
    size_t sent = 0;
  };
  // One direction: read from `from`, held, written to `to`.
  struct Dir {
    int from = -1, to = -1;
    std::deque<Chunk> held;
    size_t bytes = 0;
    bool eof = false, shut = false;
  };
  struct Pair {
    Dir up, down;  // client to target, target to client
    bool dead = false;
  };

  static void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  static void closePair(Pair& p) {
    if (p.up.from >= 0) ::close(p.up.from);
    if (p.up.to >= 0) ::close(p.up.to);
    p.up.from = p.up.to = p.down.from = p.down.to = -1;
    p.dead = true;
  }

  void accept() {
    for (;;) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (t < 0 || ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        if (t >= 0) ::close(t);
        continue;
      }
      ::fcntl(t, F_SETFL, ::fcntl(t, F_GETFL) | O_NONBLOCK);
      noDelay(c);
      noDelay(t);
      auto p = std::make_unique<Pair>();
      p->up.from = c;
      p->up.to = t;
      p->down.from = t;
      p->down.to = c;
      pairs_.push_back(std::move(p));
    }
  }

  // readFrom takes what the direction's source has; false when the pair broke.
  bool readFrom(Dir& d) {
    while (d.bytes < kMaxHeld) {
      std::string buf(kChunk, '\0');
      ssize_t n = ::recv(d.from, buf.data(), buf.size(), 0);
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        d.bytes += buf.size();
        d.held.push_back({Clock::now() + delay_, std::move(buf)});
        continue;
      }
      if (n == 0) {
        d.eof = true;
        return true;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
  }
  // writeDue writes the chunks whose time has come; false when the pair broke.
  bool writeDue(Dir& d, Clock::time_point now) {
    while (!d.held.empty() && d.held.front().due <= now) {
      Chunk& c = d.held.front();
      ssize_t n = ::send(d.to, c.data.data() + c.sent, c.data.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent += static_cast<size_t>(n);
      if (c.sent < c.data.size()) return true;
      d.bytes -= c.data.size();
      d.held.pop_front();
    }
    if (d.eof && d.held.empty() && !d.shut) {
      ::shutdown(d.to, SHUT_WR);
      d.shut = true;
    }
    return true;
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
      std::vector<std::pair<Pair*, int>> owners;  // per fd after the first two: pair, 0 client / 1 target
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      for (auto& p : pairs_) {
        if (p->dead) continue;
        for (int side = 0; side < 2; ++side) {
          Dir& in = side == 0 ? p->up : p->down;   // read from this side's socket
          Dir& out = side == 0 ? p->down : p->up;  // written to this side's socket
          short ev = 0;
          if (!in.eof && in.bytes < kMaxHeld) ev |= POLLIN;
          if (!out.held.empty()) {
            if (out.held.front().due <= now)
              ev |= POLLOUT;
            else
              next = std::min(next, out.held.front().due);
          }
          fds.push_back({in.from, ev, 0});
          owners.push_back({p.get(), side});
        }
      }
      const auto wait = std::max(std::chrono::nanoseconds(0), next - now);
      timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
      if (::ppoll(fds.data(), fds.size(), &ts, nullptr) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents) accept();
      now = Clock::now();
      for (size_t i = 2; i < fds.size(); ++i) {
        auto [p, side] = owners[i - 2];
        if (p->dead) continue;
        Dir& in = side == 0 ? p->up : p->down;
        Dir& out = side == 0 ? p->down : p->up;
        bool ok = true;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ok = readFrom(in);
        if (ok) ok = writeDue(out, now);
        if (!ok || (p->up.shut && p->down.shut)) closePair(*p);
      }
      std::erase_if(pairs_, [](const std::unique_ptr<Pair>& p) { return p->dead; });
    }
  }

  int target_;
  std::chrono::microseconds delay_;
  int lfd_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::thread thread_;
};

}  // namespace vorn::bench
