// The OpenPGP globals through ZeltanEngine::Run: key files, encryption, signatures and their lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using testing::Engine;
using testing::Tree;
namespace fs = std::filesystem;

TEST(PGPFuncs, KeysEncryptionAndSignaturesThroughAScript) {
  Tree tree;
  const std::string& dir = tree.path();
  std::string in = tree.write("in.txt", "the quarterly figures\n");
  Engine t;
  std::string src = "const d = '" + dir + "';\n" + R"(
    if (GeneratePGPKeys('partner', d, 2048) !== true) throw Error('keys');
    const first = ReadTextFile(d + '/partner.pubkey');
    if (GeneratePGPKeys('partner', d, 2048) !== true) throw Error('keys again');
    if (ReadTextFile(d + '/partner.pubkey') === first) throw Error('the pair was not replaced');
    if (GeneratePGPKeys('other', d, 1024) !== true) throw Error('other keys');
    if (GeneratePGPKeys('lost', d + '/no/such/folder', 1024) !== false) throw Error('missing folder');
    if (GeneratePGPKeys('tiny', d) !== false) throw Error('missing size');

    if (PGPEncryptFile(d + '/in.txt', d + '/in.pgp', d + '/partner.pubkey') !== true) throw Error('encrypt');
    if (PGPDecryptFile(d + '/in.pgp', d + '/out.txt', d + '/partner.privkey') !== true) throw Error('decrypt');
    if (ReadTextFile(d + '/out.txt') !== 'the quarterly figures\n') throw Error('round trip');
    if (PGPDecryptFile(d + '/in.pgp', d + '/out2.txt', d + '/other.privkey') !== false) throw Error('wrong key');

    if (PGPSignFile(d + '/in.txt', d + '/in.sig', d + '/partner.pubkey', d + '/partner.privkey') !== true) throw Error('sign');
    if (PGPVerifyFile(d + '/in.txt', d + '/in.sig', d + '/partner.pubkey') !== true) throw Error('verify');
    WriteTextToFile(d + '/in.txt', 'The quarterly figures\n');
    if (PGPVerifyFile(d + '/in.txt', d + '/in.sig', d + '/partner.pubkey') !== false) throw Error('changed input');
  )";
  EXPECT_SCRIPT_OK(t, src);
  EXPECT_TRUE(fs::exists(dir + "/partner.privkey"));
  EXPECT_EQ(fs::status(dir + "/partner.privkey").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Every call: one trace start line, one result line and one trace exit line, in that order.
  auto keyLines = t.comments("GeneratePGPKeys");
  ASSERT_EQ(keyLines.size(), 15u);
  EXPECT_EQ(keyLines[0], "generating PGP key-pair: partner");
  EXPECT_EQ(keyLines[1], "PGP key-pair successfully generated: partner");
  EXPECT_EQ(keyLines[2], "PGP key generation function exit [done]");
  EXPECT_EQ(keyLines[9], "generating PGP key-pair: lost");
  EXPECT_EQ(keyLines[10].rfind("failed to generate PGP key-pair: lost [", 0), 0u) << keyLines[10];
  EXPECT_EQ(keyLines[13].rfind("failed to generate PGP key-pair: tiny [", 0), 0u) << keyLines[13];
  EXPECT_TRUE(t.has({"\"level\":\"error\"", "\"fn\":\"GeneratePGPKeys\"", "failed to generate PGP key-pair: lost ["}));
  EXPECT_TRUE(t.has({"\"level\":\"debug\"", "\"fn\":\"PGPEncryptFile\"", "file successfully encrypted: " + in}));
  EXPECT_TRUE(
      t.has({"\"level\":\"error\"", "\"fn\":\"PGPDecryptFile\"", "failed to decrypt file: " + dir + "/in.pgp ["}));
  auto verify = t.comments("PGPVerifyFile");
  ASSERT_EQ(verify.size(), 6u);
  EXPECT_EQ(verify[0], "verifying signature for: " + in);
  EXPECT_EQ(verify[1], "signature verified successfully for: " + in);
  EXPECT_EQ(verify[2], "PGP verify function exit [done]");
  EXPECT_EQ(verify[4].rfind("signature verification failed for: " + in + " [", 0), 0u) << verify[4];
  EXPECT_EQ(t.comments("PGPSignFile"),
            (std::vector<std::string>{"signing file: " + in, "file successfully signed: " + in,
                                      "PGP sign function exit [done]"}));
}

}  // namespace
}  // namespace vorn::zeltan
