// opgp_crypt.cpp — message work: encrypting to a public key, decrypting with the private key
// (integrity check and decompression on the way), and the parts of a document signature.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "utilz/crypto.h"
#include "utilz/opgp/opgp_internal.h"

namespace vorn::utilz::opgp::detail {

// ---------------------------------------------------------------------------------------------
// Message work

Error encryptPGP(Source& in, Sink& out, const Key& pub) {
  // Builds a chain in which each sink writes to the one before it: literal, plain (SHA-1), cfb
  // (encryption), seipd, armor, out. The sinks hold references, so they are declared from the
  // outside in, and they are finished from the inside out, because closing one still writes into
  // the next.
  ArmorSink armor(out, kMessageType);
  // Session key, sealed to the key with PKCS #1 v1.5.
  std::string session = RandomBytes(32);
  // The sealed block is the cipher number, the 32 key bytes and a two-byte sum of the key bytes,
  // 35 bytes in all. The sum is at most 32 * 255 = 8160; decryptPGP uses it to recognize a
  // properly opened key.
  std::string m;
  m += static_cast<char>(kCipherAES256);
  m += session;
  uint32_t sum = 0;
  for (unsigned char ch : session) sum += ch;
  put16(m, sum & 0xFFFF);
  std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new(pub.pkey.get(), nullptr));
  size_t outLen = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, reinterpret_cast<const unsigned char*>(m.data()), m.size()) != 1)
    return Errorf("error creating entity for encryption: %s", "could not seal the session key");
  std::string sealed(outLen, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()), &outLen,
                       reinterpret_cast<const unsigned char*>(m.data()), m.size()) != 1)
    return Errorf("error creating entity for encryption: %s", "could not seal the session key");
  sealed.resize(outLen);
  std::string pkesk;
  // The packet holds version 3, the ID of the receiving key, the algorithm and the sealed block.
  // The ID lets decryptPGP pass over packets meant for other keys.
  pkesk += static_cast<char>(3);
  pkesk += pub.keyID();
  pkesk += static_cast<char>(kAlgoRSA);
  putMPIBytes(pkesk, sealed);
  const Error writeErr = Error::New("error writing encrypted file");
  if (armor.Write(packet(kTagPKESK, pkesk))) return writeErr;

  PartialSink seipd(armor, kTagSEIPD);
  // The version byte goes straight to seipd, before cfb exists, because it is not encrypted.
  if (seipd.Write("\x01", 1)) return writeErr;
  CFBSink cfb(seipd, EVP_aes_256_cfb128(), session);
  if (!cfb.ok()) return Errorf("error creating entity for encryption: %s", "cipher failure");
  HashSink plain(cfb, EVP_sha1());
  // The random block takes the place of an IV, which is zero in CFBSink. Bytes 14 and 15 are
  // repeated as 16 and 17, so a reader can notice a wrong key early. The prefix passes through
  // plain because the integrity digest covers it.
  std::string prefix = RandomBytes(16);
  prefix += prefix.substr(14, 2);
  if (plain.Write(prefix)) return writeErr;
  PartialSink literal(plain, kTagLiteral);
  // Format "b", an empty file name and a zero date. The length is given explicitly because the
  // text contains zero bytes, at which a plain string literal would end.
  if (literal.Write(std::string_view("b\0\0\0\0\0", 6))) return writeErr;
  uint8_t buf[65536];
  for (;;) {
    auto r = in.Read(buf, sizeof buf);
    if (!r) return writeErr;
    if (*r == 0) break;
    if (literal.Write(buf, *r)) return writeErr;
  }
  // Closing: the literal packet, the integrity check, the encrypted packet and the armor. As with
  // the library's writers, failures of these closes are not reported.
  IgnoreError(literal.Close(), "as with the library's writers, failures of these closes are not reported");
  // 0xD3 is the header byte of packet 19 and 0x14 its length, 20. These two bytes belong to the
  // digest and so go through plain; the digest itself is then written to cfb directly, as it
  // cannot cover itself.
  IgnoreError(plain.Write("\xD3\x14", 2), "as with the library's writers, failures of these closes are not reported");
  std::string mdc = plain.Final();
  IgnoreError(cfb.Write(mdc), "as with the library's writers, failures of these closes are not reported");
  IgnoreError(seipd.Close(), "as with the library's writers, failures of these closes are not reported");
  IgnoreError(armor.Close(), "as with the library's writers, failures of these closes are not reported");
  return {};
}

// The key must be as long as the cipher asks, since OpenSSL reads that many bytes without knowing
// the string's size; decryptPGP checks this before it accepts a session key.
CFBSource::CFBSource(Source& in, const EVP_CIPHER* cipher, std::string_view key) : in_(in), ctx_(EVP_CIPHER_CTX_new()) {
  unsigned char iv[16] = {0};
  EVP_DecryptInit_ex(ctx_.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
}

// CFB works as a stream cipher, so each read gives as many bytes as it took in. The cipher context
// carries the state from one read to the next, so the bytes must come in order.
Result<size_t> CFBSource::Read(uint8_t* p, size_t n) {
  auto r = in_.Read(p, n);
  if (!r || *r == 0) return r;
  int len = 0;
  std::string tmp(reinterpret_cast<char*>(p), *r);
  EVP_DecryptUpdate(ctx_.get(), p, &len, reinterpret_cast<const unsigned char*>(tmp.data()), static_cast<int>(*r));
  return static_cast<size_t>(len);
}

MDCSource::MDCSource(Source& in) : in_(in), ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr);
}

// The end is not known in advance, so 22 bytes are held back until the source runs dry. A request
// for 100 bytes first gathers at least 122, unless the data ends sooner, and leaves the last 22 in
// held_.
Result<size_t> MDCSource::Read(uint8_t* p, size_t n) {
  while (!eof_ && held_.size() < n + kTail) {
    uint8_t buf[16384];
    auto r = in_.Read(buf, sizeof buf);
    if (!r) return r;
    if (*r == 0) {
      eof_ = true;
      break;
    }
    held_.append(reinterpret_cast<char*>(buf), *r);
  }
  size_t avail = held_.size() > kTail ? held_.size() - kTail : 0;
  size_t k = std::min(n, avail);
  // What is left must be exactly the two header bytes and the 20-byte digest. The header is hashed
  // before the comparison, just as encryptPGP does. The check runs only once, so a caller must
  // stop at the first error.
  if (k == 0 && eof_) {
    if (!checked_) {
      checked_ = true;
      if (held_.size() != kTail || held_[0] != '\xD3' || held_[1] != '\x14')
        return Unexpected(Error::New("openpgp: invalid data: MDC packet not found"));
      EVP_DigestUpdate(ctx_.get(), held_.data(), 2);
      unsigned char md[20];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx_.get(), md, &len);
      if (std::memcmp(md, held_.data() + 2, 20) != 0)
        return Unexpected(Error::New("openpgp: invalid data: hash mismatch"));
    }
    return static_cast<size_t>(0);
  }
  std::memcpy(p, held_.data(), k);
  EVP_DigestUpdate(ctx_.get(), held_.data(), k);
  held_.erase(0, k);
  return k;
}

// Negative window bits tell zlib to expect bare deflate data; 15 expects the zlib header and
// checksum. The structure is zeroed first so that zlib uses its default allocator.
InflateSource::InflateSource(Source& in, bool raw) : in_(in) {
  std::memset(&z_, 0, sizeof z_);
  ok_ = inflateInit2(&z_, raw ? -15 : 15) == Z_OK;
}

Result<size_t> InflateSource::Read(uint8_t* p, size_t n) {
  if (done_) return static_cast<size_t>(0);
  z_.next_out = p;
  z_.avail_out = static_cast<uInt>(n);
  // Goes on until at least one byte is produced, as returning 0 would signal the end. One block of
  // input may well yield no output.
  while (z_.avail_out == n) {
    if (z_.avail_in == 0 && !inEOF_) {
      auto r = in_.Read(inBuf_, sizeof inBuf_);
      if (!r) return r;
      if (*r == 0) inEOF_ = true;
      z_.next_in = inBuf_;
      z_.avail_in = static_cast<uInt>(*r);
    }
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      done_ = true;
      break;
    }
    // Z_BUF_ERROR only means that zlib could make no progress yet, which is fine while more input
    // can come.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && !inEOF_))
      return Unexpected(Error::New("openpgp: invalid compressed data"));
    // The input ended before the compressed stream did. Output that was already produced is
    // returned first, and the next read reports the error.
    if (inEOF_ && z_.avail_in == 0 && z_.avail_out == n) return Unexpected(ErrUnexpectedEOF);
  }
  return n - z_.avail_out;
}

// Works in three stages: find a session key that the private key opens, decrypt and unwrap down to
// the literal packet, then copy its data and read on to the integrity check. Most failures in the
// first two stages share one text, whatever the cause.
Error decryptPGP(Source& in, Sink& out, const Key& priv) {
  ArmorSource armor(in);
  auto type = armor.Open();
  if (!type) return Errorf("error reading OpenPGP Armor: %s", text(type.error()));
  if (*type != kMessageType) return Error::New("invalid message type");
  const Error readMsg = Error::New("error reading message");
  const Error readEnc = Error::New("error reading encrypted file");

  std::optional<std::string> session;
  uint8_t cipherID = 0;
  std::string myID = priv.keyID();
  std::unique_ptr<BodySource> seipd;
  for (;;) {
    auto h = ReadPacket(armor);
    if (!h || !*h) return readMsg;
    PacketHeader& ph = **h;
    if (ph.tag == kTagSEIPD) {
      seipd = std::move(ph.body);
      break;
    }
    if (ph.tag == kTagSED) return readMsg;  // no integrity protection: refused
    // The body is read even when the packet is then skipped, because the next header starts right
    // behind it in the same stream.
    auto body = ph.body->ReadAll();
    if (!body) return readMsg;
    if (ph.tag != kTagPKESK || session) continue;
    Cursor c{*body};
    if (c.u8() != 3) continue;
    std::string id(c.bytes(8));
    uint8_t algo = c.u8();
    std::string_view mpi = c.mpiBytes();
    // Algorithms 1 and 2 are the RSA kinds that can encrypt. A key ID of eight zero bytes means
    // that the sender did not name the receiver, so the key is simply tried.
    if (!c.ok || (algo != 1 && algo != 2) || (id != myID && id != std::string(8, '\0'))) continue;
    std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new(priv.pkey.get(), nullptr));
    size_t modLen = static_cast<size_t>(EVP_PKEY_get_size(priv.pkey.get()));
    // Puts back the leading zeros that the MPI dropped, so that the input is as long as the
    // modulus.
    std::string padded(modLen > mpi.size() ? modLen - mpi.size() : 0, '\0');
    padded.append(mpi);
    std::string m(modLen, '\0');
    size_t mLen = m.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(m.data()), &mLen,
                         reinterpret_cast<const unsigned char*>(padded.data()), padded.size()) != 1)
      continue;
    m.resize(mLen);
    // The shortest layout is one cipher byte and two sum bytes; anything less would make the size
    // - 3 below wrap around. For AES-256 the block has 35 bytes, of which 1 to 32 are the key.
    if (m.size() < 3) continue;
    const EVP_CIPHER* ciph = cipherByID(static_cast<uint8_t>(m[0]));
    std::string key = m.substr(1, m.size() - 3);
    uint32_t sum = 0;
    for (unsigned char ch : key) sum += ch;
    uint32_t want = (uint32_t(uint8_t(m[m.size() - 2])) << 8) | uint8_t(m[m.size() - 1]);
    if (!ciph || (sum & 0xFFFF) != want || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(ciph))) continue;
    session = key;
    cipherID = static_cast<uint8_t>(m[0]);
  }
  if (!session) return readMsg;
  uint8_t version;
  if (seipd->ReadFull(&version, 1) || version != 1) return readMsg;
  const EVP_CIPHER* cipher = cipherByID(cipherID);
  CFBSource cfb(*seipd, cipher, *session);
  MDCSource plain(cfb);
  // The block size is taken from the ECB form because OpenSSL reports 1 for CFB. With 16, the
  // prefix has 18 bytes, and bytes 14 and 15 must equal 16 and 17.
  size_t bs = static_cast<size_t>(EVP_CIPHER_get_block_size(EVP_aes_128_ecb()));
  std::string prefix(bs + 2, '\0');
  if (plain.ReadFull(reinterpret_cast<uint8_t*>(prefix.data()), prefix.size())) return readMsg;
  if (prefix[bs - 2] != prefix[bs] || prefix[bs - 1] != prefix[bs + 1]) return readMsg;  // wrong key

  // Inner packets: an optional compressed packet, then the literal data.
  Source* level = &plain;
  // These owners keep the layers alive that level and literal refer to. The inflater reads from
  // keepOuter's body, so it is declared later and destroyed earlier.
  std::unique_ptr<PacketHeader> keepOuter;
  std::unique_ptr<InflateSource> inflater;
  std::unique_ptr<BodySource> literal;
  for (;;) {
    auto h = ReadPacket(*level);
    if (!h || !*h) return readMsg;
    auto ph = std::make_unique<PacketHeader>(std::move(**h));
    if (ph->tag == kTagLiteral) {
      literal = std::move(ph->body);
      break;
    }
    if (ph->tag == kTagCompressed && !inflater) {
      uint8_t algo;
      if (ph->body->ReadFull(&algo, 1)) return readMsg;
      // Algorithm 0 means stored without compression, so the inner packets are read directly from
      // this body.
      if (algo == 0) {
        keepOuter = std::move(ph);
        level = keepOuter->body.get();
        continue;
      }
      // 1 is ZIP, which is bare deflate, and 2 is ZLIB; other methods end here with an error.
      if (algo != 1 && algo != 2) return readMsg;
      keepOuter = std::move(ph);
      inflater = std::make_unique<InflateSource>(*keepOuter->body, algo == 1);
      if (!inflater->ok()) return readMsg;
      level = inflater.get();
      continue;
    }
    if (ph->tag == kTagOnePass || ph->tag == kTagMarker) {
      if (!ph->body->ReadAll()) return readMsg;
      continue;
    }
    return readMsg;
  }
  uint8_t hdr[2];
  if (literal->ReadFull(hdr, 2)) return readMsg;
  // The second header byte is the length of the file name, and four date bytes follow it. A name
  // of 5 bytes gives 9 to skip; the messages of encryptPGP give 4.
  std::string skip(hdr[1] + 4u, '\0');
  if (literal->ReadFull(reinterpret_cast<uint8_t*>(skip.data()), skip.size())) return readMsg;

  uint8_t buf[65536];
  for (;;) {
    auto r = literal->Read(buf, sizeof buf);
    if (!r) return readEnc;
    if (*r == 0) break;
    if (out.Write(buf, *r)) return readEnc;
  }
  // Read to the end so that the integrity check runs (trailing packets, such as signatures, are skipped).
  for (;;) {
    // Reads from plain and not from the literal packet, because MDCSource compares the digest only
    // when its own end is reached.
    auto r = plain.Read(buf, sizeof buf);
    if (!r) return readEnc;
    if (*r == 0) break;
  }
  return {};
}

// Each subpacket length counts its type byte: 5 is the type and 4 time bytes, 22 is the type, the
// key version and the 20-byte fingerprint. With the length bytes that makes 6 + 23 = 29, and 35
// with the six bytes in front.
std::string signatureHashedPart(const Key& k, uint32_t now) {
  std::string hashed;
  hashed += static_cast<char>(5);
  hashed += static_cast<char>(2);  // signature creation time
  put32(hashed, now);
  hashed += static_cast<char>(22);
  hashed += static_cast<char>(33);  // issuer fingerprint
  hashed += static_cast<char>(4);
  hashed += k.fingerprint();
  std::string part;
  part += static_cast<char>(4);
  part += static_cast<char>(0x00);  // signature of a binary document
  part += static_cast<char>(kAlgoRSA);
  part += static_cast<char>(kHashSHA256);
  put16(part, static_cast<uint32_t>(hashed.size()));
  part += hashed;
  return part;
}

// Closes the digest with the length of the hashed part, so that the border between document and
// signature data is fixed. For 35 bytes it is 04 FF 00 00 00 23.
std::string trailer(size_t hashedLen) {
  std::string t = "\x04\xFF";
  put32(t, static_cast<uint32_t>(hashedLen));
  return t;
}

// Packet times are four bytes wide, hence the cast; unsigned seconds since 1970 fit until 2106.
uint32_t nowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace vorn::utilz::opgp::detail
