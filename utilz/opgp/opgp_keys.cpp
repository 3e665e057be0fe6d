// opgp_keys.cpp — keys and signatures: the RSA key records, their packet bodies, and reading the
// key and signature files.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/opgp/opgp_internal.h"

namespace vorn::utilz::opgp::detail {

// Returns the 20 raw bytes of a SHA-1 digest, not hex. The hash covers 0x99, a two-byte length and
// publicBody, so publicBody must be filled in first and must fit a 16-bit length. Changing one
// byte of that body gives a different fingerprint.
std::string Key::fingerprint() const {
  std::string h;
  h += static_cast<char>(0x99);
  put16(h, static_cast<uint32_t>(publicBody.size()));
  h += publicBody;
  unsigned char md[20];
  unsigned int len = 0;
  EVP_Digest(h.data(), h.size(), md, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 20);
}

namespace {

// Turns the numbers in k into an OpenSSL key, with the public half alone when priv is false.
// Returns null when a value can't be derived or OpenSSL refuses the numbers, and the decoders
// report that as a parse error.
PKey makePKey(const Key& k, bool priv) {
  std::unique_ptr<OSSL_PARAM_BLD, Freer> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, k.n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, k.e.get());
  // Declared outside the if because the builder keeps only pointers to the numbers until
  // OSSL_PARAM_BLD_to_param copies them. Inside the block they would be freed too early.
  BN dp, dq, qinv;
  if (priv) {
    std::unique_ptr<BN_CTX, Freer> ctx(BN_CTX_new());
    BN one(BN_new()), pm1(BN_new()), qm1(BN_new());
    dp.reset(BN_new());
    dq.reset(BN_new());
    BN_one(one.get());
    BN_sub(pm1.get(), k.p.get(), one.get());
    BN_sub(qm1.get(), k.q.get(), one.get());
    BN_mod(dp.get(), k.d.get(), pm1.get(), ctx.get());
    BN_mod(dq.get(), k.d.get(), qm1.get(), ctx.get());
    // OpenSSL wants q^-1 mod p, while the key packet carries p^-1 mod q, so the packet's value
    // can't be reused. With p = 3 and q = 11 the packet holds 4, but the value needed here is 2.
    // There is no inverse when p and q share a factor, and the key is then refused.
    qinv.reset(BN_mod_inverse(nullptr, k.q.get(), k.p.get(), ctx.get()));
    if (!qinv) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, k.d.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, k.p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, k.q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  }
  std::unique_ptr<OSSL_PARAM, Freer> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return PKey(out);
}

}  // namespace

// Writes the fields in the order parsePublic reads them: version, creation time, algorithm, n, e.
// The order and widths also feed the fingerprint, so they can't change.
std::string publicBodyOf(const Key& k) {
  std::string b;
  b += static_cast<char>(4);
  put32(b, k.created);
  b += static_cast<char>(kAlgoRSA);
  putMPI(b, k.n.get());
  putMPI(b, k.e.get());
  return b;
}

// Builds an unencrypted secret key body: the public body, a zero byte, four secret numbers and a
// checksum. decodePrivateKey accepts just this unprotected form.
std::string secretBodyOf(const Key& k) {
  std::string b = publicBodyOf(k);
  b += static_cast<char>(0);  // not protected
  // Collected apart from b so that the checksum covers the secret numbers with their length
  // prefixes, and nothing of the public part.
  std::string secret;
  BN u(BN_new());
  std::unique_ptr<BN_CTX, Freer> ctx(BN_CTX_new());
  BN_mod_inverse(u.get(), k.p.get(), k.q.get(), ctx.get());
  putMPI(secret, k.d.get());
  putMPI(secret, k.p.get());
  putMPI(secret, k.q.get());
  putMPI(secret, u.get());
  uint32_t sum = 0;
  // The unsigned type matters: a plain char may be signed, and bytes from 0x80 up would then be
  // subtracted. A number 5 is stored as 00 03 05 and adds 8 to the sum.
  for (unsigned char c : secret) sum += c;
  b += secret;
  put16(b, sum & 0xFFFF);
  return b;
}

namespace {

// Parses the public part of a key packet body; false when it is not a version 4 RSA key.
bool parsePublic(Cursor& c, Key& k) {
  size_t start = c.p;
  if (c.u8() != 4) return false;
  k.created = c.u32();
  uint8_t algo = c.u8();
  // One test of ok covers the reads before it. Algorithms 1, 2 and 3 are the OpenPGP RSA variants:
  // general, encrypt-only and sign-only.
  if (!c.ok || (algo != 1 && algo != 2 && algo != 3)) return false;
  k.n = c.mpi();
  k.e = c.mpi();
  if (!c.ok || !k.n || !k.e) return false;
  // Keeps the exact bytes that were read instead of encoding the numbers again, so the fingerprint
  // matches the file. In a secret key the cursor stands just after e here, which leaves the secret
  // part out.
  k.publicBody = std::string(c.s.substr(start, c.p - start));
  return true;
}

enum class KeyKind { Public, Private, Signature };

// The first packet of an armored block: its tag and its body without the header.
struct Block {
  int tag = 0;
  std::string body;
};

// Reads one armored block of the expected type and its first packet, with the messages of each kind.
Result<Block> decodeBlock(Source& in, KeyKind kind) {
  ArmorSource armor(in);
  auto type = armor.Open();
  if (!type) return Unexpected(Errorf("error decoding OpenPGP Armor: %s", text(type.error())));
  std::string_view want = kind == KeyKind::Private  ? kPrivateType
                          : kind == KeyKind::Public ? kPublicType
                                                    : kSignatureType;
  if (*type != want) {
    if (kind == KeyKind::Private) return Unexpected(Error::New("invalid private key file: error decoding private key"));
    if (kind == KeyKind::Public) return Unexpected(Error::New("invalid public key file: error decoding public key"));
    return Unexpected(Error::New("invalid signature file: error decoding signature"));
  }
  auto readErr = [&] {
    if (kind == KeyKind::Private) return Error::New("error reading private key");
    if (kind == KeyKind::Public) return Error::New("error reading public key");
    return Error::New("error reading signature");
  };
  // Only the first packet is decoded, so user IDs and whatever else follows the key are ignored.
  // An empty block gives the same error as a failed read.
  auto h = ReadPacket(armor);
  if (!h || !*h) return Unexpected(readErr());
  // The body streams from armor, which is local to this function, so it has to be copied out
  // before returning.
  auto body = (**h).body->ReadAll();
  if (!body) return Unexpected(readErr());
  return Block{(**h).tag, std::move(*body)};
}

Result<Key> decodePrivateKey(Source& in) {
  auto b = decodeBlock(in, KeyKind::Private);
  if (!b) return Unexpected(b.error());
  const Error bad = Error::New("invalid private key: error parsing private key");
  if (b->tag != kTagSecretKey) return Unexpected(bad);
  Cursor c{b->body};
  Key k;
  // The byte after the public part tells how the secret numbers are protected. Anything but 0
  // means they are encrypted, and such keys are refused.
  if (!parsePublic(c, k) || c.u8() != 0) return Unexpected(bad);
  size_t secretStart = c.p;
  k.d = c.mpi();
  k.p = c.mpi();
  k.q = c.mpi();
  // u has to be present and counts in the checksum, but it is not kept, since makePKey derives the
  // coefficient it needs.
  BN u = c.mpi();
  if (!c.ok || !k.d || !k.p || !k.q || !u) return Unexpected(bad);
  uint32_t sum = 0;
  for (size_t i = secretStart; i < c.p; ++i) sum += static_cast<unsigned char>(c.s[i]);
  // u16 runs before ok is tested, so a body that ends ahead of its checksum is refused as well.
  // The sum must be complete by now, because this read moves c.p.
  if (c.u16() != (sum & 0xFFFF) || !c.ok) return Unexpected(bad);
  k.pkey = makePKey(k, true);
  if (!k.pkey) return Unexpected(bad);
  return k;
}

// Follows the same steps as decodePrivateKey without the secret part. Bytes after e are not looked
// at.
Result<Key> decodePublicKey(Source& in) {
  auto b = decodeBlock(in, KeyKind::Public);
  if (!b) return Unexpected(b.error());
  const Error bad = Error::New("invalid public key: error parsing public key");
  if (b->tag != kTagPublicKey) return Unexpected(bad);
  Cursor c{b->body};
  Key k;
  if (!parsePublic(c, k)) return Unexpected(bad);
  k.pkey = makePKey(k, false);
  if (!k.pkey) return Unexpected(bad);
  return k;
}

// Splits a version 4 signature packet into its fields without verifying anything.
Result<Signature> decodeSignature(Source& in) {
  auto b = decodeBlock(in, KeyKind::Signature);
  if (!b) return Unexpected(b.error());
  const Error bad = Error::New("invalid signature: error parsing signature");
  if (b->tag != kTagSignature) return Unexpected(bad);
  Cursor c{b->body};
  Signature s;
  if (c.u8() != 4) return Unexpected(bad);
  s.type = c.u8();
  s.pkAlgo = c.u8();
  s.hashAlgo = c.u8();
  uint32_t hl = c.u16();
  c.bytes(hl);
  if (!c.ok) return Unexpected(bad);
  // The signed hash also covers the start of the packet, so those bytes are kept exactly: six
  // fixed bytes plus the hashed subpackets. With hl = 29 that is 35 bytes.
  s.hashedPart = std::string(b->body.substr(0, c.p));
  uint32_t ul = c.u16();
  // The unhashed subpackets are not covered by the signature, so they are stepped over and
  // dropped.
  c.bytes(ul);
  // In OpenPGP these two bytes repeat the start of the digest, which allows a quick mismatch test
  // before the RSA operation.
  s.left16 = std::string(c.bytes(2));
  s.value = std::string(c.mpiBytes());
  if (!c.ok) return Unexpected(bad);
  return s;
}

// The most a key or signature file may hold: an armored RSA key of 16384 bits is below 20 KiB.
constexpr size_t kMaxSmallFile = size_t{1} << 20;

// Opens a key or signature file and reads it whole (they are small).
Result<std::string> readSmallFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno has to be read straight after the failed open, before another call can change it.
  if (!fd) return Unexpected(platform::SysError("open", path, errno));
  platform::FdReader src(std::move(fd));
  return ReadAll(src, kMaxSmallFile);
}

}  // namespace

// Reads the whole file before decoding. Only failures to open or read get the "error opening"
// prefix; decoding errors pass through with their own text.
Result<Key> decodePrivateKeyFile(const std::string& path) {
  auto data = readSmallFile(path);
  if (!data) return Unexpected(Errorf("error opening private key: %s", text(data.error())));
  MemSource src(std::move(*data));
  return decodePrivateKey(src);
}

Result<Key> decodePublicKeyFile(const std::string& path) {
  auto data = readSmallFile(path);
  if (!data) return Unexpected(Errorf("error opening public key: %s", text(data.error())));
  MemSource src(std::move(*data));
  return decodePublicKey(src);
}

Result<Signature> decodeSignatureFile(const std::string& path) {
  auto data = readSmallFile(path);
  if (!data) return Unexpected(Errorf("error opening signature file: %s", text(data.error())));
  MemSource src(std::move(*data));
  return decodeSignature(src);
}

// Maps OpenPGP hash numbers to OpenSSL digests. Unlisted numbers give null, which callers must
// test before hashing.
const EVP_MD* hashByID(uint8_t id) {
  switch (id) {
    case 2:
      return EVP_sha1();
    case 8:
      return EVP_sha256();
    case 9:
      return EVP_sha384();
    case 10:
      return EVP_sha512();
    case 11:
      return EVP_sha224();
    default:
      return nullptr;
  }
}

// Maps OpenPGP cipher numbers to AES in CFB mode with 128, 192 or 256-bit keys. Null means
// unsupported; the message reader relies on this to reject a wrongly decrypted session key, whose
// first byte is such a number.
const EVP_CIPHER* cipherByID(uint8_t id) {
  switch (id) {
    case 7:
      return EVP_aes_128_cfb128();
    case 8:
      return EVP_aes_192_cfb128();
    case 9:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

// Empties an existing file. The mode applies only when the file is created, and the process umask
// reduces it. Returns -1 on failure, with errno set.
int openOutput(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}

// Opens the input first, so a missing input file neither creates nor truncates the output. If the
// output fails, in stays open and is still owned by the caller.
Error openInOut(const std::string& input, const std::string& output, platform::UniqueFd& in, platform::UniqueFd& out) {
  in.reset(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::New("error opening input file");
  out.reset(openOutput(output));
  if (!out) return Error::New("error creating output file");
  return {};
}

}  // namespace vorn::utilz::opgp::detail
