/*
 * Makes RSA key pairs and encrypts, decrypts, signs and verifies files in the OpenPGP format. The
 * operations on existing keys first decode their key files, then open the data files, and then
 * stream the input through a source in blocks, so its size is not bound by memory. Encryption and
 * decryption hand the streams to encryptPGP and decryptPGP, while signing and verifying hash the
 * input here and must feed the digest the same bytes in the same order. A failure comes back as an
 * Error, which tests true when it holds one.
 */
#include "utilz/opgp/opgp.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/opgp/opgp_internal.h"

namespace vorn::utilz::opgp {

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Operations

Error GenerateKeyFiles(const std::string& folder, const std::string& name, int bits) {
  // The range is tested before the cast to unsigned, so a negative count is refused instead of
  // turning into a huge one.
  if (bits < 1024 || bits > 16384)
    return Errorf("error generating RSA key: %s", Sprintf("crypto/rsa: %d-bit keys are not supported", bits));
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (raw == nullptr) return Errorf("error generating RSA key: %s", "key generation failed");
  // From here pkey owns the generated key, so each return below frees it; raw is only a borrowed
  // pointer.
  PKey pkey(raw);
  Key k;
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  // OpenSSL allocates a number for each pointer that is null on entry. The return codes are not
  // needed: a value that could not be fetched stays null and is caught by the test below, after k
  // has taken over the others so that they are freed.
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_E, &e);
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_D, &d);
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
  k.n.reset(n), k.e.reset(e), k.d.reset(d), k.p.reset(p), k.q.reset(q);
  if (!n || !e || !d || !p || !q) return Errorf("error generating RSA key: %s", "key parameters unavailable");
  // The swap has to come before secretBodyOf reads the key, because the OpenPGP secret key stores
  // an inverse that depends on which prime is called p. The modulus is the same either way.
  if (BN_cmp(k.p.get(), k.q.get()) > 0) std::swap(k.p, k.q);  // OpenPGP keeps p < q
  // The creation time is part of the public body, and the fingerprint and key ID are computed from
  // that body. It must be set before publicBodyOf and not change afterwards, or the two files
  // would describe keys with different IDs.
  k.created = nowSeconds();
  k.publicBody = publicBodyOf(k);

  std::string base = folder + "/" + name;
  // The private key file holds an unprotected secret key: only its owner may read it.
  platform::UniqueFd priv(openOutput(base + ".privkey", 0600));
  if (!priv)
    return Errorf("error writing private key to file: %s", text(platform::SysError("open", base + ".privkey", errno)));
  (void)::fchmod(priv.get(), 0600);
  // Both files are open, and so already truncated, before any key byte is written. If this open
  // fails, the private file exists but is empty.
  platform::UniqueFd pub(openOutput(base + ".pubkey"));
  if (!pub)
    return Errorf("error writing public key to file: %s", text(platform::SysError("open", base + ".pubkey", errno)));

  // Writes one key packet as an armored block. The descriptors stay owned by priv and pub. Close
  // must follow Write, as it puts out the last short line, the checksum and the footer; after a
  // failed Write it is not called.
  auto writeKey = [](int fd, std::string_view type, int tag, const std::string& body, std::string_view what) -> Error {
    platform::FdWriter out = platform::FdWriter::Borrow(fd);
    WriterSink file(out);
    ArmorSink armor(file, type);
    if (armor.Write(packet(tag, body)) || armor.Close())
      return Errorf("error serializing %s key: %s", what, "write failed");
    return {};
  };
  if (auto err = writeKey(priv.get(), kPrivateType, kTagSecretKey, secretBodyOf(k), "private"))
    return Errorf("error encoding private key: %s", text(err));
  if (auto err = writeKey(pub.get(), kPublicType, kTagPublicKey, k.publicBody, "public"))
    return Errorf("error encoding public key: %s", text(err));
  return {};
}

// The key is decoded before openInOut truncates the output, so an unreadable key file leaves an
// earlier output as it was.
Error EncryptFile(const std::string& input, const std::string& output, const std::string& public_key_file) {
  auto pub = decodePublicKeyFile(public_key_file);
  if (!pub) return Error::New("error creating entity for encryption");
  platform::UniqueFd in, out;
  if (Error err = openInOut(input, output, in, out)) return err;
  // The streams take over the descriptors, and src and dst only refer to the streams. The streams
  // must therefore be declared first, so that they are destroyed last.
  platform::FdReader inStream(std::move(in));
  platform::FdWriter outStream(std::move(out));
  ReaderSource src(inStream);
  WriterSink dst(outStream);
  return encryptPGP(src, dst, *pub);
}

// Plaintext goes to the output while the message is still being read, and the integrity code comes
// at its end. The output may be used only when the result holds no error; after a failure it can
// contain part of the text.
Error DecryptFile(const std::string& input, const std::string& output, const std::string& private_key_file) {
  auto priv = decodePrivateKeyFile(private_key_file);
  if (!priv) return Error::New("error creating entity for decryption");
  platform::UniqueFd in, out;
  if (Error err = openInOut(input, output, in, out)) return err;
  platform::FdReader inStream(std::move(in));
  platform::FdWriter outStream(std::move(out));
  ReaderSource src(inStream);
  WriterSink dst(outStream);
  return decryptPGP(src, dst, *priv);
}

// Signs the SHA-256 digest of the input, the hashed part and the trailer, in that order. Both key
// files must decode before the output is truncated.
Error SignFile(const std::string& input, const std::string& output, const std::string& public_key_file,
               const std::string& private_key_file) {
  auto pub = decodePublicKeyFile(public_key_file);
  if (!pub) return Error::New("error creating entity for signature");
  auto priv = decodePrivateKeyFile(private_key_file);
  if (!priv) return Error::New("error creating entity for signature");
  platform::UniqueFd in, out;
  if (Error err = openInOut(input, output, in, out)) return err;

  std::unique_ptr<EVP_MD_CTX, Freer> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  platform::FdReader inStream(std::move(in));
  ReaderSource src(inStream);
  uint8_t buf[65536];
  for (;;) {
    auto r = src.Read(buf, sizeof buf);
    if (!r) return Errorf("error signing input: %s", text(r.error()));
    if (*r == 0) break;
    EVP_DigestUpdate(md.get(), buf, *r);
  }
  // The hashed part carries the signature's own settings and time, so these are signed along with
  // the data. The same string is reused as the start of the packet body, because a verifier hashes
  // the bytes it finds there.
  std::string part = signatureHashedPart(*priv, nowSeconds());
  std::string tr = trailer(part.size());
  EVP_DigestUpdate(md.get(), part.data(), part.size());
  EVP_DigestUpdate(md.get(), tr.data(), tr.size());
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);

  std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new(priv->pkey.get(), nullptr));
  // The first EVP_PKEY_sign call has no output buffer and only reports the room needed; the second
  // one signs. Setting the digest type makes the padding name SHA-256, which the verifier's
  // padding check expects.
  size_t sigLen = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, digest, dlen) != 1)
    return Errorf("error signing input: %s", "RSA signing failed");
  std::string sig(sigLen, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen, digest, dlen) != 1)
    return Errorf("error signing input: %s", "RSA signing failed");
  sig.resize(sigLen);

  std::string body = part;
  std::string unhashed;
  // The length 9 counts the type byte and the 8 bytes of the key ID, so this area is 10 bytes
  // long. It lies outside the hashed part and only helps a reader find the right key.
  unhashed += static_cast<char>(9);
  unhashed += static_cast<char>(16);  // issuer key ID
  unhashed += priv->keyID();
  put16(body, static_cast<uint32_t>(unhashed.size()));
  body += unhashed;
  // The first two digest bytes are stored in clear; VerifyFileFrom compares them before it does
  // the RSA work.
  body.append(reinterpret_cast<char*>(digest), 2);
  putMPIBytes(body, sig);

  platform::FdWriter outStream(std::move(out));
  WriterSink file(outStream);
  ArmorSink armor(file, kSignatureType);
  if (armor.Write(packet(kTagSignature, body)) || armor.Close())
    return Errorf("error signing input: %s", "could not write the signature");
  return {};
}

Error VerifyFileFrom(const std::string& input, const std::string& signature_file, const std::string& public_key_file) {
  auto pub = decodePublicKeyFile(public_key_file);
  if (!pub) return Errorf("error creating entity for signature verification: %s", text(pub.error()));
  auto sig = decodeSignatureFile(signature_file);
  if (!sig) return Errorf("error decoding signature: %s", text(sig.error()));
  platform::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Errorf("error opening input file: %s", text(platform::SysError("open", input, errno)));

  // The hash comes from the signature and not from a constant, so signatures made with another
  // hash that hashByID knows can be checked too.
  const EVP_MD* mdType = hashByID(sig->hashAlgo);
  if (mdType == nullptr)
    return Errorf("signature verification failed: %s", Sprintf("unsupported hash function %d", int(sig->hashAlgo)));
  std::unique_ptr<EVP_MD_CTX, Freer> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), mdType, nullptr);
  platform::FdReader inStream(std::move(in));
  ReaderSource src(inStream);
  uint8_t buf[65536];
  for (;;) {
    auto r = src.Read(buf, sizeof buf);
    if (!r) return Errorf("error hashing input file: %s", text(r.error()));
    if (*r == 0) break;
    EVP_DigestUpdate(md.get(), buf, *r);
  }
  // The hashed part is used exactly as read from the signature file, so subpackets that SignFile
  // does not write are covered as well.
  std::string tr = trailer(sig->hashedPart.size());
  EVP_DigestUpdate(md.get(), sig->hashedPart.data(), sig->hashedPart.size());
  EVP_DigestUpdate(md.get(), tr.data(), tr.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);

  if (sig->type != 0x00) return Errorf("signature verification failed: %s", "unsupported signature type");
  if (sig->pkAlgo != 1 && sig->pkAlgo != 3)
    return Errorf("signature verification failed: %s", "public key and signature use different algorithms");
  if (std::memcmp(digest, sig->left16.data(), 2) != 0)
    return Errorf("signature verification failed: %s", "hash tag doesn't match");
  size_t modLen = static_cast<size_t>(EVP_PKEY_get_size(pub->pkey.get()));
  std::string value = sig->value;
  // An MPI drops leading zero bytes, but OpenSSL wants a signature as long as the modulus. With a
  // 2048-bit key, a 255-byte value gets one zero byte in front to make 256.
  if (value.size() < modLen) value.insert(0, modLen - value.size(), '\0');
  std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new(pub->pkey.get(), nullptr));
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative number for an error, so
  // only a comparison with 1 accepts the signature.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), mdType) != 1 ||
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest, dlen) != 1)
    return Errorf("signature verification failed: %s", "RSA verification failure");
  return {};
}

}  // namespace vorn::utilz::opgp
