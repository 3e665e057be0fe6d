// archive_test_util.h — fixtures of the archive tests: an opened node in a temporary folder, the
// independent Python reader and writer, small records, and a whole dump of what a node stores.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvel/layout.h"
#include "tests/servers/peers.h"
#include "tests/support/command.h"
#include "utilz/json.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/import.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/snapshot.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/tree.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg::testutil {

// The pass phrase the archive tests seal with.
inline constexpr const char* kPass = "correct horse battery";

// Node is a configuration folder opened with Open (databases, logger, tasks) and closed at the end.
class Node {
 public:
  Node() { EXPECT_FALSE(Open()); }
  ~Node() {
    IgnoreError(Close(), "clean-up: the test's outcome is decided already");
    SetLogger(nullptr);
    detail::state().entropy.store(nullptr);
    detail::state().settings.store(nullptr);
    detail::state().pendingEntropyWarning.clear();
  }
  std::string config() const { return folder.config(); }
  std::string entropyFile() const { return folder.config() + "/entropy"; }
  TestFolder folder;
};

inline void writeFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string sourceDir() {
  const char* s = std::getenv("VORN_SOURCE_DIR");
  return s ? s : ".";
}

// havePeer: Debian's Python with the nacl and argon2 bindings is there (missing, a test fails
// unless the developer opted out, see tests/servers/peers.h).
inline bool havePeer() {
  return std::system("/usr/bin/python3 -c 'import nacl.bindings, argon2.low_level' >/dev/null 2>&1") == 0;
}
#define REQUIRE_PEER()                                                                                 \
  do {                                                                                                 \
    if (!::vorn::cfg::testutil::havePeer()) {                                                          \
      if (::vorn::testservers::PeersRequired()) FAIL() << "python3-nacl or python3-argon2 is missing"; \
      GTEST_SKIP() << "python3-nacl or python3-argon2 is not installed";                               \
    }                                                                                                  \
  } while (0)

// runPeer runs the Python archive peer with the arguments and gives its standard output.
inline std::string runPeer(const std::vector<std::string>& args, int* rc = nullptr) {
  std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/vornd/cfg/testdata/archive_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto ran = testsupport::RunProgram(argv, {.err = testsupport::Stderr::Merge});
  if (rc) *rc = ran.code;
  return ran.out;
}

// makeCertificate stores a usable self-signed certificate.
inline Certificate makeCertificate(const std::string& id, const std::string& cn, int64_t days = 30) {
  CertificateRequest r;
  r.CommonName = cn;
  r.Algo = "P256";
  r.Hosts = {cn};
  r.ValidForDays = days;
  r.Sanitize();
  auto made = r.NewSelfSignedCert();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
  Certificate c = made ? *made : Certificate{};
  c.ID = id;
  EXPECT_FALSE(c.Save(false));
  return c;
}

inline Admin makeAdmin(const std::string& id, const std::string& password) {
  Admin a;
  a.ID = id;
  a.Password = PasswordType{"Plain", password, false, 0, {}, "strong"};
  a.Status = "Enabled";
  a.AuthenticatorType = "GoogleAuthenticator";
  a.AuthenticatorSecret = Secret{"Plain", "JBSWY3DPEHPK3PXP"};
  EXPECT_FALSE(a.Save(false));
  MarkInitialized();
  return a;
}

// dump gives everything a node stores that an archive operation could change: the settings, every
// record collection, the ledger's size, the two folders and the snapshot folder's listing.
inline std::string dump() {
  std::string out;
  auto add = [&](std::string_view name, const auto& value) {
    auto text = utilz::EncodeJSON(value);
    out += std::string(name) + "=" + (text ? *text : "<" + text.error().Message() + ">") + "\n";
  };
  if (auto s = LoadStoredConfig()) add("settings", *s);
  if (auto v = detail::RemEndpointsLoadWhole()) add("endpoints", *v);
  if (auto v = detail::CertLoadWhole(false)) add("certificates", *v);
  if (auto v = detail::VFSConfigLoadWhole(false)) add("vfs", *v);
  if (auto v = detail::ScriptLoadWhole()) add("scripts", *v);
  if (auto v = detail::AdminLoadWhole(false)) add("admins", *v);
  if (auto v = detail::packDirectory(detail::configSubdir("modules"))) add("modules", *v);
  if (auto v = detail::packDirectory(detail::configSubdir("ui"))) add("ui", *v);
  std::error_code ec;
  std::vector<std::string> snaps;
  for (const auto& e : std::filesystem::directory_iterator(detail::configSubdir("snapshots"), ec))
    snaps.push_back(e.path().filename().string());
  std::sort(snaps.begin(), snaps.end());
  add("snapshots", snaps);
  if (auto coll = detail::mainCollection("IdentityLedger"))
    if (auto n = (*coll)->Count(Context(), orvel::CountMode::Exact)) out += "ledger=" + std::to_string(*n) + "\n";
  return out;
}

// entry is the import report's line for the component named, or a failed check and an empty line.
inline const ComponentResult& entry(const ImportReport& r, std::string_view name) {
  for (const auto& c : r.Components)
    if (c.Name == name) return c;
  static ComponentResult none;
  ADD_FAILURE() << "no entry " << name;
  return none;
}

}  // namespace vorn::cfg::testutil
