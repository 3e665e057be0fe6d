// server_test.cpp — Serve and HandleStop of the server object: two fake heads, three VFS
// definitions (one served to both heads, one with three parallel links, one encrypted), the
// admin web server on a free port, the drain at stop, and the start-up failures.
#include "vornd/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file_io.h"
#include "tests/support/wait.h"
#include "vornd/cfg/oplog.h"
#include "vornd/server/health_reporter.h"
#include "vornd/server/node_test_util.h"

namespace vorn::node {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string readFile(const std::string& p) { return platform::ReadFile(p).value_or(std::string()); }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Staged: a configuration folder prepared through the model and closed again, so that Serve
// opens it as the service does.
class Staged : public ::testing::Test {
 protected:
  void stage(const std::function<void()>& fill, const std::string& bindTo = "127.0.0.1:0", bool https = false) {
    ASSERT_FALSE(cfg::Open());
    auto s = cfg::LoadStoredConfig();
    ASSERT_TRUE(s.has_value());
    s->bindTo = bindTo;
    s->useHttps = https;
    ASSERT_FALSE(s->write());
    fill();
    closeConfig();
  }
  std::string nodeLog() { return readFile(folder.standin() + "/var/lib/quorvelle/vorn/log/vornd/vornd.jsonl"); }
  std::string root(const std::string& name) {
    const std::string p = folder.root() + "/roots/" + name;
    fs::create_directories(p);
    return p;
  }
  std::shared_ptr<nodeDaemon> start() {
    auto srv = NewServer();
    srv->controllerSeam = [](ConnControllerOptions& o) {
      o.retryEvery = 100ms;
      o.reportDebounce = 20ms;
    };
    EXPECT_FALSE(srv->Serve());
    return srv;
  }
  void TearDown() override { closeConfig(); }

  cfg::testutil::TestFolder folder;
};

TEST_F(Staged, ServesEveryVFSToItsHeadsAndDrainsAtStop) {
  Head h1, h2;
  const std::string both = root("both"), wide = root("wide"), enc = root("enc");
  stage([&] {
    setIdentityKey(true);
    saveEndpoint("e1", h1.addr());
    saveEndpoint("e2", h2.addr());
    saveVFS(diskVFS("both", both, {"e1", "e2"}));
    saveVFS(diskVFS("wide", wide, {"e1"}, 3));
    auto e = diskVFS("enc", enc, {"e2"});
    e.Encrypt = true;
    ASSERT_FALSE(e.PassPhrase.Set("enc pass phrase"));
    saveVFS(e);
  });
  auto srv = start();
  ASSERT_TRUE(srv->connCrtl);

  struct Case {
    Head* head;
    std::string vfs;
    std::string node;
    std::string folder;
    int link;
    bool plainOnDisk;
  };
  const std::vector<Case> cases = {{&h1, "both", "e1", both, 0, true},
                                   {&h2, "both", "e2", both, 0, true},
                                   {&h1, "wide", "e1", wide, 2, true},
                                   {&h2, "enc", "e2", enc, 0, false}};
  for (const auto& c : cases) {
    auto t = c.head->tunnel(c.vfs, c.link, c.node);
    ASSERT_TRUE(t) << c.vfs << " toward " << c.node;
    const std::string name = "/from-" + c.node + "-" + std::to_string(c.link) + ".bin";
    const std::string data = "bytes for " + c.vfs + " through " + c.node + std::string(70000, 'x');
    ASSERT_FALSE(upload(t, name, data)) << c.vfs;
    auto names = listNames(t, "/");
    ASSERT_TRUE(names.has_value()) << names.error().Message();
    EXPECT_NE(std::find(names->begin(), names->end(), name.substr(1)), names->end());
    auto back = download(t, name);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, data);
    const std::string stored = readFile(c.folder + name);
    if (c.plainOnDisk)
      EXPECT_EQ(stored, data);
    else
      EXPECT_EQ(stored.find("bytes for"), std::string::npos);
  }
  EXPECT_TRUE(WaitFor([&] { return srv->connCrtl->LinkCounts() == std::pair<int64_t, int64_t>{6, 6}; }));

  // Every operation reached the operations log.
  EXPECT_TRUE(WaitFor([&] {
    auto page = cfg::QueryOpLog({}, {}, "OpenFile", "", "", false, 0, 100);
    return page && page->total >= 4;
  }));
  auto reads = cfg::QueryOpLog({}, {}, "ReadDir", "", "enc", false, 0, 100);
  ASSERT_TRUE(reads.has_value());
  ASSERT_EQ(reads->total, 1);

  // The admin web server answers on "bindTo": the node has no administrator yet, so the set-up
  // door is open and the signed-in API is shut.
  // Serve returns before a slow listener thread has bound; wait for the port.
  ASSERT_TRUE(WaitFor([&] { return srv->boundPort() > 0; }));
  httplib::Client http("127.0.0.1", srv->boundPort());
  auto res = http.Get("/api/v1/dashboard");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"message\":\"not found\",\"type\":\"error\"}\n");
  res = http.Get("/api/setup/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // A file held open by a head holds the stop until the head closes it.
  auto t = h1.tunnel("both", 0, "e1");
  auto handle = openForWrite(t, "/held-open.bin");
  ASSERT_TRUE(handle.has_value());
  std::atomic<bool> closed{false};
  // The head closes its file once the stop has said that it waits for it (the stop blocks on other
  // things first, such as joining the update tasks, so a blocked stop alone is not enough).
  std::thread head([&] {
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return count(nodeLog(), "waiting for open transfers to finish before closing the links") > 0; },
        "the stop waits for the open file"));
    closed = true;
    EXPECT_FALSE(closeHandle(t, *handle));
  });
  ASSERT_FALSE(srv->HandleStop());
  EXPECT_TRUE(closed.load());
  head.join();
  EXPECT_TRUE(fs::exists(both + "/held-open.bin"));
  const std::string log = nodeLog();
  EXPECT_EQ(count(log, "Server started."), 1u);
  EXPECT_EQ(count(log, "waiting for open transfers to finish before closing the links"), 1u);
  EXPECT_EQ(count(log, "open transfers finished; closing the links"), 1u);
  EXPECT_EQ(count(log, "Server stopped."), 1u);
  EXPECT_FALSE(http.Get("/"));  // the web server is gone
}

TEST_F(Staged, HttpsWithoutCertificatesFallsBackAndNoCredentialsStillServe) {
  stage([] {}, "127.0.0.1:0", true);
  auto srv = start();
  // Serve returns before a slow listener thread has bound; wait for the port.
  ASSERT_TRUE(WaitFor([&] { return srv->boundPort() > 0; }));
  httplib::Client http("127.0.0.1", srv->boundPort());
  auto res = http.Get("/api/setup/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_FALSE(srv->HandleStop());  // nothing open: the links close at once
  const std::string log = nodeLog();
  EXPECT_EQ(count(log, "Failed to build TLS config, falling back to HTTP"), 1u);
  EXPECT_EQ(count(log, "Starting HTTP server (HTTPS fallback)"), 1u);
  EXPECT_EQ(count(log, "boot reconcile failed; the retry loop keeps trying"), 1u);
  EXPECT_EQ(count(log, "Server stopped."), 1u);
}

TEST_F(Staged, AddressInUseFailsServe) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string bindTo = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  stage([] {}, bindTo);
  auto srv = NewServer();
  Error err = srv->Serve();
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("listen tcp " + bindTo), std::string::npos) << err.Message();
  ASSERT_TRUE(srv->connCrtl);  // the controller was started and keeps running
  srv->connCrtl->Close(1s);
  cfg::GetLogger()->Flush();
  const std::string log = nodeLog();
  EXPECT_NE(log.find("\"tag\":\"e.Start\""), std::string::npos);
  EXPECT_EQ(count(log, "Server started."), 0u);
}

TEST_F(Staged, ConfigurationThatCannotBeOpenedPrintsOneLine) {
  const std::string file = folder.root() + "/not-a-folder";
  std::ofstream(file) << "x";
  ::setenv("VORN_CONFIG_DIR", (file + "/config").c_str(), 1);
  auto srv = NewServer();
  ::testing::internal::CaptureStdout();
  Error err = srv->Serve();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(out, "Error opening configuration: " + err.Message() + "\n");
  EXPECT_EQ(cfg::GetLogger(), nullptr);
  EXPECT_FALSE(srv->connCrtl);
}

}  // namespace
}  // namespace vorn::node
