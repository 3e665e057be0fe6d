// certs.h — certificates for link tests, made by the openssl command in a temporary folder.
//
// One CA, an intermediate under it, and leaves under the intermediate: a head certificate, an
// automatic-TLS head certificate (its DNS names include the automatic-TLS server name), an
// expired head certificate, a node (client) certificate; and a second, unrelated CA with a leaf.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "tests/support/temp_dir.h"

namespace vorn::fakehead {

struct CertPair {
  std::string cert;  // PEM: the leaf, then the intermediate
  std::string key;   // PEM
  std::string leaf;  // PEM: the leaf alone
};

struct TestCerts {
  std::string dir;
  std::string caPEM, interPEM;
  CertPair head, autoHead, expiredHead, node, foreign;
  std::string foreignCAPEM;
  std::shared_ptr<const testsupport::TempDir> folder;  // dir; the last copy's end removes it
  // Path of a file in dir ("ca.pem", "head.key", ...).
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// MakeTestCerts writes the set into a new temporary folder and reads it back.
[[nodiscard]] Result<TestCerts> MakeTestCerts();

}  // namespace vorn::fakehead
