#include "utilz/sock_bio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vorn::utilz {
namespace {

TEST(SocketBIO, PassesBytesRetriesWhenFullAndFailsWithoutSignalOnceThePeerHasGone) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  BIO* b = NewSocketBIO(sv[0]);
  ASSERT_NE(b, nullptr);
  int fd = -1;
  EXPECT_EQ(BIO_get_fd(b, &fd), sv[0]);
  ASSERT_EQ(BIO_write(b, "ping", 4), 4);
  char buf[8];
  ASSERT_EQ(::read(sv[1], buf, sizeof buf), 4);
  ASSERT_EQ(::write(sv[1], "pong", 4), 4);
  ASSERT_EQ(BIO_read(b, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");

  // A full non-blocking socket asks to be retried, as a TLS session needs to wait for it.
  ASSERT_EQ(::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(1 << 16, 'x');
  int n = 0;
  for (int i = 0; i < 1000 && (n = BIO_write(b, chunk.data(), static_cast<int>(chunk.size()))) > 0; ++i) {
  }
  EXPECT_LE(n, 0);
  EXPECT_TRUE(BIO_should_retry(b));
  EXPECT_TRUE(BIO_should_write(b));

  // The peer goes while SIGPIPE keeps its default action (ending the process): the write fails.
  ::close(sv[1]);
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  errno = 0;
  EXPECT_LE(BIO_write(b, "late", 4), 0);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(BIO_should_retry(b));
  ::sigaction(SIGPIPE, &old, nullptr);

  BIO_free(b);
  EXPECT_NE(::fcntl(sv[0], F_GETFD), -1) << "the descriptor stays its owner's";
  ::close(sv[0]);
}

}  // namespace
}  // namespace vorn::utilz
