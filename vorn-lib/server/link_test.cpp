// The link against the fake head on 127.0.0.1: options, transport modes and their headers, the
// redial loop, channel binding, certificate checks, head calls, the admission probe, the session
// service and the open-handle table.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/metrics.h"
#include "tests/fakehead/certs.h"
#include "tests/fakehead/fake_head.h"
#include "tests/fakehead/openssl_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/server/error_wrapper.h"
#include "vorn-lib/server/link_test_util.h"
#include "vorn-lib/server/metrics.h"
#include "vorn-lib/server/open_handles.h"
#include "vorn-lib/server/protocol_server.h"
#include "vorn-lib/server/protocol_server_internal.h"
#include "vorn-lib/vornlib/channel_binding.h"

namespace vorn::server {
namespace {

using fakehead::FakeHead;
using fakehead::TestCerts;
namespace vpb = ::com::quorvelle::vorn;
using proto::Code;
using testing::Running;
using testsupport::WaitFor;

// The certificates are made once, at the first call, and live until the process ends, so tests can
// hold references to them.
const TestCerts& certs() {
  static TestCerts c = fakehead::MakeTestCerts().value();
  return c;
}

size_t countKey(const Metadata& md, const std::string& key) { return md.count(key); }
// A missing key and an empty value both give an empty string. Where absence itself matters, the
// tests use countKey, which also shows a key that was sent twice.
std::string firstOf(const Metadata& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? "" : it->second;
}

// Counts the calls the head recorded for one method. With the default this is the number of link
// calls that reached it, which the loop tests use to count redials.
size_t linkCalls(const FakeHead& h, const std::string& method = "Link") {
  size_t n = 0;
  for (const auto& c : h.Calls()) n += c.method == method;
  return n;
}

std::vector<Option> base(const std::string& addr) { return testing::baseOptions(addr); }

// ---- construction, status and the package's errors ----

TEST(LinkNew, OptionChecksAndFreshStatus) {
  const auto& c = certs();
  // Each faulty set of options must fail in New, before anything is dialled. The case of automatic
  // TLS with a certificate also lacks an id-key and three PEM texts, yet it expects the message
  // about exclusive options, so it also fixes which check reports first.
  struct Case {
    std::string name;
    std::vector<Option> opts;
    std::string err;  // prefix; empty: New succeeds
  } cases[] = {
      {"plaintext", {}, ""},
      {"auto TLS without an id-key",
       {WithAutoTLS()},
       "WithAutoTLS authenticates both ends by the id-key, so an id-key must be configured"},
      {"auto TLS with a certificate",
       {WithRequireTLS(), WithCert(c.node.cert, "", "", "")},
       "WithAutoTLS is mutually exclusive with WithStrictTLS and WithCert"},
      {"key of another certificate",
       {WithCert(c.node.cert, c.head.key, c.interPEM, c.caPEM)},
       "the configured certificate and key pair could not be loaded: tls: private key does not match public key"},
      {"three of four texts", {WithCert(c.node.cert, c.node.key, "", c.caPEM)}, "WithCert needs all four PEM texts"},
      {"certificate mode", {WithCert(c.node.cert, c.node.key, c.interPEM, c.caPEM)}, ""},
      {"auto TLS", {WithIDKey("k"), WithAutoTLS()}, ""},
  };
  for (auto& cs : cases) {
    auto r = New(cs.opts);
    if (cs.err.empty()) {
      EXPECT_TRUE(r) << cs.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << cs.name;
    // rfind with position 0 can match only at the start, so this is a test for a prefix and the
    // message may go on with more detail.
    EXPECT_EQ(r.error().Message().rfind(cs.err, 0), 0u) << cs.name << ": " << r.error().Message();
  }

  // The link index is given twice and the later option wins, hence the 5 below. The null VFS and
  // the made-up address do no harm because the loop is not started and nothing is dialled.
  auto r = New({WithLinkIndex(3), WithLinkIndex(5), WithNodeID("n"), WithVFS("v", nullptr), WithDialAddr("a:1")});
  ASSERT_TRUE(r);
  auto st = (*r)->Status();
  EXPECT_FALSE(st.LinkUp);
  EXPECT_FALSE(st.Linked);
  EXPECT_EQ(st.Error, "not connected");
  EXPECT_EQ(st.LinkIndex, 5);
  EXPECT_EQ(std::dynamic_pointer_cast<vornlib::IOpenHandleCounter>(*r)->OpenHandleCount(), 0);
  EXPECT_FALSE((*r)->Shutdown());
  EXPECT_FALSE((*r)->Shutdown());  // a second Shutdown does nothing
}

TEST(LinkNew, ErrorValuesAndClassification) {
  EXPECT_EQ(ErrDeniedByBeforeCallback.Message(), "operation denied by the before-callback");
  EXPECT_TRUE(Is(ErrDeniedByBeforeCallback, ErrOperationDenied));
  EXPECT_TRUE(Is(ErrEnforcedSessionGone, ErrOperationDenied));
  EXPECT_EQ(ErrEnforcedSessionGone.Message(), "operation denied: the enforced session is gone or expired");

  // ReConnectLoop picks the longer deferral wait by testing for ErrHeadDeferred, so
  // FailedPrecondition has to become that error and keep the head's text. The other errors tried
  // here must come back as they are, and no error must stay no error.
  Error deferred = classifyLinkError(proto::StatusError(Code::FailedPrecondition, "busy"));
  EXPECT_TRUE(Is(deferred, ErrHeadDeferred));
  EXPECT_EQ(deferred.Message(), ErrHeadDeferred.Message() + ": busy");
  Error denied = proto::StatusError(Code::PermissionDenied, "no");
  EXPECT_EQ(classifyLinkError(denied), denied);
  Error plain = Error::New("dial failed");
  EXPECT_EQ(classifyLinkError(plain), plain);
  EXPECT_FALSE(classifyLinkError({}));

  // The message holds percent signs on purpose: it must come through literally and not be taken as
  // a format string.
  Error w = wrapAsGrpcError(Code::Internal, Error::New("100% %s broken"));
  EXPECT_EQ(proto::CodeOf(w), Code::Internal);
  EXPECT_EQ(w.Message(), "100% %s broken");
}

// ---- transport modes ----

struct ModeCase {
  std::string name;
  std::string headCert, headKey;  // empty: plaintext head
  std::vector<Option> opts;
  // When set, the head has to prove that it holds the id-key, and the key itself must not appear
  // in the headers, just a binding value made from it.
  bool bound;
  // When set, the key travels as a header. If this and bound are both false, the test leaves the
  // key headers unchecked.
  bool idKeySent;
  int32_t mode;  // only automatic TLS moves it off plaintext
};

// Every case gets a fresh head and link, and goes through the same steps: the link comes up, the
// head calls a service on the node through the tunnel, and then the headers of both the link call
// and the tunnel call are compared with what the mode should send.
TEST(LinkModes, EachModeLinksServesAndSendsItsHeaders) {
  const auto& c = certs();
  const std::string key = "secret-id-key";
  ModeCase cases[] = {
      {"plaintext with id-key", "", "", {WithIDKey(key)}, false, true, modePlaintext},
      {"certificate mode with id-key",
       c.head.cert,
       c.head.key,
       {WithIDKey(key), WithCert(c.node.cert, c.node.key, c.interPEM, c.caPEM)},
       false,
       true,
       modePlaintext},
      {"certificate mode without id-key",
       c.head.cert,
       c.head.key,
       {WithCert(c.node.cert, c.node.key, c.interPEM, c.caPEM)},
       false,
       false,
       modePlaintext},
      {"auto TLS, plaintext head", "", "", {WithIDKey(key), WithAutoTLS()}, false, true, modePlaintext},
      {"auto TLS, TLS head without the name",
       c.head.cert,
       c.head.key,
       {WithIDKey(key), WithAutoTLS()},
       false,
       true,
       modeTLS},
      {"auto TLS, automatic-TLS head",
       c.autoHead.cert,
       c.autoHead.key,
       {WithIDKey(key), WithAutoTLS()},
       true,
       false,
       modeBound},
      {"require TLS", c.autoHead.cert, c.autoHead.key, {WithIDKey(key), WithRequireTLS()}, true, false, modeBound},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    fakehead::Options ho;
    ho.tls_cert_pem = cs.headCert;
    ho.tls_key_pem = cs.headKey;
    auto head = FakeHead::Start(ho).value();
    FakeHead* h = head.get();
    // The proof is sent just in the bound cases, as the node does not look for it in the others.
    // The response is otherwise empty, so its parallel link cap is 0; that is accepted because
    // these links have index 0.
    head->OnLink([&, h](const vpb::LinkRequest&, const Metadata&, Metadata& out) -> Result<vpb::LinkResponse> {
      if (cs.bound) out.emplace("id-key-binding-confirm", h->ConfirmFor(key));
      return vpb::LinkResponse();
    });
    auto opts = base(head->Address());
    opts.insert(opts.end(), cs.opts.begin(), cs.opts.end());
    Running link(opts);
    ASSERT_TRUE(link.linked()) << link.s->Status().Error;
    auto tunnel = head->WaitTunnel();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(link.s->mode.load(), cs.mode);

    // The head calls the node through the tunnel.
    auto est = (*tunnel)->UnaryCall<vpb::EstablishSessionResponse>(
        "/com.quorvelle.vorn.SessionService/EstablishSession", vpb::EstablishSessionRequest());
    ASSERT_TRUE(est) << ErrorText(est.error());
    // The node answers this call with a normal response that carries a reason, not with an error
    // status, so a successful call is the right outcome although no session was made.
    EXPECT_EQ(est->reason(), "session establishment not supported by this connector");

    auto calls = head->Calls();
    ASSERT_FALSE(calls.empty());
    const Metadata& lmd = calls.front().metadata;
    vpb::LinkRequest lreq;
    ASSERT_TRUE(lreq.ParseFromString(calls.front().request));
    EXPECT_EQ(lreq.client_id(), "node-1");
    EXPECT_EQ(lreq.agent_version(), "9.9.9");
    EXPECT_EQ(lreq.connector_name(), "conn-x");
    EXPECT_EQ(firstOf(lmd, "node_id"), "node-1");
    EXPECT_EQ(firstOf(lmd, "vfs_name"), "vfs-a");
    Metadata tmd = (*tunnel)->RequestHeaders();
    EXPECT_EQ(firstOf(tmd, "node_id"), "node-1");
    // ReConnectLoop adds link_id only for an index other than 0, so the header must be missing
    // here. The redial test below uses index 1 and expects it.
    EXPECT_EQ(countKey(tmd, "link_id"), 0u);
    if (cs.bound) {
      // The raw key must be missing from both calls. ReConnectLoop puts just node_id and vfs_name
      // in the tunnel's own metadata, so the binding found there shows that it is added on the
      // connection for that call as well.
      EXPECT_EQ(countKey(lmd, "id-key"), 0u);
      EXPECT_EQ(countKey(tmd, "id-key"), 0u);
      EXPECT_EQ(firstOf(lmd, "id-key-binding"), head->BindingFor(key));
      EXPECT_EQ(firstOf(tmd, "id-key-binding"), head->BindingFor(key));
    } else if (cs.idKeySent) {
      // The link call sets the key itself and the connection adds it to every call.
      EXPECT_EQ(countKey(lmd, "id-key"), 2u);
      EXPECT_EQ(countKey(tmd, "id-key"), 1u);
      EXPECT_EQ(firstOf(tmd, "id-key"), key);
      EXPECT_EQ(countKey(tmd, "id-key-binding"), 0u);
    }
  }
}

// ---- the redial loop ----

TEST(LinkLoop, TunnelEndsRedialOnANewConnectionAndRetire) {
  auto head = FakeHead::Start().value();
  // The disconnect callback runs on the loop's thread while the test reads the list from its own,
  // so mu guards it. The linked counter is atomic for the same reason.
  std::mutex mu;
  std::vector<std::vector<std::string>> disconnects;
  std::atomic<int> linkedCalls{0};
  auto opts = base(head->Address());
  opts.push_back(WithOnDisconnect([&](std::vector<std::string> ids) {
    std::scoped_lock lk(mu);
    disconnects.push_back(std::move(ids));
  }));
  opts.push_back(WithLinkedCallback([&](const std::string& v, const std::string& n, uint32_t i) {
    EXPECT_EQ(v, "vfs-a");
    EXPECT_EQ(n, "node-1");
    EXPECT_EQ(i, 1u);
    ++linkedCalls;
  }));
  opts.push_back(WithLinkIndex(1));
  head->OnLink([](const vpb::LinkRequest&, const Metadata&, Metadata&) -> Result<vpb::LinkResponse> {
    vpb::LinkResponse r;
    // Link refuses an auxiliary link whose index is not below the cap. Index 1 with a cap of 2
    // fits; with a cap of 1 the link would stay down and the test could not begin.
    r.set_max_parallel_links(2);
    return r;
  });
  Running link(opts);
  auto t1 = head->WaitTunnel().value();
  EXPECT_EQ(firstOf(t1->RequestHeaders(), "link_id"), "1");
  ASSERT_TRUE(link.linked());
  EXPECT_EQ(link.s->HeadParallelLinkCap(), 2);

  // An error end: a new connection, a new link call, a new tunnel.
  t1->End({Code::Unavailable, "head restarting"});
  auto t2 = head->WaitTunnel();
  ASSERT_TRUE(t2);
  EXPECT_EQ(linkCalls(*head), 2u);
  // A clean end also redials.
  (*t2)->End();
  auto t3 = head->WaitTunnel();
  ASSERT_TRUE(t3);
  EXPECT_EQ(linkCalls(*head), 3u);
  // The counts are settled once the third tunnel is there. The loop runs the linked callback
  // before it serves a tunnel, which gives three, and the disconnect callback after a tunnel ends
  // but before it redials, which gives two while the third is still up.
  EXPECT_EQ(linkedCalls.load(), 3);
  {
    std::scoped_lock lk(mu);
    EXPECT_EQ(disconnects.size(), 2u);
  }

  // A retired link stops at its next tunnel end.
  link.s->MarkRetireOnDrop();
  (*t3)->End();
  ASSERT_TRUE(WaitFor([&] { return link.s->Status().Error == "link retired after head handover"; }))
      << link.s->Status().Error;
  EXPECT_FALSE(link.s->Status().LinkUp);
  EXPECT_FALSE(link.s->Status().Linked);
  // The retired loop returns by itself, so the join finishes without a Shutdown. Counting after
  // the join means that no late link call can slip in behind the check.
  link.loop.join();
  EXPECT_EQ(linkCalls(*head), 3u);
}

TEST(LinkLoop, RefusedLinkCallsWaitAndShutdownCutsTheWaitShort) {
  auto head = FakeHead::Start().value();
  std::atomic<int> calls{0};
  head->OnLink([&](const vpb::LinkRequest& req, const Metadata&, Metadata&) -> Result<vpb::LinkResponse> {
    ++calls;
    // Index 7 selects the deferral. The other links in this test are answered with a cap: 0 for
    // the primary link and 2 for the rest.
    if (req.link_index() == 7) return Unexpected(proto::StatusError(Code::FailedPrecondition, "head is busy"));
    vpb::LinkResponse r;
    r.set_max_parallel_links(req.link_index() == 0 ? 0 : 2);
    return r;
  });

  {  // deferred: the status text, then another call after the (shortened) deferral wait
    auto opts = base(head->Address());
    opts.push_back(WithLinkIndex(7));
    Running link(opts, [](headLink& s) { s.waitDeferred = std::chrono::milliseconds(50); });
    // A second call shows that the loop kept trying after the deferral. With waitDeferred cut to
    // 50 ms this takes little time.
    ASSERT_TRUE(WaitFor([&] { return calls.load() >= 2; }));
    Error last = link.s->lastErr();
    EXPECT_TRUE(Is(last, ErrHeadDeferred));
    EXPECT_EQ(last.Message().rfind(ErrHeadDeferred.Message() + ": head is busy", 0), 0u) << last.Message();
    // Between attempts no connection is held and the status shows that error.
    EXPECT_TRUE(WaitFor([&] { return link.s->Status().Error == last.Message(); }));
  }
  // The count starts again because the next link is expected to make exactly one call.
  calls = 0;
  {  // index 2 with a cap of 2: no room; Shutdown ends the long wait at once
    auto opts = base(head->Address());
    opts.push_back(WithLinkIndex(2));
    Running link(opts);
    // Index 2 is not below the cap of 2, so Link returns ErrHeadNoRoom even though the head's call
    // succeeded. waitNoRoom keeps its normal length here, which is why one call is all that should
    // have been made.
    ASSERT_TRUE(WaitFor([&] { return link.s->Status().Error == ErrHeadNoRoom.Message(); }));
    EXPECT_EQ(calls.load(), 1);
  }
  {  // the primary link is never refused for room, also with a cap of 0
    Running link(base(head->Address()));
    // Link compares the index with the cap only when the index is not 0, so a cap of 0 leaves the
    // primary link up.
    EXPECT_TRUE(link.linked());
  }
}

TEST(LinkLoop, ShutdownDropsTheConnection) {
  auto head = FakeHead::Start().value();
  auto r = New(base(head->Address()));
  auto s = std::dynamic_pointer_cast<headLink>(*r);
  // The loop runs on a plain thread here, so the test can call Shutdown itself, join the loop and
  // then look at the final state. The lambda holds its own shared_ptr to the link.
  std::thread loop([s] { s->ReConnectLoop(); });
  ASSERT_TRUE(WaitFor([&] { return s->Status().Linked; }));
  auto t = head->WaitTunnel().value();
  EXPECT_FALSE(s->Shutdown());
  loop.join();
  auto st = s->Status();
  EXPECT_FALSE(st.LinkUp);
  EXPECT_FALSE(st.Linked);
  // The shutdown text has to survive the end of the loop. After the tunnel ends, ReConnectLoop
  // sees the shutdown and returns before it would store the tunnel's own error over it.
  EXPECT_EQ(st.Error, "connection closed due to shutdown");
  EXPECT_TRUE(t->WaitDone());
  EXPECT_FALSE(s->Shutdown());
}

// ---- channel binding and certificate checks ----

TEST(LinkBinding, TheHeadsProofIsChecked) {
  const auto& c = certs();
  const std::string key = "bind-key";
  fakehead::Options ho;
  ho.tls_cert_pem = c.autoHead.cert;
  ho.tls_key_pem = c.autoHead.key;
  auto head = FakeHead::Start(ho).value();
  const std::string right = head->ConfirmFor(key);
  // Made with the right id-key but over 32 bytes of value 7 in place of the hash of the head's
  // public key. Its refusal shows that knowing the key is not enough: the proof must also fit the
  // connection it came over.
  const std::string otherKey = vornlib::ChannelBindingConfirmMAC(key, std::string(32, '\x07'));
  const std::string noProof =
      "the Head returned no proof that it holds this id-key; refusing the link rather than serving a file system to an "
      "unidentified peer";
  const std::string mismatch =
      "the Head's proof did not match this id-key over the public key it served; this connection is being intercepted, "
      "or the Head holds a different key";
  struct Case {
    std::string name;
    // The values are sent as repeated headers in this order, and an empty list sends none. The
    // node checks the first value alone, so a right proof behind a wrong one does not help.
    std::vector<std::string> answers;
    std::string err;  // empty: links
  } cases[] = {
      {"right", {right}, ""},
      {"over another key", {otherKey}, mismatch},
      {"missing", {}, noProof},
      {"one character short", {right.substr(1)}, mismatch},
      {"several values, the first right", {right, "junk"}, ""},
      {"several values, the first wrong", {"junk", right}, mismatch},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // One head serves all the cases, and each case replaces its handler before starting a link.
    // The certificate therefore stays the same and the answer is what varies.
    head->OnLink([&](const vpb::LinkRequest&, const Metadata&, Metadata& out) -> Result<vpb::LinkResponse> {
      for (const auto& a : cs.answers) out.emplace("id-key-binding-confirm", a);
      return vpb::LinkResponse();
    });
    auto opts = base(head->Address());
    opts.push_back(WithIDKey(key));
    opts.push_back(WithRequireTLS());
    Running link(opts);
    if (cs.err.empty()) {
      EXPECT_TRUE(link.linked());
      continue;
    }
    // The loop keeps redialling and gets the same answer each time, so the status is polled until
    // it shows the refusal.
    EXPECT_TRUE(WaitFor([&] { return link.s->Status().Error == cs.err; })) << link.s->Status().Error;
    EXPECT_FALSE(link.s->Status().Linked);
  }
}

TEST(LinkTLS, HeadsThatFailTheChecks) {
  const auto& c = certs();
  // This peer speaks nothing newer than TLS 1.2. Both the certificate mode and the required
  // automatic TLS must fail in the handshake with it, before any certificate text matters.
  auto tls12 = fakehead::OpenSSLServer::Start(
      {"-cert", c.Path("head-chain.pem"), "-key", c.Path("head.key"), "-tls1_2", "-quiet"});
  ASSERT_TRUE(tls12) << tls12.error().Message();
  fakehead::Options expired{.tls_cert_pem = c.expiredHead.cert, .tls_key_pem = c.expiredHead.key};
  auto expiredHead = FakeHead::Start(expired).value();
  fakehead::Options foreign{.tls_cert_pem = c.foreign.cert, .tls_key_pem = c.foreign.key};
  auto foreignHead = FakeHead::Start(foreign).value();
  auto certMode = WithCert(c.node.cert, c.node.key, c.interPEM, c.caPEM);
  struct Case {
    std::string name;
    std::string addr;
    std::vector<Option> opts;
    std::string err;  // substring of the status error
  } cases[] = {
      {"TLS 1.2 only, certificate mode", (*tls12)->Address(), {certMode}, "tls handshake with"},
      {"TLS 1.2 only, require TLS", (*tls12)->Address(), {WithIDKey("k"), WithRequireTLS()}, "tls handshake with"},
      {"expired head certificate", expiredHead->Address(), {certMode}, "certificate is not valid yet or has expired"},
      {"expired head certificate, id-key",
       expiredHead->Address(),
       {certMode, WithIDKey("k")},
       "certificate is not valid yet or has expired"},
      {"head under another CA", foreignHead->Address(), {certMode}, "certificate was not issued by a known CA: "},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto opts = base(cs.addr);
    opts.insert(opts.end(), cs.opts.begin(), cs.opts.end());
    Running link(opts);
    // The status is searched for a part of the message because the full text carries details such
    // as the peer's address, which change from run to run.
    EXPECT_TRUE(WaitFor([&] { return link.s->Status().Error.find(cs.err) != std::string::npos; }))
        << link.s->Status().Error;
  }
  // No call carried the id-key to the heads that failed the check.
  EXPECT_TRUE(expiredHead->Calls().empty());
  EXPECT_TRUE(foreignHead->Calls().empty());
}

// Calls of several MiB each way cross the TLS pump between gRPC and the connection whole: a file
// written in 3 MiB Write calls reads back identical in 3 MiB Read calls.
TEST(LinkTLS, LargeCallsCrossThePumpWhole) {
  namespace fs = std::filesystem;
  const testsupport::TempDir scratch("vorn-linktls");
  const std::string& root = scratch.path();
  // A real file system on a scratch directory, with all permissions from the root down, so that
  // the bytes sent through the tunnel end up in a file and can be read back.
  auto vfs = localfs::New({localfs::WithRoot(root),
                           localfs::WithPermissionChecker(vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}}))})
                 .value();
  const auto& c = certs();
  fakehead::Options ho;
  ho.tls_cert_pem = c.head.cert;
  ho.tls_key_pem = c.head.key;
  auto head = FakeHead::Start(ho).value();
  {
    Running link({WithNodeID("node-1"), WithDialAddr(head->Address()), WithVFS("vfs-a", vfs),
                  WithReconnLoopDelayMillisec(20), WithIDKey("secret-id-key"), WithAutoTLS()});
    ASSERT_TRUE(link.linked()) << link.s->Status().Error;
    // This head's certificate gives automatic TLS without channel binding, so no link handler with
    // a proof is needed. The check makes sure that the data below really crosses TLS.
    EXPECT_EQ(link.s->mode.load(), modeTLS);
    auto tunnel = head->WaitTunnel().value();
    const std::string svc = "/com.quorvelle.vorn.VornService/";
    std::string data(9 << 20, '\0');
    // The first term repeats every 256 bytes and the second adds one every 8192, so neighbouring
    // blocks differ: byte 0 is 0, byte 1 is 131 and byte 8192 is 1. A block that was lost or
    // shifted by 8 KiB changes the result.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + (i >> 13)) & 0xff);
    constexpr size_t kPart = 3 << 20;

    vpb::OpenFileRequest of;
    of.set_path("/big.bin");
    of.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate);
    auto w = tunnel->UnaryCall<vpb::OpenFileResponse>(svc + "OpenFile", of);
    ASSERT_TRUE(w) << ErrorText(w.error());
    // Nine MiB in parts of three makes three Write calls, at offsets 0, 3145728 and 6291456. They
    // carry no offset, so their order decides where the data lands.
    for (size_t off = 0; off < data.size(); off += kPart) {
      vpb::WriteRequest req;
      req.set_file_handle(w->file_handle());
      req.set_data(data.substr(off, kPart));
      auto r = tunnel->UnaryCall<vpb::WriteResponse>(svc + "Write", req);
      ASSERT_TRUE(r) << ErrorText(r.error());
    }
    // The file must be closed before it is read back, because a file that is still open when its
    // tunnel drops is not committed.
    vpb::CloseRequest cl;
    cl.set_file_handle(w->file_handle());
    ASSERT_TRUE(tunnel->UnaryCall<vpb::CloseResponse>(svc + "Close", cl));

    vpb::OpenRequest op;
    op.set_path("/big.bin");
    auto rd = tunnel->UnaryCall<vpb::OpenFileResponse>(svc + "Open", op);
    ASSERT_TRUE(rd) << ErrorText(rd.error());
    std::string back;
    // Three full reads are enough; the fourth allows for a short one. The fixed number also ends
    // the loop if Read keeps returning no data, and the comparison below then reports the
    // difference.
    for (int i = 0; i < 4 && back.size() < data.size(); ++i) {
      vpb::ReadRequest req;
      req.set_file_handle(rd->file_handle());
      req.set_size(kPart);
      auto r = tunnel->UnaryCall<vpb::ReadResponse>(svc + "Read", req);
      ASSERT_TRUE(r) << ErrorText(r.error());
      back += r->data();
    }
    // Compared as a plain condition, so that a failure prints the two sizes and not two strings of
    // 9 MiB.
    EXPECT_TRUE(back == data) << "read back " << back.size() << " of " << data.size() << " bytes, not the same";
    cl.set_file_handle(rd->file_handle());
    EXPECT_TRUE(tunnel->UnaryCall<vpb::CloseResponse>(svc + "Close", cl));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(LinkTLS, ATLSHeadSeenOnceIsNeverDialledInPlaintext) {
  const auto& c = certs();
  // The port is chosen beforehand because the plaintext head started later has to appear at the
  // very same address.
  fakehead::Options ho{.port = fakehead::FreePort(), .tls_cert_pem = c.head.cert, .tls_key_pem = c.head.key};
  auto tlsHead = FakeHead::Start(ho).value();
  const std::string addr = tlsHead->Address();
  auto opts = base(addr);
  opts.push_back(WithIDKey("k"));
  opts.push_back(WithAutoTLS());
  Running link(opts);
  ASSERT_TRUE(link.linked());
  EXPECT_EQ(link.s->mode.load(), modeTLS);
  // The TLS head has to be gone before the second head can listen on its port. Its end also drops
  // the link, which makes the loop dial that address again.
  tlsHead.reset();
  fakehead::Options plain{.port = ho.port};
  auto plainHead = FakeHead::Start(plain).value();
  EXPECT_TRUE(WaitFor([&] { return link.s->Status().Error == ErrTransportDowngrade.Message(); }))
      << link.s->Status().Error;
  // An empty call list shows that the node stopped before making any call, so the id-key did not
  // go out in plaintext.
  EXPECT_TRUE(plainHead->Calls().empty());
}

// ---- head calls ----

TEST(LinkHeadCalls, HealthReportAndTransferJobs) {
  auto head = FakeHead::Start().value();
  Running link(base(head->Address()));
  vornlib::VFSHealthReport rep;
  rep.ClientID = "someone-else";
  vornlib::VFSHealthEntry e;
  e.VFSName = "vfs-a";
  // The 999 ms must be cut off and not rounded up: 1700000000999 ms is expected as 1700000000 s
  // below.
  e.Since = TimePoint(std::chrono::milliseconds(1700000000999));
  e.Attempts = 3;
  e.Grants.push_back({"p1", TimePoint(std::chrono::seconds(1600000000))});
  rep.Failed.push_back(e);

  // Not linked yet: nothing is sent.
  auto notUp = New(base(head->Address())).value();
  EXPECT_EQ(std::dynamic_pointer_cast<headLink>(notUp)->ReportVFSHealth(Background(), rep), ErrLinkNotUp);
  EXPECT_EQ(std::dynamic_pointer_cast<headLink>(notUp)->SubmitTransfer(Background(), {}).error(), ErrLinkNotUp);

  ASSERT_TRUE(link.linked());
  EXPECT_FALSE(link.s->ReportVFSHealth(Background(), rep));
  auto calls = head->Calls();
  vpb::ReportVFSHealthRequest sent;
  ASSERT_TRUE(sent.ParseFromString(calls.back().request));
  EXPECT_EQ(sent.client_id(), "node-1");
  EXPECT_EQ(sent.connector_name(), "conn-x");
  EXPECT_EQ(sent.agent_version(), "9.9.9");
  // ReportedAt was left unset, so the link fills in the current time. NextRetryAt was unset as
  // well, but it has no such default and is expected as 0.
  EXPECT_GT(sent.reported_at(), 1700000000);
  ASSERT_EQ(sent.failed_size(), 1);
  EXPECT_EQ(sent.failed(0).since(), 1700000000);
  EXPECT_EQ(sent.failed(0).next_retry_at(), 0);
  EXPECT_EQ(sent.failed(0).attempts(), 3u);
  EXPECT_EQ(sent.failed(0).grants(0).granted_on(), 1600000000);
  EXPECT_EQ(firstOf(calls.back().metadata, "id-key"), "");

  struct Case {
    std::string name;
    Error headErr;
    Error want;  // compared with Is; none: success
  } cases[] = {
      {"unimplemented", proto::StatusError(Code::Unimplemented, "no"), ErrVFSHealthUnsupported},
      {"permission denied passes", proto::StatusError(Code::PermissionDenied, "go away"), {}},
  };
  for (const auto& cs : cases) {
    head->OnReportVFSHealth([&](const vpb::ReportVFSHealthRequest&, const Metadata&,
                                Metadata&) -> Result<vpb::ReportVFSHealthResponse> { return Unexpected(cs.headErr); });
    Error err = link.s->ReportVFSHealth(Background(), rep);
    // With an empty want the head's error has to come back unmapped. A health report keeps
    // PermissionDenied as it is, whereas the transfer calls below turn the same code into
    // ErrTransferRefused.
    if (cs.want)
      EXPECT_EQ(err, cs.want) << cs.name;
    else
      EXPECT_EQ(proto::CodeOf(err), Code::PermissionDenied) << cs.name;
  }

  // Transfer jobs and the mapping of the head's refusals.
  struct TCase {
    std::string name;
    Error headErr;
    Error want;
  } tcases[] = {
      {"not found", proto::StatusError(Code::NotFound, "x"), ErrUnknownTransferJob},
      {"permission denied", proto::StatusError(Code::PermissionDenied, "quota exceeded"), ErrTransferRefused},
      {"unimplemented", proto::StatusError(Code::Unimplemented, "x"), ErrTransfersUnsupported},
  };
  for (const auto& cs : tcases) {
    head->OnSubmitTransfer([&](const vpb::SubmitTransferRequest&, const Metadata&,
                               Metadata&) -> Result<vpb::SubmitTransferResponse> { return Unexpected(cs.headErr); });
    auto r = link.s->SubmitTransfer(Background(), {.AsUsername = "u"});
    ASSERT_FALSE(r) << cs.name;
    // Tested with Is, since a refusal comes back as a join of ErrTransferRefused and the head's
    // message and would not be equal to the plain value.
    EXPECT_TRUE(Is(r.error(), cs.want)) << cs.name << ": " << r.error().Message();
  }
  head->OnSubmitTransfer(
      [](const vpb::SubmitTransferRequest&, const Metadata&, Metadata&) -> Result<vpb::SubmitTransferResponse> {
        return Unexpected(proto::StatusError(Code::PermissionDenied, "quota exceeded"));
      });
  EXPECT_EQ(link.s->SubmitTransfer(Background(), {}).error().Message(),
            ErrTransferRefused.Message() + "\nquota exceeded");
  head->OnSubmitTransfer(
      [](const vpb::SubmitTransferRequest& req, const Metadata&, Metadata&) -> Result<vpb::SubmitTransferResponse> {
        vpb::SubmitTransferResponse r;
        // The job id is built from the name of the first entry, so "job-a.txt" in the answer
        // proves that the entries reached the head.
        r.mutable_job()->set_job_id("job-" + req.entries(0).name());
        r.mutable_job()->set_files_total(7);
        return r;
      });
  auto job = link.s->SubmitTransfer(Background(), {.Op = "copy", .Entries = {{"a.txt", false}}});
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->JobID, "job-a.txt");
  EXPECT_EQ(job->FilesTotal, 7);

  // A watch ends at the event marked done, or with the last event when the stream ends first.
  head->OnWatchTransfer([](const vpb::WatchTransferRequest& req, const Metadata&) {
    fakehead::WatchAnswer a;
    // Three events are offered for either job. For "finishing" the second is marked done, so the
    // callback must see 1 and 2 but not 3. For "running" none is marked, and the watch returns the
    // third when the stream ends.
    for (int i = 1; i <= 3; ++i) {
      vpb::TransferJobEvent ev;
      ev.set_job_id(req.job_id());
      ev.set_files_done(i);
      ev.set_done(req.job_id() == "finishing" && i == 2);
      a.events.push_back(ev);
    }
    return a;
  });
  std::vector<int64_t> seen;
  auto w = link.s->WatchTransfer(Background(), "finishing",
                                 [&](const vornlib::TransferJobEvent& ev) { seen.push_back(ev.FilesDone); });
  ASSERT_TRUE(w);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(w->Done);
  // A null callback is allowed; the caller then gets just the last event.
  auto w2 = link.s->WatchTransfer(Background(), "running", nullptr);
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->FilesDone, 3);
  EXPECT_FALSE(w2->Done);
  auto cancelled = link.s->CancelTransfer(Background(), "gone");
  EXPECT_TRUE(Is(cancelled.error(), ErrTransfersUnsupported));  // the head serves no CancelTransfer here
}

// ---- admission probe ----

TEST(LinkProbe, RefusalsConfirmedTwiceDropTheLink) {
  // Two refusals drop the link unless a success comes between them. An Unavailable does not clear
  // the count, so the second case drops at its third probe. In the third case the OK does clear
  // it, and the count goes 1, 0, 1, 0.
  struct Case {
    std::string name;
    std::vector<Code> answers;  // one per probe, then OK for ever
    bool dropped;
    // The number of probes to wait for before judging. It has to cover the whole script: four
    // scripted answers and one more make 5, so a link dropped by the last refusal would have been
    // noticed.
    size_t probesAtLeast;
  } cases[] = {
      {"refused twice", {Code::PermissionDenied, Code::Unauthenticated}, true, 2},
      {"refused, other failure, refused", {Code::PermissionDenied, Code::Unavailable, Code::PermissionDenied}, true, 3},
      {"refused, admitted, refused", {Code::PermissionDenied, Code::OK, Code::PermissionDenied, Code::OK}, false, 5},
      {"unsupported", {Code::Unimplemented}, false, 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto head = FakeHead::Start().value();
    std::mutex mu;
    std::deque<Code> script(cs.answers.begin(), cs.answers.end());
    head->OnProbeAdmission(
        [&](const vpb::ProbeAdmissionRequest&, const Metadata&, Metadata&) -> Result<vpb::ProbeAdmissionResponse> {
          std::scoped_lock lk(mu);
          Code c = Code::OK;
          if (!script.empty()) {
            c = script.front();
            script.pop_front();
          }
          if (c != Code::OK) return Unexpected(proto::StatusError(c, "probe answer"));
          return vpb::ProbeAdmissionResponse();
        });
    Running link(base(head->Address()), [](headLink& s) {
      // Both times are shortened for the test. The recheck is the smaller one, so the probe after
      // a first refusal comes after 10 ms and the others after 20 ms.
      s.admissionProbeEvery = std::chrono::milliseconds(20);
      s.probeRecheck = std::chrono::milliseconds(10);
    });
    ASSERT_TRUE(link.linked());
    ASSERT_TRUE(WaitFor([&] { return linkCalls(*head, "ProbeAdmission") >= cs.probesAtLeast; }));
    if (cs.dropped) {
      // The probe closes the connection and the loop then dials again, so a second link call is
      // the visible sign of the drop.
      EXPECT_TRUE(WaitFor([&] { return linkCalls(*head) >= 2; }));
    } else if (cs.answers.front() == Code::Unimplemented) {
      // In 100 ms about five more probes would fit. The count staying at 1 shows that the probing
      // has ended, and the single link call shows that the link was left up.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(linkCalls(*head, "ProbeAdmission"), 1u);
      EXPECT_EQ(linkCalls(*head), 1u);
    } else {
      EXPECT_EQ(linkCalls(*head), 1u);
    }
  }
}

// ---- session service and the handle table ----

class nullFile final : public vfsz::File {
 public:
  explicit nullFile(std::atomic<int>* closes) : closes_(closes) {}
  vfsz::IOResult Read(std::span<char>) override { return {0, vfsz::ErrEOF}; }
  // Claims that all the data was written, while the reads report the end of the file at once. The
  // handle tests need a file that accepts every call and touches no disk.
  vfsz::IOResult Write(std::string_view d) override { return {static_cast<int64_t>(d.size()), {}}; }
  Error Close() override {
    ++*closes_;
    return {};
  }
  vfsz::IOResult ReadAt(std::span<char>, int64_t) override { return {0, vfsz::ErrEOF}; }
  Result<int64_t> Seek(int64_t, int) override { return 0; }
  Result<vfsz::FileInfoPtr> Stat() override { return Unexpected(Error::New("no")); }
  vfsz::IOResult WriteAt(std::string_view d, int64_t) override { return {static_cast<int64_t>(d.size()), {}}; }

 private:
  // Points to a counter owned by the test, which must live at least as long as the file.
  std::atomic<int>* closes_;
};

TEST(LinkSession, FixedAnswersAndRevocation) {
  auto head = FakeHead::Start().value();
  std::mutex mu;
  std::vector<std::vector<std::string>> reported;
  auto opts = base(head->Address());
  opts.push_back(WithOnDisconnect([&](std::vector<std::string> ids) {
    std::scoped_lock lk(mu);
    reported.push_back(std::move(ids));
  }));
  Running link(opts);
  ASSERT_TRUE(link.linked());
  auto t = head->WaitTunnel().value();
  const std::string svc = "/com.quorvelle.vorn.SessionService/";

  auto push = t->UnaryCall<vpb::PushRosterResponse>(svc + "PushRoster", vpb::PushRosterRequest());
  ASSERT_TRUE(push);
  // The counts are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(push->applied() + push->rejected() + push->need_size(), 0u);
  struct Case {
    std::string method;
    std::string text;
  } unsupported[] = {
      {"ProbePermissions", "permission probing not supported by this connector"},
      {"ListPrincipalGrants", "grant listing not supported by this connector"},
      {"RenewSessions", "session renewal not supported by this connector"},
      {"OpenParallelLink", "parallel links not supported by this connector"},
      {"OfferUpdate", "update offers not supported by this connector"},
      {"OfferRehome", "re home offers not supported by this connector"},
      {"CollectLogAnchors", "log anchor collection not supported by this connector"},
  };
  for (const auto& cs : unsupported) {
    // One request type stands in for all the methods: an empty protobuf message is encoded as no
    // bytes, which any message type can parse. The response type does not matter either, as each
    // call must fail.
    auto r = t->UnaryCall<vpb::ProbePermissionsResponse>(svc + cs.method, vpb::ProbePermissionsRequest());
    ASSERT_FALSE(r) << cs.method;
    EXPECT_EQ(proto::CodeOf(r.error()), Code::Unimplemented) << cs.method;
    EXPECT_EQ(r.error().Message(), cs.text);
  }

  // A table with handles of two sessions and two users.
  std::atomic<int> closes{0};
  // Puts a handle straight into the link's table, without an Open call. The table takes handles
  // only for the tunnel that has it open, so this works because the test has waited for the tunnel
  // first.
  auto add = [&](std::string sess, std::string user) {
    return link.s->hmap
        ->AddFile(std::make_shared<fileHandleImpl>(sess, user, "/f", std::make_shared<nullFile>(&closes), false),
                  link.s->hmap->CurrentTunnel())
        .value();
  };
  std::set<std::string> a = {add("sess-a", "u1"), add("sess-a", "u2"), add("sess-a", "u1")};
  std::string b = add("sess-b", "u2");
  std::string none = add("", "");
  EXPECT_EQ(link.s->OpenHandleCount(), 5);

  // The rows run in order on the same table, and each count depends on the rows before. User u2
  // has two handles, but one belongs to sess-a and goes with that session, so the row by subject
  // finds one. The rows close 3, 1 and 1, which makes all five.
  struct RCase {
    std::string name;
    // Kept as an int so that 9, a value the test expects to be treated as unspecified, can be sent
    // as well.
    int target;
    std::string sess, sub;
    uint32_t ended;
  } rcases[] = {
      {"by epoch closes nothing", 3, "sess-a", "", 0},
      {"unknown target is unspecified", 9, "sess-a", "", 0},
      {"by session", 1, "sess-a", "", 3},
      {"by subject", 2, "", "u2", 1},
      {"empty session matches handles opened without one", 1, "", "", 1},
  };
  for (const auto& cs : rcases) {
    vpb::RevokeSessionRequest req;
    req.set_target(static_cast<vpb::RevokeTarget>(cs.target));
    req.set_sess(cs.sess);
    req.set_sub(cs.sub);
    auto r = t->UnaryCall<vpb::RevokeSessionResponse>(svc + "RevokeSession", req);
    ASSERT_TRUE(r) << cs.name;
    EXPECT_EQ(r->sessions_ended(), cs.ended) << cs.name;
  }
  EXPECT_EQ(link.s->OpenHandleCount(), 0);
  EXPECT_EQ(closes.load(), 5);
  // The lock is declared last and so is released before the link is destroyed. A disconnect
  // callback that runs during that teardown can still take mu.
  std::scoped_lock lk(mu);
  ASSERT_EQ(reported.size(), 3u);  // no report when nothing was closed
  // Compared as sets, because the order in which the handles are reported is not part of what is
  // checked.
  EXPECT_EQ(std::set<std::string>(reported[0].begin(), reported[0].end()), a);
  EXPECT_EQ(reported[1], std::vector<std::string>{b});
  EXPECT_EQ(reported[2], std::vector<std::string>{none});
}

TEST(HandleTable, IdsCountersAndCloses) {
  InitVornLibMetrics();
  InitVornLibMetrics();  // a second call changes nothing
  handleMapper m;
  std::atomic<int> closes{0};
  // The number returned names this tunnel. AddFile needs it to tell a handle of the current tunnel
  // from a late one.
  const uint64_t tun = m.OpenTunnel();
  EXPECT_EQ(m.CurrentTunnel(), tun);
  auto h = std::make_shared<fileHandleImpl>("s", "u", "/p", std::make_shared<nullFile>(&closes), true);
  std::string id1 = m.AddFile(h, tun).value();
  std::string id2 =
      m.AddFile(std::make_shared<fileHandleImpl>("s", "u", "/q", std::make_shared<nullFile>(&closes), false), tun)
          .value();
  EXPECT_EQ(id1.size(), 27u);
  EXPECT_NE(id1, id2);
  h->AddBytesRead(10);
  h->AddBytesWritten(4);
  std::string metricsText = RenderMetrics();
  EXPECT_NE(metricsText.find("vornlib_bytes_sent_total"), std::string::npos);

  // Two closes of one id close the file once; the second finds no handle.
  ClosedHandle first, second;
  // Both threads close the same id and either may win, so the test does not assume which. The
  // joins come before the results are read.
  std::thread t1([&] { first = m.CloseHandle(id1); });
  std::thread t2([&] { second = m.CloseHandle(id1); });
  t1.join();
  t2.join();
  EXPECT_EQ(closes.load(), 1);
  // The winner is the result without an error. It must carry the handle's totals and path, while
  // the loser gets ErrHandleNotFound and must not close the file again.
  const ClosedHandle& won = first.Err ? second : first;
  const ClosedHandle& lost = first.Err ? first : second;
  EXPECT_FALSE(won.Err);
  EXPECT_EQ(won.BytesRead, 10);
  EXPECT_EQ(won.BytesWritten, 4);
  EXPECT_EQ(won.Path, "/p");
  EXPECT_EQ(lost.Err, ErrHandleNotFound);
  EXPECT_TRUE(m.CloseBySession("nobody", false, ErrSessionEnded).empty());
  EXPECT_EQ(m.count(), 1);
  EXPECT_EQ(m.CloseAll(ErrLinkDropped), std::vector<std::string>{id2});
  EXPECT_TRUE(m.CloseAll(ErrLinkDropped).empty());
}

// Room for handles: a table takes at most kMaxHandlesPerTunnel, a VFS over all its tables at most
// kMaxHandlesPerVFS, each less under a small limit of open files; a refusal is code 8 and names
// the bound, and room comes back as handles go, whether they were opened or their open failed.
TEST(HandleTable, HandlesKeepToTheTablesAndTheVFSsBound) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    // Under 256 open files a link may hold a quarter, a VFS half of what the reserve leaves.
    struct rlimit small = saved;
    small.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    const HandleBounds b = CurrentHandleBounds();
    // The old limit is restored before the values are checked, so a failed check cannot leave the
    // rest of the process under the small one. The block below keeps to the same order.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(b.perTunnel, (256 - kDescriptorReserve) / 4);
    EXPECT_EQ(b.perVFS, (256 - kDescriptorReserve) / 2);
  }
  {
    // With the reserve's descriptors the last ones free, no handle is opened.
    const int64_t used = static_cast<int64_t>(saved.rlim_cur) - FreeDescriptors();
    struct rlimit tight = saved;
    // Leaves one free descriptor more than the reserve. The first Admit therefore passes; the pipe
    // then takes two, one fewer than the reserve is left, and the second Admit must be refused.
    tight.rlim_cur = static_cast<rlim_t>(used + kDescriptorReserve + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    handleMapper m;
    (void)m.OpenTunnel();
    auto room = m.Admit("reserve");
    int fds[2] = {-1, -1};
    const bool piped = ::pipe(fds) == 0;
    auto none = m.Admit("reserve");
    if (piped) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(room) << room.error().Message();
    ASSERT_TRUE(piped);
    ASSERT_FALSE(none);
    EXPECT_EQ(proto::CodeOf(none.error()), proto::Code::ResourceExhausted);
    EXPECT_NE(none.error().Message().find("the node is short of file descriptors"), std::string::npos)
        << none.error().Message();
  }
  const HandleBounds b = CurrentHandleBounds();
  EXPECT_LE(b.perTunnel, kMaxHandlesPerTunnel);
  EXPECT_LE(b.perVFS, kMaxHandlesPerVFS);

  std::atomic<int> closes{0};
  // Handles are counted per VFS name across all tables, so this test uses a name of its own that
  // other handles do not share.
  const std::string vfs = "caps-" + std::to_string(::getpid());
  // Held by pointer because the references to the tables taken below must stay valid while the
  // vector grows.
  std::vector<std::unique_ptr<handleMapper>> tables;
  std::vector<std::string> ids;
  // Follows the order of a real open: take room, make the file, hand the room to the handle, file
  // the handle. The room then comes back when the handle goes. Returns the refusal at the first
  // Admit that fails, or no error once n handles are in.
  auto fill = [&](handleMapper& m, uint64_t tun, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      auto slot = m.Admit(vfs);
      if (!slot) return slot.error();
      auto h = std::make_shared<fileHandleImpl>("s", "u", "/f", std::make_shared<nullFile>(&closes), false);
      h->KeepSlot(std::move(*slot));
      ids.push_back(m.AddFile(std::move(h), tun).value());
    }
    return Error();
  };
  auto& first = *tables.emplace_back(std::make_unique<handleMapper>());
  const uint64_t tun = first.OpenTunnel();
  ASSERT_FALSE(fill(first, tun, b.perTunnel));
  Error full = fill(first, tun, 1);
  EXPECT_EQ(proto::CodeOf(full), proto::Code::ResourceExhausted);
  EXPECT_EQ(proto::StatusOf(full).message,
            Sprintf("too many files are open on this link (at most %d); close some first", b.perTunnel));
  // A closed handle makes room again, and room taken for an open that failed goes back.
  (void)first.CloseHandle(ids.back());
  ids.pop_back();
  for (int i = 0; i < 3; ++i) {
    // Each round drops its room unused, as a failed open would. The table has a single free place
    // here, so if the first round did not give it back, the second would be refused.
    auto unused = first.Admit(vfs);
    ASSERT_TRUE(unused) << i;
  }
  ASSERT_FALSE(fill(first, tun, 1));

  // More tables of the same VFS fill its bound; the next open of any of them is refused.
  for (int64_t left = b.perVFS - b.perTunnel; left > 0; left -= b.perTunnel) {
    auto& m = *tables.emplace_back(std::make_unique<handleMapper>());
    // The last table may get fewer handles than a link's bound, so that together the tables hold
    // exactly the bound of the VFS.
    ASSERT_FALSE(fill(m, m.OpenTunnel(), std::min(left, b.perTunnel)));
  }
  auto& extra = *tables.emplace_back(std::make_unique<handleMapper>());
  const uint64_t extraTun = extra.OpenTunnel();
  // This table is still empty, so its own bound cannot be the cause of the refusal; it has to come
  // from the total of the VFS.
  full = fill(extra, extraTun, 1);
  EXPECT_EQ(proto::CodeOf(full), proto::Code::ResourceExhausted);
  EXPECT_EQ(proto::StatusOf(full).message,
            Sprintf("too many files are open on VFS %q (at most %d); close some first", vfs, b.perVFS));
  {
    auto other = extra.Admit("another VFS");
    EXPECT_TRUE(other) << "another VFS has its own bound";
  }
  (void)tables[0]->CloseAll(ErrLinkDropped);
  // Closing the first table gave its room back to the VFS, so the table that was just refused can
  // now open a file.
  ASSERT_FALSE(fill(extra, extraTun, 1));
  EXPECT_GE(FreeDescriptors(), kDescriptorReserve);
}

// A handle filed for a tunnel that has ended is closed at once with that tunnel's cause and
// never stored, whether its tunnel's end came first or a later tunnel has the table already.
TEST(HandleTable, AHandleOfAnEndedTunnelIsCutAtOnce) {
  handleMapper m;
  std::atomic<int> closes{0};
  auto newHandle = [&](const char* path) {
    return std::make_shared<fileHandleImpl>("s", "u", path, std::make_shared<nullFile>(&closes), false);
  };
  // Zero means that no tunnel has the table open. It also serves as the number of a tunnel that
  // the table did not hand out, in the last row below.
  EXPECT_EQ(m.CurrentTunnel(), 0u);
  const uint64_t t0 = 0, t1 = m.OpenTunnel();
  (void)m.CloseAll(ErrLinkDropped);
  EXPECT_EQ(m.CurrentTunnel(), 0u);
  const uint64_t t2 = m.OpenTunnel();
  (void)m.CloseAll(ErrLinkShutDown);
  // A late handle is refused with the cause of the latest CloseAll. The tunnel t1 was ended with
  // ErrLinkDropped, but t2 ended after it, so the row for t1 expects ErrLinkShutDown too.
  struct Row {
    const char* name;
    bool reopen;  // a later tunnel opens the table before the handle is filed
    uint64_t tunnel;
    Error cause;
  } rows[] = {
      {"its tunnel ended", false, t2, ErrLinkShutDown},
      {"a later tunnel has the table", true, t1, ErrLinkShutDown},
      {"a tunnel the table never had", false, t0, ErrLinkShutDown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The tunnel opened here stays open for the row after it, so tunnel number 0 is tried against
    // an open table and must still be refused.
    if (row.reopen) (void)m.OpenTunnel();
    const int before = closes.load();
    // Receives the record of the file that AddFile closed itself. The handle has an id although it
    // was not stored, so its close can be recorded like any other.
    ClosedHandle cut;
    auto r = m.AddFile(newHandle("/late"), row.tunnel, &cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.cause);
    EXPECT_EQ(cut.Err, row.cause);
    EXPECT_EQ(cut.Path, "/late");
    EXPECT_EQ(cut.ID.size(), 27u);
    EXPECT_EQ(closes.load(), before + 1);
    EXPECT_EQ(m.count(), 0);
  }

  // A tunnel's end racing its opens: every handle is closed once, by the end or by its own
  // filing, and none stays in the table.
  for (int round = 0; round < 200; ++round) {
    const uint64_t t = m.OpenTunnel();
    const int before = closes.load();
    std::atomic<int> filed{0}, refused{0};
    std::thread opener([&] {
      // Each handle counts as filed or refused by the result of AddFile. If two get in before
      // CloseAll, it reports those two, the other two are closed by AddFile, and the close counter
      // still goes up by four.
      for (int i = 0; i < 4; ++i) (m.AddFile(newHandle("/r"), t) ? filed : refused).fetch_add(1);
    });
    std::vector<std::string> ended = m.CloseAll(ErrLinkDropped);
    // The opener must be done before the counters are compared, since it may still be filing
    // handles after CloseAll has returned.
    opener.join();
    EXPECT_EQ(static_cast<int>(ended.size()), filed.load());
    EXPECT_EQ(filed.load() + refused.load(), 4);
    EXPECT_EQ(closes.load(), before + 4);
    ASSERT_EQ(m.count(), 0);
  }
}

}  // namespace
}  // namespace vorn::server
