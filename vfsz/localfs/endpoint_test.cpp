/*
 * Drives the breaker and the probe on a fake clock, so the 5, 30 and 120 second limits pass
 * without waiting. The fixture clears the process-wide state around each of its tests, and hooks()
 * then installs the clock and the port to dial. Loopback listeners stand for a live or a dead
 * server, and the dial count shows whether an answer came from the network or from memory. The
 * last two tests go through New, where probe and breaker work together.
 */
#include "vfsz/localfs/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/format.h"
#include "platform/sys_error.h"
#include "tests/support/temp_dir.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/errors.h"

namespace vorn::localfs {
namespace {

using namespace std::chrono_literals;

// A fake clock the breaker and the probe read.
struct FakeClock {
  // Shared with the function fn() returns, so advance() also moves the time seen by the copy
  // already installed in the hooks.
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000'000'000);
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
  std::function<TimePoint()> fn() const {
    auto p = ns;
    return
        [p] { return TimePoint{} + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(p->load())); };
  }
};

// A TCP listener on 127.0.0.1 on a free port; with close() its port becomes a closed one.
class Listener {
 public:
  // The zero port in the address lets the kernel choose a free one, which getsockname then reads
  // back. Nothing calls accept: the kernel completes connections into the backlog, which is enough
  // for a dial to succeed.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  // Clearing fd_ makes a second call do nothing, so the destructor cannot close a descriptor
  // number that has since been reused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port = 0;

 private:
  int fd_ = -1;
};

class EndpointTest : public ::testing::Test {
 protected:
  // Reset on both sides, because the tables, the hooks and the dial count outlive a single test
  // and would carry over into the next.
  void SetUp() override { ResetEndpointStateForTest(); }
  void TearDown() override { ResetEndpointStateForTest(); }
  void hooks(int port) { SetEndpointHooksForTest(EndpointHooks{clock.fn(), port, std::chrono::milliseconds(3000)}); }
  FakeClock clock;
};

// Needs no fixture, since the functions called here neither read nor change the shared tables.
TEST(Endpoint, HostsKeysAndAddresses) {
  struct Case {
    const char* volume;
    const char* host;
  } cases[] = {
      {"\\\\?\\UNC\\host\\share", "host"},
      {"\\\\host\\share", "host"},
      {"//host/share", "host"},
      {"\\\\?\\unc\\h2\\s", "h2"},
      {"\\\\.\\pipe\\x", ""},
      {"\\\\?\\C:\\x", ""},
      {"C:", ""},
      {"", ""},
      {"/srv/data", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(uncHost(c.volume), c.host) << c.volume;
  EXPECT_EQ(probeAddress("fe80::1", 445), "[fe80::1]:445");
  EXPECT_EQ(probeAddress("files.example", 445), "files.example:445");
  EXPECT_EQ(breakerKey("D:\\data"), "D:");
  EXPECT_EQ(breakerKey("\\\\host\\share\\exports"), "\\\\host\\share");
  EXPECT_EQ(breakerKey("/srv/data"), "/srv/data");

  EXPECT_FALSE(isEndpointUnavailableError({}));
  EXPECT_TRUE(isEndpointUnavailableError(Errorf("x: %w", vfsz::ErrStorageEndpointUnavailable)));
  for (int code : {51, 53, 55, 59, 64, 67, 121, 240, 1203, 1231, 1232})
    EXPECT_TRUE(isEndpointUnavailableError(Errorf("stat: %w", platform::WinError("stat", "\\\\h\\s", code, "net"))))
        << code;
  // Access denied and a missing file are answers from a storage that works, so they must not count
  // as an endpoint failure.
  EXPECT_FALSE(isEndpointUnavailableError(platform::WinError("stat", "x", 5, "Access is denied.")));
  EXPECT_FALSE(isEndpointUnavailableError(platform::SysError("stat", "/x", ENOENT)));
  // A plain errno counts too when it stands for a network failure.
  EXPECT_TRUE(isEndpointUnavailableError(platform::SysError("stat", "/x", EHOSTUNREACH)));
}

// Timeline from the first report: refused at 0 and 29 s, trial at 31 s, still blocked at 150 s
// (119 s into the trial), new trial at 152 s (121 s after the first began).
TEST_F(EndpointTest, BreakerStates) {
  hooks(ProbePort);
  const std::string key = "\\\\h\\s";
  EXPECT_TRUE(breakerAllows(key).allowed);
  Error down = platform::WinError("stat", "\\\\h\\s", 53, "The network path was not found.");
  breakerReport(key, down);
  auto refused = breakerAllows(key);
  EXPECT_FALSE(refused.allowed);
  // The breaker hands back the reported error itself, without wrapping it.
  EXPECT_EQ(refused.err, down);
  clock.advance(29s);
  EXPECT_FALSE(breakerAllows(key).allowed);
  clock.advance(2s);
  EXPECT_TRUE(breakerAllows(key).allowed);   // the trial
  EXPECT_FALSE(breakerAllows(key).allowed);  // others wait for it
  clock.advance(119s);
  EXPECT_FALSE(breakerAllows(key).allowed);
  clock.advance(2s);
  EXPECT_TRUE(breakerAllows(key).allowed);  // a trial that never reported stops blocking
  breakerReport(key, platform::WinError("stat", "x", 5, "Access is denied."));
  EXPECT_TRUE(breakerAllows(key).allowed);  // any other outcome closes the key
  breakerReport(key, down);
  // Success closes the key at once; the clock has not moved, so the 30 seconds cannot have run
  // out.
  breakerReport(key, {});
  EXPECT_TRUE(breakerAllows(key).allowed);
}

TEST_F(EndpointTest, ProbeDialsALiveListenerAndRemembersIt) {
  Listener l;
  hooks(l.port);
  // An Error is true when it holds a failure, so EXPECT_FALSE here means the probe succeeded.
  EXPECT_FALSE(probeEndpoint("//127.0.0.1/share/dir"));
  EXPECT_EQ(probeDialCountForTest(), 1);
  EXPECT_FALSE(probeEndpoint("//127.0.0.1/share/other"));  // within 5 s: no dial
  EXPECT_EQ(probeDialCountForTest(), 1);
  // One second past ProbeMemory, so the next probe has to dial again.
  clock.advance(6s);
  EXPECT_FALSE(probeEndpoint("\\\\127.0.0.1\\share"));
  EXPECT_EQ(probeDialCountForTest(), 2);
  // Local roots are never dialled.
  EXPECT_FALSE(probeEndpoint("/srv/data"));
  EXPECT_FALSE(probeEndpoint("C:\\data"));
  EXPECT_EQ(probeDialCountForTest(), 2);
}

TEST_F(EndpointTest, ClosedPortBlocksConstructionsForThirtySeconds) {
  int closedPort;
  {
    // The inner scope closes the listener but keeps its number, leaving a port on which nothing
    // listens.
    Listener l;
    closedPort = l.port;
  }
  hooks(closedPort);
  const std::string root = "//127.0.0.1/share";
  Error e = probeEndpoint(root);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, vfsz::ErrStorageEndpointUnavailable));
  // Compares only the start of the message, because the text after the port comes from the system.
  EXPECT_EQ(e.Message().rfind("storage endpoint unavailable: host 127.0.0.1 is not reachable on TCP port " +
                                  std::to_string(closedPort) + ": ",
                              0),
            0u)
      << e.Message();

  // The direct probe above left the breaker untouched, so this construction meets a closed key and
  // fails on a probe of its own, which opens the key.
  auto first = New({WithRoot(root)});
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().Message().find("is not reachable on TCP port"), std::string::npos);
  const int dials = probeDialCountForTest();
  // A folder below the same share has the same volume and so the same breaker key.
  auto second = New({WithRoot(root + "/sub")});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), first.error().Message());  // the remembered error, no dial
  EXPECT_EQ(probeDialCountForTest(), dials);
  // Past the 30 seconds one trial is let through; failed probes are not remembered, so it dials
  // exactly once more.
  clock.advance(31s);
  auto third = New({WithRoot(root)});
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(probeDialCountForTest(), dials + 1);
}

TEST_F(EndpointTest, ProbeOfTheBackEndOpensAndClosesItsKey) {
  hooks(ProbePort);
  const testsupport::TempDir scratch("vorn-probe");
  const std::string& root = scratch.path();
  auto fs = NewLocalFS({WithRoot(root)});
  ASSERT_TRUE(fs.has_value());
  EXPECT_EQ(probeDialCountForTest(), 0);  // a local root is never dialled
  // A root whose volume failed with a network code blocks constructions, wrapped as unavailable.
  breakerReport(breakerKey(root),
                platform::WinError("stat", root, 64, "The specified network name is no longer available."));
  // The breaker remembers the plain code 64 error; the sentinel and its text in front are added on
  // the way out of New.
  auto refused = New({WithRoot(root)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), vfsz::ErrStorageEndpointUnavailable));
  EXPECT_EQ(refused.error().Message(),
            "storage endpoint unavailable: stat " + root + ": The specified network name is no longer available.");
  // A successful probe lifts the block at once.
  EXPECT_FALSE((*fs)->Probe(Context{}));
  // The fake clock has stood still since the failure was reported, so only the probe's success can
  // have closed the key.
  EXPECT_TRUE(New({WithRoot(root)}).has_value());
}

}  // namespace
}  // namespace vorn::localfs
