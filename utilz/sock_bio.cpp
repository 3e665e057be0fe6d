#include "utilz/sock_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vorn::utilz {

namespace {

int sockWrite(BIO* b, const char* in, int n) {
  int fd = -1;
  (void)BIO_get_fd(b, &fd);
  errno = 0;
  ssize_t r;
  do {
    r = ::send(fd, in, static_cast<size_t>(n), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  BIO_clear_retry_flags(b);
  if (r <= 0 && BIO_sock_should_retry(static_cast<int>(r))) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int sockPuts(BIO* b, const char* s) { return sockWrite(b, s, static_cast<int>(std::strlen(s))); }

// The method: OpenSSL's socket BIO with its write replaced (reads, controls such as setting and
// getting the descriptor, creation and freeing are its own).
const BIO_METHOD* method() {
  static const BIO_METHOD* m = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* mm =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
    if (!mm) return static_cast<BIO_METHOD*>(nullptr);
    if (BIO_meth_set_write(mm, sockWrite) != 1 || BIO_meth_set_puts(mm, sockPuts) != 1 ||
        BIO_meth_set_read(mm, BIO_meth_get_read(base)) != 1 || BIO_meth_set_ctrl(mm, BIO_meth_get_ctrl(base)) != 1 ||
        BIO_meth_set_create(mm, BIO_meth_get_create(base)) != 1 ||
        BIO_meth_set_destroy(mm, BIO_meth_get_destroy(base)) != 1) {
      BIO_meth_free(mm);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return mm;
  }();
  return m;
}

}  // namespace

BIO* NewSocketBIO(int fd) {
  const BIO_METHOD* m = method();
  if (!m) return nullptr;
  BIO* b = BIO_new(m);
  if (!b) return nullptr;
  BIO_set_fd(b, fd, BIO_NOCLOSE);
  return b;
}

}  // namespace vorn::utilz
