// crypt_format.cpp — the 36-byte header, the file key and the size arithmetic.
#include "vfsz/localfs/crypt_format.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace vorn::localfs {

namespace {

// readField reads exactly n bytes: none at all is eof, some of them ErrUnexpectedEOF.
Error readField(Reader& src, uint8_t* buf, size_t n, const Error& eof) {
  Error err = ReadFull(src, std::span<char>(reinterpret_cast<char*>(buf), n)).err;
  return Is(err, ErrEOF) ? eof : err;
}

}  // namespace

// The layout is 3 magic bytes, 1 version byte and the 32-byte nonce, built whole so that the sink
// gets the header in a single write.
Error cryptHeader::write(Writer& sink) const {
  char block[kCryptHeaderSize];
  std::memcpy(block, kCryptMagic.data(), 3);
  block[3] = static_cast<char>(version);
  std::memcpy(block + 4, nonce.data(), nonce.size());
  IOResult w = sink.Write(std::string_view(block, sizeof block));
  if (w.err) return w.err;
  // A sink that takes fewer than 36 bytes without reporting an error still counts as a failure.
  return w.n == static_cast<int64_t>(sizeof block) ? Error() : ErrShortWrite;
}

// The magic is checked before the version, so a foreign file is reported as unrecognized and not
// as an unsupported version. Every field passes eof on, so input that ends exactly between two
// fields, say after 4 bytes, gives eof just as empty input does. On success src stands at the
// first byte of the encrypted body.
Result<cryptHeader> cryptHeader::read(Reader& src, const Error& eof) {
  uint8_t magic[3];
  if (Error err = readField(src, magic, 3, eof)) return Unexpected(err);
  if (std::memcmp(magic, kCryptMagic.data(), 3) != 0) return Unexpected(ErrUnrecognizedFormat);
  cryptHeader h;
  if (Error err = readField(src, &h.version, 1, eof)) return Unexpected(err);
  if (h.version != kCryptVersion) return Unexpected(Errorf("unsupported crypt version %v", int{h.version}));
  if (Error err = readField(src, h.nonce.data(), h.nonce.size(), eof)) return Unexpected(err);
  return h;
}

CryptNonce NewCryptNonce() {
  CryptNonce n;
  // The nonce is all that sets apart the keys of two files under one pass phrase, so a failed
  // generator ends the process.
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) std::abort();
  return n;
}

DareKey DeriveFileKey(std::string_view passPhrase, const CryptNonce& nonce) {
  // HKDF written out on HMAC: extract PRK = HMAC(salt, ikm), expand T(1) = HMAC(PRK, info | 0x01).
  // (An empty pass phrase is a valid input here, which the library's HKDF refuses as a missing key.)
  unsigned char prk[EVP_MAX_MD_SIZE];
  unsigned int prkLen = 0;
  static const unsigned char kNone = 0;
  // An empty view may hold a null pointer; kNone supplies a valid address, and with length 0 its
  // byte is not read.
  const auto* ikm = passPhrase.empty() ? &kNone : reinterpret_cast<const unsigned char*>(passPhrase.data());
  if (HMAC(EVP_sha256(), nonce.data(), static_cast<int>(nonce.size()), ikm, passPhrase.size(), prk, &prkLen) ==
      nullptr) {
    std::abort();
  }
  const unsigned char counter = 0x01;
  unsigned char okm[EVP_MAX_MD_SIZE];
  unsigned int okmLen = 0;
  if (HMAC(EVP_sha256(), prk, static_cast<int>(prkLen), &counter, 1, okm, &okmLen) == nullptr) std::abort();
  DareKey key;
  // One SHA-256 round yields 32 bytes, so a longer key would need further expand rounds.
  std::memcpy(key.data(), okm, key.size());
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(okm, sizeof okm);
  return key;
}

// Works from the size alone. With DARE's 64 KiB payloads and 32 bytes of overhead per package,
// 65736 stored bytes leave a body of 65700: one full package and 132 bytes over, hence 65536 + 132
// - 32 = 65636. A bare header gives 0.
int64_t PlainSize(int64_t storedSize) {
  if (storedSize < kCryptHeaderSize) return storedSize;
  const int64_t body = storedSize - kCryptHeaderSize;
  if (body > kMaxDareStreamSize) return body;
  const int64_t pkg = static_cast<int64_t>(kDarePackageSize);
  const int64_t n = body / pkg, r = body % pkg;
  constexpr int64_t kOverhead = kDareHeaderSize + kDareTagSize;
  if (r == 0) return n * static_cast<int64_t>(kDarePayloadSize);
  if (r > kOverhead) return n * static_cast<int64_t>(kDarePayloadSize) + r - kOverhead;
  // A remainder of 1 to 32 bytes has no room for payload, so no whole stream ends this way and the
  // body size is returned unreduced.
  return body;
}

// A package is decrypted as a whole, so reading starts at its first byte and drops skip plain
// bytes. Offset 70000 gives package 1, skip 4464 and filePos 36 + 65568 = 65604. The offset must
// not be negative.
StoredPosition PlainOffsetToStored(int64_t plainOffset) {
  StoredPosition p;
  p.package = plainOffset / static_cast<int64_t>(kDarePayloadSize);
  p.skip = plainOffset % static_cast<int64_t>(kDarePayloadSize);
  p.filePos = kCryptHeaderSize + p.package * static_cast<int64_t>(kDarePackageSize);
  return p;
}

Error EncryptStoredFile(std::string_view passPhrase, DareSuite suite, Reader& src, Writer& sink, int64_t* bodyBytes) {
  cryptHeader h;
  h.nonce = NewCryptNonce();
  DareKey key = DeriveFileKey(passPhrase, h.nonce);
  if (Error err = h.write(sink)) return err;
  Error err = DareEncryptStream(key, suite, src, sink, nullptr, bodyBytes);
  OPENSSL_cleanse(key.data(), key.size());
  return err;
}

// The header holds nothing to test the pass phrase against: a wrong one simply derives another
// key, and the failure can surface only in DareDecryptStream. Clearing plainBytes first makes it 0
// when the header is refused.
Error DecryptStoredFile(std::string_view passPhrase, Reader& src, Writer& dst, const Error& eof, int64_t* plainBytes) {
  if (plainBytes) *plainBytes = 0;
  auto h = cryptHeader::read(src, eof);
  if (!h) return h.error();
  DareKey key = DeriveFileKey(passPhrase, h->nonce);
  Error err = DareDecryptStream(key, src, dst, plainBytes);
  OPENSSL_cleanse(key.data(), key.size());
  return err;
}

}  // namespace vorn::localfs
