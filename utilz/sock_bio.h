// sock_bio.h — a socket BIO for TLS sessions whose writes never raise SIGPIPE. OpenSSL's own
// socket BIO writes with write(2), so a record sent to a connection the peer has already closed
// ends the whole process unless it ignores SIGPIPE; this one sends with MSG_NOSIGNAL and the
// write fails with EPIPE instead.
#pragma once

typedef struct bio_st BIO;

namespace vorn::utilz {

// NewSocketBIO gives a BIO over the connected socket fd (left open when the BIO is freed), for
// SSL_set_bio(ssl, bio, bio); nullptr when OpenSSL cannot make one.
[[nodiscard]] BIO* NewSocketBIO(int fd);

}  // namespace vorn::utilz
