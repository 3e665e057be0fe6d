// systemd_test.cpp — the systemd form: the unit file of a registration (a golden file) and the
// notification datagrams, received on a real unix datagram socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/file_io.h"
#include "platform/systemd_unit.h"

namespace vorn::platform {
namespace {

TEST(Systemd, UnitTextMatchesTheGoldenFile) {
  ServiceConfig cfg;
  cfg.Name = "vornd";
  cfg.DisplayName = "Quorvelle Vorn Daemon";
  cfg.Description = "The node's service.";
  cfg.StartType = ServiceAutoStart;
  // The space, '%', '$' and quotes in the program path exercise every kind of quoting except the
  // backslash, while "serve" needs none and stays bare.
  cfg.CommandLine = {"/opt/quorvelle/vorn 3/vornd%$\"x\"", "serve"};
  // Only the first delay shows in the unit text, as RestartSec=5.
  cfg.RestartDelays = {std::chrono::milliseconds(5000), std::chrono::milliseconds(30000),
                       std::chrono::milliseconds(60000)};
  cfg.ResetPeriod = std::chrono::seconds(120);
  const char* src = std::getenv("VORN_SOURCE_DIR");
  const std::string golden =
      ReadFile(std::string(src ? src : ".") + "/platform/testdata/vornd.service").value_or(std::string());
  // A golden file that cannot be read becomes an empty string, so this stops the test before a
  // misleading comparison.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(SystemdUnitText(cfg), golden);
  EXPECT_EQ(SystemdQuote("a b"), "\"a b\"");
  EXPECT_EQ(SystemdQuote("c:\\x"), "\"c:\\\\x\"");
}

TEST(Systemd, NotificationsReachTheSocket) {
  // The process id keeps test runs going on at the same time from sharing a socket.
  const std::string path = "/tmp/notify-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Binding comes before the sends: the kernel then queues the datagrams, so one thread can send
  // both and read them afterwards.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(SdNotify("READY=1"));  // no socket: nothing sent, nothing fails
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_FALSE(SdNotify("READY=1\nSTATUS=Running"));
  EXPECT_FALSE(SdNotify("STOPPING=1"));
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A failed recv gives -1, which is raised to 0 so that the comparison fails on an empty string
  // instead of building one of enormous length.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "READY=1\nSTATUS=Running");
  n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "STOPPING=1");
  ::setenv("NOTIFY_SOCKET", "/tmp/no-such-notify-socket", 1);
  // An Error is true when it holds a failure; nothing is bound at this path, so the send must
  // report one.
  EXPECT_TRUE(SdNotify("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace vorn::platform
