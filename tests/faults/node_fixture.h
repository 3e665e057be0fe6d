// node_fixture.h — `vornd serve` over a configuration folder of its own with one VFS ("files", on
// a local folder, an encrypted folder or a prefix on s3rver) linked as endpoint "head-1" to the
// fake head through the cutting proxy.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/faults/cut_fixture.h"
#include "tests/webserver/node_process.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::faults {

// The node's definition of the row's VFS, linked to endpoint "head-1".
inline Result<cfg::VFSConfig> vfsDefinition(Backend b, const std::string& folder) {
  cfg::VFSConfig d;
  d.ID = "files";
  d.Name = "files";
  d.Permissions.assign(cfg::PermissionNames.begin(), cfg::PermissionNames.end());
  d.RemoteEndpointIDs = {"head-1"};
  switch (b) {
    case Local:
    case Encrypted:
      d.Type = "Disk";
      d.Target = folder + "/files";
      d.Encrypt = b == Encrypted;
      // Plain here: Save seals it under the node's own configuration folder.
      if (d.Encrypt) d.PassPhrase = cfg::Secret{std::string(cfg::SecretPlain), "cut pass phrase"};
      return d;
    case S3: {
      if (!gPeers->s3) return Unexpected(Error::New("s3rver: " + gPeers->s3Why));
      d.Type = "S3";
      d.Target = "s3://faults/" + storeName() + "?region=us-east-1";
      d.TargetPayload = Sprintf(
          R"({"access_key":"S3RVER","access_secret":"S3RVER","endpoint":"%s","legacy_path_style":true,"upload_concurrency":2})",
          gPeers->s3->endpoint());
      return d;
    }
    default:
      return Unexpected(Error::New("no row for this back end"));
  }
}

// The running node and its link; tunnel (from HeadLink) is the node's tunnel.
class LinkedNode : protected HeadLink {
 protected:
  // startNode stages the node with the back end's VFS (and what fill stores, while the
  // configuration is open), starts it and waits for its tunnel. A missing peer skips the test, or
  // fails it when peers are required.
  void startNode(Backend b, const std::function<Error()>& fill = {}) {
    auto def = vfsDefinition(b, node_.root());
    if (!def) {
      if (ts::PeersRequired()) FAIL() << def.error().Message();
      GTEST_SKIP() << def.error().Message();
    }
    ASSERT_NO_FATAL_FAILURE(startHead());
    Error made;
    Error staged = node_.Stage([&](cfg::SrvConfig& s) { made = s.GenerateIdentityKey(); },
                               [&] {
                                 cfg::RemoteEndpoint e;
                                 e.ID = "head-1";
                                 e.DialAddr = proxyAddress();
                                 if (!made) made = e.Save(true);
                                 auto d = *def;
                                 if (!made) made = d.Save(true);
                                 if (!made && fill) made = fill();
                               });
    ASSERT_FALSE(staged) << staged.Message();
    ASSERT_FALSE(made) << made.Message();
    Error started = node_.Start();
    ASSERT_FALSE(started) << started.Message();
    ASSERT_NO_FATAL_FAILURE(waitTunnel()) << node_.output() << node_.logText();
  }
  void stopNode() {
    node_.Kill();
    stopHead();
  }

  webtest::NodeProcess node_;
};

}  // namespace vorn::faults
