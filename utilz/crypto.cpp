/*
 * Draws random values, seals and opens text with AES-256-GCM, checks Ed25519 signatures and hashes
 * files, with OpenSSL doing the cryptography. Randomness rests on one kernel read loop: MustRandom
 * aborts when it fails, while EncryptString returns the failure as an error. EncryptString and
 * DecryptString share a layout of 12-byte nonce, ciphertext and 16-byte tag inside base64, and
 * both derive the cipher key through GetHash32, so they must change together.
 */
#include "utilz/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/base64.h"

namespace vorn::utilz {

namespace {

// Reads the whole buffer from the kernel's random source; the errno of a failure.
int systemRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop advances by what arrived; an
    // interrupting signal shows as EINTR and is retried.
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

// An overload per OpenSSL type lets one deleter serve each unique_ptr here, so early returns
// release their handles too.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

const Error ErrAuth = Error::New("cipher: message authentication failed");

}  // namespace

void MustRandom(std::span<uint8_t> buf) {
  if (int e = systemRandom(buf.data(), buf.size()); e != 0) {
    std::fprintf(stderr, "utilz: the getrandom system call failed, refusing to substitute a predictable value: %s\n",
                 platform::ErrnoText(e).c_str());
    std::abort();
  }
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  MustRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  return s;
}

// n bytes encode to at least n digits ahead of the padding, so the cut yields exactly n characters
// without '='; for n = 1, two digits precede "==" and one is kept.
std::string RandomString(size_t n) { return Base64Encode(RandomBytes(n)).substr(0, n); }

// max is exclusive: (5, 8) yields 5, 6 or 7. An empty or reversed range aborts.
int64_t RandIntRange(int64_t min, int64_t max) {
  if (max <= min) {
    std::fputs("utilz: RandIntRange needs max above min\n", stderr);
    std::abort();
  }
  static std::mutex mu;  // guards gen
  // Seeded from the kernel once, on the first valid call; later draws only advance the generator.
  static std::mt19937_64 gen([] {
    uint64_t seed;
    MustRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    return seed;
  }());
  std::uniform_int_distribution<int64_t> dist(min, max - 1);
  std::scoped_lock lock(mu);
  return dist(gen);
}

std::chrono::minutes RandMinuteRange(int64_t min, int64_t max) { return std::chrono::minutes(RandIntRange(min, max)); }
std::chrono::seconds RandSecondRange(int64_t min, int64_t max) { return std::chrono::seconds(RandIntRange(min, max)); }

std::string GetHash32(std::string_view text) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 32);
}

Result<std::string> EncryptString(std::string_view plain, std::string_view key) {
  std::string k = GetHash32(key);
  // GCM ciphertext is as long as its plaintext, so 5 bytes of text need 12 + 5 + 16 = 33 bytes, or
  // 44 characters once encoded.
  std::string out(12 + plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The nonce is drawn anew per call because GCM must not see one repeat under the same key.
  if (int e = systemRandom(o, 12); e != 0) return Unexpected(platform::SysError("getrandom", "", e));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag exists only after the final step, so it is fetched last. The nonce length is not set
  // because 12 is GCM's default.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k.data()), o) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), o + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + 12 + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size()) != 1) {
    return Unexpected(Error::New("cipher: could not seal the text"));
  }
  return Base64Encode(out);
}

Result<std::string> DecryptString(std::string_view sealed, std::string_view key) {
  auto raw = Base64Decode(sealed);
  if (!raw) return Unexpected(raw.error());
  std::string k = GetHash32(key);
  if (raw->size() < 12) return Unexpected(Error::New("malformed ciphertext"));
  // From 12 to 27 bytes, nonce and tag cannot both fit; exactly 28 goes on as an empty text.
  if (raw->size() < 12 + 16) return Unexpected(ErrAuth);
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  size_t n = raw->size() - 28;
  std::string plain(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  unsigned char tag[16];
  std::memcpy(tag, in + 12 + n, 16);
  // The tag has to be set before the final step, which compares it. Until that succeeds plain
  // holds unauthenticated bytes, so a failure returns ErrAuth and drops them.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k.data()), in) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), p, &len, in + 12, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + len, &len) != 1) {
    return Unexpected(ErrAuth);
  }
  return plain;
}

Error Ed25519VerifyBytes(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32) return Error::New("invalid ed25519 public key size");
  const Error bad = Error::New("invalid signature");
  if (signature.size() != 64) return bad;
  std::unique_ptr<EVP_PKEY, CtxFree> pk(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32));
  if (!pk) return bad;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing, which is also why the
  // whole message goes to one verify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return bad;
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A mismatch gives 0 and other failures give other values, so only 1 counts as a match.
  return ok == 1 ? Error() : bad;
}

Error Ed25519VerifyBytesB64(std::string_view public_key_b64, std::string_view message, std::string_view signature) {
  auto key = Base64Decode(public_key_b64);
  if (!key) return key.error();
  return Ed25519VerifyBytes(*key, message, signature);
}

Result<std::string> FileSHA512(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(Errorf("SHA-512 of %s with error: %w", path, platform::SysError("open", path, errno)));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
  platform::FdReader in(std::move(fd), path);
  std::string buf(size_t{64} << 10, '\0');
  for (;;) {
    IOResult n = in.Read(buf);
    // End of file arrives as an error value, so it is tested ahead of real read failures.
    if (Is(n.err, ErrEOF)) break;
    if (n.err) return Unexpected(n.err);
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n.n));
  }
  unsigned char md[64];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // The result is the 64 raw digest bytes, not hex text.
  return std::string(reinterpret_cast<char*>(md), 64);
}

}  // namespace vorn::utilz
