/*
 * Opens the connection that a link runs gRPC over, and probes whether an address answers TLS.
 * DialLink connects, does the TLS handshake if asked, computes the headers from what the handshake
 * showed, and then builds a channel on the ready socket. Without TLS, gRPC gets the socket itself
 * and plainConn keeps a duplicate to shut it down with. With TLS, gRPC speaks plaintext into one
 * end of a local socket pair, and the thread of tlsConn carries the bytes between the other end
 * and the SSL session. A channel built this way cannot redial, so a lost connection needs a new
 * DialLink.
 */
#include "vorn-lib/server/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/net.h"
#include "utilz/sock_bio.h"
#include "vorn-lib/vornlib/channel_binding.h"
#include "vorn-lib/vornlib/tls.h"

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the flags first so that the ones already set survive.
void setNonBlocking(int fd) { (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// waitFd polls fd for events until the deadline or the context's end, in short slices.
Error waitFd(const Context& ctx, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Error err = ctx.Err()) return err;
    // Cut down to whole milliseconds, so less than one millisecond left already counts as a
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error::New("i/o timeout");
    pollfd p{fd, events, 0};
    // The context cannot wake poll, so the slice bounds how late a cancel is noticed. With 120 ms
    // left the waits are 50, 50 and 20 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    // Errors and hang-ups count as ready too; the caller's next call on the socket brings out the
    // failure.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Errorf("poll: %s", std::strerror(errno));
  }
}

bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:443" gives "::1"
  // and "443". An empty host passes, an empty port does not.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

Result<int> dialTCP(const Context& ctx, const std::string& addr, Clock::time_point deadline) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return Unexpected(Errorf("dial tcp %s: missing port in address", addr));
  // The dial's limit is what is left until the deadline; none left still tries once, briefly.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto fd = platform::DialTCP(ctx, host, port, std::max(left, std::chrono::milliseconds(1)));
  if (!fd) {
    // A failure of another type has no step to report and goes out unchanged.
    const platform::DialFailure* f = As<platform::DialFailure>(fd.error());
    if (!f) return Unexpected(fd.error());
    // The code's meaning depends on the step: a getaddrinfo code for a lookup, an errno for a
    // connect. Hence the two different text functions.
    switch (f->step) {
      case platform::DialStep::Lookup:
        return Unexpected(Errorf("dial tcp %s: lookup: %s", addr, ::gai_strerror(f->code)));
      case platform::DialStep::Connect:
        return Unexpected(Errorf("dial tcp %s: connect: %s", addr, std::strerror(f->code)));
      case platform::DialStep::Timeout:
        return Unexpected(Errorf("dial tcp %s: i/o timeout", addr));
      case platform::DialStep::Canceled:
        return Unexpected(Errorf("dial tcp %s: %v", addr, ctx.Err()));
      default:
        return Unexpected(Errorf("dial tcp %s: no address", addr));
    }
  }
  // Turns off Nagle's algorithm so that small frames are not held back. The result is ignored
  // because a failure costs delay, not correctness.
  int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Ownership leaves as a bare number, so the caller must wrap it at once.
  return fd->release();
}

struct sslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using sslPtr = std::unique_ptr<SSL, sslDeleter>;

// handshake runs the client side of TLS on fd; the peer check's own reason wins over OpenSSL's.
Result<sslPtr> handshake(const Context& ctx, int fd, SSL_CTX* tlsCtx, const std::string& addr,
                         Clock::time_point deadline) {
  // The deadline holds only if fd is non-blocking; on a blocking socket SSL_connect itself would
  // wait, out of reach of waitFd.
  sslPtr ssl(SSL_new(tlsCtx));
  if (!ssl) return Unexpected(Error::New(vornlib::OpenSSLError("tls: cannot make a session")));
  // Records to a head that has gone must fail with EPIPE, not end the process with SIGPIPE.
  BIO* bio = utilz::NewSocketBIO(fd);
  if (!bio) return Unexpected(Error::New(vornlib::OpenSSLError("tls: cannot make a session")));
  // The same BIO serves both directions and now belongs to the session, which frees it in
  // SSL_free.
  SSL_set_bio(ssl.get(), bio, bio);
  std::string host, port;
  if (splitHostPort(addr, host, port)) {
    in6_addr a6;
    in_addr a4;
    // The server name extension is for DNS names, so an IPv4 or IPv6 literal sends none.
    if (!host.empty() && inet_pton(AF_INET, host.c_str(), &a4) != 1 && inet_pton(AF_INET6, host.c_str(), &a6) != 1)
      SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an old entry would make a
    // harmless wait look like a failure.
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) return ssl;
    int e = SSL_get_error(ssl.get(), rc);
    // Either direction can be wanted at any stage, so wait for the one named and then repeat the
    // same call.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Error err = waitFd(ctx, fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return Unexpected(Errorf("tls handshake with %s: %v", addr, err));
      continue;
    }
    if (Error reason = vornlib::HandshakeError(ssl.get())) {
      ERR_clear_error();
      return Unexpected(Errorf("tls handshake with %s: %w", addr, reason));
    }
    // The fallback text depends on the kind of failure, as a connection that just drops may leave
    // nothing in OpenSSL's queue.
    std::string text =
        vornlib::OpenSSLError(e == SSL_ERROR_SYSCALL ? "connection closed during the handshake" : "handshake failed");
    return Unexpected(Errorf("tls handshake with %s: %s", addr, text));
  }
}

// ---- the pump of a TLS connection ----

// A byte queue that hands out its front without moving data on every consume, and lets a reader
// write into its tail directly, so bytes are not copied on their way through the pump.
class byteQueue {
 public:
  // The live bytes are those from off_ up to end_; the space before off_ has been consumed and can
  // be reclaimed.
  size_t size() const { return end_ - off_; }
  bool empty() const { return size() == 0; }
  const char* data() const { return buf_.get() + off_; }
  // tail gives room for n more bytes at the end; commit(k) keeps the first k of them.
  char* tail(size_t n) {
    // With a capacity of 131072, off_ at 100000 and end_ at 110000, a request for 65536 does not
    // fit behind end_. The 10000 live bytes move to the front and leave room for 121072. With off_
    // at 20000 the 90000 live bytes plus the request exceed the capacity, so the buffer doubles to
    // 262144.
    if (cap_ - end_ < n) {
      const size_t used = size();
      // Moving the bytes to the front pays only when they are fewer than the room it frees.
      if (used + n > cap_ || used > off_) {
        size_t cap = std::max(cap_ * 2, used + n);
        // A plain new leaves the bytes unset; make_unique would zero memory that is about to be
        // overwritten.
        std::unique_ptr<char[]> grown(new char[cap]);
        if (used) std::memcpy(grown.get(), data(), used);
        buf_ = std::move(grown);
        cap_ = cap;
      } else {
        std::memmove(buf_.get(), data(), used);
      }
      off_ = 0;
      end_ = used;
    }
    // The pointer holds until the next call of tail, which may move or replace the buffer.
    return buf_.get() + end_;
  }
  // n must not exceed the room asked of tail.
  void commit(size_t n) { end_ += n; }
  void consume(size_t n) {
    off_ += n;
    // An emptied queue starts again at the front, so the next tail needs no move. n must not
    // exceed size().
    if (off_ == end_) off_ = end_ = 0;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, off_ = 0, end_ = 0;
};

// Joins gRPC's plaintext socket to the TLS session. Once the constructor has started the pump,
// that thread alone uses the session; Close, which may come from another thread, merely sets a
// flag and wakes it.
class tlsConn final : public linkConn {
 public:
  tlsConn(int tcp, int app, sslPtr ssl, ConnInfo info)
      : tcpFd_(tcp),
        appFd_(app),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        tcp_(tcpFd_.get()),
        app_(appFd_.get()),
        wake_(wakeFd_.get()),
        ssl_(std::move(ssl)),
        info_(std::move(info)) {
    // The TCP socket is not switched here: the pump relies on it being non-blocking already.
    setNonBlocking(app_);
    // A write that has to be retried may come from another address, since the queue can move or
    // grow in between; without the moving-buffer mode OpenSSL rejects that retry. Partial writes
    // let the pump consume what went out and turn to the other direction.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Started last, when the descriptors and the session that run uses are all in place.
    pump_ = std::thread([this] { run(); });
  }
  ~tlsConn() override {
    Close();
    // The thread uses the members, so it must have ended before they are destroyed.
    if (pump_.joinable()) pump_.join();
  }
  // Takes no lock: DialLink calls it before it hands the connection out.
  void setChannel(std::shared_ptr<grpc::Channel> ch) { channel_ = std::move(ch); }
  std::shared_ptr<grpc::Channel> Channel() const override { return channel_; }
  const ConnInfo& Info() const override { return info_; }
  void Close() override {
    // The flag is set before the wake-up is written, so a busy pump sees the flag and a sleeping
    // one is woken. Later calls do nothing.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  void run();

  // The pump closes the two sockets when it ends; the wake-up descriptor goes with the object.
  platform::UniqueFd tcpFd_, appFd_, wakeFd_;
  // Once the pump has ended, tcp_ and app_ name closed descriptors. Close therefore touches wake_
  // alone.
  const int tcp_, app_, wake_;
  sslPtr ssl_;
  const ConnInfo info_;
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<bool> closed_{false};
  std::thread pump_;
};

void tlsConn::run() {
  // Reading for a queue stops once it holds 1 MiB, so a slow receiver slows the sender down. One
  // last chunk can take it to just under 1 MiB plus 64 KiB.
  constexpr size_t kHigh = 1 << 20;
  constexpr size_t kChunk = 1 << 16;
  byteQueue toNet, toApp;
  bool netEOF = false, appEOF = false, appShut = false;
  SSL* ssl = ssl_.get();
  for (;;) {
    bool netRead = false, netWrite = false, appRead = false, appWrite = false;
    bool progress = true;
    bool fatal = false;
    // Repeats all four steps until a round moves nothing. The flags are reset in each round, so
    // poll waits for what blocked the last one. Reading until OpenSSL wants more also matters
    // because poll cannot see bytes already held inside the session.
    while (progress && !fatal) {
      progress = false;
      netRead = netWrite = appRead = appWrite = false;
      // Head → node: SSL records into the queue for gRPC.
      if (!netEOF && toApp.size() < kHigh) {
        ERR_clear_error();
        int n = SSL_read(ssl, toApp.tail(kChunk), static_cast<int>(kChunk));
        if (n > 0) {
          toApp.commit(static_cast<size_t>(n));
          progress = true;
        } else {
          int e = SSL_get_error(ssl, n);
          // The flag follows what OpenSSL wants, not the direction of the call: a read may have to
          // write first, and a write may have to read.
          if (e == SSL_ERROR_WANT_READ)
            netRead = true;
          else if (e == SSL_ERROR_WANT_WRITE)
            netWrite = true;
          else if (e == SSL_ERROR_ZERO_RETURN) {
            // The head has ended its sending side in an orderly way. What is queued for gRPC is
            // still delivered, and the other direction goes on.
            netEOF = true;
            progress = true;
          } else {
            fatal = true;
            break;
          }
        }
      }
      if (!toApp.empty()) {
        // MSG_NOSIGNAL makes a closed gRPC end show up as an error instead of a SIGPIPE.
        ssize_t n = ::send(app_, toApp.data(), toApp.size(), MSG_NOSIGNAL);
        if (n > 0) {
          toApp.consume(static_cast<size_t>(n));
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          appWrite = true;
        } else if (!(n < 0 && errno == EINTR)) {
          fatal = true;
          break;
        }
      }
      // The end is passed on after the last queued byte has been sent, so gRPC does not lose the
      // tail of the stream.
      if (netEOF && toApp.empty() && !appShut) {
        ::shutdown(app_, SHUT_WR);
        appShut = true;
      }
      // Node → head: gRPC's bytes into SSL records.
      if (!appEOF && toNet.size() < kHigh) {
        ssize_t n = ::recv(app_, toNet.tail(kChunk), kChunk, 0);
        if (n > 0) {
          toNet.commit(static_cast<size_t>(n));
          progress = true;
        } else if (n == 0) {
          appEOF = true;
          progress = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          appRead = true;
        } else if (errno != EINTR) {
          fatal = true;
          break;
        }
      }
      if (!toNet.empty()) {
        ERR_clear_error();
        // OpenSSL takes the length as an int. Bytes are consumed only after success, so a retry
        // starts with the same ones, as OpenSSL requires.
        int n = SSL_write(ssl, toNet.data(), static_cast<int>(std::min<size_t>(toNet.size(), INT_MAX)));
        if (n > 0) {
          toNet.consume(static_cast<size_t>(n));
          progress = true;
        } else {
          int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_WANT_WRITE)
            netWrite = true;
          else if (e == SSL_ERROR_WANT_READ)
            netRead = true;
          else {
            fatal = true;
            break;
          }
        }
      }
      // gRPC closed its end and everything it wrote is out: the connection is over.
      if (appEOF && toNet.empty()) fatal = true;
      // With both directions ended the pump stops even if bytes for the head are still queued.
      if (netEOF && appShut && appEOF) fatal = true;
    }
    // Checked before sleeping, so a Close during a busy stretch ends the pump without another
    // poll.
    if (fatal || closed_.load()) break;
    // A socket with no events asked for still reports errors and hang-ups. There is no timeout, so
    // the third entry is how Close gets through.
    pollfd p[3] = {{tcp_, static_cast<short>((netRead ? POLLIN : 0) | (netWrite ? POLLOUT : 0)), 0},
                   {app_, static_cast<short>((appRead ? POLLIN : 0) | (appWrite ? POLLOUT : 0)), 0},
                   {wake_, POLLIN, 0}};
    int n = ::poll(p, 3, -1);
    if (n < 0 && errno != EINTR) break;
    if (p[2].revents) break;
  }
  ERR_clear_error();
  ::shutdown(tcp_, SHUT_RDWR);
  ::shutdown(app_, SHUT_RDWR);
  // Closed here and not in the destructor, so both sides see the end as soon as the pump stops,
  // even while the object lives on.
  tcpFd_.reset();
  appFd_.reset();
}

// gRPC owns the dialed descriptor and may close it at any time. The duplicate refers to the same
// socket under a number of its own, so Close cannot hit a reused one.
class plainConn final : public linkConn {
 public:
  plainConn(platform::UniqueFd dupFd, ConnInfo info) : dup_(std::move(dupFd)), info_(std::move(info)) {}
  ~plainConn() override { Close(); }
  void setChannel(std::shared_ptr<grpc::Channel> ch) { channel_ = std::move(ch); }
  std::shared_ptr<grpc::Channel> Channel() const override { return channel_; }
  const ConnInfo& Info() const override { return info_; }
  void Close() override {
    std::scoped_lock lk(mu_);
    // Empty after the first Close, which makes later calls and the destructor harmless.
    if (!dup_) return;
    // Shutting the socket down (not just our descriptor) ends gRPC's transport on it.
    ::shutdown(dup_.get(), SHUT_RDWR);
    dup_.reset();
  }

 private:
  std::mutex mu_;  // guards dup_
  platform::UniqueFd dup_;
  const ConnInfo info_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Adds the connection's fixed headers to every call's initial metadata.
class headerInterceptor final : public grpc::experimental::Interceptor {
 public:
  // Borrows the headers from the factory, which must outlive the interceptor.
  explicit headerInterceptor(const Metadata* md) : md_(md) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    // gRPC calls this at several points of a call; the headers may be added at this one alone,
    // before they are sent.
    if (m->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* out = m->GetSendInitialMetadata();
      for (const auto& [k, v] : *md_) out->emplace(k, v);
    }
    // Needed at every hook point, since the call does not move on without it.
    m->Proceed();
  }

 private:
  const Metadata* md_;
};

class headerInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit headerInterceptorFactory(Metadata md) : md_(std::move(md)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* /*info*/) override {
    // gRPC takes ownership of the returned object.
    return new headerInterceptor(&md_);
  }

 private:
  const Metadata md_;
};

std::shared_ptr<grpc::Channel> makeChannel(const std::string& addr, int fd, const DialSettings& ds,
                                           const Metadata& headers) {
  grpc::ChannelArguments args;
  // A ping goes out after 6 minutes of silence and has 20 seconds to be answered, so a dead peer
  // is noticed after about 380 seconds. The next two settings keep the pings going on a link
  // without calls or data.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 360000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Zero or less leaves gRPC's own sizes in place.
  if (ds.rwBufferSize > 0) {
    args.SetInt(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, ds.rwBufferSize);
    args.SetInt(GRPC_ARG_TCP_READ_CHUNK_SIZE, ds.rwBufferSize);
  }
  // The socket is already connected, so addr serves as a name and is not dialed. The channel is
  // insecure because any TLS is done outside gRPC.
  if (headers.empty()) return grpc::CreateCustomInsecureChannelFromFd(addr, fd, args);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<headerInterceptorFactory>(headers));
  return grpc::experimental::CreateCustomInsecureChannelWithInterceptorsFromFd(addr, fd, args, std::move(creators));
}

}  // namespace

std::shared_ptr<ssl_ctx_st> NewClientTLSContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Stricter than the probe below: an endpoint limited to TLS 1.2 can probe as TLS and still fail
  // to link.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // The protocol list is length-prefixed: 2 is the length of "h2", the HTTP/2 that gRPC speaks.
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free);
}

Result<std::shared_ptr<linkConn>> DialLink(const Context& ctx, const DialSettings& ds) {
  // One deadline covers connecting and the handshake: with a timeout of 10 seconds, a connect that
  // takes 4 leaves 6.
  const auto deadline = Clock::now() + ds.timeout;
  auto dialed = dialTCP(ctx, ds.addr, deadline);
  if (!dialed) return Unexpected(dialed.error());
  // Ours until gRPC or the TLS pump takes it.
  platform::UniqueFd tcp(*dialed);
  ConnInfo info;
  sslPtr ssl;
  if (ds.tls) {
    auto s = handshake(ctx, tcp.get(), ds.tls.get(), ds.addr, deadline);
    if (!s) return Unexpected(s.error());
    ssl = std::move(*s);
    info.tls = true;
    // The certificate is borrowed from the session and must not be freed here.
    if (X509* leaf = SSL_get0_peer_certificate(ssl.get())) info.leafDER = vornlib::CertDER(leaf);
  }
  Metadata headers;
  if (ds.headers) {
    // Called after the handshake because it is given the peer's certificate through info. An error
    // ends the dial, and the socket and session are freed by their owners.
    auto h = ds.headers(info);
    if (!h) return Unexpected(h.error());
    headers = std::move(*h);
  }
  if (!ds.tls) {
    // Made before the socket is released to gRPC, so on failure tcp still closes it.
    platform::UniqueFd dupFd(::fcntl(tcp.get(), F_DUPFD_CLOEXEC, 0));
    if (!dupFd) return Unexpected(Errorf("dial tcp %s: dup: %s", ds.addr, std::strerror(errno)));
    auto conn = std::make_shared<plainConn>(std::move(dupFd), std::move(info));
    conn->setChannel(makeChannel(ds.addr, tcp.release(), ds, headers));  // gRPC owns the socket from here
    return std::shared_ptr<linkConn>(conn);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Unexpected(Errorf("dial %s: socketpair: %s", ds.addr, std::strerror(errno)));
  // The pump starts before the channel exists. Bytes the head sends early wait in the socket pair
  // and the queue until gRPC reads them.
  auto conn = std::make_shared<tlsConn>(tcp.release(), pair[0], std::move(ssl), std::move(info));
  conn->setChannel(makeChannel(ds.addr, pair[1], ds, headers));
  return std::shared_ptr<linkConn>(conn);
}

ProbeResult ProbeEndpoint(const Context& ctx, const std::string& addr) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  auto dialed = dialTCP(ctx, addr, deadline);
  // An unreachable address gives a default result, not an error; so does a failed handshake below.
  if (!dialed) return {};
  platform::UniqueFd tcp(*dialed);
  // A handshake that checks nothing and accepts any version: it only asks whether TLS answers.
  static std::shared_ptr<SSL_CTX> probeCtx = [] {
    // Built on the first probe and shared by later ones.
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    static const unsigned char kALPN[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return std::shared_ptr<SSL_CTX>(c, SSL_CTX_free);
  }();
  ProbeResult out;
  if (auto ssl = handshake(ctx, tcp.get(), probeCtx.get(), addr, deadline)) {
    out.tls = true;
    if (X509* leaf = SSL_get0_peer_certificate(ssl->get())) {
      // Returns a decoded copy that must be freed, or null when the certificate has no such
      // extension.
      auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
      for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != GEN_DNS) continue;
        // The string's own length is used because it need not end at the first zero byte. The
        // comparison is exact, including case.
        std::string_view dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                             static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
        if (dns == vornlib::kAutoTLSServerName) out.autoTLS = true;
      }
      if (names) GENERAL_NAMES_free(names);
    }
    // Sends the closing alert without waiting for the peer's.
    SSL_shutdown(ssl->get());
  }
  // Clears what a failed handshake or decoding left behind, so the thread's next OpenSSL call
  // starts with an empty queue.
  ERR_clear_error();
  return out;
}

}  // namespace vorn::server
