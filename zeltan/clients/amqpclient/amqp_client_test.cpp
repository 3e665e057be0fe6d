// Client091 and Client10 against a RabbitMQ broker on loopback (tests/servers/rabbitmq.sh), with the
// broker's AMQP 1.0 plugin for Client10.
#include "zeltan/clients/amqpclient/amqp_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "tests/servers/servers.h"
#include "tests/support/wait.h"
#include "zeltan/clients/amqpclient/amqp091.h"
#include "zeltan/clients/test_logger.h"

namespace vorn::amqpclient {
namespace {

using clients::testing::RecordingLogger;
using testservers::RabbitMQ;

RabbitMQ* Broker(std::string* why) {
  static std::string reason;
  static std::unique_ptr<RabbitMQ> broker = testservers::StartRabbitMQ(&reason);
  *why = reason;
  return broker.get();
}

#define NEED_BROKER()                                                                      \
  std::string why_;                                                                        \
  RabbitMQ* mq = Broker(&why_);                                                            \
  if (!mq) {                                                                               \
    if (testservers::PeersRequired()) FAIL() << "the test broker did not start: " << why_; \
    GTEST_SKIP() << "the test broker did not start: " << why_;                             \
  }

std::string Unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Collect gathers messages until want have arrived or the broker has had ample time.
std::vector<Msg> Collect(amqpBase& c, size_t want) {
  std::vector<Msg> all;
  (void)testsupport::WaitFor(
      [&] {
        for (auto& m : c.GetMessages()) all.push_back(std::move(m));
        return all.size() >= want;
      },
      std::chrono::seconds(10));
  return all;
}

// ExpectRoundTrip watches a new queue, posts text to it and expects it back.
template <class Client>
void ExpectRoundTrip(Client& c, const std::string& text) {
  const std::string q = Unique("trip");
  c.MonitorQueue(q);
  ASSERT_TRUE(c.PostMessage(q, text));
  auto got = Collect(c, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Queue, q);
  EXPECT_EQ(got[0].Message, text);
}

// TrustCA makes the TLS layers trust the broker's certificate for the scope's life.
struct TrustCA {
  explicit TrustCA(const std::string& file) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved = v, had = true;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustCA() {
    if (had)
      ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  std::string saved;
  bool had = false;
};

std::string Base091(const RabbitMQ& mq) { return "amqp://127.0.0.1:" + std::to_string(mq.port) + "/"; }
std::string Base10(const RabbitMQ& mq) { return "amqp://127.0.0.1:" + std::to_string(mq.port); }

// ---- shared parts --------------------------------------------------------------------------------

TEST(RedactURL, HidesOnlyThePassword) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"amqp://u:secret@h:5672/vh", "amqp://u:xxxxx@h:5672/vh"},
      {"amqp://:@h/", "amqp://:xxxxx@h/"},
      {"amqps://u@h/", "amqps://u@h/"},  // no password
      {"amqp://h/p@q", "amqp://h/p@q"},  // "@" in the path is no user information
      {"amqp://u:p:q@h", "amqp://u:xxxxx@h"},
      {"not a url", "not a url"},
  };
  for (const auto& r : rows) EXPECT_EQ(RedactURL(r.in), r.out) << r.in;
}

TEST(AmqpClients, CloseBeforeConnectAndCallsWithoutConnection) {
  auto log = std::make_shared<RecordingLogger>();
  Client091 c091(log);
  Client10 c10(log);
  EXPECT_TRUE(c091.Close());
  EXPECT_TRUE(c10.Close());
  EXPECT_FALSE(c091.PostMessage("q", "x"));
  EXPECT_FALSE(c10.PostMessage("q", "x"));
  c091.MonitorQueue("q");
  c10.MonitorQueue("q");
  EXPECT_TRUE(c091.GetMessages().empty());
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{
                              "info AmqpClient091.Close: connection closed",
                              "info AmqpClient10.Close: connection closed",
                              "error AmqpClient091.PostMessage: not connected",
                              "error AmqpClient10.PostMessage: not connected",
                              "error AmqpClient091.MonitorQueue: not connected",
                              "error AmqpClient10.MonitorQueue: not connected",
                          }));
}

// The closed-connection error is recognised through the chain, never by its text.
TEST(AmqpClients, IsAmqp091ClosedFollowsTheChain) {
  EXPECT_FALSE(isAmqp091Closed(Error()));
  EXPECT_TRUE(isAmqp091Closed(amqp091::ErrClosed));
  EXPECT_TRUE(isAmqp091Closed(Errorf("close: %w", amqp091::ErrClosed)));
  EXPECT_FALSE(isAmqp091Closed(Error::New("Exception (504) Reason: \"channel/connection is not open\"")));
  EXPECT_FALSE(isAmqp091Closed(Error::New("Exception (320) Reason: \"CONNECTION_FORCED\"")));
}

// ---- AMQP 0-9-1 ----------------------------------------------------------------------------------

TEST(Client091, PostMonitorCollectAndClose) {
  NEED_BROKER();
  auto log = std::make_shared<RecordingLogger>();
  Client091 c(log);
  c.URL = Base091(*mq) + "?heartbeat=1&frame_max=10";  // the query has no effect
  c.User = mq->user;
  c.Pass = mq->password;
  ASSERT_TRUE(c.Connect()) << log->All();
  const std::string qa = Unique("a"), qb = Unique("b");
  // Posted before anyone watches: the declaration keeps them in the queue.
  ASSERT_TRUE(c.PostMessage(qa, "first"));
  ASSERT_TRUE(c.PostMessage(qa, "second"));
  auto before = std::chrono::system_clock::now();
  c.MonitorQueue(qa);
  c.MonitorQueue(qb);
  auto got = Collect(c, 2);
  ASSERT_TRUE(c.PostMessage(qb, "to b"));
  for (auto& m : Collect(c, 1)) got.push_back(m);
  ASSERT_EQ(got.size(), 3u) << log->All();
  EXPECT_EQ(got[0].Queue, qa);
  EXPECT_EQ(got[0].Message, "first");
  EXPECT_EQ(got[1].Message, "second");
  EXPECT_EQ(got[2].Queue, qb);
  EXPECT_EQ(got[2].Message, "to b");
  EXPECT_GE(got[0].ReceivedAt, before);
  EXPECT_TRUE(c.GetMessages().empty());  // the list was handed over

  // Close ends the watching tasks: a message posted afterwards stays in the queue.
  EXPECT_TRUE(c.Close());
  Client091 other(log);
  other.URL = c.URL;
  other.User = c.User;
  other.Pass = c.Pass;
  ASSERT_TRUE(other.Connect());
  ASSERT_TRUE(other.PostMessage(qa, "after close"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(c.GetMessages().empty());
  other.MonitorQueue(qa);
  auto late = Collect(other, 1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].Message, "after close");
  EXPECT_TRUE(other.Close());

  // The fields stay; a second Close also answers true, and the closed client refuses to post.
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.PostMessage(qa, "x"));
  const std::string dial = "amqp://vorn:xxxxx@127.0.0.1:" + std::to_string(mq->port) + "/";
  EXPECT_TRUE(log->Has("info AmqpClient091.Connect: connected to " + dial)) << log->All();
  EXPECT_TRUE(log->Has("info AmqpClient091.MonitorQueue: monitoring queue [" + qa + "]"));
  EXPECT_TRUE(log->Has("info AmqpClient091.PostMessage: message posted to [" + qb + "]"));
  EXPECT_TRUE(log->Has("error AmqpClient091.PostMessage: queue declare [" + qa +
                       "] failed: Exception (504) Reason: \"channel/connection is not open\""))
      << log->All();
  EXPECT_FALSE(log->Has(mq->password));
}

TEST(Client091, ConnectFailures) {
  NEED_BROKER();
  const std::string port = std::to_string(mq->port);
  struct Row {
    std::string url, user, pass;
    std::string want;  // the error line, or a prefix of it
  } rows[] = {
      {"amqp://127.0.0.1:" + port + "/", "vorn", "wrong-password",
       "error AmqpClient091.Connect: connect failed (amqp://vorn:xxxxx@127.0.0.1:" + port + "/): Exception (403)"},
      // The user information of URL is dropped: the empty fields log in.
      {"amqp://vorn:" + mq->password + "@127.0.0.1:" + port + "/", "", "",
       "error AmqpClient091.Connect: connect failed (amqp://:xxxxx@127.0.0.1:" + port + "/): Exception (403)"},
      {"amqp://127.0.0.1:1/", "vorn", "pw",
       "error AmqpClient091.Connect: connect failed (amqp://vorn:xxxxx@127.0.0.1:1/): dial tcp 127.0.0.1:1: Connection "
       "refused"},
      {"http://127.0.0.1:" + port + "/", "vorn", "pw",
       "error AmqpClient091.Connect: connect failed (http://vorn:xxxxx@127.0.0.1:" + port +
           "/): AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://127.0.0.1:" + port + "/no-such-vhost", "vorn", mq->password,
       "error AmqpClient091.Connect: connect failed (amqp://vorn:xxxxx@127.0.0.1:" + port + "/no-such-vhost): "},
      {"amqp://127.0.0.1:port/", "vorn", "pw", "error AmqpClient091.Connect: invalid URL: "},
  };
  for (const auto& r : rows) {
    auto log = std::make_shared<RecordingLogger>();
    Client091 c(log);
    c.URL = r.url;
    c.User = r.user;
    c.Pass = r.pass;
    EXPECT_FALSE(c.Connect()) << r.url;
    auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u) << log->All();
    EXPECT_EQ(lines[0].substr(0, r.want.size()), r.want) << lines[0];
    EXPECT_FALSE(log->Has(mq->password)) << lines[0];
    EXPECT_TRUE(c.Close());  // nothing was kept
  }
}

TEST(Client091, VirtualHostAndFieldCredentials) {
  NEED_BROKER();
  auto log = std::make_shared<RecordingLogger>();
  Client091 c(log);
  // Wrong user information in URL does not matter: the fields log in.
  c.URL = "amqp://nobody:nothing@127.0.0.1:" + std::to_string(mq->port) + "/vornvh";
  c.User = mq->user;
  c.Pass = mq->password;
  ASSERT_TRUE(c.Connect()) << log->All();
  ExpectRoundTrip(c, "in the other virtual host");
  EXPECT_TRUE(c.Close());
}

TEST(Client091, AnIdleConnectionKeepsItsHeartbeat) {
  NEED_BROKER();
  auto log = std::make_shared<RecordingLogger>();
  Client091 c(log);
  c.URL = Base091(*mq);
  c.User = mq->user;
  c.Pass = mq->password;
  ASSERT_TRUE(c.Connect());
  const std::string q = Unique("idle");
  c.MonitorQueue(q);
  // The broker proposes 1 s; a silent client would be dropped after two missed beats.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_TRUE(c.PostMessage(q, "still here")) << log->All();
  auto got = Collect(c, 1);
  ASSERT_EQ(got.size(), 1u) << log->All();
  EXPECT_TRUE(c.Close()) << log->All();
}

TEST(Client091, RefusedDeclarationClosesTheOnlyChannel) {
  NEED_BROKER();
  const std::string q = Unique("durable");
  {  // The queue exists as durable.
    auto conn = amqp091::Connection::Dial(
        "amqp://vorn:" + mq->password + "@127.0.0.1:" + std::to_string(mq->port) + "/", amqp091::Config{});
    ASSERT_TRUE(conn) << conn.error().Message();
    auto ch = (*conn)->Channel();
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->QueueDeclare(q, true, false, false, false));
  }
  auto log = std::make_shared<RecordingLogger>();
  Client091 c(log);
  c.URL = Base091(*mq);
  c.User = mq->user;
  c.Pass = mq->password;
  ASSERT_TRUE(c.Connect());
  c.MonitorQueue(q);
  EXPECT_FALSE(c.PostMessage(Unique("other"), "x"));
  EXPECT_TRUE(log->Has("error AmqpClient091.MonitorQueue: queue declare [" + q +
                       "] failed: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable'"))
      << log->All();
  EXPECT_TRUE(log->Has("] failed: Exception (504) Reason: \"channel/connection is not open\"")) << log->All();
  EXPECT_TRUE(c.Close());
  ASSERT_TRUE(c.Connect());  // a new Connect opens a new channel
  EXPECT_TRUE(c.PostMessage(Unique("other"), "x"));
  EXPECT_TRUE(c.Close());
}

TEST(Client091, TLSChecksTheCertificate) {
  NEED_BROKER();
  auto log = std::make_shared<RecordingLogger>();
  Client091 c(log);
  c.URL = "amqps://localhost:" + std::to_string(mq->tlsPort) + "/";
  c.User = mq->user;
  c.Pass = mq->password;
  EXPECT_FALSE(c.Connect());  // the broker's certificate is not among the system's roots
  EXPECT_TRUE(log->Has("error AmqpClient091.Connect: connect failed (amqps://vorn:xxxxx@localhost:")) << log->All();
  TrustCA trust(mq->caFile);
  ASSERT_TRUE(c.Connect()) << log->All();
  ExpectRoundTrip(c, "over TLS");
  EXPECT_TRUE(c.Close());
}

// ---- AMQP 1.0 ------------------------------------------------------------------------------------

TEST(Client10, RoundTripGivesTheText) {
  NEED_BROKER();
  auto log = std::make_shared<RecordingLogger>();
  Client10 c(log);
  c.URL = Base10(*mq);  // no user: ANONYMOUS
  ASSERT_TRUE(c.Connect()) << log->All();
  const std::string a = Unique("ten-a"), b = Unique("ten-b");
  // The 0-9-1 client declares both queues; its post arrives as a data section.
  Client091 feeder(log);
  feeder.URL = Base091(*mq);
  feeder.User = mq->user;
  feeder.Pass = mq->password;
  ASSERT_TRUE(feeder.Connect());
  ASSERT_TRUE(feeder.PostMessage(a, "from 0-9-1"));
  ASSERT_TRUE(feeder.PostMessage(b, "")) << log->All();
  c.MonitorQueue(a);
  auto got = Collect(c, 1);
  ASSERT_TRUE(c.PostMessage(a, "from 1.0"));  // an AMQP string value
  for (auto& m : Collect(c, 1)) got.push_back(m);
  c.MonitorQueue(b);
  for (auto& m : Collect(c, 1)) got.push_back(m);
  ASSERT_EQ(got.size(), 3u) << log->All();
  EXPECT_EQ(got[0].Queue, a);
  EXPECT_EQ(got[0].Message, "from 0-9-1");
  EXPECT_EQ(got[1].Message, "from 1.0");
  EXPECT_EQ(got[2].Queue, b);
  EXPECT_EQ(got[2].Message, "");
  EXPECT_TRUE(c.GetMessages().empty());
  EXPECT_TRUE(feeder.Close());

  // Close ends the receiving task: a later message is not taken.
  EXPECT_TRUE(c.Close());
  Client10 other(log);
  other.URL = c.URL;
  ASSERT_TRUE(other.Connect());
  ASSERT_TRUE(other.PostMessage(a, "after close"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(c.GetMessages().empty());
  other.MonitorQueue(a);
  auto late = Collect(other, 1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].Message, "after close");
  EXPECT_TRUE(other.Close());
  EXPECT_TRUE(c.Close());  // a second Close
  EXPECT_TRUE(log->Has("info AmqpClient10.Connect: connected to " + Base10(*mq)));
  EXPECT_TRUE(log->Has("info AmqpClient10.MonitorQueue: monitoring queue [" + a + "]"));
  EXPECT_TRUE(log->Has("info AmqpClient10.PostMessage: message posted to [" + a + "]"));
}

TEST(Client10, Logins) {
  NEED_BROKER();
  const std::string hostport = "127.0.0.1:" + std::to_string(mq->port);
  struct Row {
    std::string url, user, pass;
    bool ok;
    std::string line;  // the first line, or a prefix of it
  } rows[] = {
      {"amqp://" + hostport, mq->user, mq->password, true,
       "info AmqpClient10.Connect: connected to amqp://" + hostport},
      {"amqp://" + hostport, "", "ignored without a user", true, "info AmqpClient10.Connect: connected to"},
      {"amqp://" + hostport, mq->user, "wrong-password", false,
       "error AmqpClient10.Connect: connect failed (amqp://" + hostport + "): "},
      // User information in URL wins over the fields.
      {"amqp://vorn:" + mq->password + "@" + hostport, "nobody", "wrong", true,
       "info AmqpClient10.Connect: connected to amqp://vorn:xxxxx@" + hostport},
      {"amqp://vorn:wrong@" + hostport, mq->user, mq->password, false,
       "error AmqpClient10.Connect: connect failed (amqp://vorn:xxxxx@" + hostport + "): "},
      {"amqp://127.0.0.1:1", "", "", false, "error AmqpClient10.Connect: connect failed (amqp://127.0.0.1:1): "},
      {"http://" + hostport, "", "", false,
       "error AmqpClient10.Connect: connect failed (http://" + hostport + "): unsupported scheme \"http\""},
  };
  for (const auto& r : rows) {
    auto log = std::make_shared<RecordingLogger>();
    Client10 c(log);
    c.URL = r.url;
    c.User = r.user;
    c.Pass = r.pass;
    EXPECT_EQ(c.Connect(), r.ok) << r.url << "\n" << log->All();
    auto lines = log->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, r.line.size()), r.line) << lines[0];
    EXPECT_FALSE(log->Has(mq->password)) << log->All();
    if (r.ok) {
      const std::string q = Unique("login");
      EXPECT_TRUE(c.PostMessage(q, "x")) << log->All();
    }
    EXPECT_TRUE(c.Close());
  }
}

TEST(Client10, TLSSchemesCheckTheCertificate) {
  NEED_BROKER();
  const std::string hostport = "localhost:" + std::to_string(mq->tlsPort);
  {
    auto log = std::make_shared<RecordingLogger>();
    Client10 c(log);
    c.URL = "amqps://" + hostport;
    EXPECT_FALSE(c.Connect());
    EXPECT_TRUE(log->Has("error AmqpClient10.Connect: connect failed (amqps://" + hostport + "): ")) << log->All();
  }
  TrustCA trust(mq->caFile);
  for (const char* scheme : {"amqps://", "amqp+ssl://"}) {
    auto log = std::make_shared<RecordingLogger>();
    Client10 c(log);
    c.URL = scheme + hostport;
    c.User = mq->user;
    c.Pass = mq->password;
    ASSERT_TRUE(c.Connect()) << scheme << "\n" << log->All();
    ExpectRoundTrip(c, "over TLS");
    EXPECT_TRUE(c.Close());
  }
}

}  // namespace
}  // namespace vorn::amqpclient
