// web_launcher — `vornd serve` over a temporary configuration folder, for the browser tests of
// the web application. Options seed the configuration before the node starts:
//   --vfs N     N Disk VFS definitions under the temporary folder, served to one remote endpoint
//               on a loopback port that nothing listens on
//   --oplog N   N operations-log records, one a second back from now, every tenth an error
//   --small-disk MiB  the configuration folder on a tmpfs of that size of its own (so its file
//               system runs low on space); exits 3 when the tmpfs cannot be mounted
//   --sshd 1    an SFTP server on loopback (tests/servers' sshd) for the node's storage: its
//               "sshdPort", "sshdUser", "sshdPassword", "sshdRoot" and "sshdHostKey" (the SHA-256
//               fingerprint of its host key) are printed before the port; exits 4 when it does
//               not start
// It prints "port=<n>" and "config=<folder>" on their own lines, then serves until its standard
// input closes, and stops the node. A line "restart" on its input stops the node and starts it
// again over the same folder; then it prints "restarted=http" or "restarted=https" (how the node
// answers now), or "restarted=failed". A line "stop" stops the node and prints "stopped=ok" (or
// "stopped=failed"), and a line "start" then starts it again over the same folder and port and
// prints "started=" with the scheme, as "restarted=" does, so that a test can look at the
// application while no node answers.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "tests/servers/servers.h"
#include "tests/servers/small_disk.h"
#include "tests/webserver/node_process.h"
#include "vornd/cfg/oplog.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/vfs_config.h"

namespace {

vorn::Error seed(const vorn::webtest::NodeProcess& n, int vfs, int oplog) {
  using namespace vorn;
  if (vfs > 0) {
    cfg::RemoteEndpoint ep;
    ep.ID = "quiet-head";
    ep.DialAddr = "127.0.0.1:" + std::to_string(testservers::FreeLoopbackPort());
    if (Error e = ep.Save(true)) return e;
    for (int i = 0; i < vfs; ++i) {
      cfg::VFSConfig d;
      d.ID = "disk-" + std::to_string(i);
      d.Name = "Disk " + std::to_string(i);
      d.Type = "Disk";
      d.Target = n.root() + "/disks/" + std::to_string(i);
      std::filesystem::create_directories(d.Target);
      d.Permissions = {"DirList", "FileGet"};
      d.RemoteEndpointIDs = {ep.ID};
      if (Error e = d.Save(true)) return e;
    }
  }
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < oplog; ++i) {
    vfsz::FsOpRecord r;
    r.TimeStamp = now - std::chrono::seconds(i + 1);
    r.Op = i % 2 ? "Open" : "Rename";
    r.User = "user" + std::to_string(i % 3);
    r.VfsName = "disk-0";
    r.Src = "/file-" + std::to_string(i);
    if (r.Op == "Rename") r.Dst = "/moved-" + std::to_string(i);
    r.BytesRecv = 1024 * i;
    r.TimeTaken = std::chrono::microseconds(1500);
    if (i % 10 == 0) r.Err = Error::New("permission denied");
    cfg::StoreOpLogRecord(std::move(r));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int vfs = 0;
  int oplog = 0;
  int smallDisk = 0;
  int sshd = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--vfs")
      vfs = std::atoi(argv[i + 1]);
    else if (a == "--oplog")
      oplog = std::atoi(argv[i + 1]);
    else if (a == "--small-disk")
      smallDisk = std::atoi(argv[i + 1]);
    else if (a == "--sshd")
      sshd = std::atoi(argv[i + 1]);
  }
  std::unique_ptr<vorn::testservers::Sshd> sftp;
  if (sshd > 0) {
    std::string why;
    sftp = vorn::testservers::StartSshd(&why);
    if (!sftp) {
      std::fprintf(stderr, "sshd did not start: %s\n", why.c_str());
      return 4;
    }
  }
  vorn::webtest::NodeProcess n;
  std::unique_ptr<vorn::testservers::SmallDisk> disk;  // unmounted before the node's folder is removed
  if (smallDisk > 0) {
    disk = std::make_unique<vorn::testservers::SmallDisk>(n.config(), smallDisk);
    if (!disk->mounted()) {
      std::fprintf(stderr, "%s\n", disk->why.c_str());
      return 3;
    }
  }
  vorn::Error seeded;
  if (vorn::Error e = n.Stage({}, [&] { seeded = seed(n, vfs, oplog); })) {
    std::fprintf(stderr, "could not stage the configuration: %s\n", e.Message().c_str());
    return 1;
  }
  if (seeded) {
    std::fprintf(stderr, "could not seed the configuration: %s\n", seeded.Message().c_str());
    return 1;
  }
  if (vorn::Error e = n.Start()) {
    std::fprintf(stderr, "could not start the node: %s\n", e.Message().c_str());
    return 1;
  }
  if (sftp)
    std::printf("sshdPort=%d\nsshdUser=%s\nsshdPassword=%s\nsshdRoot=%s\nsshdHostKey=%s\n", sftp->port,
                sftp->user.c_str(), sftp->password.c_str(), sftp->root.c_str(), sftp->hostKeySHA256.c_str());
  std::printf("port=%d\nconfig=%s\n", n.port(), n.config().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") {
      std::printf("stopped=%s\n", n.Stop() == 0 ? "ok" : "failed");
      std::fflush(stdout);
      continue;
    }
    if (line == "start") {
      vorn::Error started = n.StartEither();
      if (started) std::fprintf(stderr, "could not start the node again: %s\n", started.Message().c_str());
      std::printf("started=%s\n", started ? "failed" : n.ServesHttps() ? "https" : "http");
      std::fflush(stdout);
      continue;
    }
    if (line != "restart") continue;
    const bool stopped = n.Stop() == 0;
    vorn::Error started = stopped ? n.StartEither() : vorn::Error::New("the node did not stop cleanly");
    if (started) std::fprintf(stderr, "could not restart the node: %s\n", started.Message().c_str());
    std::printf("restarted=%s\n", started ? "failed" : n.ServesHttps() ? "https" : "http");
    std::fflush(stdout);
  }
  return n.Stop() == 0 ? 0 : 1;
}
