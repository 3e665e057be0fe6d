#include "utilz/opgp/opgp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"

namespace vorn::utilz::opgp {
namespace {

using testing::ReadFile;
using testing::WriteFile;
using testsupport::TempDir;

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// One key pair for the whole suite (RSA generation is the slow part).
class OpenPGP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ::mkdir((*dir_ / "gnupg").c_str(), 0700);
    ASSERT_TRUE(GenerateKeyFiles(dir_->path(), "pair", 2048).ok());
    ASSERT_TRUE(GenerateKeyFiles(dir_->path(), "other", 2048).ok());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string P(std::string_view name) { return *dir_ / name; }
  // gpg with a home folder of its own, so the tests never touch the user's.
  static std::string Gpg() { return "GNUPGHOME=" + P("gnupg") + " gpg "; }
  static TempDir* dir_;
};
TempDir* OpenPGP::dir_ = nullptr;

TEST_F(OpenPGP, KeyFiles) {
  std::string priv = ReadFile(P("pair.privkey")), pub = ReadFile(P("pair.pubkey"));
  EXPECT_EQ(priv.rfind("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n", 0), 0u);
  EXPECT_NE(priv.find("\n-----END PGP PRIVATE KEY BLOCK-----\n"), std::string::npos);
  EXPECT_EQ(pub.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(P("pair.privkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // gpg reads them as one bare version 4 RSA key packet each, with the same creation time.
  std::string pubPackets = testsupport::RunShell(Gpg() + "--list-packets " + P("pair.pubkey") + " 2>&1").out;
  std::string privPackets = testsupport::RunShell(Gpg() + "--list-packets " + P("pair.privkey") + " 2>&1").out;
  EXPECT_NE(pubPackets.find(":public key packet:\n\tversion 4, algo 1, created "), std::string::npos) << pubPackets;
  EXPECT_NE(privPackets.find(":secret key packet:\n\tversion 4, algo 1, created "), std::string::npos) << privPackets;
  EXPECT_EQ(pubPackets.find("user ID"), std::string::npos);
  EXPECT_EQ(pubPackets.find(":signature packet:"), std::string::npos);
  auto created = [](const std::string& s) { return s.substr(s.find("created "), 18); };
  EXPECT_EQ(created(pubPackets), created(privPackets));

  Error err = GenerateKeyFiles(P("missing/folder"), "x", 2048);
  EXPECT_EQ(err.Message(),
            "error writing private key to file: open " + P("missing/folder/x.privkey") + ": no such file or directory");
  EXPECT_EQ(GenerateKeyFiles(dir_->path(), "tiny", 256).Message().rfind("error generating RSA key: ", 0), 0u);
}

TEST_F(OpenPGP, EncryptDecryptRoundTrip) {
  TempDir d;
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>((i * 7919) & 0xFF);  // crosses partial chunks
  for (const std::string& content : {std::string(), std::string("short"), data}) {
    WriteFile(d / "in", content);
    ASSERT_TRUE(EncryptFile(d / "in", d / "in.pgp", P("pair.pubkey")).ok());
    std::string armored = ReadFile(d / "in.pgp");
    EXPECT_EQ(armored.rfind("-----BEGIN Message-----\n\n", 0), 0u);
    EXPECT_NE(armored.find("\n-----END Message-----\n"), std::string::npos);
    Error err = DecryptFile(d / "in.pgp", d / "out", P("pair.privkey"));
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(ReadFile(d / "out"), content);
  }

  // Another key, the standard label, a tampered body, and the wrong key files.
  EXPECT_EQ(DecryptFile(d / "in.pgp", d / "out", P("other.privkey")).Message(), "error reading message");
  WriteFile(d / "std.pgp", replaceAll(ReadFile(d / "in.pgp"), "Message-----", "PGP MESSAGE-----"));
  EXPECT_EQ(DecryptFile(d / "std.pgp", d / "out", P("pair.privkey")).Message(), "invalid message type");
  EXPECT_EQ(EncryptFile(d / "in", d / "x.pgp", P("pair.privkey")).Message(), "error creating entity for encryption");
  EXPECT_EQ(DecryptFile(d / "in.pgp", d / "out", P("pair.pubkey")).Message(), "error creating entity for decryption");
  EXPECT_EQ(EncryptFile(d / "missing", d / "x.pgp", P("pair.pubkey")).Message(), "error opening input file");
  EXPECT_EQ(EncryptFile(d / "in", d / "no/dir/x.pgp", P("pair.pubkey")).Message(), "error creating output file");
  WriteFile(d / "junk.pgp", "no armor here\n");
  EXPECT_EQ(
      DecryptFile(d / "junk.pgp", d / "out", P("pair.privkey")).Message().rfind("error reading OpenPGP Armor: ", 0),
      0u);

  // Flip one ciphertext byte inside the armored body: the integrity check refuses it.
  WriteFile(d / "small", "integrity matters");
  ASSERT_TRUE(EncryptFile(d / "small", d / "small.pgp", P("pair.pubkey")).ok());
  std::string a = ReadFile(d / "small.pgp");
  std::string lines = a.substr(a.find("\n\n") + 2);
  size_t pos = lines.size() / 2;
  while (lines[pos] == '\n' || lines[pos] == '=') ++pos;
  lines[pos] = lines[pos] == 'A' ? 'B' : 'A';
  WriteFile(d / "bad.pgp", a.substr(0, a.find("\n\n") + 2) + lines);
  EXPECT_FALSE(DecryptFile(d / "bad.pgp", d / "out", P("pair.privkey")).ok());
}

TEST_F(OpenPGP, SignAndVerify) {
  TempDir d;
  WriteFile(d / "doc", "the document\n");
  ASSERT_TRUE(SignFile(d / "doc", d / "doc.sig", P("pair.pubkey"), P("pair.privkey")).ok());
  EXPECT_EQ(ReadFile(d / "doc.sig").rfind("-----BEGIN PGP SIGNATURE-----\n\n", 0), 0u);
  Error ok = VerifyFileFrom(d / "doc", d / "doc.sig", P("pair.pubkey"));
  EXPECT_TRUE(ok.ok()) << ok.Message();
  std::string packets = testsupport::RunShell(Gpg() + "--list-packets " + d / "doc.sig" + " 2>&1").out;
  EXPECT_NE(packets.find(":signature packet: algo 1"), std::string::npos) << packets;
  EXPECT_NE(packets.find("sigclass 0x00"), std::string::npos);
  EXPECT_NE(packets.find("digest algo 8"), std::string::npos);

  WriteFile(d / "doc", "the document!\n");
  EXPECT_EQ(
      VerifyFileFrom(d / "doc", d / "doc.sig", P("pair.pubkey")).Message().rfind("signature verification failed: ", 0),
      0u);
  WriteFile(d / "doc", "the document\n");
  EXPECT_FALSE(VerifyFileFrom(d / "doc", d / "doc.sig", P("other.pubkey")).ok());
  EXPECT_EQ(VerifyFileFrom(d / "missing", d / "doc.sig", P("pair.pubkey")).Message(),
            "error opening input file: open " + d / "missing" + ": no such file or directory");
  EXPECT_EQ(VerifyFileFrom(d / "doc", P("pair.pubkey"), P("pair.pubkey")).Message(),
            "error decoding signature: invalid signature file: error decoding signature");
  EXPECT_EQ(VerifyFileFrom(d / "doc", d / "doc.sig", P("pair.privkey")).Message(),
            "error creating entity for signature verification: invalid public key file: error decoding public key");
  EXPECT_EQ(SignFile(d / "doc", d / "x.sig", P("pair.privkey"), P("pair.privkey")).Message(),
            "error creating entity for signature");
  EXPECT_EQ(SignFile(d / "doc", d / "x.sig", P("pair.pubkey"), P("missing.privkey")).Message(),
            "error creating entity for signature");
}

// gpg as the real peer: it decrypts what we encrypt (after re-armoring under its label), its
// signatures verify here, and what it encrypts (compressed) opens here.
TEST_F(OpenPGP, GnuPGPeer) {
  TempDir d;
  std::string home = d / "gnupg";
  ::mkdir(home.c_str(), 0700);
  std::string gpg = "GNUPGHOME=" + home + " gpg --batch --yes --pinentry-mode loopback --passphrase '' ";
  int rc = 0;
  rc = testsupport::RunShell(gpg + "--quick-gen-key 'Vorn Test <test@example.com>' rsa2048 sign,encr never 2>&1").code;
  ASSERT_EQ(rc, 0) << "gpg could not make a key";
  rc = testsupport::RunShell(gpg + "--armor --export test@example.com > " + d / "gpg.pubkey").code;
  rc = testsupport::RunShell(gpg + "--armor --export-secret-keys test@example.com > " + d / "gpg.privkey").code;

  std::string content;
  for (int i = 0; i < 100000; ++i) content += "line " + std::to_string(i) + "\n";
  WriteFile(d / "in", content);

  ASSERT_TRUE(EncryptFile(d / "in", d / "in.msg", d / "gpg.pubkey").ok());
  WriteFile(d / "in.asc", replaceAll(ReadFile(d / "in.msg"), "Message-----", "PGP MESSAGE-----"));
  rc = testsupport::RunShell(gpg + "-o " + d / "gpg.out" + " --decrypt " + d / "in.asc" + " 2>&1").code;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(d / "gpg.out"), content);

  rc = testsupport::RunShell(gpg + "--armor --detach-sign -o " + d / "in.sig" + " " + d / "in" + " 2>&1").code;
  ASSERT_EQ(rc, 0);
  Error v = VerifyFileFrom(d / "in", d / "in.sig", d / "gpg.pubkey");
  EXPECT_TRUE(v.ok()) << v.Message();

  ASSERT_TRUE(SignFile(d / "in", d / "ours.sig", d / "gpg.pubkey", d / "gpg.privkey").ok());
  const auto verify = testsupport::RunShell(gpg + "--verify " + d / "ours.sig" + " " + d / "in" + " 2>&1");
  EXPECT_EQ(verify.code, 0) << verify.out;

  rc = testsupport::RunShell(gpg + "-r test@example.com --armor -o " + d / "theirs.asc" + " --encrypt " + d / "in" +
                             " 2>&1")
           .code;
  ASSERT_EQ(rc, 0);
  WriteFile(d / "theirs.msg", replaceAll(ReadFile(d / "theirs.asc"), "PGP MESSAGE-----", "Message-----"));
  Error dec = DecryptFile(d / "theirs.msg", d / "theirs.out", d / "gpg.privkey");
  EXPECT_TRUE(dec.ok()) << dec.Message();
  EXPECT_EQ(ReadFile(d / "theirs.out"), content);

  testsupport::RunShell("GNUPGHOME=" + home + " gpgconf --kill gpg-agent");
}

}  // namespace
}  // namespace vorn::utilz::opgp
