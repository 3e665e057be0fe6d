/*
 * Checks both formats against themselves and against independent programs: Python's cryptography
 * package for the GCM file and gpg for OpenPGP. Most cases go through run, which feeds a string to
 * one of the four functions and gives back the output or the error. Tables of damaged, foreign or
 * wrongly keyed inputs then compare the start of the error text, which names the step that failed.
 * The PGP fixture gives gpg a home directory of its own for each test.
 */
#include "zeltan/clients/otfe/otfe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"

namespace vorn::otfe {
namespace {

using testsupport::TempDir;
using utilz::testing::ReadFile;
using utilz::testing::WriteFile;

// The four functions have one signature, so a function pointer covers them. On failure the partial
// output is dropped and the error alone comes back.
Result<std::string> run(Error (*fn)(const std::string&, vfsz::Reader&, vfsz::Writer&), const std::string& pass,
                        std::string_view in) {
  StringReader r{std::string(in)};
  StringWriter w;
  if (Error e = fn(pass, r, w)) return Unexpected(e);
  return w.out;
}

// A success becomes "<ok>", so a case that should have failed shows up as a mismatch of the
// expected prefix.
std::string errText(const Result<std::string>& r) { return r ? std::string("<ok>") : r.error().Message(); }

TEST(AES256GCM, FormatAndRoundTrip) {
  auto empty = run(AES256GCMEncrypt, "pw", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);
  auto back = run(AES256GCMDecrypt, "pw", *empty);
  ASSERT_TRUE(back) << errText(back);
  EXPECT_EQ(*back, "");

  std::string plain(100000, 'x');
  auto a = run(AES256GCMEncrypt, "pass phrase", plain), b = run(AES256GCMEncrypt, "pass phrase", plain);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), plain.size() + 44);
  EXPECT_NE(*a, *b);  // new salt and nonce every time
  // A failed decryption becomes the empty string here, which cannot equal the 100,000 bytes of
  // plain.
  EXPECT_EQ(run(AES256GCMDecrypt, "pass phrase", *a).value_or(""), plain);
}

// The file format checked against Python's cryptography: salt ‖ nonce ‖ ciphertext ‖ tag with a
// PBKDF2-HMAC-SHA-256 key of 200,000 rounds and no additional data.
TEST(AES256GCM, MatchesAnIndependentImplementation) {
  TempDir d;
  // The pass phrase has letters outside ASCII, to show that its UTF-8 bytes go into the key
  // derivation unchanged; the script encodes the same text with encode().
  auto enc = run(AES256GCMEncrypt, "Grüße 1", "the quick brown fox");
  ASSERT_TRUE(enc);
  WriteFile(d / "f.bin", *enc);
  WriteFile(d / "check.py", R"(import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
b = open(sys.argv[1], 'rb').read()
k = PBKDF2HMAC(hashes.SHA256(), 32, b[:16], 200000).derive('Grüße 1'.encode())
sys.stdout.write(AESGCM(k).decrypt(b[16:28], b[28:], None).decode())
)");
  // The script's decrypt raises an exception when the tag does not match, so a wrong layout or key
  // shows as a nonzero exit code with the trace in err.
  const auto checked = testsupport::RunShell("/usr/bin/python3 " + d / "check.py" + " " + d / "f.bin");
  ASSERT_EQ(checked.code, 0) << checked.err;
  EXPECT_EQ(checked.out, "the quick brown fox");
}

TEST(AES256GCM, DamagedInputsFailWithTheirStep) {
  auto good = run(AES256GCMEncrypt, "pw", "secret data");
  ASSERT_TRUE(good);
  std::string flipped = *good;
  // Salt and nonce fill bytes 0 to 27 and the 11 bytes of "secret data" follow at 28 to 38, so
  // byte 30 lies in the ciphertext. The tag takes 39 to 54.
  flipped[30] ^= 1;
  std::string flippedTag = *good;
  flippedTag.back() ^= 0x80;
  // The lengths sit around the borders of the layout: 28 bytes leave nothing after the header, and
  // 43 leave 15, one short of a tag. The cut tag leaves 26, which are read as 10 bytes of
  // ciphertext and a tag that starts one byte too early.
  struct Row {
    const char* name;
    std::string input;
    std::string pass;
    const char* prefix;
  } rows[] = {
      {"empty", "", "pw", "otfe aes decrypt: read salt: "},
      {"10 bytes", good->substr(0, 10), "pw", "otfe aes decrypt: read salt: "},
      {"20 bytes", good->substr(0, 20), "pw", "otfe aes decrypt: read nonce: "},
      {"28 bytes", good->substr(0, 28), "pw", "otfe aes decrypt: open: "},
      {"43 bytes", good->substr(0, 43), "pw", "otfe aes decrypt: open: "},
      {"cut tag", good->substr(0, good->size() - 1), "pw", "otfe aes decrypt: open: "},
      {"flipped ciphertext", flipped, "pw", "otfe aes decrypt: open: "},
      {"flipped tag", flippedTag, "pw", "otfe aes decrypt: open: "},
      {"wrong pass phrase", *good, "pW", "otfe aes decrypt: open: "},
  };
  for (const auto& row : rows) {
    StringReader r(row.input);
    StringWriter w;
    Error e = AES256GCMDecrypt(row.pass, r, w);
    // rfind with position 0 can match at the start only, so this is a test for the prefix.
    EXPECT_EQ(e.Message().rfind(row.prefix, 0), 0u) << row.name << ": " << e.Message();
    // A failed decryption must not have passed unverified plaintext to the writer.
    EXPECT_TRUE(w.out.empty()) << row.name;
  }
  // An empty input fails with the plain end of data, a header cut short with the unexpected end.
  StringReader empty{std::string()}, cut{good->substr(0, 20)};
  StringWriter w;
  EXPECT_TRUE(Is(AES256GCMDecrypt("pw", empty, w), ErrEOF));
  // Of the 20 bytes, 16 fill the salt and 4 are left for a nonce of 12, so the read stops partway.
  EXPECT_TRUE(Is(AES256GCMDecrypt("pw", cut, w), ErrUnexpectedEOF));
}

// Gives each test a temporary directory with a gpg home inside, so the user's own keyring is
// neither read nor changed.
class PGP : public ::testing::Test {
 protected:
  // gpg warns about a home directory that others can access, hence mode 0700.
  void SetUp() override { ::mkdir((dir / "gnupg").c_str(), 0700); }
  // Returns the start of a command line, ending in a space so that callers can append their
  // arguments. Batch mode with loopback pinentry takes the pass phrase from the command line
  // instead of asking for it.
  std::string gpg() const {
    return "GNUPGHOME=" + dir / "gnupg" + " gpg --batch --yes --pinentry-mode loopback --passphrase 'p4ss w0rd' ";
  }
  TempDir dir;
};

TEST_F(PGP, OurMessagesAreTheExactPacketsAndGpgReadsThem) {
  std::string plain = "line one\nline two\n" + std::string(200000, 'z');
  auto msg = run(OpenPGPEncrypt, "p4ss w0rd", plain);
  ASSERT_TRUE(msg) << errText(msg);
  WriteFile(dir / "m.pgp", *msg);
  const auto decrypted = testsupport::RunShell(gpg() + "--decrypt " + dir / "m.pgp" + " 2>/dev/null");
  ASSERT_EQ(decrypted.code, 0);
  EXPECT_EQ(decrypted.out, plain);

  // The listing is searched as one text, so both output streams of gpg are joined.
  std::string dump = testsupport::RunShell(gpg() + "--list-packets " + dir / "m.pgp" + " 2>&1").out;
  EXPECT_NE(dump.find(":symkey enc packet: version 4, cipher 9, aead 0,s2k 3, hash 8, seskey 256 bits"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("salt "), std::string::npos);
  // The coded count 224 is 0xE0: its low four bits are 0 and its high four are 14, which gives (16
  // + 0) << (14 + 6) = 16777216 bytes to hash.
  EXPECT_NE(dump.find("count 16777216 (224)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(":encrypted data packet:"), std::string::npos);
  EXPECT_NE(dump.find("mdc_method: 2"), std::string::npos) << dump;
  EXPECT_NE(dump.find(":literal data packet:\n\tmode u (75), created 0, name=\"\","), std::string::npos) << dump;
  EXPECT_EQ(dump.find("compressed packet"), std::string::npos) << dump;

  // The fallback "<failed>" keeps a failed call apart from a valid empty plaintext, which matters
  // for the empty message below.
  EXPECT_EQ(run(OpenPGPDecrypt, "p4ss w0rd", *msg).value_or("<failed>"), plain);
  auto empty = run(OpenPGPEncrypt, "p4ss w0rd", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(run(OpenPGPDecrypt, "p4ss w0rd", *empty).value_or("<failed>"), "");
}

// gpg's own pass-phrase messages, each cipher and compression, decrypt here.
TEST_F(PGP, GpgMessagesDecryptHere) {
  // The lines make 58,890 bytes of repetitive text, so the compressing rows have something to
  // shrink.
  std::string plain;
  for (int i = 0; i < 5000; ++i) plain += "record " + std::to_string(i) + "\n";
  WriteFile(dir / "in.txt", plain);
  struct Row {
    const char* args;
  } rows[] = {{"--cipher-algo AES256 --compress-algo none"}, {"--cipher-algo AES128 --compress-algo zip"},
              {"--cipher-algo AES192 --compress-algo zlib"}, {"--cipher-algo AES256 --compress-algo bzip2"},
              {"--s2k-digest-algo SHA1 --s2k-mode 1"},       {"--armor --cipher-algo AES256"}};
  for (const auto& row : rows) {
    int rc = 0;
    // The rows write to the same c.pgp; the --yes in gpg() lets a later row replace the file of
    // the one before.
    rc = testsupport::RunShell(gpg() + row.args + " -o " + dir / "c.pgp" + " -c " + dir / "in.txt" + " 2>&1").code;
    ASSERT_EQ(rc, 0) << row.args;
    std::string msg = ReadFile(dir / "c.pgp");
    // Armor is text around base64, so the parser meets no packet at the start and the refusal
    // comes while the message is being opened.
    if (std::string(row.args).find("--armor") != std::string::npos) {
      // Armored input is not a binary message.
      EXPECT_EQ(errText(run(OpenPGPDecrypt, "p4ss w0rd", msg)).rfind("otfe pgp decrypt: read message: ", 0), 0u);
      continue;
    }
    auto got = run(OpenPGPDecrypt, "p4ss w0rd", msg);
    ASSERT_TRUE(got) << row.args << ": " << errText(got);
    EXPECT_EQ(*got, plain) << row.args;
  }
}

TEST_F(PGP, RefusalsHaveTheirTexts) {
  auto msg = run(OpenPGPEncrypt, "p4ss w0rd", std::string(100000, 'c'));
  ASSERT_TRUE(msg);
  // A message for a public key only.
  int rc = 0;
  rc =
      testsupport::RunShell(gpg() + "--passphrase '' --quick-gen-key 'T <t@example.com>' rsa2048 encr never 2>&1").code;
  ASSERT_EQ(rc, 0);
  WriteFile(dir / "p.txt", "for a key");
  // The trust model is set so that no question about the new key can stop the batch run.
  rc = testsupport::RunShell(gpg() + "--trust-model always -r t@example.com -o " + dir / "p.pgp" + " -e " +
                             dir / "p.txt" + " 2>&1")
           .code;
  ASSERT_EQ(rc, 0);
  // The same message without integrity protection: the data packet's tag turned into the old one.
  std::string noMDC = *msg;
  size_t at = noMDC.find('\xD2');  // new-format tag 18
  ASSERT_NE(at, std::string::npos);
  // A new-format tag byte is 0xC0 plus the packet number: 0xC0 + 18 = 0xD2 and 0xC0 + 9 = 0xC9.
  // Changing this one byte leaves the length and the body as they were.
  noMDC[at] = static_cast<char>(0xC9);  // new-format tag 9
  // The integrity code is the last part of the message. Cutting 5 bytes or flipping a bit in the
  // third byte from the end therefore leaves the opening intact, and the failure appears while the
  // plaintext is copied.
  std::string cut = msg->substr(0, msg->size() - 5);
  std::string flipped = *msg;
  flipped[flipped.size() - 3] ^= 1;
  struct Row {
    const char* name;
    std::string input;
    const char* pass;
    const char* prefix;
  } rows[] = {
      {"wrong pass phrase", *msg, "wrong", "otfe pgp decrypt: read message: "},
      {"public key only", ReadFile(dir / "p.pgp"), "p4ss w0rd", "otfe pgp decrypt: read message: "},
      {"no integrity code", noMDC, "p4ss w0rd", "otfe pgp decrypt: read message: "},
      {"not a message", "hello world", "p4ss w0rd", "otfe pgp decrypt: read message: "},
      {"cut", cut, "p4ss w0rd", "otfe pgp decrypt: copy plaintext: "},
      {"flipped", flipped, "p4ss w0rd", "otfe pgp decrypt: copy plaintext: "},
  };
  for (const auto& row : rows) {
    auto r = run(OpenPGPDecrypt, row.pass, row.input);
    EXPECT_EQ(errText(r).rfind(row.prefix, 0), 0u) << row.name << ": " << errText(r);
  }
}

}  // namespace
}  // namespace vorn::otfe
