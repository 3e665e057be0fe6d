/*
 * Turns whole streams into pass-phrase encrypted ones and back, in an AES-256-GCM layout and as
 * OpenPGP messages. The GCM pair reads its input to the end, derives a key from the pass phrase
 * and the salt of that file, runs the cipher in memory and hands the result to WriteAll. Its
 * decryption passes nothing to the writer until the tag has been checked. The OpenPGP pair copies
 * through the stream objects of utilz::opgp instead, so plaintext can reach the writer before a
 * late failure is found. The calls share no state.
 */
#include "zeltan/clients/otfe/otfe.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>

#include "base/format.h"
#include "base/io.h"
#include "platform/file_io.h"
#include "utilz/crypto.h"
#include "utilz/opgp/opgp.h"

namespace vorn::otfe {

// The writer's own error wins; ErrShortWrite is given when the writer reports success but a
// smaller count.
Error WriteAll(vfsz::Writer& out, std::string_view data) {
  auto r = out.Write(data);
  if (r.err) return r.err;
  if (static_cast<size_t>(r.n) != data.size()) return ErrShortWrite;
  return {};
}

namespace {

const Error ErrCipher = Error::New("cipher: message authentication failed");

// The most a whole text may hold: the cipher counts its input in an int, and the tag follows it.
constexpr size_t kMaxWhole = static_cast<size_t>(std::numeric_limits<int>::max()) - 16;

// readWhole reads the stream to its end; a local file is read into one buffer of its size.
Result<std::string> readWhole(vfsz::Reader& in) {
  // For a reader that is not an FdReader the cast gives null and the size passed on is 0.
  // kMaxWhole limits the read in both cases.
  const auto* file = dynamic_cast<const platform::FdReader*>(&in);
  return ReadAll(in, kMaxWhole, file ? static_cast<size_t>(file->Remaining()) : 0);
}

// The same pass phrase and salt give the same 32 bytes, which is why decryption has to use the
// salt stored in the file.
std::string deriveKey(const std::string& pass, std::string_view salt) {
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kPBKDF2Rounds, EVP_sha256(), sizeof key, key);
  std::string k(reinterpret_cast<char*>(key), sizeof key);
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset of a buffer that is
  // about to go out of scope.
  OPENSSL_cleanse(key, sizeof key);
  return k;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Error AES256GCMEncrypt(const std::string& pass, vfsz::Reader& in, vfsz::Writer& out) {
  auto plain = readWhole(in);
  if (!plain) return Errorf("otfe aes encrypt: read plaintext: %w", plain.error());
  // GCM loses its protection when a nonce is used twice under one key. A fresh salt changes the
  // key and a fresh nonce is drawn as well, so equal inputs give different files.
  std::string salt = utilz::RandomBytes(16);
  std::string nonce = utilz::RandomBytes(12);
  std::string key = deriveKey(pass, salt);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Encrypted in place; the tag goes after the ciphertext.
  std::string& sealed = *plain;
  // Taken before the resize, which adds room for the tag: 11 bytes of plaintext give plainLen 11
  // and a buffer of 27, with the tag at offset 11. The limit in readWhole keeps both sizes within
  // an int.
  const int plainLen = static_cast<int>(sealed.size());
  sealed.resize(sealed.size() + 16);
  int n = 0, f = 0;
  auto* o = reinterpret_cast<unsigned char*>(sealed.data());
  // The cipher is chosen first, then the nonce length, and the key and nonce are loaded last. The
  // chain stops at the first failure, so a null ctx is not used. The tag exists only after
  // EncryptFinal.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, o, plainLen) != 1 || EVP_EncryptFinal_ex(ctx.get(), o + n, &f) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + n + f) != 1)
    return Errorf("otfe aes encrypt: seal: %w", Error::New("cipher failure"));
  // Writing starts after sealing has succeeded, so a cipher failure leaves the output untouched.
  // Decryption reads the three parts back in this order.
  if (Error e = WriteAll(out, salt)) return Errorf("otfe aes encrypt: write salt: %w", e);
  if (Error e = WriteAll(out, nonce)) return Errorf("otfe aes encrypt: write nonce: %w", e);
  if (Error e = WriteAll(out, sealed)) return Errorf("otfe aes encrypt: write ciphertext: %w", e);
  return {};
}

Error AES256GCMDecrypt(const std::string& pass, vfsz::Reader& in, vfsz::Writer& out) {
  std::string salt(16, '\0'), nonce(12, '\0');
  if (Error e = ReadFull(in, salt).err) return Errorf("otfe aes decrypt: read salt: %w", e);
  if (Error e = ReadFull(in, nonce).err) return Errorf("otfe aes decrypt: read nonce: %w", e);
  auto rest = readWhole(in);
  if (!rest) return Errorf("otfe aes decrypt: read ciphertext: %w", rest.error());
  std::string key = deriveKey(pass, salt);
  // Without this check the unsigned subtraction below would wrap around. Exactly 16 bytes pass and
  // stand for an empty plaintext.
  if (rest->size() < 16) return Errorf("otfe aes decrypt: open: %w", ErrCipher);
  const size_t ctLen = rest->size() - 16;
  std::string plain(ctLen, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, f = 0;
  auto* o = reinterpret_cast<unsigned char*>(plain.data());
  std::string tag = rest->substr(ctLen);
  // DecryptUpdate fills plain with text that is not yet verified. The expected tag has to be set
  // before DecryptFinal, which makes the comparison.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(rest->data()),
                        static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + n, &f) != 1) {
    // The unverified text is wiped, not returned. A wrong pass phrase and damaged data give the
    // same error, because the tag cannot tell them apart.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Errorf("otfe aes decrypt: open: %w", ErrCipher);
  }
  if (Error e = WriteAll(out, plain)) return Errorf("otfe aes decrypt: write plaintext: %w", e);
  return {};
}

Error OpenPGPEncrypt(const std::string& pass, vfsz::Reader& in, vfsz::Writer& out) {
  auto w = utilz::opgp::NewSymmetricWriter(pass, out);
  if (!w) return Errorf("otfe pgp encrypt: create writer: %w", w.error());
  if (Error e = Copy(in, **w).err) {
    IgnoreError((*w)->Close(), "the copy error is the one reported; the close only ends the half-written output");
    return Errorf("otfe pgp encrypt: write data: %w", e);
  }
  // Closing ends the message, so a failure here fails the call even though the data was copied in
  // full.
  if (Error e = (*w)->Close()) return Errorf("otfe pgp encrypt: close writer: %w", e);
  return {};
}

// A message that cannot be opened fails at "read message"; damage met later in the data fails at
// "copy plaintext", when part of the text may already be in out.
Error OpenPGPDecrypt(const std::string& pass, vfsz::Reader& in, vfsz::Writer& out) {
  auto rd = utilz::opgp::OpenSymmetric(pass, in);
  if (!rd) return Errorf("otfe pgp decrypt: read message: %w", rd.error());
  if (Error e = Copy(**rd, out).err) return Errorf("otfe pgp decrypt: copy plaintext: %w", e);
  return {};
}

}  // namespace vorn::otfe
