// opgp_symmetric.cpp — pass-phrase messages: a message encrypted under a key derived from a pass
// phrase (S2K), written and read as a stream.
#include <bzlib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "utilz/crypto.h"
#include "utilz/opgp/opgp.h"
#include "utilz/opgp/opgp_internal.h"

namespace vorn::utilz::opgp {

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Pass-phrase messages

namespace {

constexpr int kTagSKESK = 3;
// Decoded by s2kCount, 224 gives 16 << 20, so 16777216 bytes are hashed for each pass phrase. The
// byte travels in the message, so changing it doesn't affect reading older ones.
constexpr uint8_t kS2KCountByte = 224;

// The S2K key: salt and pass phrase hashed repeatedly until count bytes went in (at least once);
// longer keys use further contexts preloaded with zero bytes.
std::string s2kKey(uint8_t type, const EVP_MD* md, std::string_view salt, uint32_t count, std::string_view pass,
                   size_t keyLen) {
  std::string key;
  std::string data = std::string(salt) + std::string(pass);
  // Each round adds one digest, and the number of leading zero bytes makes the rounds differ. A
  // 32-byte key takes one SHA-256 round, or two SHA-1 rounds of 20 bytes with the surplus cut off
  // below.
  for (size_t round = 0; key.size() < keyLen; ++round) {
    std::unique_ptr<EVP_MD_CTX, Freer> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    std::string zeros(round, '\0');
    EVP_DigestUpdate(ctx.get(), zeros.data(), zeros.size());
    if (type == 3) {
      // Counts bytes, not passes, and the last pass may stop partway. A 20-byte salt and phrase
      // with a count of 65536 goes in 3276 times, followed by its first 16 bytes. The maximum
      // makes sure a long phrase is hashed in full. The 8-byte salt keeps data from being empty,
      // so the loop ends.
      uint64_t total = std::max<uint64_t>(count, data.size());
      while (total > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(total, data.size()));
        EVP_DigestUpdate(ctx.get(), data.data(), k);
        total -= k;
      }
    } else {
      // Type 0 hashes the pass phrase alone, and type 1 hashes salt and pass phrase once.
      EVP_DigestUpdate(ctx.get(), type == 0 ? pass.data() : data.data(), type == 0 ? pass.size() : data.size());
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &n);
    key.append(reinterpret_cast<char*>(out), n);
  }
  key.resize(keyLen);
  return key;
}

// The low four bits are a mantissa and the high four an exponent: 0x60 gives 16 << 12 = 65536.
// Results run from 1024 to 65011712, so they fit in 32 bits.
uint32_t s2kCount(uint8_t c) { return (16u + (c & 15u)) << ((c >> 4) + 6u); }

// CFB without resynchronisation, zero IV, one shot (the session key of a session-key packet).
Result<std::string> cfbOnce(const EVP_CIPHER* cipher, std::string_view key, std::string_view in, bool enc) {
  // The key must have the cipher's length, as only its pointer is passed. The output is as long as
  // the input, because CFB adds no padding.
  std::unique_ptr<EVP_CIPHER_CTX, Freer> ctx(EVP_CIPHER_CTX_new());
  unsigned char iv[16] = {0};
  std::string out(in.size(), '\0');
  int len = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                        enc ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return Unexpected(Error::New("cipher failure"));
  return out;
}

// Writes the encrypted message as a chain of sinks: literal_ frames the data, plain_ hashes it,
// cfb_ encrypts it, seipd_ frames the ciphertext and out_ passes it on. Start must succeed before
// the first Write, and Close must run or the message stays incomplete.
class symmetricWriter final : public SymmetricWriter {
 public:
  symmetricWriter(Writer& out, const std::string& session)
      : out_(out),
        seipd_(out_, kTagSEIPD),
        cfb_(seipd_, EVP_aes_256_cfb128(), session),
        plain_(cfb_, EVP_sha1()),
        literal_(plain_, kTagLiteral) {}
  Error Start() {
    if (!cfb_.ok()) return Error::New("cipher failure");
    // The version byte goes straight to seipd_ because it is neither encrypted nor part of the
    // hash.
    if (Error e = seipd_.Write("\x01", 1)) return e;
    std::string prefix = RandomBytes(16);
    // Repeats the last two of the 16 random bytes. The reader compares the pairs to notice a wrong
    // key early. The prefix goes through plain_ because the integrity hash covers it.
    prefix += prefix.substr(14, 2);
    if (Error e = plain_.Write(prefix)) return e;
    // The literal header: format u for UTF-8 text, an empty file name and a zero date. The
    // explicit size is needed because the string contains zero bytes.
    return literal_.Write(std::string_view("u\0\0\0\0\0", 6));
  }
  IOResult Write(std::string_view data) override {
    if (closed_) return {0, Error::New("the message is already closed")};
    if (Error e = literal_.Write(data)) return {0, e};
    // Success means the data was accepted; some of it may wait in the packet buffers until Close.
    return {static_cast<int64_t>(data.size()), {}};
  }
  Error Close() override {
    if (closed_) return {};
    // Set before the writes, so a failed Close is not run a second time and can't repeat parts of
    // the message.
    closed_ = true;
    // The order is fixed. The literal packet must be flushed first so that its last bytes are
    // hashed. D3 14, the header for tag 19 with length 20, is hashed too. The digest then bypasses
    // plain_, which is finished, but is still encrypted. Closing seipd_ comes last because it
    // writes out the remaining ciphertext.
    if (Error e = literal_.Close()) return e;
    if (Error e = plain_.Write("\xD3\x14", 2)) return e;
    std::string mdc = plain_.Final();
    if (Error e = cfb_.Write(mdc)) return e;
    return seipd_.Close();
  }

 private:
  // The members are in chain order, since each sink is built on the one above it. Reordering them
  // would initialise them in the wrong order.
  WriterSink out_;
  PartialSink seipd_;
  CFBSink cfb_;
  HashSink plain_;
  PartialSink literal_;
  bool closed_ = false;
};

// BunzipSource undoes the compressed packet's BZip2 compression.
class BunzipSource : public Source {
 public:
  explicit BunzipSource(Source& in) : in_(in) {
    // bzlib reads the allocator fields during initialisation, and null there selects malloc and
    // free.
    std::memset(&z_, 0, sizeof z_);
    ok_ = BZ2_bzDecompressInit(&z_, 0, 0) == BZ_OK;
  }
  ~BunzipSource() override { BZ2_bzDecompressEnd(&z_); }
  bool ok() const { return ok_; }
  Result<size_t> Read(uint8_t* p, size_t n) override {
    if (done_) return static_cast<size_t>(0);
    z_.next_out = reinterpret_cast<char*>(p);
    z_.avail_out = static_cast<unsigned>(n);
    // bzip2 can consume much input before it yields anything, as it works on whole blocks. The
    // loop goes on until there is output, because returning 0 would mean the end.
    while (z_.avail_out == n) {
      // Refills only when the old input is used up; otherwise unread bytes in inBuf_ would be
      // overwritten.
      if (z_.avail_in == 0 && !inEOF_) {
        auto r = in_.Read(inBuf_, sizeof inBuf_);
        if (!r) return r;
        if (*r == 0) inEOF_ = true;
        z_.next_in = reinterpret_cast<char*>(inBuf_);
        z_.avail_in = static_cast<unsigned>(*r);
      }
      int rc = BZ2_bzDecompress(&z_);
      // Output from this last call is still returned; the next Read reports the end. Input after
      // the stream end is not decompressed.
      if (rc == BZ_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != BZ_OK) return Unexpected(Error::New("openpgp: invalid compressed data"));
      // No input is left and nothing came out, so the stream was cut short. Without this test the
      // loop could not end.
      if (inEOF_ && z_.avail_in == 0 && z_.avail_out == n) return Unexpected(ErrUnexpectedEOF);
    }
    return n - z_.avail_out;
  }

 private:
  Source& in_;
  bz_stream z_;
  uint8_t inBuf_[16384];
  bool ok_ = false, inEOF_ = false, done_ = false;
};

// plainReader owns the chain from the caller's bytes to the literal data.
class plainReader final : public PlainReader {
 public:
  explicit plainReader(Reader& in) : src_(in) {}
  Error Open(const std::string& pass);
  // Hands out literal data as it is decrypted, before the integrity check has run. Callers must
  // treat the data as provisional until they get ErrEOF; another error at the end means the
  // message must be rejected.
  IOResult Read(std::span<char> buf) override {
    if (done_) return {0, ErrEOF};
    if (buf.empty()) return {0, {}};
    auto r = literal_->Read(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    if (!r) return {0, r.error()};
    if (*r > 0) return {static_cast<int64_t>(*r), {}};
    // The literal data ended: read to the end so that the integrity check runs.
    uint8_t rest[16384];
    // Reads from mdc_ directly, below any decompression, because the check covers the whole
    // decrypted stream and not just the literal packet.
    for (;;) {
      auto t = mdc_->Read(rest, sizeof rest);
      if (!t) return {0, t.error()};
      if (*t == 0) break;
    }
    done_ = true;
    return {0, ErrEOF};
  }

 private:
  // Later members read through earlier ones, so this order lets them be destroyed from the top of
  // the chain down. The pointers keep each object's address fixed while others refer to it.
  ReaderSource src_;
  std::unique_ptr<BodySource> seipd_;
  std::unique_ptr<CFBSource> cfb_;
  std::unique_ptr<MDCSource> mdc_;
  std::unique_ptr<PacketHeader> outer_;
  std::unique_ptr<Source> decomp_;
  std::unique_ptr<BodySource> literal_;
  bool done_ = false;
};

// Works in three stages: derive a key from the packets before the encrypted data, start decryption
// and test the key, then step through the inner packets to the literal data. On success literal_
// stands at the first byte of content.
Error plainReader::Open(const std::string& pass) {
  struct Candidate {
    uint8_t cipher;
    std::string key;  // the session key, or the S2K key with the encrypted session key
    std::string esk;
  };
  std::optional<Candidate> cand;
  bool sawPublic = false;
  for (;;) {
    auto h = ReadPacket(src_);
    if (!h) return h.error();
    if (!*h) return Error::New("openpgp: no encrypted data packet");
    PacketHeader& ph = **h;
    // The encrypted packet ends the search, and its body is left unread so that it can be
    // streamed. Session-key packets must therefore come before it.
    if (ph.tag == kTagSEIPD) {
      seipd_ = std::move(ph.body);
      break;
    }
    if (ph.tag == kTagSED)
      return Error::New("openpgp: symmetrically encrypted data without integrity protection is refused");
    if (ph.tag == 20) return Error::New("openpgp: AEAD-encrypted data is not supported");
    auto body = ph.body->ReadAll();
    if (!body) return body.error();
    // Remembered only to give a clearer error when no pass-phrase packet turns up.
    if (ph.tag == kTagPKESK) {
      sawPublic = true;
      continue;
    }
    // Only the first pass-phrase packet is used; later ones have been read past and are ignored.
    if (ph.tag != kTagSKESK || cand) continue;
    Cursor c{*body};
    uint8_t version = c.u8(), cipher = c.u8(), s2kType = c.u8();
    if (!c.ok || version != 4) return Error::New("openpgp: unsupported session-key packet version");
    const EVP_CIPHER* ciph = cipherByID(cipher);
    if (!ciph) return Error::New(Sprintf("openpgp: unsupported cipher %d", int(cipher)));
    const EVP_MD* md = hashByID(c.u8());
    std::string_view salt;
    uint32_t count = 0;
    if (s2kType == 1 || s2kType == 3) salt = c.bytes(8);
    if (s2kType == 3) count = s2kCount(c.u8());
    if (!c.ok || !md || (s2kType != 0 && s2kType != 1 && s2kType != 3))
      return Error::New("openpgp: unsupported string-to-key specifier");
    // What remains is the encrypted session key. It may be empty, and then the key derived from
    // the pass phrase encrypts the message directly.
    std::string_view esk = c.s.substr(c.p);
    cand =
        Candidate{cipher, s2kKey(s2kType, md, salt, count, pass, static_cast<size_t>(EVP_CIPHER_get_key_length(ciph))),
                  std::string(esk)};
  }
  if (!cand) {
    return Error::New(sawPublic ? "openpgp: the message is encrypted only to public keys"
                                : "openpgp: no session-key packet for a pass phrase");
  }
  uint8_t cipherID = cand->cipher;
  std::string session = cand->key;
  if (!cand->esk.empty()) {
    auto d = cfbOnce(cipherByID(cand->cipher), cand->key, cand->esk, false);
    if (!d) return d.error();
    // The decrypted field is a cipher number followed by the key, so AES-256 takes 33 bytes. A
    // wrong pass phrase yields noise that seldom has a valid number and a fitting length. An empty
    // result maps to 0, whose null cipher stops the test before size() - 1 is evaluated.
    cipherID = d->empty() ? 0 : static_cast<uint8_t>((*d)[0]);
    const EVP_CIPHER* inner = cipherByID(cipherID);
    if (!inner || d->size() - 1 != static_cast<size_t>(EVP_CIPHER_get_key_length(inner)))
      return Error::New("openpgp: incorrect key (the pass phrase does not open the message)");
    session = d->substr(1);
  }
  uint8_t version;
  if (Error e = seipd_->ReadFull(&version, 1)) return e;
  if (version != 1) return Error::New("openpgp: unsupported integrity-protected data version");
  cfb_ = std::make_unique<CFBSource>(*seipd_, cipherByID(cipherID), session);
  mdc_ = std::make_unique<MDCSource>(*cfb_);
  uint8_t prefix[18];
  if (Error e = mdc_->ReadFull(prefix, sizeof prefix)) return e;
  // Matches the repeated bytes written by Start. A wrong key gets past this by chance about once
  // in 65536 times, so the integrity check at the end is still needed.
  if (prefix[14] != prefix[16] || prefix[15] != prefix[17])
    return Error::New("openpgp: incorrect key (the pass phrase does not open the message)");
  // level is the source of the next packet: the decrypted stream at first, then the contents of a
  // compressed packet.
  Source* level = mdc_.get();
  for (;;) {
    auto h = ReadPacket(*level);
    if (!h) return h.error();
    if (!*h) return Error::New("openpgp: no literal data packet");
    // Moved to the heap because a compressed packet's body must outlive this pass; the
    // decompressor keeps reading from it.
    auto ph = std::make_unique<PacketHeader>(std::move(**h));
    if (ph->tag == kTagLiteral) {
      literal_ = std::move(ph->body);
      break;
    }
    // Accepts one level of compression. A compressed packet inside another falls through to the
    // unexpected-packet error, which bounds the nesting.
    if (ph->tag == kTagCompressed && !outer_) {
      uint8_t algo;
      if (Error e = ph->body->ReadFull(&algo, 1)) return e;
      outer_ = std::move(ph);
      if (algo == 0) {
        // Algorithm 0 means uncompressed, so the inner packets are read directly from the body
        // after the algorithm byte.
        level = outer_->body.get();
      } else if (algo == 1 || algo == 2) {
        // In OpenPGP, 1 is raw deflate and 2 is deflate in a zlib wrapper; the flag tells the
        // decompressor which to expect.
        auto z = std::make_unique<InflateSource>(*outer_->body, algo == 1);
        if (!z->ok()) return Error::New("openpgp: could not start decompression");
        decomp_ = std::move(z);
        level = decomp_.get();
      } else if (algo == 3) {
        auto z = std::make_unique<BunzipSource>(*outer_->body);
        if (!z->ok()) return Error::New("openpgp: could not start decompression");
        decomp_ = std::move(z);
        level = decomp_.get();
      } else {
        return Error::New(Sprintf("openpgp: unsupported compression algorithm %d", int(algo)));
      }
      continue;
    }
    // These packets are drained so that the next header is read from the right place. Signatures
    // among them are not verified.
    if (ph->tag == kTagOnePass || ph->tag == kTagMarker || ph->tag == kTagSignature) {
      if (auto r = ph->body->ReadAll(); !r) return r.error();
      continue;
    }
    return Error::New(Sprintf("openpgp: unexpected packet %d in the message", ph->tag));
  }
  uint8_t hdr[2];
  if (Error e = literal_->ReadFull(hdr, 2)) return e;
  // Skips the file name, whose length is in hdr[1], and the four-byte date. An 8-character name
  // means 12 bytes, and the empty name written by Start means 4.
  std::string skip(hdr[1] + 4u, '\0');
  return literal_->ReadFull(reinterpret_cast<uint8_t*>(skip.data()), skip.size());
}

}  // namespace

// Encrypts the message under a random session key, which is itself encrypted under the key from
// the pass phrase. Both the session-key packet and the message header are written to out before
// this returns, and out must outlive the returned writer.
Result<std::unique_ptr<SymmetricWriter>> NewSymmetricWriter(const std::string& passphrase, Writer& out) {
  std::string salt = RandomBytes(8);
  std::string s2k = s2kKey(3, EVP_sha256(), salt, s2kCount(kS2KCountByte), passphrase, 32);
  std::string session = RandomBytes(32);
  std::string inner;
  inner += static_cast<char>(kCipherAES256);
  inner += session;
  auto esk = cfbOnce(EVP_aes_256_cfb128(), s2k, inner, true);
  if (!esk) return Unexpected(esk.error());
  // The fields follow the order in which plainReader::Open reads them: version, cipher, S2K type,
  // hash, salt, count, encrypted key. That is 13 + 33 = 46 bytes.
  std::string body;
  body += static_cast<char>(4);
  body += static_cast<char>(kCipherAES256);
  body += static_cast<char>(3);
  body += static_cast<char>(kHashSHA256);
  body += salt;
  body += static_cast<char>(kS2KCountByte);
  body += *esk;
  WriterSink head(out);
  if (Error e = head.Write(packet(kTagSKESK, body))) return Unexpected(e);
  auto w = std::make_unique<symmetricWriter>(out, session);
  if (Error e = w->Start()) return Unexpected(e);
  return std::unique_ptr<SymmetricWriter>(std::move(w));
}

// A wrong pass phrase or unsupported message is normally reported here, before any data is
// returned. Damage further on shows up in Read. The input must outlive the returned reader, which
// streams from it.
Result<std::unique_ptr<PlainReader>> OpenSymmetric(const std::string& passphrase, Reader& in) {
  auto r = std::make_unique<plainReader>(in);
  if (Error e = r->Open(passphrase)) return Unexpected(e);
  return std::unique_ptr<PlainReader>(std::move(r));
}

}  // namespace vorn::utilz::opgp
