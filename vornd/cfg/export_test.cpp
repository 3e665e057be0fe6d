/*
 * Checks the export in two steps: first the rules for component names, pass phrases and file names
 * on their own, then whole archives built from a test node and opened again. The second test
 * stores settings and VFS records, exports chosen components and compares what payload and header
 * hold. It ends with a modules path that cannot be packed, to see the error come through.
 */
#include "vornd/cfg/export.h"

#include <gtest/gtest.h>

#include "vornd/cfg/archive_test_util.h"
#include "vornd/cfg/import.h"

namespace vorn::cfg {
namespace {

using testutil::Node;
using testutil::writeFile;

using testutil::kPass;

// Opens an archive with kPass, the pass phrase the archives here are sealed with. A failure is
// recorded and an empty payload returned, so the caller goes on to its own checks instead of
// dereferencing an error.
ArchivePayload openedPayload(const std::string& archive) {
  auto p = detail::openPayload(archive, kPass);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? p->payload : ArchivePayload{};
}

TEST(Export, ComponentsPassphraseAndFileNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(detail::resolveExportComponents({}), (V{"settings", "environment", "remoteEndpoints", "certificates",
                                                    "vfsConfigs", "scripts", "admins", "modules"}));
  // The answer follows the registry's order, the repeated "ui" counts once, and "Settings" drops
  // out because case matters.
  EXPECT_EQ(detail::resolveExportComponents({"ui", "admins", "ui", "Settings"}), (V{"admins", "ui"}));
  // A request for something that cannot be exported must not fall back to the default list.
  EXPECT_TRUE(detail::resolveExportComponents({"identity"}).empty());

  // The pass phrase is checked first, before anything is read (nothing is open here).
  std::string twelveTwoByte;
  // Each pair of bytes is one code point, so the 22 bytes cut out below hold eleven: more than
  // twelve bytes, yet one code point short.
  for (int i = 0; i < 12; ++i) twelveTwoByte += "\xC3\xA9";
  EXPECT_FALSE(detail::checkPassphrase(twelveTwoByte));
  EXPECT_EQ(BuildExport({}, twelveTwoByte.substr(0, 22), "").error(), ErrPassphraseTooShort);
  EXPECT_EQ(BuildExport({}, "", "").error(), ErrPassphraseRequired);
  EXPECT_EQ(ErrPassphraseTooShort.Message(), "the passphrase must be at least 12 characters long");

  // In "-.a b.-" the outer signs are allowed characters and survive the scan; only the final strip
  // removes them.
  struct {
    const char *in, *want;
  } names[] = {{"  My Host!! ", "My-Host"}, {"!!!", ""}, {"node_1.example", "node_1.example"}, {"-.a b.-", "a-b"}};
  for (const auto& c : names) EXPECT_EQ(detail::sanitizeForFileName(c.in), c.want) << c.in;
  EXPECT_EQ(detail::sanitizeForFileName(std::string(60, 'x')).size(), 48u);
  ArchiveHeader h;
  // Nothing of this host survives the clean-up, so the second "vorn" in the expected name is the
  // fallback.
  h.sourceHostname = "%%%";
  h.createdAt = StoredTime::FromUnix(1765913405);  // 2025-12-16 19:30:05 UTC
  for (auto [kind, ext] : {std::pair{"identity", ".vornid"}, std::pair{"snapshot", ".vorns"},
                           std::pair{"export", ".vornx"}, std::pair{"other", ".vornx"}}) {
    h.kind = kind;
    EXPECT_EQ(ExportFileName(h), std::string("vorn-vorn-20251216-193005") + ext);
  }
}

TEST(Export, WhatTheArchiveCarries) {
  Node node;
  testutil::makeAdmin("alice", "password");
  // The node gets a real identity key, and the settings below get real values, so that finding
  // them blank in the payload shows the export left them out rather than that there was nothing to
  // carry.
  ASSERT_TRUE(EnsureIdentityKey().has_value());
  auto s = LoadStoredConfig();
  s->bindTo = "127.0.0.1:7993";
  s->trustedProxies = std::vector<std::string>{"10.0.0.1"};
  s->generalAllowList = IPNetList{}.Add("10.0.0.0/8", "lan");
  ASSERT_FALSE(s->Save());
  // VFS pass phrases: an encrypted one travels in plain, the others as Blank.
  struct {
    const char* id;
    Secret stored;
    Secret want;
  } vfs[] = {{"enc", {"Plain", "vfs secret"}, {"Plain", "vfs secret"}},
             {"blank", {"Blank", ""}, {"Blank", ""}},
             {"empty", {"", ""}, {"Blank", ""}}};
  for (const auto& c : vfs) {
    VFSConfig v;
    v.ID = c.id;
    v.Name = c.id;
    v.Type = "Disk";
    v.Target = "/tmp";
    v.Encrypt = c.stored.status == "Plain";
    v.PassPhrase = c.stored;
    ASSERT_FALSE(v.Save(false)) << c.id;
  }
  EXPECT_EQ(detail::plainSecret(Secret{"Redacted", "x"}, "l")->status, "Blank");

  auto built = BuildExport({"settings", "vfsConfigs", "modules"}, kPass, "");
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  ArchivePayload p = openedPayload(built->archive);
  ASSERT_TRUE(p.settings.has_value());
  EXPECT_EQ(p.settings->bindTo, "");
  EXPECT_EQ(p.settings->generalAllowList.Len(), 0u);
  EXPECT_FALSE(p.settings->trustedProxies.has_value());
  EXPECT_TRUE(p.settings->vornIdKey.IsBlank());
  // The environment was not asked for. The identity would be missing even if it had been, since
  // BuildExport collects with withIdentity false.
  EXPECT_FALSE(p.environment.has_value());
  EXPECT_FALSE(p.identity.has_value());
  for (const auto& c : vfs)
    for (const auto& v : p.vfsConfigs)
      if (v.ID == c.id) {
        EXPECT_EQ(v.PassPhrase, c.want) << c.id;
      }
  // A missing modules folder is listed with count 0 and no payload key.
  EXPECT_TRUE(p.Has("modules"));
  EXPECT_NE(detail::splitArchive(built->archive)->headerBytes.find(R"({"name":"modules","count":0})"),
            std::string::npos);

  // Only "identity": an empty list, no components key in the header, null in the payload.
  auto none = BuildExport({"identity"}, kPass, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(detail::splitArchive(none->archive)->headerBytes.find("components"), std::string::npos);
  EXPECT_FALSE(openedPayload(none->archive).components.has_value());

  // A modules path that is a file fails with the folder message around the packing one.
  std::string modules = detail::configSubdir("modules");
  // This has to come after the first export, which expects the modules folder to be missing and
  // counted as 0.
  writeFile(modules, "not a folder");
  auto bad = BuildExport({"modules"}, kPass, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "could not read the modules folder: " + modules + " is not a directory");
}

}  // namespace
}  // namespace vorn::cfg
