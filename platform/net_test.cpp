// Tests of the outgoing dial against real listeners on loopback.
#include "platform/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

using namespace vorn;
using namespace vorn::platform;

namespace {

// listener opens a loopback listening socket of the family on a free port (-1 port when the host
// has no such loopback).
struct listener {
  UniqueFd fd;
  int port = -1;
  listener(int family, int backlog) {
    fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), backlog) != 0) return;
    len = sizeof ss;
    (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
};

// A port nothing listens on: bound, never listened to, so no one else takes it meanwhile.
struct closedPort {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  closedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len);
    (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

// fillBacklog connects to a listener with a backlog of 0 that never accepts until the kernel
// stops answering the handshake, so the next dial waits. The connections it made are kept in held.
bool fillBacklog(const listener& l, std::vector<UniqueFd>& held) {
  for (int i = 0; i < 16; ++i) {
    auto fd = DialTCP(Background(), "127.0.0.1", l.port, std::chrono::milliseconds(200));
    if (!fd) return As<DialFailure>(fd.error()) && As<DialFailure>(fd.error())->step == DialStep::Timeout;
    held.push_back(std::move(*fd));
  }
  return false;
}

TEST(DialTCP, ConnectsOverEachFamily) {
  struct row {
    const char* name;
    int family;
    const char* host;
  };
  for (const row& r : {row{"ipv4", AF_INET, "127.0.0.1"}, row{"ipv6", AF_INET6, "::1"},
                       row{"name", AF_INET, "localhost"}, row{"empty host", AF_INET, ""}}) {
    SCOPED_TRACE(r.name);
    listener l(r.family, 4);
    if (l.port < 0) {
      ADD_FAILURE() << "no loopback listener for " << r.name;
      continue;
    }
    auto fd = DialTCP(Background(), r.host, l.port, std::chrono::seconds(5), DialOptions{r.family});
    ASSERT_TRUE(fd) << fd.error().Message();
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK) << "the descriptor is left non-blocking";
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(SetBlocking(fd->get(), true));
    EXPECT_FALSE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(::send(fd->get(), "x", 1, MSG_NOSIGNAL), 1);
  }
}

TEST(DialTCP, FailuresNameTheirStep) {
  closedPort closed;
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port);
  struct row {
    const char* name;
    std::string host;
    int port;
    DialStep step;
    std::string text;  // the message, or its start when it ends in the resolver's text
  };
  // Both find no peer: the code says so, whatever the text.
  for (const row& r : {
           row{"refused", "127.0.0.1", closed.port, DialStep::Connect,
               "dial tcp " + refused + ": connect: connection refused"},
           row{"unknown host", "no.such.host.invalid", 22, DialStep::Lookup, "dial tcp: lookup no.such.host.invalid: "},
       }) {
    SCOPED_TRACE(r.name);
    auto fd = DialTCP(Background(), r.host, r.port, std::chrono::seconds(5));
    ASSERT_FALSE(fd);
    const auto* f = As<DialFailure>(fd.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->step, r.step);
    EXPECT_EQ(f->host, r.host);
    EXPECT_EQ(fd.error().Message().substr(0, r.text.size()), r.text);
    EXPECT_EQ(Code(fd.error()), ErrorCode::Unavailable);
  }
  auto fd = DialTCP(Background(), "127.0.0.1", closed.port, std::chrono::seconds(5));
  ASSERT_FALSE(fd);
  EXPECT_EQ(As<DialFailure>(fd.error())->code, ECONNREFUSED);
  EXPECT_EQ(JoinHostPort("::1", "22"), "[::1]:22");
}

TEST(DialTCP, TimeLimitAndContextEndAWaitingDial) {
  listener l(AF_INET, 0);
  ASSERT_GT(l.port, 0);
  std::vector<UniqueFd> held;
  if (!fillBacklog(l, held)) GTEST_SKIP() << "the kernel kept answering handshakes to a full backlog";
  const std::string addr = "127.0.0.1:" + std::to_string(l.port);

  auto timedOut = DialTCP(Background(), "127.0.0.1", l.port, std::chrono::milliseconds(100));
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "dial tcp " + addr + ": i/o timeout");
  EXPECT_EQ(Code(timedOut.error()), ErrorCode::Deadline);

  // No limit of its own: only the cancel ends it, and the error says so. The cancel comes once
  // the dial waits for the answer that never comes.
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel, dialer = vorn::testsupport::ThreadID()] {
    EXPECT_TRUE(
        vorn::testsupport::Eventually([&] { return vorn::testsupport::ThreadWaits(dialer); }, "the dial waits"));
    c();
  });
  auto canceled = DialTCP(ctx, "127.0.0.1", l.port, std::chrono::milliseconds(0));
  ASSERT_FALSE(canceled);
  EXPECT_EQ(As<DialFailure>(canceled.error())->step, DialStep::Canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
  EXPECT_EQ(canceled.error().Message(), "dial tcp " + addr + ": context canceled");
  EXPECT_EQ(Code(canceled.error()), ErrorCode::Unknown);

  // A context's deadline shorter than the limit ends the dial with the context's error.
  auto [dctx, dcancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  auto late = DialTCP(dctx, "127.0.0.1", l.port, std::chrono::seconds(30));
  dcancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Message();
  EXPECT_EQ(Code(late.error()), ErrorCode::Deadline);

  // An ended context does not dial at all.
  auto ended = DialTCP(ctx, "127.0.0.1", l.port, std::chrono::seconds(5));
  ASSERT_FALSE(ended);
  EXPECT_EQ(As<DialFailure>(ended.error())->step, DialStep::Canceled);
}

}  // namespace
