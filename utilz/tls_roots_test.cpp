// The trust rule of the node's TLS clients, on a libcurl handle against a loopback TLS server whose
// leaf certificate a private authority issued: SSL_CERT_FILE and SSL_CERT_DIR replace the system's
// roots, and without them the authority is not trusted.
#include "utilz/tls_roots.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"

namespace vorn::utilz {
namespace {

// A TLS server on 127.0.0.1 that answers every connection with one HTTP 200 "ok", until stopped.
class LoopbackTLS {
 public:
  // Each step runs only if those before it succeeded, and ok_ keeps the combined result. A caller
  // checks ok() before using port().
  LoopbackTLS(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, so bind lets the kernel pick a free port;
    // getsockname then writes the chosen one back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    // Started last, since serve() uses ctx_ and fd_, and only after a full setup; otherwise
    // thread_ stays unjoinable and the destructor skips the join.
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first, then shutdown wakes an accept that is still waiting,
  // and the join ends all use of fd_ and ctx_ before they are released.
  ~LoopbackTLS() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // The listening socket's shutdown ends the loop here too, when accept gives an error.
      if (c < 0) return;
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, c);
      // A client that refuses the certificate can fail the handshake; its connection is then
      // dropped and the loop goes on, so one server lasts through all the cases.
      if (SSL_accept(s) == 1) {
        char buf[4096];
        (void)SSL_read(s, buf, sizeof buf);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)SSL_write(s, answer.data(), static_cast<int>(answer.size()));
        (void)SSL_shutdown(s);
      }
      // OpenSSL queues errors per thread, so what a failed handshake left is cleared before the
      // next connection.
      ERR_clear_error();
      // SSL_set_fd does not hand over ownership of the socket, so it is closed separately.
      SSL_free(s);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1, port_ = 0;
  bool ok_ = false;
  // Atomic because the destructor writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returning the full size tells libcurl that all bytes were taken; a smaller number would fail the
// transfer with a write error.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// fetch gets https://127.0.0.1:<port>/ with a handle set by UseTrustedRoots; gives libcurl's code.
CURLcode fetch(int port) {
  CURL* h = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  // The variables are read here, so the caller's Env must already be in place.
  UseTrustedRoots(h);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc;
}

// Holds the two variables for one scope; at its end both are unset, whatever they held before.
struct Env {
  Env(const char* file, const char* dir) {
    set("SSL_CERT_FILE", file);
    set("SSL_CERT_DIR", dir);
  }
  ~Env() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  static void set(const char* name, const char* v) {
    // Null removes the variable while "" sets it to an empty text, a difference the last case of
    // the test relies on.
    if (v)
      ::setenv(name, v, 1);
    else
      ::unsetenv(name);
  }
};

TEST(TrustedRoots, TheVariablesReplaceTheSystemRoots) {
  testsupport::TempDir d;
  const auto made = testsupport::RunShell(
      "(cd '" + d.path() +
      "' && mkdir hashed && printf 'basicConstraints=critical,CA:FALSE\\nsubjectAltName=IP:127.0.0.1\\n"
      "extendedKeyUsage=serverAuth\\n' >leaf.ext"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj /CN=private-ca -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign"
      " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
      " -subj /CN=127.0.0.1"
      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 -extfile leaf.ext"
      " -out leaf.pem"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem"
      " -days 2 -subj /CN=other-ca"
      " && cp ca.pem hashed/$(openssl x509 -in ca.pem -noout -subject_hash).0) 2>&1");
  ASSERT_EQ(made.code, 0) << made.out;
  LoopbackTLS server(d / "leaf.pem", d / "leaf.key");
  ASSERT_TRUE(server.ok());
  // These strings must outlive cases, whose rows keep only their c_str() pointers. The row with
  // d.path() fails although ca.pem lies there, because no file in that folder has the hashed name.
  const std::string ca = d / "ca.pem", hashed = d / "hashed", other = d / "other.pem";
  const struct {
    const char* name;
    const char* file;
    const char* dir;
    bool trusted;
  } cases[] = {
      {"neither: the system roots", nullptr, nullptr, false},
      {"SSL_CERT_FILE names the authority", ca.c_str(), nullptr, true},
      {"SSL_CERT_DIR holds the authority", nullptr, hashed.c_str(), true},
      {"SSL_CERT_FILE naming another authority", other.c_str(), nullptr, false},
      {"SSL_CERT_DIR without it", nullptr, d.path().c_str(), false},
      {"empty values count as unset", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so no row sees the variables of the row before.
    Env env(c.file, c.dir);
    const CURLcode got = fetch(server.port());
    if (c.trusted) {
      EXPECT_EQ(got, CURLE_OK) << curl_easy_strerror(got);
    } else {
      // The exact code tells a distrusted certificate from a refused connection or a timeout.
      EXPECT_EQ(got, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(got);
    }
  }
}

}  // namespace
}  // namespace vorn::utilz
