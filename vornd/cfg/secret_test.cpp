#include "vornd/cfg/secret.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/command.h"
#include "utilz/base64.h"
#include "utilz/crypto.h"
#include "vornd/cfg/cfg_test_util.h"

namespace vorn::cfg {
namespace {

using testutil::WithEntropy;

using testutil::jsonText;

TEST(Secret, OperationsByStatus) {
  WithEntropy e("entropy text");
  Secret s;
  ASSERT_FALSE(s.Set(""));
  EXPECT_EQ(jsonText(s), R"({"status":"Plain","payload":""})");
  EXPECT_EQ(*s.Get(), "");

  ASSERT_FALSE(s.Set("value"));
  EXPECT_TRUE(s.IsEncrypted());
  std::string first = s.payload;
  EXPECT_EQ(*s.Get(), "value");
  EXPECT_EQ(*s.Extract(), "value");
  EXPECT_TRUE(s.IsEncrypted());  // Extract leaves it sealed
  ASSERT_FALSE(s.Set("value"));
  EXPECT_NE(s.payload, first);  // a fresh nonce every time
  // The sealed form is the shared cipher under the entropy text.
  EXPECT_EQ(*utilz::DecryptString(s.payload, "entropy text"), "value");

  Secret same = s;
  ASSERT_FALSE(same.Encrypt());  // already sealed: unchanged
  EXPECT_EQ(same, s);
  ASSERT_FALSE(s.Decrypt());
  EXPECT_EQ(jsonText(s), R"({"status":"Plain","payload":"value"})");
  ASSERT_FALSE(s.Decrypt());  // already plain

  Secret sealed;
  ASSERT_FALSE(sealed.Set("x"));
  sealed.Redact();
  EXPECT_EQ(jsonText(sealed), R"({"status":"Redacted","payload":""})");
  EXPECT_EQ(sealed.Encrypt(), ErrCannotEncryptSecret);
  EXPECT_EQ(sealed.Decrypt(), ErrCannotDecryptSecret);
  EXPECT_EQ(*sealed.Get(), "");

  Secret blank{"Blank", ""};
  blank.Redact();
  EXPECT_TRUE(blank.IsBlank());
  EXPECT_FALSE(blank.Get().has_value());  // opening an empty payload fails
  EXPECT_EQ(Secret({"", "raw"}).Get().value(), "raw");

  // A damaged or foreign payload gives the cipher's error and leaves the secret as it was.
  Secret bad{"Encrypted", "bm90IHNlYWxlZA=="};
  auto before = bad;
  EXPECT_EQ(bad.Decrypt().Message(), "malformed ciphertext");
  EXPECT_EQ(bad, before);
  Secret other;
  ASSERT_FALSE(other.Set("v"));
  WithEntropy e2("another entropy text");
  EXPECT_EQ(other.Get().error().Message(), "cipher: message authentication failed");
}

TEST(Secret, SealingBeforeEntropyIsRefused) {
  detail::state().entropy.store(nullptr);
  Secret s{"Plain", "v"};
  EXPECT_EQ(s.Encrypt(), ErrNoEntropy);
  EXPECT_TRUE(s.IsPlain());
  EXPECT_TRUE(Is(Secret{"Encrypted", "x"}.Get().error(), ErrNoEntropy));
  EXPECT_TRUE(Is(SealStored("v").error(), ErrNoEntropy));
}

TEST(Secret, StoredMarkerKeepsUnsealedTexts) {
  WithEntropy e("k");
  auto sealed = SealStored("{\"a\":1}");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->rfind(kSealedMarker, 0), 0u);
  EXPECT_EQ(*OpenStored(*sealed), "{\"a\":1}");
  EXPECT_EQ(*SealStored(""), "");
  for (const char* plain : {"{\"a\":1}", "-----BEGIN PRIVATE KEY-----\n", "", " [1]"})
    EXPECT_EQ(*OpenStored(plain), plain);
  EXPECT_FALSE(OpenStored(std::string(kSealedMarker) + "garbage").has_value());
}

// openssl's own PBKDF2, as a peer: hex of the 64-byte key.
std::string opensslPbkdf2(const std::string& pass, const std::vector<uint8_t>& salt, int64_t iter, const char* digest) {
  std::string hexSalt;
  char b[3];
  for (auto c : salt) {
    std::snprintf(b, sizeof b, "%02x", c);
    hexSalt += b;
  }
  return testsupport::RunProgram({"openssl", "kdf", "-keylen", "64", "-binary", "-kdfopt", "pass:" + pass, "-kdfopt",
                                  "hexsalt:" + hexSalt, "-kdfopt", "iter:" + std::to_string(iter), "-kdfopt",
                                  std::string("digest:") + digest, "PBKDF2"})
      .out;
}

TEST(PasswordType, ModesMatchOpenSSLAndCheck) {
  struct Case {
    const char* mode;
    const char* storedMode;
    int64_t iter;
    const char* digest;
  } cases[] = {
      {"strong", "strong", 10000, "SHA512"},
      {"default", "strong", 10000, "SHA512"},
      {"anything", "strong", 10000, "SHA512"},
      {"fips140sha512", "fips140sha512", 210000, "SHA512"},
      {"fips140sha256", "fips140sha256", 600000, "SHA256"},
  };
  for (const auto& c : cases) {
    PasswordType p;
    p.mustChange = true;
    ASSERT_FALSE(p.Set("s3cret-pw", c.mode));
    EXPECT_EQ(p.version, "PBKDF2");
    EXPECT_EQ(p.storageMode, c.storedMode) << c.mode;
    EXPECT_EQ(p.iter, c.iter);
    EXPECT_EQ(p.binarySalt.size(), 16u);
    EXPECT_FALSE(p.mustChange);
    EXPECT_EQ(p.payload.size(), 88u);
    EXPECT_EQ(*utilz::Base64Decode(p.payload), opensslPbkdf2("s3cret-pw", p.binarySalt, p.iter, c.digest)) << c.mode;
    EXPECT_TRUE(p.Check("s3cret-pw"));
    EXPECT_FALSE(p.Check("s3cret-pW"));
    EXPECT_FALSE(p.Check(""));
  }
  // A "default" record of 10 rounds made elsewhere still checks with its own parameters.
  PasswordType old;
  old.version = "PBKDF2";
  old.storageMode = "default";
  old.iter = 10;
  old.binarySalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  old.payload = utilz::Base64Encode(opensslPbkdf2("legacy", old.binarySalt, 10, "SHA512"));
  EXPECT_TRUE(old.Check("legacy"));
  EXPECT_FALSE(old.Check("legacy2"));
  // Salts differ between two hashes of one password.
  PasswordType a, b;
  IgnoreError(a.Set("pw", "strong"), "only the salts of the two hashes are compared");
  IgnoreError(b.Set("pw", "strong"), "only the salts of the two hashes are compared");
  EXPECT_NE(a.binarySalt, b.binarySalt);
  EXPECT_NE(a.payload, b.payload);
}

TEST(PasswordType, OtherVersionsAndClearing) {
  PasswordType p;
  IgnoreError(p.Set("pw", "fips140sha512"), "only the stored form is compared below");
  p.mustChange = true;
  PasswordType r = p;
  r.Redact();
  EXPECT_EQ(jsonText(r), R"({"version":"Redacted","mustChange":true,"storageMode":"fips140sha512"})");
  PasswordType n = p;
  n.SetToNone();
  EXPECT_EQ(jsonText(n), R"({"version":"None","mustChange":false,"iter":210000,"storageMode":"fips140sha512"})");
  for (const auto& q : {r, n})
    for (const char* cand : {"", "pw"}) EXPECT_FALSE(q.Check(cand));
  PasswordType plain{"Plain", "clear", false, 0, {}, ""};
  EXPECT_TRUE(plain.Check("clear"));
  EXPECT_FALSE(plain.Check("clear "));
  // The stored JSON form round-trips, salt as base64.
  PasswordType back;
  ASSERT_FALSE(utilz::DecodeJSON(jsonText(p), back));
  EXPECT_EQ(back, p);
  EXPECT_NE(jsonText(p).find("\"binarySalt\":\"" +
                             utilz::Base64Encode(std::string(p.binarySalt.begin(), p.binarySalt.end())) + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::cfg
