/*
 * Checks the crypto helpers in three ways: properties that hold whatever bytes the random source
 * gives, exact error texts, and agreement with a second implementation in a Python script. The
 * script is reached through peer, which passes binary data as hex so that it survives the shell
 * command line. Sealed texts go both ways between the two sides, while signatures are made by the
 * script and only verified here.
 */
#include "utilz/crypto.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/hex.h"
#include "platform/sys_error.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "utilz/base64.h"
#include "utilz/test_util.h"

namespace vorn::utilz {
namespace {

using testsupport::TempDir;

std::string hex(std::string_view b) { return HexEncode(b); }
// Malformed hex becomes an empty string, so a bad reply from the script shows up as a failed check
// in the calling test.
std::string unhex(std::string_view h) { return HexDecode(h).value_or(""); }

// The arguments become part of a shell command line, so callers must quote values with spaces
// themselves. A failed run is recorded without stopping the test, and the first output line is
// still returned.
std::string peer(const std::string& args) {
  const auto ran = testsupport::RunShell("/usr/bin/python3 " + testing::TestData("crypto_peer.py") + " " + args);
  EXPECT_EQ(ran.code, 0) << "python peer failed: " << args << "\n" << ran.err;
  return ran.line();
}

TEST(Random, BytesAndStrings) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  // Lengths such as 1 and 2 are not multiples of 3, so their base64 text ends in padding that the
  // cut to n characters must drop.
  for (size_t n : {0, 1, 2, 3, 44, 100}) {
    std::string s = RandomString(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.find('='), std::string::npos);
  }
  for (int i = 0; i < 50; ++i) {
    // The upper bound is exclusive, so [0, 1) leaves 0 as the only result.
    EXPECT_EQ(RandIntRange(0, 1), 0);
    int64_t v = RandIntRange(-3, 3);
    EXPECT_GE(v, -3);
    EXPECT_LT(v, 3);
  }
  EXPECT_LT(RandSecondRange(0, 120), std::chrono::seconds(120));
  EXPECT_LT(RandMinuteRange(0, 60), std::chrono::minutes(60));
  EXPECT_DEATH((void)RandIntRange(5, 5), "RandIntRange");
}

TEST(SecretCipher, RoundTripAndFailures) {
  auto empty = EncryptString("", "k");
  ASSERT_TRUE(empty);
  // With no plaintext the sealed bytes are 12 + 16 = 28, and base64 turns them into 10 groups of 4
  // characters.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(*DecryptString(*empty, "k"), "");

  auto a = EncryptString("secret value", "key text");
  auto b = EncryptString("secret value", "key text");
  ASSERT_TRUE(a && b);
  // Equal inputs must still seal differently, because each call draws a new nonce.
  EXPECT_NE(*a, *b);
  // The 12 bytes of plaintext and 28 of overhead make 40, which round up to 14 groups, or 56
  // characters.
  EXPECT_EQ(a->size(), 4 * ((12 + 28 + 2) / 3));
  EXPECT_EQ(*DecryptString(*a, "key text"), "secret value");
  EXPECT_EQ(*DecryptString(*b, "key text"), "secret value");

  EXPECT_EQ(DecryptString(*a, "other").error().Message(), "cipher: message authentication failed");
  // Eleven bytes are one short of a nonce.
  EXPECT_EQ(DecryptString(Base64Encode(std::string(11, 'x')), "k").error().Message(), "malformed ciphertext");
  EXPECT_EQ(DecryptString("not base64!", "k").error().Message().rfind("illegal base64 data", 0), 0u);
  std::string tampered = *Base64Decode(*a);
  // Byte 14 lies just past the 12-byte nonce, in the ciphertext, so the tag no longer fits.
  tampered[14] ^= 1;
  EXPECT_FALSE(DecryptString(Base64Encode(tampered), "key text"));
}

TEST(SecretCipher, PythonPeer) {
  std::string plain = "héllo, <world> & \x01\xff";
  auto sealed = EncryptString(plain, "pass phrase");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(peer("open 'pass phrase' '" + *sealed + "'"), hex(plain));

  std::string theirs = peer("seal 'pass phrase' " + hex(plain));
  auto opened = DecryptString(theirs, "pass phrase");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, plain);
}

TEST(Ed25519, PythonSignatures) {
  std::string msg = "release manifest\n";
  std::istringstream in(peer("sign " + hex(msg)));
  std::string pubB64, sigHex;
  in >> pubB64 >> sigHex;
  std::string sig = unhex(sigHex);
  EXPECT_TRUE(Ed25519VerifyBytesB64(pubB64, msg, sig).ok());
  EXPECT_EQ(Ed25519VerifyBytesB64(pubB64, msg + "x", sig).Message(), "invalid signature");
  EXPECT_EQ(Ed25519VerifyBytesB64(pubB64, msg, sig.substr(0, 63)).Message(), "invalid signature");
  std::string pub = *Base64Decode(pubB64);
  EXPECT_EQ(Ed25519VerifyBytes(pub.substr(0, 31), msg, sig).Message(), "invalid ed25519 public key size");
  EXPECT_FALSE(Ed25519VerifyBytesB64("***", msg, sig).ok());
}

TEST(FileSHA512, DigestsAndErrors) {
  TempDir d;
  testing::WriteFile(d / "empty", "");
  testing::WriteFile(d / "abc", "abc");
  EXPECT_EQ(
      hex(*FileSHA512(d / "empty")),
      "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4741"
      "7a81a538327af927da3e");
  // Comparing the first 8 digest bytes is enough here, as the empty file above is compared in
  // full.
  EXPECT_EQ(hex(*FileSHA512(d / "abc")).substr(0, 16), "ddaf35a193617aba");
  auto missing = FileSHA512(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "SHA-512 of " + d / "missing" + " with error: open " + d / "missing" + ": no such file or directory");
  // The wrapped error must still be recognisable by its cause, not just by its text.
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));
  EXPECT_FALSE(FileSHA512(d.path()));  // a folder cannot be read
}

}  // namespace
}  // namespace vorn::utilz
