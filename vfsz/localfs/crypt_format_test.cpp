// Tests of the stored file form and the DARE streams, including cross-tests against the
// independent Python implementation in tests/dare/dare_ref.py.
#include "vfsz/localfs/crypt_format.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/servers/peers.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "vfsz/localfs/dare.h"
#include "vfsz/localfs/test_util.h"

namespace vorn::localfs {
namespace {

using testutil::readFile;
using testutil::writeFile;

// Exercises the stored file form from end to end in memory, then against a separate Python
// implementation through files in a temporary folder. Test content comes from a seeded generator,
// is encrypted into a string, and is read back either whole or from a plain offset. The positioned
// path reads the header for its nonce first, derives the key, and only then opens the decryptor on
// the bytes behind the header. The tests with the Python program need its cryptography module, and
// one test reads a sample file by a relative path, so it depends on the working directory.
const Error kTestEOF = Error::Sentinel("EOF");

// A linear congruential generator in wrapping 32-bit arithmetic, so a size and seed give the same
// bytes on each run. The top byte is taken because the low bits of such a generator repeat after
// short periods. Seed 0 starts at x = 7, steps to 1025555898, and gives 61 as its first byte.
std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// chunkReader gives the bytes of a text in reads of at most maxChunk bytes.
class chunkReader final : public Reader {
 public:
  explicit chunkReader(std::string s, size_t maxChunk = SIZE_MAX) : s_(std::move(s)), max_(maxChunk) {}
  IOResult Read(std::span<char> buf) override {
    // Tested before the end, so a read into an empty buffer gives no bytes and no error even when
    // the text is used up.
    if (buf.empty()) return {0, {}};
    if (pos_ >= s_.size()) return {0, ErrEOF};
    // maxChunk must be above zero: with 0 a read would give neither bytes nor an error, and a
    // caller reading to the end would never finish.
    size_t take = std::min({buf.size(), s_.size() - pos_, max_});
    std::copy_n(s_.data() + pos_, take, buf.data());
    pos_ += take;
    return {static_cast<int64_t>(take), {}};
  }

 private:
  std::string s_;
  size_t max_;
  size_t pos_ = 0;
};

// The returned function holds s by reference, so the string must outlive the decryptor using it.
// shift turns offsets of the DARE stream into offsets of the stored file: with 36, stream offset 0
// reads s[36].
DareReadAtFn fromStringAt(const std::string& s, int64_t shift) {
  return [&s, shift](char* buf, size_t n, int64_t off) -> Result<size_t> {
    size_t at = static_cast<size_t>(off + shift);
    if (at >= s.size()) return size_t{0};
    // Near the end fewer than n bytes come back; a count of 0 stands for the end.
    size_t take = std::min(n, s.size() - at);
    std::copy_n(s.data() + at, take, buf);
    return take;
  };
}

std::string encryptStored(std::string_view pass, DareSuite suite, const std::string& plain) {
  // Pieces of 10000 bytes do not divide a 65536-byte payload, so filling one package takes at
  // least seven reads and the encryption has to gather across them.
  chunkReader src(plain, 10000);
  StringWriter out;
  Error err = EncryptStoredFile(pass, suite, src, out);
  // EXPECT lets the helper go on, so after a failure the caller still gets whatever was written,
  // with the test already marked as failed.
  EXPECT_FALSE(err) << ErrorText(err);
  return out.out;
}

Result<std::string> decryptStored(std::string_view pass, const std::string& stored) {
  chunkReader src(stored);
  StringWriter out;
  // On failure the partial output is dropped; the damage test calls DecryptStoredFile itself
  // because it has to inspect that output.
  if (Error err = DecryptStoredFile(pass, src, out, kTestEOF)) return Unexpected(err);
  return out.out;
}

// Positioned read of a stored file from a plain offset to the end, in uneven reads.
Result<std::string> decryptStoredAt(std::string_view pass, const std::string& stored, int64_t off) {
  chunkReader src(stored);
  // Only the nonce is needed from this reader. The body is fetched by position from the same
  // string, so where src stands afterwards does not matter.
  auto h = cryptHeader::read(src, kTestEOF);
  if (!h) return Unexpected(h.error());
  auto dec = NewDareDecryptorAt(DeriveFileKey(pass, h->nonce), fromStringAt(stored, kCryptHeaderSize), off);
  if (!dec) return Unexpected(dec.error());
  std::string out, buf(7777, '\0');
  for (;;) {
    IOResult r = (*dec)->Read(buf);
    // Bytes are kept before the error is looked at, since a read may deliver its last bytes
    // together with the end or a failure.
    out.append(buf.data(), static_cast<size_t>(r.n));
    if (Is(r.err, ErrEOF)) return out;
    if (r.err) return Unexpected(r.err);
  }
}

TEST(CryptFormat, PlainSizeAndOffsetMap) {
  struct Case {
    int64_t stored, plain;
  };
  // A full package is 65568 bytes, 32 more than its payload. So a body of 65568 + 33 holds 65536 +
  // 1 plain bytes, while 65568 + 20 leaves a rest too short for header and tag, and the body
  // length 65588 comes back. The last row is one byte over the longest stream and is passed on in
  // the same way.
  for (auto c : std::vector<Case>{{0, 0},
                                  {10, 10},
                                  {35, 35},
                                  {36, 0},
                                  {36 + 100, 68},
                                  {36 + 65568, 65536},
                                  {36 + 65568 + 33, 65537},
                                  {36 + 65568 + 20, 65588},
                                  {36 + 2 * 65568, 2 * 65536},
                                  {36 + kMaxDareStreamSize + 1, kMaxDareStreamSize + 1}}) {
    EXPECT_EQ(PlainSize(c.stored), c.plain) << "stored " << c.stored;
  }
  // Offset 65536 is the first byte of the second package, which starts at 36 + 65568 = 65604.
  // Offset 70000 lies 70000 - 65536 = 4464 bytes into that package.
  auto p = PlainOffsetToStored(65536);
  EXPECT_EQ(p.package, 1);
  EXPECT_EQ(p.filePos, 65604);
  EXPECT_EQ(p.skip, 0);
  p = PlainOffsetToStored(70000);
  EXPECT_EQ(p.package, 1);
  EXPECT_EQ(p.skip, 4464);
  p = PlainOffsetToStored(65535);
  EXPECT_EQ(p.package, 0);
  EXPECT_EQ(p.filePos, 36);
  EXPECT_EQ(p.skip, 65535);
}

TEST(CryptFormat, HeaderReadErrors) {
  std::string good(3, '\0');
  std::memcpy(good.data(), kCryptMagic.data(), 3);
  good += '\x10';
  good += std::string(32, 'n');
  struct Case {
    std::string name, bytes, want;
  };
  // The fields are read one after another. Three bytes end exactly between magic and version,
  // which gives the caller's EOF, whereas 20 bytes stop after 16 of the 32 nonce bytes and give
  // the unexpected one. Version 0x20 is reported in decimal, as 32.
  for (const auto& c : std::vector<Case>{
           {"empty", "", "EOF"},
           {"two bytes", good.substr(0, 2), "unexpected EOF"},
           {"magic only", good.substr(0, 3), "EOF"},
           {"short nonce", good.substr(0, 20), "unexpected EOF"},
           {"other magic", std::string("\x15\x17\x2B\x10") + std::string(32, 'n'), "unrecognized file format"},
           {"version 0x20", good.substr(0, 3) + '\x20' + std::string(32, 'n'), "unsupported crypt version 32"},
       }) {
    chunkReader src(c.bytes);
    auto h = cryptHeader::read(src, kTestEOF);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
  }
  chunkReader empty("");
  // The table compares message texts only; this checks that the error is the very value the caller
  // passed in.
  EXPECT_TRUE(Is(cryptHeader::read(empty, kTestEOF).error(), kTestEOF));
  chunkReader src(good);
  auto h = cryptHeader::read(src, kTestEOF);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->nonce, CryptNonce{std::to_array<uint8_t>({'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n',
                                                         'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n',
                                                         'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n'})});
  struct countingWriter final : Writer {
    IOResult Write(std::string_view d) override {
      ++calls;
      written.append(d);
      return {static_cast<int64_t>(d.size()), {}};
    }
    std::string written;
    int calls = 0;
  } sink;
  ASSERT_FALSE(h->write(sink));
  EXPECT_EQ(sink.calls, 1);  // one write of the whole block
  EXPECT_EQ(sink.written, good);
}

TEST(CryptFormat, RoundTripsBothSuitesWithExactSizes) {
  for (DareSuite suite : {DareSuite::AES256GCM, DareSuite::ChaCha20Poly1305}) {
    // The sizes sit on the package edges: nothing, one byte, one short of full, exactly full, one
    // over, and three full packages with a 5-byte fourth.
    for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
      SCOPED_TRACE(testing::Message() << "suite " << int(suite) << " size " << n);
      const std::string plain = pattern(n, static_cast<unsigned>(n));
      const std::string stored = encryptStored("pass phrase", suite, plain);
      EXPECT_EQ(PlainSize(static_cast<int64_t>(stored.size())), static_cast<int64_t>(n));
      // Empty content is left out because n - 1 below would wrap around for n = 0.
      if (n > 0) {
        // Every package names the suite; the last one is final, the others are not.
        EXPECT_EQ(static_cast<uint8_t>(stored[37]), static_cast<uint8_t>(suite));
        // Using n - 1 keeps an exactly full package the last one: 65536 gives index 0 and offset
        // 36, while 65537 gives index 1 and offset 65604.
        size_t last = 36 + ((n - 1) / 65536) * kDarePackageSize;
        EXPECT_NE(static_cast<uint8_t>(stored[last + 4]) & 0x80, 0);
        if (last > 36) {
          EXPECT_EQ(static_cast<uint8_t>(stored[36 + 4]) & 0x80, 0);
        }
      }
      auto back = decryptStored("pass phrase", stored);
      ASSERT_TRUE(back.has_value()) << ErrorText(back.error());
      EXPECT_EQ(*back, plain);
    }
  }
  // Same content twice: different bytes on disk, both readable.
  const std::string plain = pattern(1000);
  // Each call draws its own nonce and so derives another key, which changes the bytes; the length
  // depends on the plain size alone.
  const std::string a = encryptStored("k", DefaultDareSuite(), plain),
                    b = encryptStored("k", DefaultDareSuite(), plain);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(decryptStored("k", b).value_or(""), plain);
  // An empty pass phrase is a valid key input.
  EXPECT_EQ(decryptStored("", encryptStored("", DareSuite::AES256GCM, plain)).value_or(""), plain);
}

TEST(CryptFormat, DamageIsDetectedNeverDecryptedWrongly) {
  // Four packages: three full ones and a last one of 100 bytes.
  const std::string plain = pattern(3 * 65536 + 100, 3);
  const std::string stored = encryptStored("right", DareSuite::AES256GCM, plain);
  // An empty want accepts any failure. The ASSERT inside returns from this lambda only, so the
  // cases after a failed one still run.
  auto check = [&](const std::string& name, const std::string& bytes, const std::string& pass, const Error& want) {
    SCOPED_TRACE(name);
    chunkReader src(bytes);
    StringWriter sink;
    Error err = DecryptStoredFile(pass, src, sink, kTestEOF);
    const std::string& out = sink.out;
    ASSERT_TRUE(err) << "damage not detected";
    if (want) {
      EXPECT_TRUE(Is(err, want)) << ErrorText(err);
    }
    // What was delivered is a prefix of the real content, made of whole authenticated packages.
    EXPECT_LT(out.size(), plain.size());
    EXPECT_EQ(out, plain.substr(0, out.size()));
    // The 100-byte tail makes the full size no multiple of 65536, so this also fails if the last
    // package is delivered before the error. At most 196608 bytes may come out, even in the
    // trailing data case.
    EXPECT_EQ(out.size() % kDarePayloadSize, 0u);
  };
  check("wrong pass phrase", stored, "wrong", ErrDareAuthentication);
  // The offsets hit header bytes of the first package, its encrypted payload, the last byte of its
  // tag, the payload of the third package and the last byte of the file.
  for (size_t at : {size_t{36}, size_t{37}, size_t{39}, size_t{40}, size_t{36 + 16 + 5},
                    size_t{36 + kDarePackageSize - 1}, size_t{36 + 2 * kDarePackageSize + 20}, stored.size() - 1}) {
    std::string bad = stored;
    bad[at] ^= 0x01;
    check("flipped byte at " + std::to_string(at), bad, "right", {});
  }
  check("cut inside a package", stored.substr(0, stored.size() - 10), "right", ErrDareTruncated);
  // The two packages left are intact, so only the absence of one marked final reveals this cut.
  check("cut at a package boundary", stored.substr(0, 36 + 2 * kDarePackageSize), "right", ErrDareTruncated);
  check("cut inside a package header", stored.substr(0, 36 + kDarePackageSize + 7), "right", ErrDareTruncated);
  check("trailing data", stored + "x", "right", ErrDareTrailingData);
  std::string swapped = stored;
  // Both copies read from stored, not from the string being changed, so the first cannot spoil the
  // second. Each moved package is undamaged in itself; only its place in the stream is wrong.
  std::memcpy(swapped.data() + 36, stored.data() + 36 + kDarePackageSize, kDarePackageSize);
  std::memcpy(swapped.data() + 36 + kDarePackageSize, stored.data() + 36, kDarePackageSize);
  check("packages swapped", swapped, "right", ErrDareAuthentication);
}

TEST(CryptFormat, PositionedReadsAtPackageBoundaries) {
  const size_t n = 3 * 65536 + 4464;
  const std::string plain = pattern(n, 9);
  const std::string stored = encryptStored("p", DareSuite::ChaCha20Poly1305, plain);
  // n must remain a compile-time constant: the braces around n - 1 and its neighbours would
  // otherwise be a narrowing conversion, which does not compile.
  for (int64_t off : {int64_t{0}, int64_t{1}, int64_t{65535}, int64_t{65536}, int64_t{65537}, int64_t{70000},
                      int64_t{2 * 65536}, int64_t{n - 1}, int64_t{n}, int64_t{n + 5}, int64_t{10 * 65536}}) {
    auto got = decryptStoredAt("p", stored, off);
    ASSERT_TRUE(got.has_value()) << off << ": " << ErrorText(got.error());
    // substr throws for a start beyond the end, so offsets past n are compared with an empty
    // string instead.
    EXPECT_EQ(*got, off >= int64_t(n) ? "" : plain.substr(off)) << "offset " << off;
  }
  EXPECT_TRUE(Is(decryptStoredAt("p", stored, -1).error(), ErrDareNegativeOffset));
  EXPECT_TRUE(Is(decryptStoredAt("q", stored, 70000).error(), ErrDareAuthentication));
}

// ---- cross-tests with the Python implementation ----

std::string refScript() {
  const char* src = std::getenv("VORN_SOURCE_DIR");
  // Without the variable the path is relative, so the tests must then run two levels below the
  // source root.
  return std::string(src ? src : "../..") + "/tests/dare/dare_ref.py";
}

// A missing interpreter and a missing module both end in a non-zero status, so one check covers
// both.
bool havePythonCryptography() { return std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") == 0; }

// Gives the program's exit code. err, when set, receives standard output and error output
// together, on success as well.
int runRef(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::vector<std::string> argv = {"/usr/bin/python3", refScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto ran = testsupport::RunProgram(argv, {.err = testsupport::Stderr::Merge});
  if (err) *err = ran.out;
  return ran.code;
}

class DareCrossTest : public testing::Test {
 protected:
  // A failure or skip raised here keeps the test body from running. PeersRequired decides whether
  // a missing module fails the test or merely skips it.
  void SetUp() override {
    if (!havePythonCryptography()) {
      if (vorn::testservers::PeersRequired()) FAIL() << "python3-cryptography is missing";
      GTEST_SKIP() << "python3-cryptography is not installed";
    }
  }
  std::string path(const std::string& name) const { return dir_ / name; }
  testsupport::TempDir dir_{"vorn-dare-test"};
};

// The last size is 48 full packages and a 17-byte one, so sequence numbers well beyond the first
// few are covered.
const std::vector<size_t> kCrossSizes = {0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 17};

TEST_F(DareCrossTest, ReferenceDecryptsWhatWeWrite) {
  for (DareSuite suite : {DareSuite::AES256GCM, DareSuite::ChaCha20Poly1305}) {
    for (size_t n : kCrossSizes) {
      SCOPED_TRACE(testing::Message() << "suite " << int(suite) << " size " << n);
      const std::string plain = pattern(n, static_cast<unsigned>(n) + 11);
      // The accented letters check that both programs turn the pass phrase into the same key
      // bytes.
      writeFile(path("ours.enc"), encryptStored("çlé secrète", suite, plain));
      std::string msg;
      ASSERT_EQ(runRef({"decrypt", "--pass", "çlé secrète", path("ours.enc"), path("ours.dec")}, &msg), 0) << msg;
      EXPECT_EQ(readFile(path("ours.dec")), plain);
      if (n > 0) {
        EXPECT_NE(runRef({"decrypt", "--pass", "other", path("ours.enc"), path("ours.dec")}), 0);
      }
    }
  }
}

// A DARE 1.0 file of 1000-byte packages (written by the reference; its plain byte i is
// (31 i + 7) mod 256): a positioned read inside the first 64 KiB passes over whole packages
// instead of handing out the bytes after the first one.
TEST(CryptFormat, PositionedReadOverSmallPackages) {
  const std::string stored = readFile("testdata/dare1_package1000.enc");
  // 2500 plain bytes make packages of 1000, 1000 and 500, each with 32 bytes of overhead: 36 +
  // 2500 + 96 = 2632.
  ASSERT_EQ(stored.size(), 2632u);
  std::string plain(2500, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  // For offset 1000 the map made for full packages gives package 0 with 1000 bytes to skip, yet
  // here that byte opens the second package. Offset 2500 is the exact end and must give nothing.
  for (int64_t off : {int64_t{0}, int64_t{500}, int64_t{1000}, int64_t{2499}, int64_t{2500}}) {
    auto got = decryptStoredAt("fuzz", stored, off);
    ASSERT_TRUE(got.has_value()) << off << ": " << ErrorText(got.error());
    EXPECT_EQ(*got, plain.substr(static_cast<size_t>(off))) << "offset " << off;
  }
}

TEST_F(DareCrossTest, EmptyPassPhraseDerivesTheSameKey) {
  const std::string plain = pattern(70000, 21);
  writeFile(path("empty.enc"), encryptStored("", DareSuite::AES256GCM, plain));
  std::string msg;
  ASSERT_EQ(runRef({"decrypt", "--pass", "", path("empty.enc"), path("empty.dec")}, &msg), 0) << msg;
  EXPECT_EQ(readFile(path("empty.dec")), plain);
  // The other direction: the reference encrypts under the empty pass phrase and this side
  // decrypts.
  writeFile(path("plain"), plain);
  ASSERT_EQ(runRef({"encrypt", "--pass", "", "--suite", "chacha", path("plain"), path("ref.enc")}, &msg), 0) << msg;
  EXPECT_EQ(decryptStored("", readFile(path("ref.enc"))).value_or(""), plain);
}

TEST_F(DareCrossTest, WeDecryptWhatTheReferenceWrites) {
  struct Kind {
    const char* suite;
    const char* version;
    const char* package;
  };
  // Encryption here writes version 2.0 only, so the reference is what supplies the 1.0 streams and
  // the small packages for decryption.
  for (Kind k : {Kind{"aes", "2", "65536"}, Kind{"chacha", "2", "65536"}, Kind{"aes", "1", "65536"},
                 Kind{"chacha", "1", "65536"}, Kind{"aes", "1", "1000"}}) {
    for (size_t n : kCrossSizes) {
      SCOPED_TRACE(testing::Message() << k.suite << " v" << k.version << " pkg " << k.package << " size " << n);
      const std::string plain = pattern(n, static_cast<unsigned>(n) + 5);
      writeFile(path("plain"), plain);
      std::string msg;
      ASSERT_EQ(runRef({"encrypt", "--pass", "pw", "--suite", k.suite, "--version", k.version, "--package", k.package,
                        path("plain"), path("ref.enc")},
                       &msg),
                0)
          << msg;
      const std::string stored = readFile(path("ref.enc"));
      auto got = decryptStored("pw", stored);
      ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
      EXPECT_EQ(*got, plain);
      // PlainSize counts on full packages. With 1000-byte ones, 2632 stored bytes would map to
      // 2632 - 36 - 32 = 2564 instead of 2500.
      if (std::string(k.package) == "65536") {
        EXPECT_EQ(PlainSize(static_cast<int64_t>(stored.size())), static_cast<int64_t>(n));
        // For the small sizes these offsets lie at or past the end, where a positioned read
        // succeeds with no bytes.
        for (int64_t off : {int64_t{65535}, int64_t{65536}, int64_t{65537}, static_cast<int64_t>(n)}) {
          auto at = decryptStoredAt("pw", stored, off);
          ASSERT_TRUE(at.has_value()) << off << ": " << ErrorText(at.error());
          EXPECT_EQ(*at, off >= int64_t(n) ? "" : plain.substr(off)) << "offset " << off;
        }
      }
      // With no content there is nothing for a wrong key to fail on, so the empty size is left
      // out.
      if (n > 0) {
        auto wrong = decryptStored("wrong", stored);
        ASSERT_FALSE(wrong.has_value());
        EXPECT_TRUE(Is(wrong.error(), ErrDareAuthentication));
      }
    }
  }
}

}  // namespace
}  // namespace vorn::localfs
