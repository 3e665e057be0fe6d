// The strict mutual-TLS policy: its checks, and real handshakes against the openssl command.
#include "vorn-lib/vornlib/strict_tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/fakehead/certs.h"
#include "tests/fakehead/openssl_peer.h"
#include "vorn-lib/vornlib/tls.h"

namespace vorn::vornlib {
namespace {

using fakehead::TestCerts;

// The certificates are made once, at the first call, and then shared by the tests, so a node leaf
// in one test comes from the same issuers as in another.
const TestCerts& certs() {
  static TestCerts c = fakehead::MakeTestCerts().value();
  return c;
}

// The trust root of a strict policy is the set of issuers that sign the leaves directly.
std::string roots() { return certs().interPEM + certs().caPEM; }

// Both sources capture their values by copy, so the policy stays usable after the arguments are
// gone. That matters for the temporaries passed below. The parameter roots hides the function of
// the same name here.
StrictTLS policyFor(const fakehead::CertPair& own, std::string roots) {
  StrictTLS s;
  s.GetCertificate = [own]() -> Result<CertAndKey> { return CertAndKey{own.cert, own.key}; };
  s.GetRootCAs = [roots]() -> Result<std::string> { return roots; };
  return s;
}

// Gives a connected descriptor that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// clientHandshake runs one blocking client handshake; the peer check's reason when it refused.
Error clientHandshake(SSL_CTX* ctx, int port) {
  int fd = connectTo(port);
  if (fd < 0) return Error::New("connect failed");
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  Error out;
  if (SSL_connect(ssl) != 1) {
    // The peer check's own reason comes first because it is more exact than OpenSSL's text. It has
    // to be copied out before SSL_free, which destroys the slot holding it.
    out = HandshakeError(ssl);
    // No stored reason means that something other than the peer check ended the handshake, so the
    // error queue supplies the text.
    if (!out) out = Error::New(OpenSSLError("handshake failed"));
  }
  // SSL_set_fd does not hand over ownership of the socket, so freeing the SSL object leaves the
  // descriptor open and it is closed separately.
  SSL_free(ssl);
  ::close(fd);
  return out;
}

TEST(StrictTLS, ChecksAndSnapshotErrors) {
  const auto& c = certs();
  StrictTLS onlyRoots;
  onlyRoots.GetRootCAs = [] { return Result<std::string>(""); };
  StrictTLS onlyCert;
  onlyCert.GetCertificate = [] { return Result<CertAndKey>(CertAndKey{}); };
  // The pair is good here, which leaves the root text as the one thing that can fail.
  StrictTLS noCA = policyFor(c.node, "no certificate here");
  // Both halves parse on their own, but the node certificate is paired with the head key, so only
  // the check that they match can refuse them.
  StrictTLS badPair = policyFor({c.node.cert, c.head.key, ""}, roots());
  StrictTLS failing;
  failing.GetMaterial = [] { return Result<TLSMaterial>(Unexpected(Error::New("vault sealed"))); };
  struct Case {
    std::string name;
    const StrictTLS* s;
    std::string err;  // prefix; empty: valid
  } cases[] = {
      {"only roots", &onlyRoots, "strict tls: GetMaterial or GetCertificate is required"},
      {"only certificate", &onlyCert, "strict tls: GetMaterial or GetRootCAs is required"},
      {"roots without a certificate", &noCA,
       "strict tls: certificate authority: the PEM input contains no usable certificate"},
      {"key of another certificate", &badPair, "strict tls: own certificate and key do not form a usable pair: "},
      {"material source fails", &failing, "strict tls: read tls material: vault sealed"},
  };
  for (const auto& cs : cases) {
    Error err = cs.s->Validate();
    ASSERT_TRUE(err) << cs.name;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the message, such as the detail after "usable pair: ", may vary.
    EXPECT_EQ(err.Message().rfind(cs.err, 0), 0u) << cs.name << ": " << err.Message();
  }
  EXPECT_FALSE(StrictTLS().Enabled());
  EXPECT_TRUE(onlyRoots.Enabled());

  // GetMaterial wins over the other two, which are never called.
  StrictTLS both = policyFor(c.node, roots());
  // Counts calls of the root source. It must still be zero after Validate has taken its snapshot
  // from GetMaterial.
  std::atomic<int> others{0};
  both.GetRootCAs = [&]() -> Result<std::string> {
    ++others;
    return c.caPEM;
  };
  both.GetMaterial = [&]() -> Result<TLSMaterial> { return TLSMaterial{c.node.cert, c.node.key, c.caPEM}; };
  EXPECT_FALSE(both.Validate());
  EXPECT_EQ(others.load(), 0);
}

TEST(StrictTLS, ClientAgainstOpenSSLServerRequiringACertificate) {
  const auto& c = certs();
  // -Verify makes the server demand a client certificate, and -verify_return_error turns a
  // verification error into a failed handshake. The one server process serves the handshakes of
  // this test in turn.
  auto srv =
      fakehead::OpenSSLServer::Start({"-cert", c.Path("head-chain.pem"), "-key", c.Path("head.key"), "-CAfile",
                                      c.Path("ca.pem"), "-Verify", "1", "-verify_return_error", "-tls1_3", "-quiet"});
  ASSERT_TRUE(srv) << srv.error().Message();

  struct Case {
    std::string name;
    StrictTLS policy;
    std::string err;  // substring; empty: the handshake succeeds
  } cases[] = {
      {"same trust root", policyFor(c.node, roots()), ""},
      {"server not under our root", policyFor(c.node, c.foreignCAPEM), "strict tls: peer certificate was not issued"},
  };
  // The roots are the right ones, so the issuer check passes and the refusal can come only from
  // Authorize.
  StrictTLS refusing = policyFor(c.node, roots());
  refusing.Authorize = [](const std::string& cn, const utilz::Certificate&) {
    return cn == "head" ? Error::New("not on the list") : Error();
  };
  for (auto& cs : cases) {
    auto ctx = cs.policy.ClientConfig();
    ASSERT_TRUE(ctx) << cs.name;
    Error err = clientHandshake(ctx->get(), (*srv)->Port());
    if (cs.err.empty())
      EXPECT_FALSE(err) << cs.name << ": " << err.Message();
    else
      EXPECT_NE(ErrorText(err).find(cs.err), std::string::npos) << cs.name << ": " << ErrorText(err);
  }
  auto ctx = refusing.ClientConfig();
  ASSERT_TRUE(ctx);
  // The whole text is compared: the policy must wrap the reason from Authorize together with the
  // peer's common name.
  EXPECT_EQ(ErrorText(clientHandshake(ctx->get(), (*srv)->Port())),
            "strict tls: peer \"head\" was not admitted: not on the list");
}

TEST(StrictTLS, ServerAgainstOpenSSLClient) {
  const auto& c = certs();
  // The policy is a temporary that is gone after this statement, while the handshakes below still
  // need its material. The context therefore has to keep what it needs itself.
  auto ctx = policyFor(c.head, roots()).ServerConfig();
  ASSERT_TRUE(ctx);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialisation, so the system picks a free one, and
  // getsockname reads it back for the client's address.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(lfd, 4);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // Accepts exactly one connection and blocks until it comes, so each run needs one client. On
  // success the error is left untouched, which the caller reads as no error.
  auto serveOne = [&](Error* out) {
    int fd = ::accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx->get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      *out = HandshakeError(ssl);
      // OpenSSL keeps its error queue per thread, so the text must be fetched here, on the thread
      // that ran SSL_accept.
      if (!*out) *out = Error::New(OpenSSLError("handshake failed"));
    } else {
      SSL_write(ssl, "ok\n", 3);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  };

  // ok decides whether the handshake must succeed. An empty err only means that the text is not
  // checked, as for the client without a certificate, which must fail with whatever reason.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool ok;
    std::string err;
  } cases[] = {
      {"client under the root", {"-cert", c.Path("node-chain.pem"), "-key", c.Path("node.key")}, true, ""},
      {"client under another root",
       {"-cert", c.Path("foreign.pem"), "-key", c.Path("foreign.key")},
       false,
       "strict tls: peer certificate was not issued by a known CA"},
      {"client without a certificate", {}, false, ""},
  };
  for (const auto& cs : cases) {
    Error serverErr;
    std::thread t(serveOne, &serverErr);
    std::vector<std::string> args = {"-CAfile", c.Path("ca.pem"), "-verify_return_error", "-tls1_3"};
    args.insert(args.end(), cs.args.begin(), cs.args.end());
    auto run = fakehead::RunOpenSSLClient(addr, args);
    // The join must come before serverErr is read, since the other thread writes it.
    t.join();
    // In TLS 1.3 a client can finish its side before the server has judged the client certificate,
    // so the verdict is taken from the server.
    EXPECT_EQ(!serverErr, cs.ok) << cs.name << ": " << ErrorText(serverErr) << "\n" << run.output;
    if (!cs.err.empty()) {
      EXPECT_NE(ErrorText(serverErr).find(cs.err), std::string::npos) << ErrorText(serverErr);
    }
    if (cs.ok) {
      // This line is the client's verdict on the server's chain, so the good case proves the check
      // in both directions.
      EXPECT_NE(run.output.find("Verify return code: 0 (ok)"), std::string::npos) << run.output;
    }
  }
  ::close(lfd);
}

}  // namespace
}  // namespace vorn::vornlib
