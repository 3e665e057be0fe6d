// conn_limits_test.cpp — the node's web server under clients that hold connections or send large
// bodies: slow request heads and idle connections past the connection cap leave a signed-in
// administrator's request answered, and are closed by the node; a body without a valid token is
// refused from the request head, unread, with memory bounded; the bodies held at once keep to a
// budget.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/wait.h"
#include "tests/webserver/node_process.h"

namespace vorn::webtest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uint64_t kDeclared = 99u << 20;

// A sanitizer build keeps freed memory in quarantine and gives every task large bookkeeping, so
// its peak after thousands of connections says nothing about what the node keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakCounts = false;
#else
constexpr bool kPeakCounts = true;
#endif

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool sendText(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// closedByPeer: the node ended the connection (end of stream or reset) before the deadline;
// whatever it answered first is read and dropped.
bool closedByPeer(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[4096];
    const ssize_t r = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
  }
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// readAnswer reads one answer (its head, then "Content-Length" bytes or up to the end), at most
// 60 s on a quiet machine (stretched under load).
Answer readAnswer(int fd) {
  std::string in;
  const auto end = std::chrono::steady_clock::now() + testsupport::Scaled(60s);
  Answer a;
  size_t headEnd = std::string::npos, want = std::string::npos;
  while (std::chrono::steady_clock::now() < end) {
    if (headEnd != std::string::npos && want != std::string::npos && in.size() >= headEnd + want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char b[16384];
    const ssize_t r = ::recv(fd, b, sizeof b, 0);
    if (r <= 0) break;
    in.append(b, static_cast<size_t>(r));
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      headEnd += 4;
      a.head = in.substr(0, headEnd);
      if (a.head.starts_with("HTTP/1.1 100")) {  // an interim answer alone
        a.status = 100;
        return a;
      }
      const size_t cl = a.head.find("Content-Length: ");
      if (cl != std::string::npos) want = std::stoul(a.head.substr(cl + 16));
    }
  }
  if (headEnd == std::string::npos) return a;
  a.status = std::stoi(a.head.substr(9, 3));
  a.body = in.substr(headEnd, want == std::string::npos ? std::string::npos : want);
  return a;
}

// vmHWM: the peak resident memory of a process (KiB).
uint64_t vmHWM(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// postHead: the head of a POST of n bytes, with the extra header lines given.
std::string postHead(const std::string& path, uint64_t n, const std::string& extra = "") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(n) + "\r\n" +
         extra + "\r\n";
}

// sendUntilAnswered sends the head and then body bytes (up to n) until the node answers; it gives
// the answer and how many body bytes went out before it came.
std::pair<Answer, uint64_t> sendUntilAnswered(int port, const std::string& head, uint64_t n) {
  const int fd = dial(port);
  if (fd < 0 || !sendText(fd, head)) return {};
  const std::string chunk(256 << 10, 'a');
  uint64_t sent = 0;
  while (sent < n) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
    const ssize_t w = ::send(fd, chunk.data(), std::min<uint64_t>(chunk.size(), n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno != EAGAIN) break;
    if (w > 0) sent += static_cast<uint64_t>(w);
  }
  Answer a = readAnswer(fd);
  ::close(fd);
  return {a, sent};
}

struct SignedIn {
  NodeProcess node;
  std::string token;
  void start() {
    ASSERT_FALSE(node.Stage());
    ASSERT_FALSE(node.Start());
    AdminSession s(node);
    ASSERT_TRUE(s.setUp("admin", "admin-pass-1"));
    token = s.token;
  }
  // infoAnswers: a signed-in GET on a connection of its own is answered with 200 (within 10 s on a
  // quiet machine, stretched under load).
  bool infoAnswers() const {
    auto cli = node.Client();
    cli->set_connection_timeout(testsupport::Scaled(10s));
    cli->set_read_timeout(testsupport::Scaled(10s));
    auto r = cli->Get("/api/v1/system/info", {{"Authorization", "Bearer " + token}});
    return r && r->status == 200;
  }
};

// Slow request heads (one byte every 0.5 s, never finished) and idle connections, together more
// than the node serves at once: the administrator's requests are still answered, the slow heads
// are cut by the head deadline although bytes keep coming, and the idle ones are closed.
TEST(NodeConnections, SlowAndIdleClientsLeaveTheAdminAnswered) {
  SignedIn n;
  ASSERT_NO_FATAL_FAILURE(n.start());
  const uint64_t before = vmHWM(n.node.pid());

  std::vector<int> slow, idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = dial(n.node.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "GET /api/v1/system/info HTTP/1.1\r\nX-Slow: "));
    slow.push_back(fd);
  }
  // 2,000 idle connections (fewer where the descriptor limit cannot be raised that far).
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
  const int idleCount = static_cast<int>(std::min<rlim_t>(2000, lim.rlim_cur - 400));
  for (int i = 0; i < idleCount; ++i) {
    const int fd = dial(n.node.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(500ms);
    }
  });

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(n.infoAnswers()) << "request " << i;
    std::this_thread::sleep_for(1s);
  }
  // The node ends every held connection on its own while the slow ones still send.
  const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(30s);
  size_t slowOpen = 0, idleOpen = 0;
  for (int fd : slow) slowOpen += closedByPeer(fd, until) ? 0 : 1;
  for (int fd : idle) idleOpen += closedByPeer(fd, until) ? 0 : 1;
  done = true;
  trickle.join();
  EXPECT_EQ(slowOpen, 0u);
  EXPECT_EQ(idleOpen, 0u);
  EXPECT_TRUE(n.infoAnswers());
  for (int fd : slow) ::close(fd);
  for (int fd : idle) ::close(fd);
  // Loose: held connections cost the node little (no body, a bounded head each).
  if (kPeakCounts) {
    EXPECT_LT(vmHWM(n.node.pid()) - before, 256u * 1024);
  }
  EXPECT_EQ(n.node.Stop(), 0);
}

// A body without a valid token is answered 401 from its head, before the node read it, and the
// node's memory stays far below what 16 such bodies would take.
TEST(NodeConnections, BodiesWithoutAValidTokenAreRefusedUnread) {
  SignedIn n;
  ASSERT_NO_FATAL_FAILURE(n.start());
  const uint64_t before = vmHWM(n.node.pid());

  struct Case {
    std::string extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "missing or malformed jwt"},
      {"Authorization: Bearer a.b.c\r\n", "invalid or expired jwt"},
      {"Expect: 100-continue\r\n", "missing or malformed jwt"},
  };
  for (const auto& c : cases) {
    std::vector<std::thread> clients;
    std::vector<std::pair<Answer, uint64_t>> got(16);
    for (size_t i = 0; i < got.size(); ++i)
      clients.emplace_back([&, i] {
        got[i] = sendUntilAnswered(n.node.port(), postHead("/api/v1/backup/import", kDeclared, c.extra), kDeclared);
      });
    for (auto& t : clients) t.join();
    for (const auto& [a, sent] : got) {
      EXPECT_EQ(a.status, 401) << c.extra << a.head;
      EXPECT_EQ(json::parse(a.body, nullptr, false), json({{"message", c.message}, {"type", "error"}})) << a.body;
      EXPECT_LT(sent, kDeclared) << "the answer came only after the whole body";
    }
  }
  EXPECT_LT(vmHWM(n.node.pid()) - before, 256u * 1024);
  EXPECT_TRUE(n.infoAnswers());
  EXPECT_EQ(n.node.Stop(), 0);
}

// With a valid token: a body above the largest one is refused from its head; a large one holds
// its share of the budget while it comes in, so a second one is refused with 503 until the first
// has gone; ordinary bodies still pass meanwhile. At the connection cap with every connection
// busy, a new one is refused.
TEST(NodeConnections, BodiesHeldAtOnceKeepToABudget) {
  SignedIn n;
  ASSERT_NO_FATAL_FAILURE(n.start());
  const std::string bearer = "Authorization: Bearer " + n.token + "\r\n";
  const std::string expect = bearer + "Expect: 100-continue\r\n";
  auto open = [&](uint64_t length) {
    const int fd = dial(n.node.port());
    EXPECT_TRUE(sendText(fd, postHead("/api/v1/backup/inspect", length, expect)));
    return std::make_pair(fd, readAnswer(fd));
  };

  auto [big, bigA] = open(200u << 20);
  EXPECT_EQ(bigA.status, 413);
  EXPECT_EQ(json::parse(bigA.body, nullptr, false)["message"], "the request body is larger than this node accepts");
  ::close(big);

  auto [first, firstA] = open(kDeclared);
  ASSERT_EQ(firstA.status, 100) << firstA.head;
  auto [second, secondA] = open(kDeclared);
  EXPECT_EQ(secondA.status, 503);
  EXPECT_EQ(json::parse(secondA.body, nullptr, false)["message"],
            "too many request bodies are being received at once, please try again shortly");
  ::close(second);
  auto cli = n.node.Client();
  auto patched = cli->Patch("/api/v1/profile", {{"Authorization", "Bearer " + n.token}},
                            R"({"email":"admin@example.net"})", "application/json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->status, 200) << patched->body;

  ::close(first);  // its reservation ends with its request
  int status = 0;
  (void)testsupport::WaitFor([&] {
    auto [again, againA] = open(kDeclared);
    status = againA.status;
    ::close(again);
    return status == 100;
  });
  EXPECT_EQ(status, 100);
  EXPECT_EQ(json::parse(cli->Get("/api/v1/profile", {{"Authorization", "Bearer " + n.token}})->body)["email"],
            "admin@example.net");
  cli.reset();  // its connection would be the idle one the node closes for a newer one

  // Every connection the node serves at once busy with a request (each waits for its small
  // body): a further one is refused with 503 and the node's message, and served again after.
  // The connections are opened from several threads at once: each waits for its body only for
  // the node's grace of 10 s, so on a slow machine ones opened one after another would end before
  // the last is open. Should opening them still take longer than that, the node has rightly freed
  // a slot, and the refusal cannot be shown on this machine.
  constexpr int kCap = 512, kOpeners = 16;
  std::vector<int> busy(kCap, -1);
  std::vector<int> answered(kCap, 0);
  const auto opening = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> openers;
    for (int t = 0; t < kOpeners; ++t)
      openers.emplace_back([&, t] {
        for (int i = t; i < kCap; i += kOpeners) {
          auto [fd, a] = open(16);
          busy[i] = fd;
          answered[i] = a.status;
        }
      });
    for (auto& t : openers) t.join();
  }
  for (int i = 0; i < kCap; ++i) ASSERT_EQ(answered[i], 100) << i;
  const int extra = dial(n.node.port());
  ASSERT_TRUE(sendText(extra, "GET /api/v1/system/info HTTP/1.1\r\nHost: node\r\n" + bearer + "\r\n"));
  const Answer refused = readAnswer(extra);
  ::close(extra);
  const auto took = std::chrono::steady_clock::now() - opening;
  if (took < 8s) {
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(json::parse(refused.body, nullptr, false),
              json({{"message", "too many connections, please try again shortly"}, {"type", "error"}}));
  } else {
    std::printf("opening %d connections took %.1f s, past the node's grace for a body: refusal not checked\n", kCap,
                std::chrono::duration<double>(took).count());
  }
  for (int fd : busy) ::close(fd);
  EXPECT_TRUE(testsupport::Eventually([&] { return n.infoAnswers(); }, "the node serves again"));
  EXPECT_EQ(n.node.Stop(), 0);
}

// One client sends one large archive after another, each on a new connection whose head goes
// out the moment the answer to the last one is in: every one is admitted, read and answered by
// the archive route itself (413), none is turned away because the body it had answered before
// still held the budget.
TEST(NodeConnections, LargeBodiesOneAfterAnotherEachGetTheirOwnAnswer) {
  SignedIn n;
  ASSERT_NO_FATAL_FAILURE(n.start());
  const std::string prefix = R"({"contentBase64":")", suffix = "\"}";
  const uint64_t fill = 92274688 + 1024;  // just over the largest archive text
  const std::string head = postHead("/api/v1/backup/inspect", prefix.size() + fill + suffix.size(),
                                    "Authorization: Bearer " + n.token + "\r\nExpect: 100-continue\r\n");
  const std::string chunk(1 << 20, 'A');
  int fd = dial(n.node.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendText(fd, head));
  for (int i = 0; i < 4; ++i) {
    const Answer admitted = readAnswer(fd);
    ASSERT_EQ(admitted.status, 100) << i << " " << admitted.head << admitted.body;
    bool sent = sendText(fd, prefix);
    for (uint64_t left = fill; left > 0 && sent;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      sent = sendText(fd, chunk.substr(0, k));
      left -= k;
    }
    ASSERT_TRUE(sent && sendText(fd, suffix)) << i;
    const Answer a = readAnswer(fd);
    // The next connection is opened only now: one opened before would sit idle for as long as
    // the node takes to read this body, and the node rightly closes an idle connection. A
    // loopback connect takes microseconds, far less than giving back a body of this size did.
    if (i < 3) {
      const int next = dial(n.node.port());
      ASSERT_GE(next, 0);
      ASSERT_TRUE(sendText(next, head)) << i;
      ::close(fd);
      fd = next;
    }
    EXPECT_EQ(a.status, 413) << i << " " << a.head << a.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false)["message"], "that archive is larger than this node will process")
        << i << " " << a.body;
  }
  ::close(fd);
  EXPECT_TRUE(n.infoAnswers());
  EXPECT_EQ(n.node.Stop(), 0);
}

}  // namespace
}  // namespace vorn::webtest
